#pragma once
// The routing table of the test chat server. Each area of the API adds its routes in its own
// routes_<area>.cc file; AllRoutes() (routes.cc) gathers them.

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/result.h"
#include "tests/chatserver/server.h"
#include "tests/chatserver/state.h"

namespace vostrel::chatserver {

using httpkit::Response;

// What a handler gets: the server, its state (locked for the whole call) and the request.
struct Call {
  Server& server;
  State& state;
  const RecordedRequest& request;
  std::string path;                           // the path without the query, still escaped
  std::map<std::string, std::string> params;  // {name} segments, percent-decoded
  std::map<std::string, std::string> query;   // query parameters, percent-decoded
  std::optional<Caller> caller;               // set when the route's auth checked a token
  Json body;                                  // the request body parsed as JSON (null if none)
  // Sign-in codes mailed by the handler (e-mail, code), told to Config::on_mailed afterwards.
  std::vector<std::pair<std::string, std::string>> mailed{};
  // Devices (user id, device id) told that a workspace's backups changed, once the call is over.
  std::vector<std::pair<std::string, uint32_t>> backups_changed{};

  const std::string& Param(const std::string& name) const;
  std::string Query(const std::string& name) const;
  std::string Header(std::string_view name) const { return request.Header(name); }
  int64_t NowMs() const;
  std::string NowText() const;  // RFC 3339, UTC
};

// How a route checks its caller before the handler runs.
enum class Auth {
  kNone,       // no check
  kDevice,     // a device token is required
  kBootstrap,  // a device token or a bootstrap token is required
  kOptional,   // no token is fine; a token that is sent must be valid (device or bootstrap)
};

using Handler = std::function<Response(Call&)>;

struct Route {
  std::string method;
  std::string pattern;  // "/v1/channels/{ch}/join"
  Auth auth = Auth::kDevice;
  Handler handler;
};

// Answers.
Response JsonResponse(int status, const Json& body);
Response Reply(const Json& body);  // 200 with a JSON body
Response NoContent();
// A refusal as the chat server writes it: {"error": message, "reason": reason}.
Response Refuse(int status, std::string message, std::string reason = "");
Response BadRequest(std::string message);
Response NotFound();  // plain text "404 page not found"

// Random ids.
std::string NewId();      // UUID text
std::string NewSecret();  // 32 random bytes, base64url

// Shared record writers.
Json WorkspaceJson(const State& state, const Workspace& w, const std::string& viewer);
Json MemberJson(const State& state, const Workspace& w, const std::string& user_id);
Json ChannelJson(const Channel& c);
// The caller's workspace/channel, or null (the handler answers 404/403 itself).
Workspace* FindWorkspace(Call& call, const std::string& id);
Channel* FindChannel(Call& call, const std::string& id);
bool IsWorkspaceMember(const Workspace& w, const std::string& user_id);
// Parses a decimal device id path parameter; false when it is not one.
bool ParseDeviceId(const std::string& text, uint32_t* out);

// A compact JWT taken apart: its JSON header and claims (both objects), the signature bytes and
// the signed text (header "." claims).
struct CompactJwt {
  Json header;
  Json claims;
  Bytes signature;
  std::string_view signed_part;
};
// Splits and decodes `token` and checks that its header names `alg`; Error("token_malformed")
// otherwise. The signature is not checked here (token.cc).
Result<CompactJwt> ParseCompactJwt(std::string_view token, std::string_view alg);

// The e-mail of a signed identity token from one of state.identity_issuers, or the refusal's
// reason (routes_zav.cc).
Result<std::string> VerifyIssuedIdentity(const State& state, std::string_view token, int64_t now_s);

// Area route lists.
void AddAuthRoutes(std::vector<Route>& routes);
void AddKeyRoutes(std::vector<Route>& routes);
void AddWorkspaceRoutes(std::vector<Route>& routes);
void AddChannelRoutes(std::vector<Route>& routes);
void AddAttachmentRoutes(std::vector<Route>& routes);
void AddBackupRoutes(std::vector<Route>& routes);
void AddDeviceLinkRoutes(std::vector<Route>& routes);
void AddObjectRoutes(std::vector<Route>& routes);

std::vector<Route> AllRoutes();

// Presigned object addresses: "/objects/<name>?expires=<unix s>&signature=<hex>", signed with a
// per-server key. PresignedURL gives the absolute address on this server.
std::string PresignedURL(Server& server, const std::string& method, const std::string& name);

}  // namespace vostrel::chatserver
