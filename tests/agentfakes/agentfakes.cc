#include "tests/agentfakes/agentfakes.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"

namespace vostrel::agentfakes {

using httpserver::Request;
using httpserver::Response;
using httpserver::ResponseWriter;

namespace {

Seen Record(const Request& req) {
  return Seen{.method = req.method, .path = req.Path(), .headers = req.headers, .body = req.body};
}

void Send(ResponseWriter& w, const Answer& a) {
  w.Reply(Response{.status = a.status, .content_type = a.content_type, .body = a.body});
}

}  // namespace

IdentityServer::IdentityServer() {
  server_ =
      httpserver::Server::Start({}, [this](const Context&, const Request& req, ResponseWriter& w) {
        Serve(req, w);
      }).value();
}

IdentityServer::~IdentityServer() { server_->Close(); }

std::string IdentityServer::URL() const { return server_->URL(); }

void IdentityServer::Script(std::vector<Answer> answers) {
  std::lock_guard l(mu_);
  for (auto& a : answers) script_.push_back(std::move(a));
}

std::vector<Seen> IdentityServer::Requests() const {
  std::lock_guard l(mu_);
  return seen_;
}

void IdentityServer::Serve(const Request& req, ResponseWriter& w) {
  Answer a;
  {
    std::lock_guard l(mu_);
    seen_.push_back(Record(req));
    if (req.method != "POST" || req.Path() != "/api/auth/agent/identity") {
      a = Answer{.status = 404, .body = "{}"};
    } else if (!script_.empty()) {
      a = std::move(script_.front());
      script_.pop_front();
    } else {
      a = Answer{.body = Sprintf(R"({"identity_token":"id-%d"})", ++issued_)};
    }
  }
  Send(w, a);
}

Gateway::Gateway() {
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

void Gateway::RefuseOnce() {
  std::lock_guard l(mu_);
  refuse_once_ = true;
}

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
        if (a.status == 200 && parsed && parsed->is_object()) {
          json::Reader r(*parsed);
          std::string t = r.String("access_token");
          if (!t.empty()) valid_.push_back(t);
        }
      } else {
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
      refuse_once_ = false;
    }
    if (refuse) {
      w.Reply(Response{.status = 401, .body = R"({"error":"invalid_token"})"});
      return;
    }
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

std::string Str(const Js& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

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
  documents_[d.id] = std::move(d);
}

void SuiteTools::AddPage(Page p) {
  std::lock_guard l(mu_);
  pages_[p.id] = std::move(p);
}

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
  calls_.push_back({tool, std::string(raw)});
  if (auto it = scripts_.find(tool); it != scripts_.end() && !it->second.empty()) {
    mcp::CallResult a = std::move(it->second.front());
    it->second.pop_front();
    return a;
  }
  Js args = Js::parse(raw.empty() ? std::string("{}") : std::string(raw), nullptr, false);
  if (!args.is_object()) return Failure("arguments must be an object");
  auto doc_json = [](const Document& d) {
    return Js{{"id", d.id}, {"title", d.title}, {"kind", d.kind}};
  };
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
  return Found({{"ok", true}});
}

}  // namespace vostrel::agentfakes
