#pragma once
// The REST client of the Nimbrel cloud platform. A Client holds the platform's base URL, the
// bearer token, the User-Agent and the HTTP time-out; it is built once with NewClient and is
// then read-only, so any number of tasks may issue requests through it (copies share one
// state). Scoped clients (WorkspaceClient ... ServicesClient) are small values that add the
// identifiers above a resource; making one sends nothing.
//
// Every request method takes the caller's context first; it bounds the whole request, the
// reading of the reply included. A refused request (status 400 or more) is an APIError, found
// with As<APIError>(err). Replies are capped: kMaxJSONReply for JSON, kMaxRawReply for raw
// downloads; a longer reply is an error, never decoded in part.
//
// Safety: the token is a Secret and never appears in error texts; it is not sent over plain
// http except to a loopback host (ErrInsecureBaseURL), and libcurl drops it on a redirect to
// another host, port or scheme. Identifiers are escaped as one path segment each; an empty
// identifier, "." and ".." are refused before anything is sent (ErrInvalidSegment).

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/result.h"
#include "base/secret.h"
#include "cloud/record.h"

namespace vostrel::cloud {

// The platform's public API endpoint, used unless WithBaseURL says otherwise.
inline constexpr std::string_view kDefaultBaseURL = "https://api.nimbrel.cloud";
inline constexpr std::string_view kDefaultUserAgent = "kestle-cli/0.1.20";
inline constexpr Duration kDefaultTimeout = std::chrono::seconds(30);

// Reply caps, and how much of a refused reply's body its error text quotes.
inline constexpr int64_t kMaxJSONReply = int64_t{32} << 20;
inline constexpr int64_t kMaxRawReply = int64_t{64} << 20;
inline constexpr size_t kMaxQuotedBody = 4096;
// The longest event-stream line, its line feed included.
inline constexpr size_t kStreamLineBuffer = 65536;

inline const Error ErrInsecureBaseURL = Error::Sentinel(
    "cloud: refusing to send the bearer token over plain http to a host that is not loopback");
inline const Error ErrInvalidSegment = Error::Sentinel("cloud: invalid path segment");
inline const Error ErrLineTooLong = Error::Sentinel("cloud: event stream line too long");

// The error of every refused request.
struct APIError {
  std::string Message;
  std::string Code;    // the platform's error code, when the reply carried one
  int StatusCode = 0;  // the reply's HTTP status; never read from or written to JSON
  std::string body;    // the raw reply; kept by JSON requests whose reply carried a message

  // The error's text: Message alone.
  std::string Text() const { return Message; }
  vostrel::Error ToError() const;
};
const FieldList<APIError>& FieldsOf(const APIError*);

// A 409 that asks the caller to confirm a price; the APIError's fields are its own.
struct PriceConfirmationError : APIError {
  int64_t Total = 0;     // the price to confirm (the reply's "total")
  bool Changed = false;  // the code was "ERR_PRICE_CHANGED"

  // Text() is the APIError's; the value also carries the APIError itself, so As<APIError>
  // finds it through this one.
  vostrel::Error ToError() const;
};

// `err` unchanged, or a PriceConfirmationError when it is (or wraps) an APIError of status 409
// with the code "ERR_PRICE_CHANGED" or "ERR_PRICE_CONFIRMATION_REQUIRED".
vostrel::Error priceConfirmation(const vostrel::Error& err);

struct ClientSettings {
  std::string baseURL;
  Secret token;
  std::string userAgent;
  Duration timeout{};
};

// Changes a client while NewClient builds it.
using Option = std::function<void(ClientSettings&)>;
Option WithToken(std::string_view token);
// Every trailing "/" is removed.
Option WithBaseURL(std::string_view url);
// An empty text means no User-Agent header.
Option WithUserAgent(std::string_view user_agent);
// The overall time-out of every request but event streams; zero means none.
Option WithTimeout(Duration timeout);

class WorkspaceClient;
class ProjectClient;
class GrantsClient;
class CatalogTemplatesClient;
class MembersClient;
class RegistryClient;
class TemplatesClient;
class TokensClient;
class DNSClient;
class DomainsClient;
class EmailClient;
class EnvVariablesClient;
struct LoginResponse;
struct PushChallenge;
struct PushPollResult;
struct User;
struct TokenScope;
struct Workspace;
struct WorkspaceStats;
struct WorkspaceUsage;
struct Transaction;
struct WorkspaceAlerts;
struct Project;
struct Env;
struct PublishableVariable;

// Where a JSON reply goes: a record, list, map or free-form value, or nowhere (nullptr).
class Into {
 public:
  Into(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  template <typename T>
  Into(T* out) {  // NOLINT(google-explicit-constructor)
    if (out) fn_ = [out](std::string_view text) { return DecodeJSON(text, *out); };
  }
  explicit operator bool() const { return static_cast<bool>(fn_); }
  Result<> operator()(std::string_view text) const { return fn_(text); }

 private:
  std::function<Result<>(std::string_view)> fn_;
};

// A request body: a record, map or JSON value, encoded when the request is made; or none
// (nullptr), which sends no body at all. The value must outlive the call.
class Body {
 public:
  Body(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  template <typename T>
  Body(const T& value)  // NOLINT(google-explicit-constructor)
      : fn_([&value] { return EncodeJSON(value); }) {}
  explicit operator bool() const { return static_cast<bool>(fn_); }
  Result<std::string> operator()() const { return fn_(); }

 private:
  std::function<Result<std::string>()> fn_;
};

class Client {
 public:
  // A client with the default base URL, User-Agent and time-out and no token.
  Client();

