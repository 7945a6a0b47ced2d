// Static sites against the fake platform and its presigned storage: one table of the JSON calls
// with their exact requests; the archive upload (checks before any request, the staged key, the
// streamed PUT and its headers, progress, refusals by storage); custom-domain lookup.
#include "cloud/static_site.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "base/format.h"
#include "cloud/storage.h"
#include "cloud/testing/table.h"
#include "tests/cloudserver/server.h"

namespace vostrel::cloud {
namespace {

using cloudserver::Response;
using testing::Case;
using testing::Json200;
using testing::RunTable;
using testing::Text;

// The path fits the workspace, project and environment names that ServicesFixture sets and the
// service name that site() asks for. If one side changes alone, the requests miss the scripted
// routes.
const std::string kSvc = "/v1/workspaces/w/projects/p/envs/e/svcs/web";
const std::string kSite = kSvc + "/site";
const std::string kPresign = "POST " + kSvc + "/s3/objects/presign-upload";
const std::string kPublishArchive = "POST " + kSite + "/publish-archive";

// Serves both as the scripted reply and as the expected result. The result is decoded and encoded
// again before the comparison, so the key order and the lack of spaces matter here.
const std::string kSiteJSON =
    R"({"display_name":"Web","bucket_name":"b1","status":"active","index_document":"index.html",)"
    R"("error_document":"404.html","spa_fallback":true,"bytes_used":10,"file_count":2})";
const std::string kPublished = R"({"files_uploaded":2,"files_deleted":1,"bytes_uploaded":10})";

// Gives each test its own fake server, from the base fixture, and a scratch directory for
// archives. The helpers create the files and make the presign route answer, so a test states just
// what differs.
class StaticSiteTest : public testing::ServicesFixture {
 protected:
  void SetUp() override {
    // The base set-up must run, since it starts the server and builds the services client that
    // site() and PresignToStorage() use.
    ServicesFixture::SetUp();
    // The process id and the test name keep directories apart when several test processes run at
    // the same time.
    dir_ = std::filesystem::temp_directory_path() /
           ("vostrel-site-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  // GoogleTest calls this even when an ASSERT has ended the test body early, so the scratch files
  // go away after a failure too.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes the content into the scratch directory, replacing a file of the same name, and returns
  // the full path. The checks are EXPECT because a fatal ASSERT can't be used in a function that
  // returns a value.
  std::string File(const std::string& name, const std::string& content) {
    std::string path = (dir_ / name).string();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
    return path;
  }

  // The presign route answers with a URL of the fake's own storage for the key it was sent.
  void PresignToStorage() {
    // The client makes up the key, so the handler reads it from the request body instead of
    // expecting a fixed one. The upload that follows then lands in the fake's storage under that
    // same key.
    server->Handle(kPresign, [this](const cloudserver::Call& c) {
      auto body = ParseJSON(c.request.body).value();
      std::string key = body["key"].get<std::string>();
      return Response{.body = R"({"url":")" + server->PresignedURL(key) +
                              R"(","expires_at":"2026-01-02T03:04:05Z"})"};
    });
  }

  StaticSitesClient site() const { return services.StaticSite("web"); }

