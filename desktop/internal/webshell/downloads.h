#pragma once
// Where the window saves what the page downloads (the front end saves attachments through object
// addresses): the user's Downloads folder, under the suggested name's base with anything that
// could reach outside the folder or hide the file taken out, and never over an existing file.

#include <string>
#include <string_view>

#include "base/result.h"

namespace vostrel::webshell {

// The base of a suggested file name, fit to be created in a folder: the part after its last
// slash or backslash, without control characters, surrounding spaces or leading dots, at most
// 200 bytes (cut on a character boundary, the extension kept); "download" when nothing is left.
std::string CleanDownloadName(std::string_view suggested);

// Creates an empty file for the download in `dir` and answers its path: the cleaned name, or
// "name (1).ext", "name (2).ext", ... when that is taken. The file is created exclusively, so
// two downloads at once never get the same path and no existing file is touched.
Result<std::string> ReserveDownload(const std::string& dir, std::string_view suggested);

// The user's Downloads folder (XDG), else ~/Downloads; created when missing.
Result<std::string> DownloadsDir();

// An object address the app's own pages made ("blob:vostrel://app/..."): navigating to one is
// saving it.
bool IsAppObjectURL(std::string_view uri);

}  // namespace vostrel::webshell
