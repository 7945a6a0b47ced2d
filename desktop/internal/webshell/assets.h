#pragma once
// Front-end files carried in the executable. A CMake call of vostrel_embed_dir (embed.cmake)
// turns a directory into a generated table of EmbeddedFile rows; Assets looks request paths up
// in it. The window's custom scheme and the loopback bridge serve from the same Assets.

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace vostrel::webshell {

inline const Error ErrNotFound = Error::Sentinel("webshell: no such file");

// One embedded file. `path` is relative to the embedded directory, with '/' separators and no
// leading slash ("index.html", "assets/app.js").
struct EmbeddedFile {
  std::string_view path;
  std::string_view mime;  // the Content-Type to serve it with
  std::string_view data;  // the file's bytes
};

class Assets {
 public:
  // The table must outlive the Assets (generated tables are static).
  explicit Assets(std::span<const EmbeddedFile> files) : files_(files) {}

  // The file a request path names: the query and fragment are ignored, percent escapes are
  // decoded, "/" and paths ending in "/" name their index.html. ErrNotFound when there is no
  // such file.
  Result<EmbeddedFile> Find(std::string_view request_path) const;

  std::span<const EmbeddedFile> Files() const { return files_; }

 private:
  std::span<const EmbeddedFile> files_;
};

// The MIME type the embed step gives a file name, by its extension (case-insensitive):
// "text/html; charset=utf-8", "text/javascript; charset=utf-8", ... and
// "application/octet-stream" for anything unknown.
std::string_view MimeTypeFor(std::string_view path);

// Inserts `tag` as the first element of the document's <head>. A document without a <head>
// gets one, placed after the <html> start tag (or at the very start when there is none either,
// after a leading <!doctype>).
std::string InjectIntoHead(std::string_view html, std::string_view tag);

}  // namespace vostrel::webshell
