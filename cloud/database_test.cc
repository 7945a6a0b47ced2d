// Managed databases and clusters against the fake platform: one table of every call (escaped
// database and user names, extension lists read and written whole, null and [] bodies, the
// camel-case credential, the raw kubeconfig), then concurrent extension changes in one process.
#include "cloud/database.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "cloud/service.h"
#include "cloud/testing/table.h"
#include "tests/cloudserver/server.h"

namespace vostrel::cloud {
namespace {

using cloudserver::Response;
using testing::Case;
using testing::RunTable;
using testing::Text;

// The slug "api" and the w, p and e segments must agree with the arguments the tests pass, since
// the fake platform's replies and the expected requests are both keyed by paths built from this.
// It is defined before kPG, which copies it during initialization.
const std::string kApi = "/v1/workspaces/w/projects/p/envs/e/svcs/api";
const std::string kPG = kApi + "/postgres";

using testing::Json200;

// The server, the services client and the ctx used in the test bodies come from the base fixture.
// GoogleTest constructs a new fixture object for each TEST_F.
class CloudDatabaseTest : public testing::ServicesFixture {};

// Flattens a user to one comparable line, turning both secrets into plain text so that a wrong
// password or URL shows up. Fields that were not sent leave empty slots: username bob with
// password pw and nothing else gives "bob|pw||false". A failed call passes its error through, so a
// row can still compare it.
Result<std::string> UserText(const Result<PostgresUser>& u) {
  if (!u) return u.error();
  return Sprintf("%s|%s|%s|%v", u->Username, SecretText(u->Password), SecretText(u->ConnectionURL),
                 u->Replication);
}

// Each row gives the replies by method and path, the call to make, the requests expected in order
// with their bodies, and the text of the result. Rows that expect a failure add trailing fields.
// An empty request list, as in the row for "..", means the name must be refused before anything is
// sent.
TEST_F(CloudDatabaseTest, EveryCall) {
  const std::string ext = kPG + "/databases/my%20db/extensions";
  // One extension in each state, shared by the enable and disable rows. Only postgis counts as
  // installed, so enabling vector must write ["postgis","vector"] and drop pg_trgm, while
  // disabling pg_trgm changes nothing and hands this listing back.
  const std::string installed =
      R"({"extensions":[{"name":"postgis","ensure":"present"},{"name":"pg_trgm","ensure":"absent"}]})";
  // The same text serves as reply and as expected result, so the row checks both directions: the
  // camel-case keys must be recognized when decoding and written again when encoding, with the
  // timestamp unchanged.
  const std::string credential =
      R"({"kind":"ExecCredential","apiVersion":"client.authentication.k8s.io/v1",)"
      R"("status":{"token":"tkn","expirationTimestamp":"2026-01-02T04:04:05Z"}})";
  const Case cases[] = {
      {"backup",
       {{"POST " + kPG + "/backups",
         Json200(R"({"name":"b1","phase":"Running","started_at":"2026-01-02T03:04:05Z"})")}},
       [&] { return Text(services.CreatePostgresBackup(ctx, "api")); },
       {{"POST", kPG + "/backups"}},
       R"({"name":"b1","phase":"Running","started_at":"2026-01-02T03:04:05Z"})"},
      {"parameters",
       {{"GET " + kPG + "/parameters",
         Json200(R"({"parameters":{"work_mem":"4MB"},"supported":["work_mem"]})")}},
       [&] { return Text(services.GetPostgresParameters(ctx, "api")); },
       {{"GET", kPG + "/parameters"}},
       R"({"parameters":{"work_mem":"4MB"},"supported":["work_mem"]})"},
      {"update parameters",
       {{"PUT " + kPG + "/parameters", Json200(R"({"parameters":{}})")}},
       [&] {
         // The parameters are given in reverse order on purpose. The record keeps them in a
         // std::map, which sorts by key, so max_connections comes before work_mem in the expected
         // body.
         return Text(services.UpdatePostgresParameters(
             ctx, "api", {{"work_mem", "8MB"}, {"max_connections", "50"}}));
       },
       {{"PUT", kPG + "/parameters",
         R"({"parameters":{"max_connections":"50","work_mem":"8MB"}})"}},
       R"({"parameters":{}})"},
      {"update no parameters sends an empty object",
       {{"PUT " + kPG + "/parameters", Json200("{}")}},
       [&] { return Text(services.UpdatePostgresParameters(ctx, "api", {})); },
       {{"PUT", kPG + "/parameters", R"({"parameters":{}})"}},
       R"({"parameters":{}})"},
      {"list databases",
       {{"GET " + kPG + "/databases", Json200(R"([{"name":"app","owner":"bob"}])")}},
       [&] { return Text(services.ListPostgresDatabases(ctx, "api")); },
       {{"GET", kPG + "/databases"}},
       R"([{"name":"app","owner":"bob"}])"},
      {"create a database without an owner",
       {{"POST " + kPG + "/databases", Json200(R"({"name":"app"})")}},
       [&] { return Text(services.CreatePostgresDatabase(ctx, "api", "app", "")); },
       {{"POST", kPG + "/databases", R"({"name":"app"})"}},
       R"({"name":"app","owner":""})"},
      {"create a database with an owner",
       {{"POST " + kPG + "/databases", Json200("{}")}},
       [&] { return Text(services.CreatePostgresDatabase(ctx, "api", "my db", "bob")); },
       {{"POST", kPG + "/databases", R"({"name":"my db","owner":"bob"})"}},
       R"({"name":"","owner":""})"},
      {"a database name is one escaped segment",
       {{"DELETE " + kPG + "/databases/my%20db", Json200("")}},
       [&] { return Text(services.DeletePostgresDatabase(ctx, "api", "my db")); },
       {{"DELETE", kPG + "/databases/my%20db"}},
       ""},
      {"a slash in a database name stays in its segment",
       {{"DELETE " + kPG + "/databases/a%2F..", Json200("")}},
       [&] { return Text(services.DeletePostgresDatabase(ctx, "api", "a/..")); },
       {{"DELETE", kPG + "/databases/a%2F.."}},
       ""},
      {"a database named .. is refused",
       {},
       [&] { return Text(services.ListPostgresExtensions(ctx, "api", "..")); },
       {},
       R"(cloud: invalid path segment: database "..")",
       ErrInvalidSegment},
      {"list extensions",
       {{"GET " + ext, Json200(installed)}},
       [&] { return Text(services.ListPostgresExtensions(ctx, "api", "my db")); },
       {{"GET", ext}},
       installed},
      {"set no extensions sends []",
       {{"PUT " + ext, Json200(R"({"extensions":[]})")}},
       [&] { return Text(services.SetPostgresExtensions(ctx, "api", "my db", {})); },
       {{"PUT", ext, R"({"extensions":[]})"}},
       R"({"extensions":[]})"},
      {"enable an installed extension sends nothing",
       {{"GET " + ext, Json200(installed)}},
       [&] { return Text(services.EnablePostgresExtension(ctx, "api", "my db", "postgis")); },
       {{"GET", ext}},
       installed},
      {"enable sends the installed names and the new one only",
       {{"GET " + ext, Json200(installed)},
        {"PUT " + ext, Json200(R"({"extensions":[{"name":"vector","ensure":"present"}]})")}},
       [&] { return Text(services.EnablePostgresExtension(ctx, "api", "my db", "vector")); },
       {{"GET", ext}, {"PUT", ext, R"({"extensions":["postgis","vector"]})"}},
       R"({"extensions":[{"name":"vector","ensure":"present"}]})"},
      {"enable an extension listed as absent",
       {{"GET " + ext, Json200(installed)}, {"PUT " + ext, Json200("{}")}},
       [&] { return Text(services.EnablePostgresExtension(ctx, "api", "my db", "pg_trgm")); },
       {{"GET", ext}, {"PUT", ext, R"({"extensions":["postgis","pg_trgm"]})"}},
       R"({"extensions":[]})"},
      {"disable an extension only listed as absent sends nothing",
       {{"GET " + ext, Json200(installed)}},
       [&] { return Text(services.DisablePostgresExtension(ctx, "api", "my db", "pg_trgm")); },
       {{"GET", ext}},
       installed},
      {"disable the last extension sends []",
       {{"GET " + ext, Json200(installed)}, {"PUT " + ext, Json200(R"({"extensions":null})")}},
       [&] { return Text(services.DisablePostgresExtension(ctx, "api", "my db", "postgis")); },
       {{"GET", ext}, {"PUT", ext, R"({"extensions":[]})"}},
       R"({"extensions":[]})"},
      {"disable removes every occurrence",
       {{"GET " + ext,
         Json200(
             R"({"extensions":[{"name":"a","ensure":"present"},{"name":"b"},{"name":"a","ensure":"latest"}]})")},
        {"PUT " + ext, Json200("{}")}},
       [&] { return Text(services.DisablePostgresExtension(ctx, "api", "my db", "a")); },
       {{"GET", ext}, {"PUT", ext, R"({"extensions":["b"]})"}},
       R"({"extensions":[]})"},
      {"a refused listing is returned unchanged and nothing is sent",
       {{"GET " + ext, Response{.status = 404, .body = R"({"message":"database not found"})"}}},
       [&] { return Text(services.EnablePostgresExtension(ctx, "api", "my db", "vector")); },
       {{"GET", ext}},
       "database not found",
       std::nullopt,
       true},
      {"list users",
       {{"GET " + kPG + "/users", Json200(R"([{"username":"bob","in_roles":["r"]}])")}},
       [&] { return Text(services.ListPostgresUsers(ctx, "api")); },
       {{"GET", kPG + "/users"}},
       R"([{"username":"bob","replication":false,"in_roles":["r"]}])"},
      {"create a user with neither replication nor roles",
       {{"POST " + kPG + "/users", Json200(R"({"username":"bob","password":"pw"})")}},
       [&] { return UserText(services.CreatePostgresUser(ctx, "api", "bob", false, {})); },
       {{"POST", kPG + "/users", R"({"username":"bob"})"}},
       "bob|pw||false"},
      {"create a replication user with roles",
       {{"POST " + kPG + "/users", Json200("{}")}},
       [&] {
         // Replication and roles appear in the body only when set, in contrast to the row above,
         // where false and an empty list are left out. The reply {} decodes to a default user,
         // hence "|||false".
         return UserText(services.CreatePostgresUser(ctx, "api", "rep", true, {"a", "b"}));
       },
       {{"POST", kPG + "/users", R"({"username":"rep","replication":true,"in_roles":["a","b"]})"}},
       "|||false"},
      {"no roles are sent as null",
       {{"PATCH " + kPG + "/users/bob%20smith/roles", Json200("{}")}},
       [&] { return UserText(services.UpdatePostgresUserRoles(ctx, "api", "bob smith", {})); },
       {{"PATCH", kPG + "/users/bob%20smith/roles", R"({"in_roles":null})"}},
       "|||false"},
      {"roles",
       {{"PATCH " + kPG + "/users/bob/roles", Json200("{}")}},
       [&] { return UserText(services.UpdatePostgresUserRoles(ctx, "api", "bob", {"r1"})); },
       {{"PATCH", kPG + "/users/bob/roles", R"({"in_roles":["r1"]})"}},
       "|||false"},
      {"password rotation sends no body",
       {{"POST " + kPG + "/users/bob/rotate-password",
         Json200(
             R"({"username":"bob","password":"new","conn_url":"postgres://bob:new@h/db","replication":true})")}},
       [&] { return UserText(services.RotatePostgresUserPassword(ctx, "api", "bob")); },
       {{"POST", kPG + "/users/bob/rotate-password"}},
       "bob|new|postgres://bob:new@h/db|true"},
      {"delete a user",
       {{"DELETE " + kPG + "/users/a%2Fb", Json200("")}},
       [&] { return Text(services.DeletePostgresUser(ctx, "api", "a/b")); },
       {{"DELETE", kPG + "/users/a%2Fb"}},
       ""},
      {"MySQL backup",
       {{"PUT " + kApi + "/mysql/backup", Json200(R"({"ignored":1})")}},
       [&] {
         // Designated initializers must follow the declaration order of MySQLBackupInput. The
         // fields left out here are missing from the expected body too, and the secret key has to
         // reach the platform in plain text rather than masked. The reply's content does not show
         // in the result, which is empty on success.
         return Text(services.ConfigureMySQLBackup(ctx, "api",
                                                   {.Frequency = "daily",
                                                    .BucketSvcSlug = "bkt",
                                                    .AccessKeyID = "AKID",
                                                    .SecretAccessKey = SecretFromText("SK/x")}));
       },
       {{"PUT", kApi + "/mysql/backup",
         R"({"frequency":"daily","bucket_svc_slug":"bkt","access_key_id":"AKID","secret_access_key":"SK/x"})"}},
       ""},
      {"MySQL backup always sends the frequency",
       {{"PUT " + kApi + "/mysql/backup", Json200("")}},
       [&] { return Text(services.ConfigureMySQLBackup(ctx, "api", {})); },
       {{"PUT", kApi + "/mysql/backup", R"({"frequency":""})"}},
       ""},
      {"cluster token in camel case",
       {{"POST " + kApi + "/kubernetes/token", Json200(credential)}},
       [&] { return Text(services.CreateClusterToken(ctx, "api")); },
       {{"POST", kApi + "/kubernetes/token"}},
       credential},
      {"kubeconfig as it came",
       {{"GET " + kApi + "/kubernetes/kubeconfig",
         Response{.content_type = "application/yaml", .body = "apiVersion: v1\nkind: Config\n"}}},
       [&] { return Text(services.GetClusterKubeconfig(ctx, "api")); },
       {{"GET", kApi + "/kubernetes/kubeconfig"}},
       "apiVersion: v1\nkind: Config\n"},
      {"a refused kubeconfig",
       {{"GET " + kApi + "/kubernetes/kubeconfig",
         Response{.status = 403, .body = R"({"message":"forbidden"})"}}},
       [&] { return Text(services.GetClusterKubeconfig(ctx, "api")); },
       {{"GET", kApi + "/kubernetes/kubeconfig"}},
       "forbidden",
       std::nullopt,
       true},
  };
  // The lambdas capture ext, ctx and services by reference, so the rows have to run here, while
  // those are still alive.
  RunTable(*server, cases);
}

// Checks the records alone, without a server, which is why it is a plain TEST and not part of the
// fixture.
TEST(CloudDatabaseRecordsTest, InstalledAndCreationRecords) {
  PostgresExtensions list;
  ASSERT_TRUE(
      DecodeJSON(R"({"extensions":[{"name":"a","ensure":"present"},{"name":"b","ensure":"absent"},)"
                 R"({"name":"c","ensure":""},{"name":"d","ensure":"Absent"}]})",
                 list));
  // Only the exact text "absent" excludes an extension. The empty state of c and the capitalized
  // "Absent" of d both count as installed, and the listed order is kept.
  EXPECT_EQ(list.Installed(), (std::vector<std::string>{"a", "c", "d"}));

  // Holds the encoding as a function so that it runs inside the loop, under the trace that names
  // its row.
  struct Encoding {
    const char* name;
    std::function<Result<std::string>()> encode;
    std::string want;
  };
  // Both rows check the line between required and optional fields: an empty required field is
  // still written, an empty optional one is left out.
  const Encoding cases[] = {
      {"postgres restore keeps its service slug",
       [] {
         // The restore record is present but all its fields are empty. Being present is enough for
         // the object to be written, and inside it only the required svc_slug remains; the outer
         // storage and mode are dropped as empty.
         return EncodeJSON(PostgresInput{.RestoreFromService = PostgresRestoreFromServiceInput{}});
       },
       R"({"restore_from_service":{"svc_slug":""}})"},
      {"mysql restore keeps its path",
       [] {
         // Instances is written because it is 3, while the zero storage and router counts are left
         // out. The required path stays as "", and the secret is encoded as its real text.
         return EncodeJSON(MySQLInput{
             .Instances = 3, .Restore = MySQLRestoreInput{.SecretAccessKey = SecretFromText("k")}});
       },
       R"({"instances":3,"restore":{"path":"","secret_access_key":"k"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.encode();
    // Must come before the dereference below, as there is no value to read after a failure. ASSERT
    // leaves the whole test, so later rows do not run.
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.want);
  }
}

// The platform's extension list, changed only by whole-list writes.
class ExtensionPlatform {
 public:
  // Both handlers keep a pointer to this object, so it must outlive the last request to the path.
  // The path has to match the one the client builds for the same database.
  explicit ExtensionPlatform(cloudserver::Server& server, std::string path) {
    server.Handle("GET " + path, [this](const cloudserver::Call&) {
      std::unique_lock l(mu_);
      // Copied before any waiting, because the waits below release mu_ and a write may change
      // names_ meanwhile. Answering with the older list is what exposes overlapping changes: two
      // readers would both see [] and the later write would erase the earlier one.
      const std::vector<std::string> names = names_;  // the list as it is when asked for
      ++reading_;
      ++arrived_;
      // Wakes an earlier reader waiting for a second arrival as well as a test in WaitForReader.
      cv_.notify_all();
      // A second reader arriving now would read the same list; give it the chance to.
      const int me = arrived_;
      // Ends early when another read arrives or reads are blocked. With overlapping reads the
      // first has me = 1 and wakes once arrived_ becomes 2; when changes take turns nobody
      // arrives, and each read simply costs the full 250 ms.
      cv_.wait_for(l, std::chrono::milliseconds(250), [&] { return arrived_ > me || blocked_; });
      // Has no time limit, so after Block a read is answered only once Unblock has been called.
      cv_.wait(l, [&] { return !blocked_; });
      std::string body = R"({"extensions":[)";
      // The comma goes before every element but the first, so an empty list gives
      // {"extensions":[]}.
      for (size_t i = 0; i < names.size(); ++i) {
        body += (i ? "," : "") + Sprintf(R"({"name":"%s","ensure":"present"})", names[i]);
      }
      // Lowered only after both waits, so reading_ stays above zero for as long as a read is held
      // open.
      --reading_;
      return Response{.body = body + "]}"};
    });
    server.Handle("PUT " + path, [this](const cloudserver::Call& c) {
      SetPostgresExtensionsInput in;
      // EXPECT rather than ASSERT, since ASSERT returns without a value and this lambda must
      // return a Response.
      EXPECT_TRUE(DecodeJSON(c.request.body, in).has_value());
      std::lock_guard l(mu_);
      // Replaces the list without merging, so the last writer wins. Keeping earlier extensions is
      // entirely up to the client's read and write.
      names_ = in.Extensions;
      return Response{.body = "{}"};
    });
  }

  // Returns a copy made under the lock, so the caller can sort or compare it while requests go on.
  std::vector<std::string> names() {
    std::lock_guard l(mu_);
    return names_;
  }
  // Holds every read until Unblock.
  void Block() {
    // No notification is needed: a read still in its timed wait tests blocked_ again before
    // answering and is then held as well.
    std::lock_guard l(mu_);
    blocked_ = true;
  }
  // The flag changes under mu_ so that a reader cannot test it, miss the notification and then
  // sleep on. Notifying after the lock is released lets the woken readers take it at once.
  void Unblock() {
    {
      std::lock_guard l(mu_);
      blocked_ = false;
    }
    cv_.notify_all();
  }
  // Returns true while at least one read is unanswered, or false after 10 seconds. Without Block,
  // a read could come and go before the caller acts on the result.
  bool WaitForReader() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return reading_ > 0; });
  }

 private:
  std::mutex mu_;
  // Serves three conditions: a new arrival, the end of blocking and the presence of a reader.
  // Waiters may be waiting for different ones, hence notify_all throughout.
  std::condition_variable cv_;
  // Guarded by mu_.
  std::vector<std::string> names_;
  int reading_ = 0;  // reads being answered
  int arrived_ = 0;  // reads so far
  bool blocked_ = false;
};

// Enabling is a read followed by a whole-list write, so two changes must not interleave. In turn,
// one writes ["postgis"], and the other reads that and writes both names; interleaved, each would
// write only its own.
TEST_F(CloudDatabaseTest, ConcurrentEnablesBothStayInstalled) {
  ExtensionPlatform platform(*server, kPG + "/databases/app/extensions");
  // Starting as errors makes a call that never stored its result fail the checks below. Each
  // thread writes only its own variable.
  Result<PostgresExtensions> first = Error("not run"), second = Error("not run");
  std::thread a([&] { first = services.EnablePostgresExtension(ctx, "api", "app", "postgis"); });
  std::thread b([&] {
    // Another client value of the same platform: the order is kept per database, not per value.
    ServicesClient other(NewClient({WithBaseURL(server->URL()), WithToken("tok")}), "w", "p", "e");
    second = other.EnablePostgresExtension(ctx, "api", "app", "vector");
  });
  // Joining makes the results visible to this thread, and it precedes the ASSERTs because they may
  // return early, and destroying a joinable std::thread ends the process.
  a.join();
  b.join();
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(second.has_value()) << second.error();
  // Either thread may go first, so the list is sorted before comparing.
  auto names = platform.names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"postgis", "vector"}));
}

