#pragma once
// Attaching files: the picker behind ChatService.PickFiles, and the hook through which page
// tests on the loopback bridge tell the scripted dialog what to answer.
//
// Picked files are read whole into memory, each at most kMaxPickBytes. The first file that
// cannot be read, is not a regular file or is too large ends the pick with its error alone; the
// files before it are dropped. Errors name the file by its base name only; contents never reach
// a log or an error text.

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "desktop/internal/shell/records.h"
#include "desktop/internal/webshell/dispatcher.h"
#include "desktop/internal/webshell/filedialog.h"

namespace vostrel::desktop {

// The largest file that can be attached: 100 MiB less 1 KiB.
inline constexpr int64_t kMaxPickBytes = 104'856'576;

// "<name> is larger than the 99 MB limit".
inline const Error ErrFileTooLarge = Error::Sentinel("files: file too large");
// "<name>: not a regular file" (a pipe, socket or device, which could block or never end).
inline const Error ErrNotRegularFile = Error::Sentinel("files: not a regular file");
// "<name>: <cause>": the file could not be opened or read.
inline const Error ErrUnreadableFile = Error::Sentinel("files: unreadable file");

// The dialog's title.
inline constexpr std::string_view kAttachTitle = "Attach files";

// Reads the files at `paths` in order, skipping folders. `limit` is the per-file ceiling in
// bytes. Never answers null: no paths give an empty list.
Result<std::vector<shell::OutgoingFile>> ReadPicked(const std::vector<std::string>& paths,
                                                    int64_t limit = kMaxPickBytes);

// Asks the dialog for files (several, no folders, no type filter) and reads them. The dialog's
// failure comes back as it is; a cancelled dialog gives an empty list.
Result<std::vector<shell::OutgoingFile>> PickFiles(const Context& ctx,
                                                   webshell::FileDialog& dialog);

// The picked files as the call answers them: "name", "mime" and "data" (base64; "" for an empty
// file), the other keys of the record being empty and so left out. Each file's bytes are let go
// as soon as they are encoded, so a large pick is not held twice over.
webshell::Json EncodePicked(std::vector<shell::OutgoingFile> files);

// Binds "Testing.SetNextPick" for runs without a window: its one argument is the list of paths
// the scripted dialog answers next, null for a cancel, or {"error": text} for a failed dialog.
// Only for the loopback bridge in tests: the page can then make PickFiles read any path.
Result<> BindPickHook(webshell::Dispatcher& dispatcher, webshell::ScriptedFileDialog& dialog);

}  // namespace vostrel::desktop
