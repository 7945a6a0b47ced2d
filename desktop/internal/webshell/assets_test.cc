/*
 * Checks the embedded file table, path lookup in it, MIME types by extension and the insertion of
 * a tag into HTML. The table test compares generated rows with the source files on disk, read
 * below VOSTREL_SOURCE_DIR, so it needs the source tree at run time as well as the built table.
 * The lookup tests then wrap such tables in an Assets, while the MIME and HTML tests call free
 * functions on literal input. Most tests walk a list of cases and name the current one with
 * SCOPED_TRACE, so a failure shows its input.
 */
#include "desktop/internal/webshell/assets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "desktop/internal/webshell/placeholder_files.h"
#include "desktop/internal/webshell/testing/site_files.h"

namespace vostrel::webshell {
namespace {

// Binary mode keeps line endings and control bytes as they are on disk. A file that can't be
// opened gives an empty string rather than an error, so a wrong path shows up as a mismatch of
// contents.
std::string ReadSource(const std::string& rel) {
  std::ifstream in(std::string(VOSTREL_SOURCE_DIR) + "/" + rel, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The embed step carries every visible file byte for byte, with its MIME type.
TEST(EmbeddedFiles, TableHoldsEveryFileWithItsTypeAndBytes) {
  const std::string dir = "desktop/internal/webshell/testdata/site/";
  struct Case {
    std::string path;
    std::string mime;
  };
  // The rows stand in the order of the table, because the loop below pairs them by index. A new
  // file in testdata/site needs its row at its sorted place, not at the end.
  const Case cases[] = {
      {"blob.bin", "application/octet-stream"},
      {"data.json", "application/json"},
      {"font.WOFF2", "font/woff2"},
      {"icon.svg", "image/svg+xml"},
      {"index.html", "text/html; charset=utf-8"},
      {"nested/app.js", "text/javascript; charset=utf-8"},
      {"nested/index.html", "text/html; charset=utf-8"},
      {"nested/style.css", "text/css; charset=utf-8"},
  };
  auto files = testing::SiteFiles();
  // This has to be an ASSERT: with a different count the loop would index past the end of cases or
  // leave rows unchecked.
  ASSERT_EQ(files.size(), std::size(cases)) << "dot files are left out";
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(cases[i].path);
    EXPECT_EQ(files[i].path, cases[i].path);  // sorted by path
    EXPECT_EQ(files[i].mime, cases[i].mime);
    EXPECT_EQ(files[i].data, ReadSource(dir + cases[i].path));
  }
  // Bytes that need escapes in C++ (NUL, quote, backslash, '?', DEL, 0xff) survive.
  EXPECT_EQ(files[0].data, std::string("\x00\x01\x02\"\\?\x7f\xff\n", 9));
}

TEST(EmbeddedFiles, FindMapsRequestPathsToFiles) {
  Assets assets(testing::SiteFiles());
  struct Case {
    std::string request;
    std::string want;  // empty: not found
  };
  // Lookup is exact once the path is decoded: "%61" becomes "a" and finds app.js, while "NESTED"
  // differs in case and finds nothing. "/nested" lacks the final slash, so it doesn't name the
  // directory's index.html. Dot segments are not resolved, even where the result would exist, and
  // a broken escape such as "%zz" or a lone "%" is not found.
  const Case cases[] = {
      {"/", "index.html"},
      {"", "index.html"},
      {"/index.html", "index.html"},
      {"/index.html?token=abc#x", "index.html"},
      {"/nested/", "nested/index.html"},
      {"/nested/app.js", "nested/app.js"},
      {"nested/app.js", "nested/app.js"},
      {"/nested/%61pp.js", "nested/app.js"},
      {"/icon.svg?v=2", "icon.svg"},
      {"/missing.js", ""},
      {"/nested", ""},
      {"/.hidden", ""},
      {"/../index.html", ""},
      {"/nested/../index.html", ""},
      {"/%zz", ""},
      {"/index.html%", ""},
      {"/NESTED/app.js", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    auto f = assets.Find(c.request);
    if (c.want.empty()) {
      ASSERT_FALSE(f);
      EXPECT_TRUE(Is(f.error(), ErrNotFound));
    } else {
      ASSERT_TRUE(f);
      EXPECT_EQ(f->path, c.want);
    }
  }
}

TEST(EmbeddedFiles, PlaceholderFrontEndIsEmbedded) {
  Assets assets(PlaceholderFiles());
  auto index = assets.Find("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->mime, "text/html; charset=utf-8");
  EXPECT_NE(index->data.find("app.js"), std::string_view::npos);
  auto app = assets.Find("/app.js");
  ASSERT_TRUE(app);
  EXPECT_NE(app->data.find("ChatService.State"), std::string_view::npos);
}

TEST(MimeType, ByExtensionIgnoringCase) {
  struct Case {
    std::string path, want;
  };
  // Only the last extension of the last path segment counts: "a.tar.gz" is judged by "gz", and the
  // ".js" in "dir.js/file" belongs to a directory. A leading dot with nothing before it, as in
  // ".htaccess", starts a name and not an extension.
  const Case cases[] = {
      {"a.html", "text/html; charset=utf-8"},
      {"a.HTM", "text/html; charset=utf-8"},
      {"a.mjs", "text/javascript; charset=utf-8"},
      {"a.map", "application/json"},
      {"a.png", "image/png"},
      {"a.JPEG", "image/jpeg"},
      {"a.wasm", "application/wasm"},
      {"a.woff", "font/woff"},
      {"a.ogg", "audio/ogg"},
      {"a.webmanifest", "application/manifest+json"},
      {"README", "application/octet-stream"},
      {".htaccess", "application/octet-stream"},
      {"dir.js/file", "application/octet-stream"},
      {"a.tar.gz", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(MimeTypeFor(c.path), c.want);
  }
}

TEST(InjectIntoHead, TagBecomesTheFirstElementOfHead) {
  const std::string tag = "<script src=\"/r.js\"></script>";
  struct Case {
    std::string html, want;
  };
  // The cases run from a full document down to an empty one. Tag names match in either case and
  // existing attributes stay, so the tag goes after `<HEAD lang="en">`. The leading spaces before
  // a doctype are kept, and the new head still goes after the doctype.
  const Case cases[] = {
      {"<!doctype html><html><head><title>x</title></head></html>",
       "<!doctype html><html><head>" + tag + "<title>x</title></head></html>"},
      {"<HTML><HEAD lang=\"en\"><meta charset=utf-8></HEAD>",
       "<HTML><HEAD lang=\"en\">" + tag + "<meta charset=utf-8></HEAD>"},
      {"<html><body><header>h</header><head></head>",  // <header> is not <head>
       "<html><body><header>h</header><head>" + tag + "</head>"},
      {"<!DOCTYPE html><html lang=en><body>x</body></html>",
       "<!DOCTYPE html><html lang=en><head>" + tag + "</head><body>x</body></html>"},
      {"  <!doctype html><p>bare</p>", "  <!doctype html><head>" + tag + "</head><p>bare</p>"},
      {"<p>bare</p>", "<head>" + tag + "</head><p>bare</p>"},
      {"", "<head>" + tag + "</head>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(InjectIntoHead(c.html, tag), c.want);
  }
}

}  // namespace
}  // namespace vostrel::webshell