TEST_F(CloudDatabaseTest, AWaitingChangeEndsWithItsContext) {
  ExtensionPlatform platform(*server, kPG + "/databases/app/extensions");
  // Set before the thread starts, so the first change is certain to be held in its read.
  platform.Block();
  Result<PostgresExtensions> first = Error("not run");
  std::thread a([&] { first = services.EnablePostgresExtension(ctx, "api", "app", "postgis"); });
  // Makes sure the first change is already under way, so that the second one finds the database
  // busy.
  ASSERT_TRUE(platform.WaitForReader());
  auto [cctx, cancel] = WithCancel(ctx);
  // Canceled before the call below, which must therefore return by itself: the first change is
  // released only afterwards, so a call that ignored its context would wait here without end.
  cancel();
  auto waiting = services.DisablePostgresExtension(cctx, "api", "app", "postgis");
  ASSERT_FALSE(waiting.has_value());
  EXPECT_TRUE(Is(waiting.error(), ErrCanceled)) << waiting.error();
  // Only now can the first change get its listing and go on to its write. The cancellation belongs
  // to cctx, so the change running under ctx must still succeed.
  platform.Unblock();
  a.join();
  ASSERT_TRUE(first.has_value()) << first.error();
  // The canceled disable must have left no trace: had it run after the first change, postgis would
  // be gone.
  EXPECT_EQ(platform.names(), std::vector<std::string>{"postgis"});
  EXPECT_EQ(server->Requests().size(), 2u);  // the first change's GET and PUT only
}

}  // namespace
}  // namespace vostrel::cloud
