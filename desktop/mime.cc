/*
 * Picks a MIME type for a file from its name and, failing that, from its first bytes. mimeOf
 * lower-cases the extension and tries two maps, one compiled in and one parsed on first use from
 * the system's file; only when both miss does SniffContentType look at the content. Sniffing runs
 * from the most specific test to the least: HTML tags, a table of byte patterns, MP4 and WebM
 * parsers, then a scan for binary bytes. The tables are function-local statics, built once and
 * read-only afterwards.
 */
#include "desktop/mime.h"

#include <array>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vostrel::desktop {
namespace {

constexpr size_t kSniffBytes = 512;
constexpr std::string_view kOctetStream = "application/octet-stream";
constexpr std::string_view kSystemTable = "/etc/mime.types";

// Changes ASCII letters only, so the result does not depend on the locale and the bytes of UTF-8
// characters pass through unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The common types, so that they do not depend on what the machine has installed.
const std::map<std::string, std::string, std::less<>>& BuiltIn() {
  // Keys are lower case and start with the dot, as mimeOf looks them up; a key written otherwise
  // would never be found.
  static const std::map<std::string, std::string, std::less<>> table = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".gif", "image/gif"},
      {".heic", "image/heic"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".m4a", "audio/mp4"},
      {".md", "text/markdown; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mov", "video/quicktime"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".oga", "audio/ogg"},
      {".ogg", "audio/ogg"},
      {".opus", "audio/ogg"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".wav", "audio/wav"},
      {".webm", "video/webm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
  };
  return table;
}

// The system's table, read once; empty when the file is missing.
const std::map<std::string, std::string, std::less<>>& System() {
  // Later changes to the file are not seen until the program starts again.
  static const auto table = [] {
    std::ifstream in{std::string(kSystemTable)};
    std::stringstream text;
    // When the file cannot be opened `text` stays empty, and parsing it gives an empty table.
    if (in) text << in.rdbuf();
    return ParseMimeTypes(text.str());
  }();
  return table;
}

// Tab, line feed, form feed, carriage return and space. Vertical tab (0x0B) is left out and counts
// as a binary byte in IsBinaryByte.
bool IsWhitespace(uint8_t b) {
  return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20;
}

// One row of the sniffing tables: the pattern under its mask, after leading whitespace when
// `skip_ws` says so.
struct Pattern {
  // Compared with the data after masking, so it must hold zero bits wherever the mask does, or the
  // row can never match.
  std::string_view pattern;
  // When given, it must be as long as the pattern, since Matches indexes both with the same
  // counter.
  std::string_view mask;  // empty: every bit counts
  bool skip_ws;
  std::string_view type;
};

bool Matches(std::span<const uint8_t> data, const Pattern& p) {
  size_t at = 0;
  if (p.skip_ws) {
    while (at < data.size() && IsWhitespace(data[at])) ++at;
  }
  // `at` never passes the end, so the subtraction cannot wrap; data shorter than the pattern is no
  // match.
  if (data.size() - at < p.pattern.size()) return false;
  for (size_t i = 0; i < p.pattern.size(); ++i) {
    uint8_t mask = p.mask.empty() ? 0xFF : static_cast<uint8_t>(p.mask[i]);
    // For the WebP row, bytes 4 to 7 have mask 0x00 and pattern 0x00, so any RIFF size passes
    // there, while "RIFF" and "WEBPVP" must match exactly.
    if ((data[at + i] & mask) != static_cast<uint8_t>(p.pattern[i])) return false;
  }
  return true;
}

using namespace std::string_view_literals;

// The tags that mark an HTML document: matched without regard to case, after leading
// whitespace, and followed by a space or ">".
constexpr std::array<std::string_view, 17> kHtmlTags = {"<!DOCTYPE HTML",
                                                        "<HTML",
                                                        "<HEAD",
                                                        "<SCRIPT",
                                                        "<IFRAME",
                                                        "<H1",
                                                        "<DIV",
                                                        "<FONT",
                                                        "<TABLE",
                                                        "<A",
                                                        "<STYLE",
                                                        "<TITLE",
                                                        "<B",
                                                        "<BODY",
                                                        "<BR",
                                                        "<P",
                                                        "<!--"};

