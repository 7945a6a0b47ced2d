#pragma once
// Loopback fakes of the agent tools' outside services: the agent API's identity endpoint and the
// Garvel gateway (its token endpoint with scripted answers, and an MCP endpoint served by our own
// mcp server that admits only the access tokens it issued).

#include <deque>
#include <map>
#include <memory>
#include <mutex>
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
};

// What a fake received.
struct Seen {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// POST /api/auth/agent/identity. Without a script, answers {"identity_token":"id-<n>"} with n
// counting from 1.
class IdentityServer {
 public:
  IdentityServer();
  ~IdentityServer();
  std::string URL() const;
  // Answers the next requests in this order, then goes back to the default.
  void Script(std::vector<Answer> answers);
  std::vector<Seen> Requests() const;

 private:
  void Serve(const httpserver::Request& req, httpserver::ResponseWriter& w);
  mutable std::mutex mu_;
  std::deque<Answer> script_;  // guarded by mu_
  std::vector<Seen> seen_;     // guarded by mu_
  int issued_ = 0;             // guarded by mu_
  std::unique_ptr<httpserver::Server> server_;
};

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