  const std::string& baseURL() const;
  const std::string& userAgent() const;
  Duration timeout() const;
  bool hasToken() const;
  // For the few requests that carry the token elsewhere than in the Authorization header.
  const Secret& token() const;

  WorkspaceClient Workspace(std::string_view slug) const;
  GrantsClient Grants() const;
  CatalogTemplatesClient Templates() const;

  // --- Sign-in and identity (cloud/account.h) ---------------------------------------------------
  Result<LoginResponse> Login(const Context& ctx, std::string_view username,
                              const Secret& password) const;
  Result<LoginResponse> LoginMFA(const Context& ctx, const Secret& mfa_token,
                                 std::string_view code) const;
  Result<PushChallenge> StartLoginPush(const Context& ctx, const Secret& mfa_token) const;
  // One poll: "approved" with the response, "pending", "denied" (403) or "expired" (410); any
  // other failure is the error. The reply's own `status` is not read.
  Result<PushPollResult> PollLoginPush(const Context& ctx, const PushChallenge& challenge,
                                       const Secret& mfa_token) const;
  Result<User> Me(const Context& ctx) const;
  Result<::vostrel::cloud::TokenScope> TokenScope(const Context& ctx) const;
  Result<std::vector<::vostrel::cloud::Workspace>> ListWorkspaces(const Context& ctx) const;
  Result<::vostrel::cloud::Workspace> CreateWorkspace(const Context& ctx,
                                                      std::string_view name) const;

  // --- Requests (the resource clients' building blocks) -----------------------------------------
  Result<> get(const Context& ctx, std::string_view path, Into out) const;
  Result<> post(const Context& ctx, std::string_view path, Body body, Into out) const;
  Result<> put(const Context& ctx, std::string_view path, Body body, Into out) const;
  Result<> patch(const Context& ctx, std::string_view path, Body body, Into out) const;
  // `delete` is a keyword.
  Result<> delete_(const Context& ctx, std::string_view path, Into out) const;
  // The reply's bytes, whatever their type; a transport failure is returned as it is.
  Result<Bytes> getRaw(const Context& ctx, std::string_view path) const;
  // Asks for an event stream and passes the payload of every "data: " line to fn, in order, on
  // the calling thread. Ends without error when the stream ends or the context ends; never calls
  // fn after it has returned.
  Result<> streamLines(const Context& ctx, std::string_view path,
                       const std::function<void(std::string_view)>& fn) const;

  struct State;

 private:
  friend Client NewClient(std::vector<Option> options);
  explicit Client(std::shared_ptr<const State> s) : s_(std::move(s)) {}
  Result<> json(const Context& ctx, std::string_view method, std::string_view path,
                const Body& body, const Into& out) const;

