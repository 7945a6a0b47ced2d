/*
 * Resolves request paths against the embedded file table, picks a content type from a file name,
 * and splices markup into HTML pages. Lookup normalizes the request path first and then needs an
 * exact match, while the other two functions work purely on the text they are given and share no
 * state with it. Tag matching is a plain text scan rather than an HTML parse.
 */
#include "desktop/internal/webshell/assets.h"

#include <cctype>
#include <string>

namespace vostrel::webshell {

namespace {

// Returns -1 for a non-hex character, which callers must test before combining digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Only `s` is lowercased, so `prefix` must already be lowercase. `at` must not exceed `s.size()`,
// or the unsigned subtraction wraps.
bool StartsWithNoCase(std::string_view s, size_t at, std::string_view prefix) {
  if (s.size() - at < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (Lower(s[at + i]) != prefix[i]) return false;
  }
  return true;
}

// The offset just past the '>' of the first start tag named `name` ("head", "html"), or npos.
// "<header" does not count as "<head".
size_t AfterStartTag(std::string_view html, std::string_view name) {
  for (size_t i = html.find('<'); i != std::string_view::npos; i = html.find('<', i + 1)) {
    if (!StartsWithNoCase(html, i + 1, name)) continue;
    size_t next = i + 1 + name.size();
    // The text ends right after the name, so the tag can never be closed and there is no later '<'
    // to try.
    if (next >= html.size()) return std::string_view::npos;
    char c = html[next];
    if (c != '>' && c != '/' && !std::isspace(static_cast<unsigned char>(c))) continue;
    size_t close = html.find('>', next);
    return close == std::string_view::npos ? close : close + 1;
  }
  return std::string_view::npos;
}

}  // namespace

Result<EmbeddedFile> Assets::Find(std::string_view request_path) const {
  // The query and fragment are cut before decoding, so an encoded "%3F" stays part of the file
  // name as a literal '?'.
  std::string_view raw = request_path.substr(0, request_path.find_first_of("?#"));
  std::string path;
  path.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%') {
      // Both digits must lie inside `raw`; a truncated escape such as "%4" yields -1 and the
      // lookup fails. For "%2e", 2 * 16 + 14 gives 46, which is '.'.
      int hi = i + 2 < raw.size() ? HexValue(raw[i + 1]) : -1;
      int lo = i + 2 < raw.size() ? HexValue(raw[i + 2]) : -1;
      if (hi < 0 || lo < 0) return ErrNotFound;
      path.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      path.push_back(raw[i]);
    }
  }
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
  // "/" becomes "index.html" and "/docs/" becomes "docs/index.html", but "/docs" is looked up as
  // "docs" with no directory fallback.
  if (path.empty() || path.back() == '/') path += "index.html";
  for (const EmbeddedFile& f : files_) {
    if (f.path == path) return f;
  }
  return ErrNotFound;
}

std::string_view MimeTypeFor(std::string_view path) {
  size_t slash = path.find_last_of('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = base.find_last_of('.');
  // A leading dot does not start an extension, so ".json" gets the generic type, while "a.min.JS"
  // is matched as "js".
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  std::string ext;
  for (char c : base.substr(dot + 1)) ext.push_back(Lower(c));
  struct Row {
    std::string_view ext;
    std::string_view mime;
  };
  static constexpr Row kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"txt", "text/plain; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"wasm", "application/wasm"},
      {"mp3", "audio/mpeg"},
      {"ogg", "audio/ogg"},
      {"wav", "audio/wav"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
  };
  for (const Row& r : kTypes) {
    if (r.ext == ext) return r.mime;
  }
  return "application/octet-stream";
}

std::string InjectIntoHead(std::string_view html, std::string_view tag) {
  std::string out;
  out.reserve(html.size() + tag.size() + 16);
  // Inserting right after the opening tag puts `tag` ahead of everything already in the head.
  size_t at = AfterStartTag(html, "head");
  if (at != std::string_view::npos) {
    out.append(html.substr(0, at)).append(tag).append(html.substr(at));
    return out;
  }
  std::string head = "<head>" + std::string(tag) + "</head>";
  at = AfterStartTag(html, "html");
  if (at == std::string_view::npos) {
    // No <html> either: after a leading doctype, else at the start.
    size_t first = html.find_first_not_of(" \t\r\n");
    at = 0;
    // The new head goes after the doctype because markup before a doctype would put browsers into
    // quirks mode.
    if (first != std::string_view::npos && StartsWithNoCase(html, first, "<!doctype")) {
      size_t close = html.find('>', first);
      // An unterminated doctype has no end to insert after, so the head is appended to the whole
      // text.
      at = close == std::string_view::npos ? html.size() : close + 1;
    }
  }
  out.append(html.substr(0, at)).append(head).append(html.substr(at));
  return out;
}

}  // namespace vostrel::webshell
