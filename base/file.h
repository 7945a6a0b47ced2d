#pragma once
// Files on disk: operating-system failures worded the way our errors word them, and the
// crash-safe replacement of a whole file.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace vostrel {

// An operating-system failure as Go words it: "<op> <path>: <reason>", the reason being
// strerror(err).
Error PathError(std::string_view op, std::string_view path, int err);

// The step of WriteFileAtomic that failed, carried as the error's detail (As<WriteFileStep>).
enum class WriteFileStep {
  kWrite,       // making or writing the temporary file; the old file is untouched
  kReplace,     // renaming the temporary file over the old one; the old file is untouched
  kSyncFolder,  // syncing the folder after the rename; the new file is in place
};

// Replaces the file at `path` with `content` so that a crash leaves either the old file or the
// new one whole: the content goes to a fresh temporary file "<path>.tmp" (mode 0600, made anew,
// never through a link left at that name; a stale one from an interrupted write is removed
// first), which is synced, renamed over `path`, and the folder is synced. A failed write removes
// the temporary file again. The error is a PathError naming the step's file ("remove", "open",
// "write", "rename" for the temporary file; "open", "sync" for the folder) with the step as its
// detail. A file system that cannot sync a folder (EINVAL) is no failure.
Result<> WriteFileAtomic(const std::string& path, std::string_view content);

}  // namespace vostrel
