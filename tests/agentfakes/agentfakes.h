#pragma once
// Loopback fakes of the agent's outside services: the agent API (identity, mail, the managed
// computer) and the Garvel gateway (its token endpoint with scripted answers, and an MCP endpoint
// served by our own mcp server that admits only the access tokens it issued).

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/httpserver/server.h"
#include "mcp/handler.h"
#include "mcp/server.h"

namespace vostrel::agentfakes {

// One scripted answer.
struct Answer {
  int status = 200;
  std::string body{};
  std::string content_type = "application/json";
  std::map<std::string, std::string> headers{};
};

// What a fake received.
struct Seen {
  std::string method;
  std::string path;
  std::string target;                          // the raw request target, query included
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// The maker's agent API on loopback:
// - POST /api/auth/agent/identity: without a script, answers {"identity_token":"id-<n>"} with n
//   counting from 1;
// - GET /api/agents/me/mail[?limit=n]: the letters not yet answered, in the order added;
// - POST /api/agents/me/mail/<id>/reply: records the reply once (200), then answers 409; an
//   unknown letter gets 404; with mail switched off both mail paths answer 404;
// - GET /api/agents/me/computer: 200 with {"available","reason"}, or 404 when computers are off;
// - anything under /api/agents/me/computer/: handed on to the cloud platform's fake server,
//   where the computer's paths use the ids "me" (404 until ForwardComputerTo names one).
// With a credential set, a request without "Authorization: Bearer <credential>" gets 401.
class AgentAPI {
 public:
  struct Options {
    std::string credential{};  // empty: any credential is taken
  };
  // One letter, as the server sends it ("id" is filled from the id given to AddLetter).
  using Letter = nlohmann::json;

  AgentAPI();
  explicit AgentAPI(Options options);
  ~AgentAPI();
  std::string URL() const;

  // Identity endpoint: answers the next requests in this order, then goes back to the default.
  void Script(std::vector<Answer> answers);
  // Mail endpoints (list and reply alike): answers the next requests in this order instead.
  void ScriptMail(std::vector<Answer> answers);
  void AddLetter(const std::string& id, Letter letter);
  void ServeMail(bool on);
  // The replies recorded, by letter id (the id as decoded from the path).
  std::map<std::string, std::string> Replies() const;

  // The managed-computer check: nothing makes it answer 404.
  void SetComputer(std::optional<std::pair<bool, std::string>> available_and_reason);
  // Where the forwarded computer paths go (a cloudserver::Server's URL).
  void ForwardComputerTo(std::string cloud_url);

  // Every request received, refused ones included.
  std::vector<Seen> Requests() const;

 private:
  void Serve(const Context& ctx, const httpserver::Request& req, httpserver::ResponseWriter& w);
  std::optional<Answer> ServeMailRequest(const httpserver::Request& req);
  const Options options_;
  mutable std::mutex mu_;
  std::deque<Answer> script_;                                         // guarded by mu_
  std::deque<Answer> mail_script_;                                    // guarded by mu_
  std::vector<std::pair<std::string, Letter>> letters_;               // guarded by mu_
  std::map<std::string, std::string> replies_;                        // guarded by mu_
  bool mail_on_ = true;                                               // guarded by mu_
  std::optional<std::pair<bool, std::string>> computer_{{true, ""}};  // guarded by mu_
  std::string cloud_url_;                                             // guarded by mu_
  std::vector<Seen> seen_;                                            // guarded by mu_
  int issued_ = 0;                                                    // guarded by mu_
  std::unique_ptr<httpserver::Server> server_;
};

// The identity endpoint alone, taking any credential.
using IdentityServer = AgentAPI;

// The Garvel gateway: POST /oauth/token and the MCP endpoint /mcp.
class Gateway {
 public:
  Gateway();
  ~Gateway();
  std::string URL() const;

  // Token endpoint: answers the next exchanges in this order, then the default, which issues
  // {"access_token":"at-<n>","expires_in":3600}.
  void ScriptTokens(std::vector<Answer> answers);
  std::vector<Seen> TokenRequests() const;

  // MCP endpoint: the server its sessions use, and the requests it received in order.
  mcp::Server& Tools() { return *tools_; }
  std::vector<Seen> MCPRequests() const;
  // The next MCP request is refused with 401 although its token is good.
  void RefuseOnce();
  // Every access token issued so far stops being accepted.
  void RevokeTokens();

 private:
  void Serve(const Context& ctx, const httpserver::Request& req, httpserver::ResponseWriter& w);
  mutable std::mutex mu_;
  std::deque<Answer> token_script_;  // guarded by mu_
  std::vector<Seen> token_seen_;     // guarded by mu_
  std::vector<Seen> mcp_seen_;       // guarded by mu_
  std::vector<std::string> valid_;   // guarded by mu_; access tokens accepted at /mcp
  int issued_ = 0;                   // guarded by mu_
  bool refuse_once_ = false;         // guarded by mu_
  std::shared_ptr<mcp::Server> tools_;
  std::unique_ptr<mcp::StreamableHandler> mcp_;
  std::unique_ptr<httpserver::Server> server_;
};

// The document suite behind a Gateway: every tool the agent uses, served as "zav_docs__" and the
// local name on the gateway's MCP server, over a table of documents and pages. Each call is
// recorded in order; a script answers a tool's next calls instead of the table.
class SuiteTools {
 public:
  struct Document {
    std::string id{}, kind{}, title{};
    std::string owner = "agent";
    std::map<std::string, std::string> shares{};  // e-mail address -> permission
  };
  struct Page {
    std::string id{}, section{}, title{};
    std::map<std::string, std::string> shares{};  // e-mail address -> permission
  };
  struct Call {
    std::string tool;  // the local name
    std::string args;  // the arguments as received
  };

  // The suite's tools by local name: which ones are read-only.
  static const std::vector<std::pair<std::string, bool>>& Names();

  // Registers the tools on gateway.Tools(); the gateway must outlive this.
  explicit SuiteTools(Gateway& gateway);

  // The table: documents and pages the suite already holds (ids are kept as given).
  void Add(Document d);
  void AddPage(Page p);
  // Whether create_document's answer names the new document's kind (default: it does).
  void AnswerKinds(bool yes);
  // The next calls of tool get these answers, in order, instead of the table's.
  void Script(const std::string& tool, std::vector<mcp::CallResult> answers);

  std::vector<Call> Calls() const;
  // The local names of the calls, in order.
  std::vector<std::string> CallNames() const;
  std::optional<Document> Find(const std::string& id) const;
  std::optional<Page> FindPage(const std::string& id) const;

 private:
  mcp::CallResult Answer(const std::string& tool, std::string_view args);
  mutable std::mutex mu_;
  std::vector<Call> calls_;                                     // guarded by mu_
  std::map<std::string, std::deque<mcp::CallResult>> scripts_;  // guarded by mu_
  std::map<std::string, Document> documents_;                   // guarded by mu_
  std::map<std::string, Page> pages_;                           // guarded by mu_
  bool answer_kinds_ = true;                                    // guarded by mu_
  int next_id_ = 0;                                             // guarded by mu_
};

}  // namespace vostrel::agentfakes
