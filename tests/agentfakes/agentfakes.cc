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
