// URL parsing, loopback hosts, redaction for error texts and escaping.
#include "base/http/url.h"

#include <gtest/gtest.h>

namespace vostrel::http {
namespace {

TEST(HttpUrlTest, ParseURL) {
  struct Case {
    std::string url;
    std::string scheme, host;
    int port;
    std::string path;
  };
  // The second row has neither port nor path, so 443 and "/" are filled in; its host keeps its
  // capitals while the scheme is lowered. The ftp row shows the same default for a scheme other
  // than http, and the IPv6 row loses its brackets and its query.
  const Case cases[] = {
      {"http://127.0.0.1:8080/api/v2", "http", "127.0.0.1", 8080, "/api/v2"},
      {"HTTPS://Api.Example.com", "https", "Api.Example.com", 443, "/"},
      {"http://[::1]:9/x?q=1", "http", "::1", 9, "/x"},
      {"ftp://files.example/f", "ftp", "files.example", 21, "/f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto p = ParseURL(c.url);
    ASSERT_TRUE(p.has_value()) << p.error();
    EXPECT_EQ(p->scheme, c.scheme);
    EXPECT_EQ(p->host, c.host);
    EXPECT_EQ(p->port, c.port);
    EXPECT_EQ(p->path, c.path);
  }
  // The last URL is refused for the space in its host and carries a token, which must not turn up
  // in the error text.
  for (const char* bad : {"", "no scheme at all", "http://exa mple.com/?token=s3cret"}) {
    SCOPED_TRACE(bad);
    auto p = ParseURL(bad);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().Text().find("s3cret"), std::string::npos);
  }
}

TEST(HttpUrlTest, SafeForSecrets) {
  for (const char* yes : {"https://agents.example/api", "HTTPS://agents.example",
                          "http://127.0.0.1:8080/x", "http://localhost/x", "http://[::1]:9/x"}) {
    SCOPED_TRACE(yes);
    EXPECT_TRUE(SafeForSecrets(yes));
  }
  // The second host merely begins like a loopback address. The ws and ftp rows do name loopback
  // hosts, but the exception covers plain http alone.
  for (const char* no : {"http://agents.example/api", "http://127.0.0.1.example/x",
                         "ws://127.0.0.1/x", "ftp://localhost/x", "not a url", ""}) {
    SCOPED_TRACE(no);
    EXPECT_FALSE(SafeForSecrets(no));
  }
}

TEST(HttpUrlTest, IsLoopbackHost) {
  for (const char* yes : {"localhost", "LocalHost", "127.0.0.1", "127.1.2.3", "::1"}) {
    SCOPED_TRACE(yes);
    EXPECT_TRUE(IsLoopbackHost(yes));
  }
  // "127.0.0" has three parts instead of four, and 256 exceeds the largest value of a part.
  for (const char* no : {"", "10.0.0.1", "127.0.0.1.evil.example", "127.0.0", "127.0.0.256",
                         "localhost.example", "128.0.0.1", "::2"}) {
    SCOPED_TRACE(no);
    EXPECT_FALSE(IsLoopbackHost(no));
  }
}

TEST(HttpUrlTest, RedactURLDropsCredentialsQueryAndFragment) {
  struct Case {
    std::string url, want;
  };
  // "not a url" does not parse and takes the textual fallback, which cuts at the question mark.
  // The "weird" scheme does parse, so libcurl rebuilds that URL without its user information and
  // query.
  const Case cases[] = {
      {"https://user:pw@s3.example/bucket/key?X-Amz-Signature=abc#frag",
       "https://s3.example/bucket/key"},
      {"http://127.0.0.1:9/objects/o?signature=1", "http://127.0.0.1:9/objects/o"},
      {"not a url?secret=1", "not a url"},
      {"weird://u:p@host/p?q", "weird://host/p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(RedactURL(c.url), c.want);
  }
}

TEST(HttpUrlTest, Escaping) {
  struct Case {
    std::string in, segment, query;
  };
  // Bytes are escaped singly, so the two-byte UTF-8 letter becomes two escapes. The last row gives
  // its length because it starts with a NUL.
  const Case cases[] = {
      {"azAZ09-_.~", "azAZ09-_.~", "azAZ09-_.~"},
      {"$&+=:@", "$&+=:@", "%24%26%2B%3D%3A%40"},
      {"a/b", "a%2Fb", "a%2Fb"},
      {"..", "..", ".."},
      {"what?x=1", "what%3Fx=1", "what%3Fx%3D1"},
      {"100%", "100%25", "100%25"},
      {"a b", "a%20b", "a+b"},
      {"#;,", "%23%3B%2C", "%23%3B%2C"},
      {"\xc3\xa9", "%C3%A9", "%C3%A9"},
      {std::string("\0\n", 2), "%00%0A", "%00%0A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapeSegment(c.in), c.segment);
    EXPECT_EQ(EscapeQuery(c.in), c.query);
  }
}

}  // namespace
}  // namespace vostrel::http
