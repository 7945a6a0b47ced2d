/*
 * Checks the type lookup through its public functions, with tables of cases run in a loop: the
 * order of the sources in mimeOf, the extension rule, the parser of the system's table format and
 * the content signatures. Contents are given as byte strings, and each loop names its case in the
 * trace so that a failure can be told apart. Some cases read the real system table of the machine
 * that runs them.
 */
#include "desktop/mime.h"

#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"

namespace vostrel::desktop {
namespace {

// A plain literal becomes a string_view that ends at its first zero byte. Contents that need zeros
// inside therefore pass a string_view with an explicit length.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Sixteen bytes: the 8-byte PNG signature, a four-byte chunk length of 13 (the \r) and the chunk
// name "IHDR".
const Bytes kPng = B(std::string_view("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16));

TEST(MimeOf, ExtensionThenSystemTableThenContent) {
  std::string text_with_late_binary(600, 'a');
  // Offset 520 lies beyond the 512 bytes that are sniffed, so the file must still count as text.
  text_with_late_binary[520] = '\x01';  // past the sniffed bytes
  struct Case {
    std::string path;
    Bytes content;
    std::string want;
  };
  // The two .odt cases pass only where /etc/mime.types exists and lists that extension. The first
  // has a ZIP signature as its content, which shows that the system's table is asked before
  // sniffing.
  const Case cases[] = {
      {"/home/u/report.pdf", B("not really a pdf"), "application/pdf"},
      {"/home/u/PHOTO.PNG", B("anything"), "image/png"},
      {"/home/u/Notes.TXT", kPng, "text/plain; charset=utf-8"},  // the extension wins
      // Not in the built-in table: the system's types-by-extension file, any case.
      {"/home/u/minutes.odt", B("PK\x03\x04"), "application/vnd.oasis.opendocument.text"},
      {"/home/u/MINUTES.ODT", B(""), "application/vnd.oasis.opendocument.text"},
      // No extension, or one nobody knows: the content decides.
      {"/home/u/notes", B("hello there\n"), "text/plain; charset=utf-8"},
      {"/home/u/picture", kPng, "image/png"},
      {"/home/u/picture.zz-unknown", kPng, "image/png"},
      {"/home/u/page", B("  <!DOCTYPE html>\n<html>"), "text/html; charset=utf-8"},
      {"/home/u/long.log-x", B(text_with_late_binary), "text/plain; charset=utf-8"},
      {"/home/u/blob", B(std::string_view("\x00\x01\x02\x03", 4)), "application/octet-stream"},
      {"/home/u/empty", B(""), "application/octet-stream"},
      {"/home/u/empty.zz-unknown", B(""), "application/octet-stream"},
      // A dot only in a folder's name is no extension: ".folder/README" is not looked up.
      {"/home/u/my.folder/README", B("read me\n"), "text/plain; charset=utf-8"},
      {"/home/u/v1.png/data", B(std::string_view("\x00\xff", 2)), "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(mimeOf(c.path, c.content), c.want);
  }
}

TEST(MimeOf, ExtensionIsFromTheLastDotAfterTheLastSlash) {
  // A trailing dot gives "." and a dot file's whole name is its extension. Case is kept here;
  // mimeOf lowers it afterwards.
  const std::pair<std::string, std::string> cases[] = {
      {"/a/b/file.tar.gz", ".gz"}, {"/a/b.c/file", ""}, {"file.", "."},
      {"/a/.bashrc", ".bashrc"},   {"plain", ""},       {"/a.b/c.d/e.F", ".F"},
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(ExtensionOf(path), want);
  }
}

TEST(ParseMimeTypes, ReadsTheMimeTypesForm) {
  // FOO checks the lower-casing, the second foo checks that the first type stays, and the slash in
  // the comment line checks that comments are cut before the type is looked for.
  auto table = ParseMimeTypes(
      "# comment line with a/slash\n"
      "application/x-first\tFOO bar  # trailing comment baz\n"
      "\n"
      "application/x-second foo qux\n"
      "notatype ignored\n"
      "text/x-empty\n");
  // The three are .foo, .bar and .qux; text/x-empty lists no extension and adds none.
  EXPECT_EQ(table.size(), 3u);
  EXPECT_EQ(table[".foo"], "application/x-first");  // first wins, lower-cased
  EXPECT_EQ(table[".bar"], "application/x-first");
  EXPECT_EQ(table[".qux"], "application/x-second");
  EXPECT_EQ(table.count(".baz"), 0u);
  EXPECT_EQ(table.count(".ignored"), 0u);
}

TEST(SniffContentType, Signatures) {
  struct Case {
    std::string name;
    Bytes content;
    std::string want;
  };
  // The UTF-16 and gzip literals end at their first zero byte, which leaves three bytes each,
  // still enough for their patterns. In the "mp4" case the major brand is "isom" and the match
  // comes from "mp41" at offset 20. The box past the end is refused as MP4 and then falls to the
  // binary scan because of its zero bytes.
  const Case cases[] = {
      {"gif", B("GIF89a...."), "image/gif"},
      {"jpeg", B("\xFF\xD8\xFF\xE0"), "image/jpeg"},
      // The RIFF size bytes are masked out.
      {"webp", B(std::string_view("RIFF\x12\x34\x00\x00WEBPVP8 ", 16)), "image/webp"},
      {"wave", B(std::string_view("RIFF\x00\x10\x00\x00WAVEfmt ", 16)), "audio/wave"},
      {"pdf", B("%PDF-1.7\n"), "application/pdf"},
      {"xml after spaces", B("\n  <?xml version=\"1.0\"?>"), "text/xml; charset=utf-8"},
      {"html tag needs an end", B("<htmlx>"), "text/plain; charset=utf-8"},
      {"html any case", B("<HtMl>"), "text/html; charset=utf-8"},
      {"utf-16le bom", B("\xFF\xFEh\0i\0"), "text/plain; charset=utf-16le"},
      {"gzip", B("\x1F\x8B\x08\0"), "application/x-gzip"},
      {"zip", B("PK\x03\x04rest"), "application/zip"},
      {"mp4",
       B(std::string_view("\0\0\0\x18"
                          "ftypisom\0\0\0\0isommp41",
                          24)),
       "video/mp4"},
      {"mp4 box past the end",
       B(std::string_view("\0\0\0\x40"
                          "ftypmp42",
                          12)),
       "application/octet-stream"},
      {"webm", B(std::string_view("\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm", 16)),
       "video/webm"},
      {"ogg", B(std::string_view("OggS\0\x02", 6)), "application/ogg"},
      {"woff2", B("wOF2...."), "font/woff2"},
      {"text", B("plain words, tabs\tand\r\nnewlines"), "text/plain; charset=utf-8"},
      {"escape byte is text", B("\x1B[0m colour"), "text/plain; charset=utf-8"},
      {"binary", B(std::string_view("abc\x00", 4)), "application/octet-stream"},
      {"empty", B(""), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SniffContentType(c.content), c.want);
  }
}

}  // namespace
}  // namespace vostrel::desktop