  std::shared_ptr<const State> s_;
};

// A client built from the defaults and then the options, in order (a later option wins).
Client NewClient(std::vector<Option> options = {});

// A path from a pattern whose "{}" placeholders are filled, in order, with each value escaped as
// one path segment; an empty value, "." and ".." are ErrInvalidSegment naming `what`.
Result<std::string> BuildPath(
    std::string_view pattern,
    std::initializer_list<std::pair<std::string_view, std::string_view>> args);

// The stream's line splitter: lines end at a line feed (a carriage return before it is dropped);
// a line that does not fit kStreamLineBuffer is ErrLineTooLong. Finish passes a last line that
// had no line feed.
class LineSplitter {
 public:
  Result<> Feed(std::string_view chunk, const std::function<void(std::string_view)>& line);
  void Finish(const std::function<void(std::string_view)>& line);

 private:
  std::string pending_;
};

// The payload of an event-stream line: the rest after "data: ", or nothing for any other line.
std::optional<std::string_view> DataPayload(std::string_view line);

// --- Scoped clients -----------------------------------------------------------------------------

class ServicesClient;

class EnvClient {
 public:
  EnvClient(Client client, std::string workspace, std::string project, std::string slug)
      : client_(std::move(client)),
        workspace_(std::move(workspace)),
        project_(std::move(project)),
        slug_(std::move(slug)) {}
  const Client& client() const { return client_; }
  const std::string& workspace() const { return workspace_; }
  const std::string& project() const { return project_; }
  const std::string& slug() const { return slug_; }
  ServicesClient Services() const;
  EnvVariablesClient Variables() const;

  // Environment calls (cloud/project.h).
  Result<::vostrel::cloud::Env> Get(const Context& ctx) const;
  Result<::vostrel::cloud::Env> Update(const Context& ctx, std::string_view name) const;
  Result<> Delete(const Context& ctx) const;
  Result<std::vector<PublishableVariable>> PublishableVariables(const Context& ctx) const;

 private:
  Client client_;
  std::string workspace_, project_, slug_;
};

class ProjectClient {
 public:
  ProjectClient(Client client, std::string workspace, std::string slug)
      : client_(std::move(client)), workspace_(std::move(workspace)), slug_(std::move(slug)) {}
  const Client& client() const { return client_; }
  const std::string& workspace() const { return workspace_; }
  const std::string& slug() const { return slug_; }
  EnvClient Env(std::string_view slug) const {
    return EnvClient(client_, workspace_, slug_, std::string(slug));
  }
  TokensClient Tokens() const;

  // Project calls (cloud/project.h).
  Result<::vostrel::cloud::Project> Get(const Context& ctx) const;
  Result<::vostrel::cloud::Project> Update(const Context& ctx, std::string_view name) const;
  Result<> Delete(const Context& ctx) const;
  Result<std::vector<::vostrel::cloud::Env>> ListEnvs(const Context& ctx) const;
  Result<::vostrel::cloud::Env> CreateEnv(const Context& ctx, std::string_view name) const;

 private:
  Client client_;
  std::string workspace_, slug_;
};

class WorkspaceClient {
 public:
  WorkspaceClient(Client client, std::string slug)
      : client_(std::move(client)), slug_(std::move(slug)) {}
  const Client& client() const { return client_; }
  const std::string& slug() const { return slug_; }
  ProjectClient Project(std::string_view slug) const {
    return ProjectClient(client_, slug_, std::string(slug));
  }
  MembersClient Members() const;
  RegistryClient Registry() const;
  TemplatesClient Templates() const;
  DNSClient DNS() const;
  DomainsClient Domains() const;

  // Workspace calls (cloud/account.h).
  Result<::vostrel::cloud::Workspace> Get(const Context& ctx) const;
  Result<::vostrel::cloud::Workspace> Update(const Context& ctx, std::string_view name) const;
  Result<std::string> MyRole(const Context& ctx) const;
  Result<WorkspaceStats> GetStats(const Context& ctx) const;
  Result<WorkspaceUsage> Usage(const Context& ctx) const;
  Result<std::vector<Transaction>> Transactions(const Context& ctx) const;
  // Moves money: sent once, never repeated by the client. The reply as it came.
  Result<OrderedJson> Fund(const Context& ctx, std::string_view method, int64_t amount) const;
  Result<std::vector<::vostrel::cloud::Project>> ListProjects(const Context& ctx) const;
  Result<::vostrel::cloud::Project> CreateProject(const Context& ctx, std::string_view name) const;
  Result<WorkspaceAlerts> Alerts(const Context& ctx) const;

 private:
  Client client_;
  std::string slug_;
};

}  // namespace vostrel::cloud