  std::filesystem::path dir_;
};

// Each row scripts its replies, makes one call and lists the exact requests. The calls run later,
// inside the loop, so the lambdas refer to the client above, which outlives the table.
TEST_F(StaticSiteTest, JSONCallsSendTheirExactRequests) {
  const auto s = site();
  const Case cases[] = {
      {"get",
       {{"GET " + kSite, Json200(kSiteJSON)}},
       [&] { return Text(s.Get(ctx)); },
       {{"GET", kSite}},
       kSiteJSON},
      {"publish without prune",
       {{"POST " + kSite + "/publish", Json200(kPublished)}},
       [&] { return Text(s.Publish(ctx, {{.Path = "a.html", .Content = "hi"}})); },
       {{"POST", kSite + "/publish", R"({"files":[{"path":"a.html","content":"hi"}]})"}},
       kPublished},
      {"publish with prune false",
       {{"POST " + kSite + "/publish", Json200(kPublished)}},
       [&] {
         // Content marked as base64 goes out as given, not encoded a second time. The explicit
         // false puts a prune key in the body, whereas the case above leaves the argument out and
         // expects no such key.
         return Text(s.Publish(
             ctx, {{.Path = "b", .Content = "YQ==", .Encoding = "base64", .ContentType = "t/x"}},
             false));
       },
       {{"POST", kSite + "/publish",
         R"({"files":[{"path":"b","content":"YQ==","encoding":"base64","content_type":"t/x"}],)"
         R"("prune":false})"}},
       kPublished},
      {"publish a staged archive",
       {{kPublishArchive, Json200(kPublished)}},
       [&] { return Text(s.PublishStagedArchive(ctx, ".uploads/k.zip", true)); },
       {{"POST", kSite + "/publish-archive", R"({"key":".uploads/k.zip","prune":true})"}},
       kPublished},
      {"list without prefix sends no query",
       {{"GET " + kSite + "/files", Json200(R"({"files":[],"total_bytes":0,"truncated":false})")}},
       [&] { return Text(s.ListFiles(ctx, "")); },
       {{"GET", kSite + "/files"}},
       R"({"files":[],"total_bytes":0,"truncated":false})"},
      {"list with a prefix query-escaped",
       {{"GET " + kSite + "/files",
         Json200(R"({"files":[{"path":"a b/c","size":3,"last_modified":"2026-01-02T03:04:05Z"}],)"
                 R"("total_bytes":3,"truncated":true})")}},
       [&] { return Text(s.ListFiles(ctx, "a b/&")); },
       {{"GET", kSite + "/files?prefix=a+b%2F%26"}},
       R"({"files":[{"path":"a b/c","size":3,"last_modified":"2026-01-02T03:04:05Z"}],)"
       R"("total_bytes":3,"truncated":true})"},
      {"fetch",
       {{"POST " + kSite + "/files/fetch", Json200(R"({"files":[{"path":"a","content":"x"}]})")}},
       [&] {
         // The slash in "b/c" needs no escaping because the paths travel in a JSON body. The reply
         // holds just one of the two files asked for, and the call passes it on without complaint.
         return Text(s.Fetch(ctx, {"a", "b/c"}));
       },
       {{"POST", kSite + "/files/fetch", R"({"paths":["a","b/c"]})"}},
       R"({"files":[{"path":"a","content":"x"}]})"},
      {"set documents sends only what is given",
       {{"PUT " + kSite + "/documents", Json200(kSiteJSON)}},
       [&] { return Text(s.SetDocuments(ctx, {.ErrorDocument = "e.html", .SPAFallback = false})); },
       {{"PUT", kSite + "/documents", R"({"error_document":"e.html","spa_fallback":false})"}},
       kSiteJSON},
      {"add domain",
       {{"POST " + kSite + "/domains", Json200(kSiteJSON)}},
       [&] { return Text(s.AddDomain(ctx, "a.com")); },
       {{"POST", kSite + "/domains", R"({"domain":"a.com"})"}},
       kSiteJSON},
      {"remove domain path-escaped",
       {{"DELETE " + kSite + "/domains/{d}", Json200(kSiteJSON)}},
       [&] { return Text(s.RemoveDomain(ctx, "a b/c.com")); },
       {{"DELETE", kSite + "/domains/a%20b%2Fc.com"}},
       kSiteJSON},
      {"remove domain refuses a dot segment before sending",
       {},
       [&] { return Text(s.RemoveDomain(ctx, "..")); },
       {},
       "",
       ErrInvalidSegment},
      {"set custom domain",
       {{"PUT " + kSite + "/domain", Json200(kSiteJSON)}},
       [&] { return Text(s.SetCustomDomain(ctx, "www.a.com")); },
       {{"PUT", kSite + "/domain", R"({"custom_domain":"www.a.com"})"}},
       kSiteJSON},
  };
  // The refused dot segment's text is the core's; only its sentinel matters here.
  for (const auto& c : cases) {
    // RunTable would compare the error text with the row's empty `want`, so rows with a sentinel
    // are checked here by the sentinel alone.
    if (c.error) {
      SCOPED_TRACE(c.name);
      server->ClearRequests();
      auto got = c.call();
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(Is(got.error(), *c.error)) << got.error();
      EXPECT_TRUE(server->Requests().empty());
      continue;
    }
    // The rows go in one at a time. An ASSERT that fails inside RunTable returns from that
    // function alone, so the later rows still run.
    RunTable(*server, std::span(&c, 1));
  }
}

// Pins both the error texts and the order of the checks. A name without the right extension is
// refused before the file system is asked, which the row for a file that does not exist with
// another extension shows.
TEST_F(StaticSiteTest, ArchiveRefusedBeforeAnyRequest) {
  // This directory has an archive's name, so it passes the extension check and must be refused for
  // being a directory.
  std::filesystem::create_directories(dir_ / "dir.zip");
  const std::string empty = File("empty.zip", "");
  const std::string tar = File("site.tar", "data");
  const std::string bare = File("archive", "data");
  // The dot here belongs to the directory "a.zip", while the last element "site" has none. The
  // extension must be taken from the last element.
  const std::string dotted_dir = (dir_ / "a.zip" / "site").string();
  // The directory has to exist before File() writes into it, because O_CREAT does not make parent
  // directories.
  std::filesystem::create_directories(dir_ / "a.zip");
  File("a.zip/site", "data");
  // Nothing creates this path. The expected text ends with the system's own wording for a file
  // that does not exist.
  const std::string missing = (dir_ / "missing.zip").string();
  const std::string directory = (dir_ / "dir.zip").string();
  struct Row {
    std::string name, path, want;
  };
  const Row rows[] = {
      {".tar", tar, tar + " is not a .zip archive"},
      {"no dot in the last element", bare, bare + " is not a .zip archive"},
      {"dot only in a directory name", dotted_dir, dotted_dir + " is not a .zip archive"},
      {"path that does not exist with another extension", missing + ".rar",
       missing + ".rar is not a .zip archive"},
      {"directory named .zip", directory, directory + " is a directory"},
      {"empty file", empty, empty + " is empty"},
      {"missing file", missing, "open " + missing + ": No such file or directory"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Clearing per row makes the empty-request check below speak for this row alone.
    server->ClearRequests();
    auto got = site().PublishArchive(ctx, r.path);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), r.want);
    EXPECT_TRUE(server->Requests().empty());
  }
}

// Follows one archive through all three steps: presign, PUT to storage, publish. The key is
// random, so the test learns it from the first request and then expects it in the other two.
TEST_F(StaticSiteTest, ArchiveIsStreamedToStorageThenPublished) {
  std::string content(10000, '\0');
  // Byte i is (i * 31 + 7) modulo 256: 7, 38, 69 and so on, with 255 at index 8 and 30 at index 9.
  // As 31 is odd, the pattern runs through all 256 values, zero included, so text handling or a
  // shifted block would show.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + 7);
  // The upper-case extension must be accepted, while the staged key checked below still ends in a
  // lower-case ".zip".
  const std::string path = File("Site.ZIP", content);
  PresignToStorage();
  server->Script(kPublishArchive, Json200(kPublished));
  std::vector<std::pair<int64_t, int64_t>> calls;
  auto got = site().PublishArchive(ctx, path,
                                   {.Prune = true, .Progress = [&](int64_t sent, int64_t total) {
                                      calls.emplace_back(sent, total);
                                    }});
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(EncodeJSON(*got).value(), kPublished);

  auto reqs = server->Requests();
  // The order counts as well as the number, and the indexing below needs this to be an ASSERT.
  ASSERT_EQ(reqs.size(), 3u);
  // The presign request goes to the service path, not under the site path.
  EXPECT_EQ(reqs[0].target, kSvc + "/s3/objects/presign-upload");
  auto presign_body = ParseJSON(reqs[0].body).value();
  const std::string key = presign_body["key"].get<std::string>();
  // The expected name is 32 lower-case hexadecimal digits, so nothing of the local file name ends
  // up in the key.
  EXPECT_TRUE(std::regex_match(key, std::regex(R"(\.uploads/[0-9a-f]{32}\.zip)"))) << key;

  const auto& put = reqs[1];
  EXPECT_EQ(put.route, cloudserver::kStorageRoute);
  EXPECT_EQ(put.Header("content-length"), "10000");
  EXPECT_EQ(put.Header("content-type"), "application/zip");
  // The client under test holds a token, so this proves that the upload leaves out what platform
  // calls carry. The missing transfer-encoding goes with the declared length: the body is streamed
  // but not chunked.
  for (const char* name : {"authorization", "accept", "user-agent", "transfer-encoding"}) {
    EXPECT_FALSE(put.headers.contains(name)) << name;
  }
  EXPECT_EQ(server->Object(key), content);

  EXPECT_EQ(reqs[2].target, kSite + "/publish-archive");
  // The publish call must name the very key that was uploaded and carry the prune option through.
  EXPECT_EQ(reqs[2].body, R"({"key":")" + key + R"(","prune":true})");

  ASSERT_FALSE(calls.empty());
  // Starting from zero, the strict comparison below rejects a report of no bytes, a repeated
  // report and one that goes back. The last report must reach the full 10,000.
  int64_t last = 0;
  for (const auto& [sent, total] : calls) {
    EXPECT_GT(sent, last);
    EXPECT_EQ(total, 10000);
    last = sent;
  }
  EXPECT_EQ(last, 10000);
}

// Two stagings in a row, with nothing uploaded between them, must still get different keys, or one
// archive could overwrite another.
TEST_F(StaticSiteTest, StagedKeysAreFreshEachTime) {
  PresignToStorage();
  auto a = site().StageArchiveUpload(ctx);
  auto b = site().StageArchiveUpload(ctx);
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_NE(a->Key, b->Key);
  EXPECT_EQ(a->URL, server->PresignedURL(a->Key));
  // Presign requests go to the platform and do carry the token, unlike the PUT to storage.
  for (const auto& r : server->Requests()) EXPECT_EQ(r.Header("authorization"), "Bearer tok");
}

// Storage refuses the PUT in three ways. The error must keep the status and a cleaned body, show
// no signature, and stop the sequence before the publish call.
TEST_F(StaticSiteTest, StorageRefusalIsAStoreErrorAndNothingIsPublished) {
  const std::string path = File("s.zip", "PK\x03\x04 archive");
  PresignToStorage();
  // The signature occurs twice, once inside an element that is blanked by name and once as a bare
  // query value. The white space in front is there to be trimmed.
  const std::string echoed =
      "\n  <?xml version=\"1.0\"?><Error><Code>SignatureDoesNotMatch</Code><SignatureProvided>" +
      std::string(cloudserver::kStorageSignature) + "</SignatureProvided><StringToSign>AWS4 " +
      "line</StringToSign><Query>X-Amz-Signature=" + cloudserver::kStorageSignature + "</Query>";
  struct Row {
    std::string name;
    Response reply;
    int status;
    std::string want_body;
  };
  // The filler pushes the text past the read limit, so the closing tag at the end must not appear
  // in the error.
  const std::string long_xml = echoed + std::string(5000, 'x') + "</Error>";
  const std::string redacted_head =
      "<?xml version=\"1.0\"?><Error><Code>SignatureDoesNotMatch</Code><SignatureProvided>"
      "[redacted]</SignatureProvided><StringToSign>[redacted]</StringToSign>"
      "<Query>X-Amz-Signature=[redacted]</Query>";
  // 2,048 bytes read, the leading white space trimmed, then the signature blanked.
  const size_t kept = 2048 - echoed.size();
  const Row rows[] = {
      {"403 with a long XML body echoing the signature",
       {.status = 403, .content_type = "application/xml", .body = long_xml},
       403,
       redacted_head + std::string(kept, 'x')},
      {"500 short text",
       {.status = 500, .content_type = "text/plain", .body = " busy \n"},
       500,
       "busy"},
      {"redirect is not followed",
       {.status = 307, .content_type = "text/plain", .body = "", .headers = {{"Location", "/x"}}},
       307,
       ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    server->ClearRequests();
    // Every staged key is fresh, so the refusal is scripted from the presign reply.
    server->Handle(kPresign, [this, reply = r.reply](const cloudserver::Call& c) {
      std::string key = ParseJSON(c.request.body).value()["key"].get<std::string>();
      // The refusal must be in place before the URL is returned, since the client uploads as soon
      // as it has it.
      server->ScriptStorage(key, reply);
      return Response{.body = R"({"url":")" + server->PresignedURL(key) +
                              R"(","expires_at":"2026-01-02T03:04:05Z"})"};
    });
    auto got = site().PublishArchive(ctx, path);
    ASSERT_FALSE(got.has_value());
    const auto* store = As<storeError>(got.error());
    ASSERT_NE(store, nullptr) << got.error();
    EXPECT_EQ(store->status, r.status);
    EXPECT_EQ(store->body, r.want_body);
    // In the redirect row the body is empty, so the text ends with the colon and the space after
    // it.
    EXPECT_EQ(got.error().Text(), Sprintf("storage returned %d: %s", r.status, r.want_body));
    EXPECT_EQ(got.error().Text().find(cloudserver::kStorageSignature), std::string::npos);
    // The requests were cleared at the start of the row, so an empty answer means that this upload
    // led to no publish call.
    EXPECT_FALSE(server->Last(kPublishArchive).has_value());
  }
}

