/*
 * Plays two HTTP services in the test process, so that client code can be run against scripted or
 * computed answers. AgentAPI answers identity, mail and computer requests; Gateway issues bearer
 * tokens and guards an MCP server with them; SuiteTools registers document and page tools on a
 * Gateway and keeps their data in memory. The usual path is to record the call, use a queued
 * answer if one is waiting, and otherwise work one out from the current state. Tests change that
 * state while handlers run, so each class guards its own with a mutex.
 */
#include "tests/agentfakes/agentfakes.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/http/http.h"
#include "base/json.h"

namespace vostrel::agentfakes {

using httpserver::Request;
using httpserver::Response;
using httpserver::ResponseWriter;

namespace {

// Copies the request so that it can be examined after the handler has returned. The raw target is
// kept beside the path because it still has the query as sent.
Seen Record(const Request& req) {
  return Seen{.method = req.method,
              .path = req.Path(),
              .target = req.target,
              .headers = req.headers,
              .body = req.body};
}

void Send(ResponseWriter& w, const Answer& a) {
  w.Reply(Response{
      .status = a.status, .content_type = a.content_type, .headers = a.headers, .body = a.body});
}

}  // namespace

namespace {

// A path segment with its %XX escapes decoded; nothing when an escape is broken.
std::optional<std::string> DecodeSegment(std::string_view seg) {
  // "%41" becomes 4 * 16 + 1 = 65, the letter A. In "a%4" only one character follows the '%', so
  // the whole segment is refused.
  std::string out;
  for (size_t i = 0; i < seg.size(); ++i) {
    if (seg[i] != '%') {
      out.push_back(seg[i]);
      continue;
    }
    if (i + 2 >= seg.size()) return std::nullopt;
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = hex(seg[i + 1]), lo = hex(seg[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

constexpr std::string_view kMail = "/api/agents/me/mail";
constexpr std::string_view kComputer = "/api/agents/me/computer";

}  // namespace

AgentAPI::AgentAPI() : AgentAPI(Options{}) {}

AgentAPI::AgentAPI(Options options) : options_(std::move(options)) {
  // The handler holds a bare this and can run as soon as the server has started, which is why
  // options_ is set before, in the initializer list.
  server_ = httpserver::Server::Start({}, [this](const Context& ctx, const Request& req,
                                                 ResponseWriter& w) {
              Serve(ctx, req, w);
            }).value();
}

// Closed here, while the members that Serve uses still exist; they are destroyed after this body.
AgentAPI::~AgentAPI() { server_->Close(); }

std::string AgentAPI::URL() const { return server_->URL(); }

void AgentAPI::Script(std::vector<Answer> answers) {
  std::lock_guard l(mu_);
  for (auto& a : answers) script_.push_back(std::move(a));
}

// These answer list and reply requests alike, whatever the method, and are used even while
// ServeMail is off.
void AgentAPI::ScriptMail(std::vector<Answer> answers) {
  std::lock_guard l(mu_);
  for (auto& a : answers) mail_script_.push_back(std::move(a));
}

void AgentAPI::AddLetter(const std::string& id, Letter letter) {
  std::lock_guard l(mu_);
  // Overwrites an "id" already in the letter, so that the listed JSON agrees with the key replies
  // are matched by. Adding an id twice keeps two letters, and one reply hides both.
  letter["id"] = id;
  letters_.emplace_back(id, std::move(letter));
}

void AgentAPI::ServeMail(bool on) {
  std::lock_guard l(mu_);
  mail_on_ = on;
}

std::map<std::string, std::string> AgentAPI::Replies() const {
  std::lock_guard l(mu_);
  return replies_;
}

void AgentAPI::SetComputer(std::optional<std::pair<bool, std::string>> available_and_reason) {
  std::lock_guard l(mu_);
  computer_ = std::move(available_and_reason);
}

void AgentAPI::ForwardComputerTo(std::string cloud_url) {
  std::lock_guard l(mu_);
  cloud_url_ = std::move(cloud_url);
}

std::vector<Seen> AgentAPI::Requests() const {
  std::lock_guard l(mu_);
  return seen_;
}

// Called with mu_ held; nothing when the request is not a mail request.
std::optional<Answer> AgentAPI::ServeMailRequest(const Request& req) {
  std::string path = req.Path();
  // The added slash keeps a longer name such as "mailbox" from matching.
  if (path != kMail && !path.starts_with(std::string(kMail) + "/")) return std::nullopt;
  if (!mail_script_.empty()) {
    Answer a = std::move(mail_script_.front());
    mail_script_.pop_front();
    return a;
  }
  if (!mail_on_) return Answer{.status = 404, .body = R"({"error":"not found"})"};
  if (path == kMail) {
    if (req.method != "GET") return Answer{.status = 405, .body = "{}"};
    size_t limit = letters_.size();
    if (auto q = req.target.find("?limit="); q != std::string::npos) {
      std::string n = req.target.substr(q + 7);
      // from_chars stops at the first character that is not a digit, so "5&x=1" gives 5. With no
      // digits, or a number too large, asked stays 0 and the list comes back empty.
      size_t asked = 0;
      std::from_chars(n.data(), n.data() + n.size(), asked);
      limit = std::min(limit, asked);
    }
    nlohmann::json mail = nlohmann::json::array();
    for (const auto& [id, letter] : letters_) {
      // The limit counts unanswered letters. With a, b and c stored, a answered and a limit of 1,
      // a is passed over, b is added and the loop stops before c.
      if (mail.size() >= limit) break;
      if (!replies_.contains(id)) mail.push_back(letter);
    }
    return Answer{.body = json::Dump(nlohmann::json{{"mail", mail}})};
  }
  // <mail>/<one segment>/reply, the segment taken from the raw target.
  std::string raw = req.target.substr(kMail.size() + 1);
  if (auto q = raw.find('?'); q != std::string::npos) raw.resize(q);
  if (!raw.ends_with("/reply") || req.method != "POST") {
    return Answer{.status = 404, .body = "{}"};
  }
  raw.resize(raw.size() - 6);
  auto id = DecodeSegment(raw);
  // The slash test looks at the raw text, so "a%2Fb" counts as one segment and decodes to "a/b",
  // while a plain "a/b" is refused.
  if (raw.find('/') != std::string::npos || !id) return Answer{.status = 404, .body = "{}"};
  bool known =
      std::any_of(letters_.begin(), letters_.end(), [&](const auto& l) { return l.first == *id; });
  if (!known) return Answer{.status = 404, .body = R"({"error":"no such message"})"};
  // Answered letters stay in letters_, so a second reply gets 409 and not 404. The body is read
  // only after this, so a refused reply changes nothing.
  if (replies_.contains(*id)) return Answer{.status = 409, .body = R"({"error":"answered"})"};
  auto body = json::Parse(req.body);
  if (!body || !body->is_object() || !body->contains("body") || !(*body)["body"].is_string()) {
    return Answer{.status = 400, .body = R"({"error":"body required"})"};
  }
  replies_[*id] = (*body)["body"].get<std::string>();
  return Answer{.body = R"({"ok":true})"};
}

void AgentAPI::Serve(const Context& ctx, const Request& req, ResponseWriter& w) {
  Answer a;
  std::string forward;  // the cloud server's URL for a forwarded request
  {
    std::lock_guard l(mu_);
    // Recorded before the credential check, so that refused requests show up in Requests() as
    // well.
    seen_.push_back(Record(req));
    std::string path = req.Path();
    // An empty credential turns the check off. A request refused here does not use up a scripted
    // answer.
    if (!options_.credential.empty() &&
        req.Header("authorization") != "Bearer " + options_.credential) {
      a = Answer{.status = 401, .body = R"({"error":"unauthorized"})"};
    } else if (path == "/api/auth/agent/identity" && req.method == "POST") {
      if (!script_.empty()) {
        a = std::move(script_.front());
        script_.pop_front();
      } else {
        // The counter makes each computed token differ from the one before, so a fresh token can
        // be told from a kept one. Scripted answers leave it alone.
        a = Answer{.body = Sprintf(R"({"identity_token":"id-%d"})", ++issued_)};
      }
    } else if (auto mail = ServeMailRequest(req)) {
      a = std::move(*mail);
    } else if (path == kComputer && req.method == "GET") {
      if (!computer_) {
        a = Answer{.status = 404, .body = R"({"error":"no computers"})"};
      } else {
        a = Answer{.body = json::Dump(nlohmann::json{{"available", computer_->first},
                                                     {"reason", computer_->second}})};
      }
    } else if (path.starts_with(std::string(kComputer) + "/") && !cloud_url_.empty()) {
      // Cut from the raw target, so the query passes through: "/api/agents/me/computer/boxes?x=1"
      // becomes cloud_url_ followed by "/boxes?x=1".
      forward = cloud_url_ + req.target.substr(kComputer.size());
    } else {
      a = Answer{.status = 404, .body = "{}"};
    }
  }
  // An empty forward means that the answer is already in a. Sending and forwarding both happen
  // after the lock is released, so a slow cloud server does not hold up other requests or the
  // test's own calls.
  if (forward.empty()) {
    Send(w, a);
    return;
  }
  // Handed on without the agent's credential, with the platform's own answer coming back.
  http::HeaderList headers;
  for (const auto& [name, value] : req.headers) {
    if (name == "content-type" || name == "accept") headers.emplace_back(name, value);
  }
  // The success range of 100 to 599 lets the cloud server's error statuses come back as they are,
  // leaving 502 for a call that got no response. An empty GET goes out with no body, an empty POST
  // with a body of length zero.
  auto resp = http::Perform(
      ctx, {.method = req.method,
            .url = forward,
            .headers = headers,
            .body = req.body.empty() && req.method == "GET"
                        ? std::nullopt
                        : std::optional<std::span<const uint8_t>>(std::span<const uint8_t>(
                              reinterpret_cast<const uint8_t*>(req.body.data()), req.body.size())),
            .success_min = 100,
            .success_max = 599,
            .no_redirects = true});
  if (!resp) {
    w.Reply(httpserver::TextError(502, "cloud platform unreachable"));
    return;
  }
  w.Reply(Response{
      .status = resp->status, .content_type = resp->Header("content-type"), .body = resp->body});
}

Gateway::Gateway() {
  // Built before the HTTP server, whose handler needs both tools_ and mcp_ from its first request
  // on. The page size of 2 is small so that a client listing more than two tools has to follow the
  // cursor.
  tools_ = std::make_shared<mcp::Server>(
      mcp::ServerConfig{.implementation = {.name = "garvel", .version = "1.0"}, .page_size = 2});
  mcp_ = std::make_unique<mcp::StreamableHandler>(
      mcp::HandlerConfig{.server_for = [this](const std::string&) { return tools_; }});
  server_ = httpserver::Server::Start({}, [this](const Context& ctx, const Request& req,
                                                 ResponseWriter& w) {
              Serve(ctx, req, w);
            }).value();
}

Gateway::~Gateway() { server_->Close(); }

std::string Gateway::URL() const { return server_->URL(); }

void Gateway::ScriptTokens(std::vector<Answer> answers) {
  std::lock_guard l(mu_);
  for (auto& a : answers) token_script_.push_back(std::move(a));
}

std::vector<Seen> Gateway::TokenRequests() const {
  std::lock_guard l(mu_);
  return token_seen_;
}

std::vector<Seen> Gateway::MCPRequests() const {
  std::lock_guard l(mu_);
  return mcp_seen_;
}

// Makes the next MCP request fail with 401 even if its token is good. The token stays valid, so
// the same one works again afterwards.
void Gateway::RefuseOnce() {
  std::lock_guard l(mu_);
  refuse_once_ = true;
}

// Ends the tokens issued so far, so a client has to ask for a new one; retrying with the old one
// keeps failing.
void Gateway::RevokeTokens() {
  std::lock_guard l(mu_);
  valid_.clear();
}

void Gateway::Serve(const Context& ctx, const Request& req, ResponseWriter& w) {
  if (req.Path() == "/oauth/token") {
    Answer a;
    {
      std::lock_guard l(mu_);
      token_seen_.push_back(Record(req));
      if (!token_script_.empty()) {
        a = std::move(token_script_.front());
        token_script_.pop_front();
        // A scripted success issues the token it names.
        auto parsed = json::Parse(a.body);
        // With another status, or a body that is not a JSON object, the client gets the scripted
        // text but no token becomes valid.
        if (a.status == 200 && parsed && parsed->is_object()) {
          json::Reader r(*parsed);
          std::string t = r.String("access_token");
          if (!t.empty()) valid_.push_back(t);
        }
      } else {
        // The lifetime of 3600 is only told to the client; here a token stays good until
        // RevokeTokens.
        std::string t = Sprintf("at-%d", ++issued_);
        valid_.push_back(t);
        a = Answer{.body = Sprintf(R"({"access_token":"%s","expires_in":3600})", t)};
      }
    }
    Send(w, a);
    return;
  }
  if (req.Path() == "/mcp") {
    bool refuse;
    {
      std::lock_guard l(mu_);
      mcp_seen_.push_back(Record(req));
      std::string token = mcp::Bearer(req);
      refuse = refuse_once_ || std::find(valid_.begin(), valid_.end(), token) == valid_.end();
      // Cleared by the next MCP request, even one that would have been refused for its token
      // anyway.
      refuse_once_ = false;
    }
    if (refuse) {
      w.Reply(Response{.status = 401, .body = R"({"error":"invalid_token"})"});
      return;
    }
    // Runs without mu_, so a long tool call does not block token requests or the test's reads.
    mcp_->Serve(ctx, req, w);
    return;
  }
  w.Reply(httpserver::TextError(404, "not found"));
}

}  // namespace vostrel::agentfakes

namespace vostrel::agentfakes {

namespace {

using Js = nlohmann::json;

mcp::CallResult Found(const Js& j) { return mcp::CallResult::Text(json::Dump(j)); }
mcp::CallResult Failure(std::string text) { return mcp::CallResult::Text(std::move(text), true); }

// A missing key and a value that is not a string both read as "", so the tools below treat them
// alike.
std::string Str(const Js& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The flag beside each name becomes the tool's read-only hint. The constructor registers from this
// list, so a new branch in Answer also needs an entry here.
const std::vector<std::pair<std::string, bool>>& SuiteTools::Names() {
  static const std::vector<std::pair<std::string, bool>> names = {
      {"list_documents", true},
      {"get_document", true},
      {"export_document", true},
      {"create_document", false},
      {"update_document_content", false},
      {"rename_document", false},
      {"list_collaborators", true},
      {"share_document", false},
      {"get_share_link", false},
      {"list_comments", true},
      {"add_comment", false},
      {"update_comment", false},
      {"delete_comment", false},
      {"whoami", true},
      {"list_sheets", true},
      {"create_sheet", false},
      {"update_sheet", false},
      {"read_cells", true},
      {"write_cells", false},
      {"dunmere_list_workspaces", true},
      {"dunmere_list_pages", true},
      {"dunmere_search_pages", true},
      {"dunmere_get_page", true},
      {"dunmere_create_page", false},
      {"dunmere_append_to_page", false},
      {"dunmere_share_page", false},
      {"transfer_document", false},
      {"list_new_comments", true},
  };
  return names;
}

SuiteTools::SuiteTools(Gateway& gateway) {
  // Each handler holds a bare this, so this object must live as long as the gateway can still run
  // tools. The prefix is on the published name only; Script and Calls use the bare one, such as
  // "get_document".
  for (const auto& [name, read_only] : Names()) {
    gateway.Tools().AddRawTool(
        {.name = "zav_docs__" + name,
         .description = "The suite's " + name + " tool.",
         .input_schema = R"({"type":"object"})",
         .annotations = {.read_only_hint = read_only, .present = true}},
        [this, tool = name](const Context&, std::string_view args) { return Answer(tool, args); });
  }
}

void SuiteTools::Add(Document d) {
  std::lock_guard l(mu_);
  // The key is read from d.id before the assignment moves d, since std::move by itself moves
  // nothing. A document with the same id is replaced.
  documents_[d.id] = std::move(d);
}

void SuiteTools::AddPage(Page p) {
  std::lock_guard l(mu_);
  pages_[p.id] = std::move(p);
}

// Affects only what create_document answers; the stored document has its kind either way, and
// get_document shows it.
void SuiteTools::AnswerKinds(bool yes) {
  std::lock_guard l(mu_);
  answer_kinds_ = yes;
}

void SuiteTools::Script(const std::string& tool, std::vector<mcp::CallResult> answers) {
  std::lock_guard l(mu_);
  for (auto& a : answers) scripts_[tool].push_back(std::move(a));
}

std::vector<SuiteTools::Call> SuiteTools::Calls() const {
  std::lock_guard l(mu_);
  return calls_;
}

std::vector<std::string> SuiteTools::CallNames() const {
  std::vector<std::string> out;
  // Calls() takes mu_ itself, so this method must not hold it.
  for (const auto& c : Calls()) out.push_back(c.tool);
  return out;
}

std::optional<SuiteTools::Document> SuiteTools::Find(const std::string& id) const {
  std::lock_guard l(mu_);
  auto it = documents_.find(id);
  if (it == documents_.end()) return std::nullopt;
  return it->second;
}

std::optional<SuiteTools::Page> SuiteTools::FindPage(const std::string& id) const {
  std::lock_guard l(mu_);
  auto it = pages_.find(id);
  if (it == pages_.end()) return std::nullopt;
  return it->second;
}

mcp::CallResult SuiteTools::Answer(const std::string& tool, std::string_view raw) {
  std::lock_guard l(mu_);
  // Recording and scripted answers come before parsing, so malformed calls are seen too and can be
  // given a scripted answer.
  calls_.push_back({tool, std::string(raw)});
  if (auto it = scripts_.find(tool); it != scripts_.end() && !it->second.empty()) {
    mcp::CallResult a = std::move(it->second.front());
    it->second.pop_front();
    return a;
  }
  // With exceptions off, bad JSON gives a discarded value, which the object test below turns into
  // a failure. Empty argument text counts as {}.
  Js args = Js::parse(raw.empty() ? std::string("{}") : std::string(raw), nullptr, false);
  if (!args.is_object()) return Failure("arguments must be an object");
  auto doc_json = [](const Document& d) {
    return Js{{"id", d.id}, {"title", d.title}, {"kind", d.kind}};
  };
  // The pointer leads into documents_, so a change made through it is stored at once. It is good
  // only while mu_ is held.
  auto find_doc = [&]() -> Document* {
    auto it = documents_.find(Str(args, "document_id"));
    return it == documents_.end() ? nullptr : &it->second;
  };
  auto find_page = [&]() -> Page* {
    auto it = pages_.find(Str(args, "page_id"));
    return it == pages_.end() ? nullptr : &it->second;
  };
  if (tool == "list_documents") {
    Js out = Js::array();
    for (const auto& [id, d] : documents_) out.push_back(doc_json(d));
    return Found(out);
  }
  if (tool == "get_document") {
    Document* d = find_doc();
    return d ? Found(doc_json(*d)) : Failure("document not found");
  }
  if (tool == "create_document") {
    // Documents and pages draw on one counter, so doc-5 can be followed by page-6 but not by
    // page-5.
    Document d{.id = Sprintf("doc-%d", ++next_id_),
               .kind = Str(args, "kind").empty() ? "document" : Str(args, "kind"),
               .title = Str(args, "title")};
    Js out = {{"id", d.id}, {"title", d.title}};
    if (answer_kinds_) out["kind"] = d.kind;
    documents_[d.id] = d;
    return Found(out);
  }
  if (tool == "transfer_document") {
    Document* d = find_doc();
    if (!d) return Failure("document not found");
    d->owner = Str(args, "email");
    return Found({{"document_id", d->id}, {"owner", d->owner}});
  }
  if (tool == "share_document") {
    Document* d = find_doc();
    if (!d) return Failure("document not found");
    auto p = args.find("permission");
    // A missing or non-string permission becomes "" and is refused below. Sharing again with the
    // same address replaces the earlier permission.
    std::string permission = p != args.end() && p->is_string() ? p->get<std::string>() : "";
    if (permission != "viewer" && permission != "commenter" && permission != "editor") {
      return Failure("permission must be viewer, commenter or editor");
    }
    d->shares[Str(args, "email")] = permission;
    return Found(
        {{"document_id", d->id}, {"email", Str(args, "email")}, {"permission", permission}});
  }
  if (tool == "get_share_link") {
    Document* d = find_doc();
    if (!d) return Failure("document not found");
    // The token is worked out from the id, so doc-3 gives tok-doc-3 each time and nothing has to
    // be stored.
    return Found({{"document_id", d->id}, {"share_token", "tok-" + d->id}});
  }
  if (tool == "dunmere_create_page") {
    Page p{.id = Sprintf("page-%d", ++next_id_),
           .section = Str(args, "section").empty() ? "shared" : Str(args, "section"),
           .title = Str(args, "title")};
    pages_[p.id] = p;
    return Found({{"page_id", p.id}, {"section", p.section}, {"title", p.title}});
  }
  if (tool == "dunmere_get_page") {
    Page* p = find_page();
    if (!p) return Failure("page not found");
    return Found({{"page_id", p->id}, {"section", p->section}, {"title", p->title}});
  }
  if (tool == "dunmere_share_page") {
    Page* p = find_page();
    if (!p) return Failure("page not found");
    p->shares[Str(args, "email")] = Str(args, "permission");
    return Found({{"page_id", p->id}, {"shared_with", Str(args, "email")}});
  }
  if (tool == "list_new_comments") return Found(Js::array());
  // Tools with no branch above, such as rename_document or write_cells, end here: they report
  // success and leave the stored documents and pages as they were. A test that needs a fuller
  // answer scripts one.
  return Found({{"ok", true}});
}

}  // namespace vostrel::agentfakes