// For "  <!DOCTYPE html>" the two spaces are skipped, the 14 bytes of the tag match and the ">"
// after them ends it. "<htmlx>" fails because "x" is no end.
bool IsHtml(std::span<const uint8_t> data) {
  size_t at = 0;
  while (at < data.size() && IsWhitespace(data[at])) ++at;
  for (std::string_view tag : kHtmlTags) {
    // The extra byte is the one that must follow the tag, so a bare "<html" at the end of the data
    // is not enough and the read of `end` stays in bounds.
    if (data.size() - at < tag.size() + 1) continue;
    bool same = true;
    for (size_t i = 0; i < tag.size() && same; ++i) {
      uint8_t b = data[at + i];
      // Only the data is folded to upper case, so the entries of kHtmlTags must be written in
      // upper case.
      if (b >= 'a' && b <= 'z') b = static_cast<uint8_t>(b - 'a' + 'A');
      same = b == static_cast<uint8_t>(tag[i]);
    }
    uint8_t end = data[at + tag.size()];
    // A match on a short tag needs this end too: "<body>" agrees with "<B" but goes on with "o",
    // and is matched later by "<BODY".
    if (same && (end == 0x20 || end == 0x3E)) return true;
  }
  return false;
}

// The scriptable, text and binary patterns of the rules for an unknown type, then the image,
// audio and video, font and archive tables, in the order the rules try them.
const std::vector<Pattern>& Patterns() {
  // Patterns holding a zero byte need the `sv` suffix, since a plain literal would be cut at the
  // first zero. The literals before "AIFF" and "AVI " are split because the "A" would otherwise be
  // read as another digit of the \x00 escape. The RIFF rows share their first four bytes and
  // differ only from byte 8 on.
  static const std::vector<Pattern> table = {
      {"<?xml", "", true, "text/xml; charset=utf-8"},
      {"%PDF-", "", false, "application/pdf"},
      {"%!PS-Adobe-", "", false, "application/postscript"},
      {"\xFE\xFF"sv, "\xFF\xFF"sv, false, "text/plain; charset=utf-16be"},
      {"\xFF\xFE"sv, "\xFF\xFF"sv, false, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF"sv, "", false, "text/plain; charset=utf-8"},
      // Images.
      {"\x00\x00\x01\x00"sv, "", false, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, "", false, "image/x-icon"},
      {"BM", "", false, "image/bmp"},
      {"GIF87a", "", false, "image/gif"},
      {"GIF89a", "", false, "image/gif"},
      {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
       false, "image/webp"},
      {"\x89PNG\r\n\x1A\n"sv, "", false, "image/png"},
      {"\xFF\xD8\xFF"sv, "", false, "image/jpeg"},
      // Audio and video.
      {"FORM\x00\x00\x00\x00"
       "AIFF"sv,
       "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/aiff"},
      {"ID3", "", false, "audio/mpeg"},
      {"OggS\x00"sv, "", false, "application/ogg"},
      {"MThd\x00\x00\x00\x06"sv, "", false, "audio/midi"},
      {"RIFF\x00\x00\x00\x00"
       "AVI "sv,
       "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "video/avi"},
      {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false,
       "audio/wave"},
      // Fonts.
      {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
       "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
       "LP"sv,
       "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
       "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
       false, "application/vnd.ms-fontobject"},
      {"\x00\x01\x00\x00"sv, "", false, "font/ttf"},
      {"OTTO", "", false, "font/otf"},
      {"ttcf", "", false, "font/collection"},
      {"wOFF", "", false, "font/woff"},
      {"wOF2", "", false, "font/woff2"},
      // Archives.
      {"\x1F\x8B\x08"sv, "", false, "application/x-gzip"},
      {"PK\x03\x04"sv, "", false, "application/zip"},
      {"Rar!\x1A\x07\x00"sv, "", false, "application/x-rar-compressed"},
  };
  return table;
}

// The caller makes sure that four bytes exist from `at`.
uint32_t BigEndian32(std::span<const uint8_t> d, size_t at) {
  return (uint32_t{d[at]} << 24) | (uint32_t{d[at + 1]} << 16) | (uint32_t{d[at + 2]} << 8) |
         uint32_t{d[at + 3]};
}

// The rules' MP4 signature: an "ftyp" box whose major brand or one of its compatible brands
// begins with "mp4".
bool IsMp4(std::span<const uint8_t> d) {
  // Twelve bytes cover the box size, "ftyp" and the major brand, which are read below without
  // further checks.
  if (d.size() < 12) return false;
  size_t box = BigEndian32(d, 0);
  // The whole box must lie within the data passed in, which is at most the sniffed head. A stated
  // size of 0x40 in a 12-byte input is refused here, and the brand loop can then rely on `box` as
  // its bound.
  if (d.size() < box || box % 4 != 0) return false;
  if (d[4] != 'f' || d[5] != 't' || d[6] != 'y' || d[7] != 'p') return false;
  auto mp4 = [&](size_t at) { return d[at] == 'm' && d[at + 1] == 'p' && d[at + 2] == '4'; };
  if (mp4(8)) return true;
  // Compatible brands start at 16, after the major brand at 8 and the four-byte minor version at
  // 12. With a box of 24 bytes the loop looks at 16 and 20, so "isom" followed by "mp41" matches
  // at 20.
  for (size_t at = 16; at + 3 <= box; at += 4) {
    if (mp4(at)) return true;
  }
  return false;
}

// The rules' WebM signature: an EBML header whose DocType element says "webm".
bool IsWebm(std::span<const uint8_t> d) {
  if (d.size() < 4 || BigEndian32(d, 0) != 0x1A45DFA3u) return false;
  // Looks for the DocType element's id, 0x42 0x82, near the start only; the first one found
  // decides the answer.
  for (size_t at = 4; at + 1 < d.size() && at < 38; ++at) {
    if (d[at] != 0x42 || d[at + 1] != 0x82) continue;
    // Steps over the id to the first byte of the element's size.
    at += 2;
    if (at >= d.size()) return false;
    // The element's size is a variable-length integer: its length is one more than the count of
    // leading zero bits of its first byte.
    size_t len = 1;
    // For 0x84 the top bit is set and the length stays 1; for 0x40 it becomes 2. A zero byte runs
    // through all eight masks and gives 9, which is refused below.
    for (uint8_t mask = 0x80; mask != 0 && (d[at] & mask) == 0; mask >>= 1) ++len;
    if (len > 8) return false;
    // The size field is skipped without using its value; only the four bytes after it are
    // compared.
    at += len;
    if (at + 4 > d.size()) return false;
    return d[at] == 'w' && d[at + 1] == 'e' && d[at + 2] == 'b' && d[at + 3] == 'm';
  }
  return false;
}

// Control characters that plain text does not use. Tab, line feed, form feed, carriage return and
// escape (0x1B) are left out, and bytes from 0x20 up, including those above 0x7F, count as text.
bool IsBinaryByte(uint8_t b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

}  // namespace

std::string_view ExtensionOf(std::string_view path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return {};
  // In "/a/b.c/file" the last dot is at 4 and the last slash at 6, so the dot belongs to a folder.
  if (slash != std::string_view::npos && dot < slash) return {};
  return path.substr(dot);
}

std::map<std::string, std::string, std::less<>> ParseMimeTypes(std::string_view text) {
  std::map<std::string, std::string, std::less<>> table;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    // A "#" cuts the line wherever it stands, even in the middle of a word.
    if (size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string type, ext;
    // Skips blank lines and lines whose first word is no type. A type without extensions passes
    // but adds nothing.
    if (!(words >> type) || type.find('/') == std::string::npos) continue;
    while (words >> ext) table.emplace("." + Lower(ext), type);
  }
  return table;
}

std::string SniffContentType(std::span<const uint8_t> content) {
  if (content.empty()) return {};
  // Every test below sees only this head, so a binary byte at offset 520 does not change the
  // answer.
  std::span<const uint8_t> head = content.first(std::min(content.size(), kSniffBytes));
  if (IsHtml(head)) return "text/html; charset=utf-8";
  for (const Pattern& p : Patterns()) {
    if (Matches(head, p)) return std::string(p.type);
  }
  // Has to come before the byte scan: an MP4 file usually starts with the zero bytes of its box
  // size, which the scan would call binary.
  if (IsMp4(head)) return "video/mp4";
  if (IsWebm(head)) return "video/webm";
  for (uint8_t b : head) {
    if (IsBinaryByte(b)) return std::string(kOctetStream);
  }
  // Reached only when no signature matched and the head has no binary byte.
  return "text/plain; charset=utf-8";
}

std::string mimeOf(std::string_view path, std::span<const uint8_t> content) {
  std::string ext = Lower(ExtensionOf(path));
  if (!ext.empty()) {
    // A known extension settles it without a look at the content: PNG bytes in "Notes.TXT" still
    // give text/plain.
    if (auto it = BuiltIn().find(ext); it != BuiltIn().end()) return it->second;
    if (auto it = System().find(ext); it != System().end()) return it->second;
  }
  // Sniffing gives an empty answer only for empty content, so the fallback below serves empty
  // files whose extension is in neither table.
  if (std::string sniffed = SniffContentType(content); !sniffed.empty()) return sniffed;
  return std::string(kOctetStream);
}

}  // namespace vostrel::desktop