// The presign reply is well formed except for the scheme of its URL, so the upload must stop at
// the scheme check. The error is the sentinel, whose fixed text quotes nothing of the URL.
TEST_F(StaticSiteTest, PresignedURLMustBeHttpOrHttps) {
  const std::string path = File("s.zip", "data");
  server->Script(kPresign,
                 Json200(R"({"url":"file:///etc/passwd?X-Amz-Signature=s3cr3t-signature",)"
                         R"("expires_at":"2026-01-02T03:04:05Z"})"));
  auto got = site().PublishArchive(ctx, path);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrPresignedURL)) << got.error();
  EXPECT_EQ(got.error().Text().find("s3cr3t"), std::string::npos);
  EXPECT_FALSE(server->Last(kPublishArchive).has_value());
}

// Needs no server: the lookup works on the struct alone. The query is normalised but the stored
// names are not, which is why the mixed-case entry is found by neither spelling.
TEST(StaticSiteDomainTest, FindsTheEntryForANormalisedName) {
  StaticSite site;
  // Two entries share one domain, to show that the first match is returned.
  site.CustomDomains = {{.Slug = "upper", .Domain = "Shop.Example.com"},
                        {.Slug = "first", .Domain = "www.example.com"},
                        {.Slug = "second", .Domain = "www.example.com"}};
  struct Row {
    const char* name;
    const char* query;
    const char* slug;  // nullptr: none found
  };
  const Row rows[] = {
      {"spaces, upper case and a trailing dot", "  WWW.Example.COM. ", "first"},
      {"exact", "www.example.com", "first"},
      {"stored upper-case entry is not lowered", "shop.example.com", nullptr},
      {"queried as stored is lowered first", "Shop.Example.com", nullptr},
      {"only one trailing dot is dropped", "www.example.com..", nullptr},
      {"unknown", "other.com", nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = site.Domain(r.query);
    if (r.slug == nullptr) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->Slug, r.slug);
    }
  }
}

TEST(StorageRedactTest, BlanksSignatureMaterial) {
  // The credential has 18 characters and an escape, so both its raw and its decoded form must be
  // blanked. The expiry has three characters, below the limit of eight, and stays.
  const std::string url =
      "https://s.example/b/k?X-Amz-Credential=AKIAEXAMPLE%2F2026&"
      "X-Amz-Expires=900&X-Amz-Signature=0123456789abcdef";
  struct Row {
    const char* name;
    std::string in, want;
  };
  // The last row's key is short and not in the URL, so it is blanked because of its element's
  // name, not its value.
  const Row rows[] = {
      {"query value echoed", "sig 0123456789abcdef here", "sig [redacted] here"},
      {"escaped and unescaped credential", "AKIAEXAMPLE%2F2026 AKIAEXAMPLE/2026",
       "[redacted] [redacted]"},
      {"short values stay", "expires 900", "expires 900"},
      {"element cut off by the limit", "<Code>X</Code><CanonicalRequest>PUT\n/b/k\nhost",
       "<Code>X</Code><CanonicalRequest>[redacted]"},
      {"access key element", "<AWSAccessKeyId>AKIA</AWSAccessKeyId>",
       "<AWSAccessKeyId>[redacted]</AWSAccessKeyId>"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(RedactStorageText(r.in, url), r.want);
  }
}

}  // namespace
}  // namespace vostrel::cloud
