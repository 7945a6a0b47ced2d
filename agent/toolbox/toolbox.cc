/*
 * Connects the agent to one MCP server and stands between the model and that server's tools. A
 * call passes the requester check, the check of the tool's name, the policy's rewriting of
 * arguments, the server itself, and then the policy's follow-ups and decoration. The session is
 * opened on first use and kept, together with the last non-empty tool list, under mu_. A mark in
 * the context tells the program's own calls from the model's and opens the tools reserved for the
 * program.
 */
#include "agent/toolbox/toolbox.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "base/format.h"
#include "base/text.h"
#include "mcp/client.h"

namespace vostrel::agent::toolbox {

using json::Json;

namespace {

const char kHarnessKey[] = "agent.toolbox.harness";
// Only this file makes or reads a value of this type, so nothing else can set the mark.
struct HarnessMark {
  // Ids that the calls around this one have named as looked up; LookedUp searches them.
  std::vector<std::string> looked_up;
};

// Stands in when a client is given no policy. It changes nothing, and an empty allowlist here
// makes Client::Tools offer only tools the server marks read-only.
class NopPolicy : public Policy {
 public:
  explicit NopPolicy(std::vector<std::string> allowed) : allowed_(std::move(allowed)) {}
  void AfterCall(const Context&, Caller&, std::string_view, const ToolResult&) override {}
  std::vector<std::string> Allowed() const override { return allowed_; }
  std::pair<Json, std::string> BeforeCall(std::string_view, const Json& args) override {
    return {args, ""};
  }
  ToolResult Decorate(std::string_view, const ToolResult& r) override { return r; }
  std::vector<std::string> HarnessOnly() const override { return {}; }

 private:
  std::vector<std::string> allowed_;
};

// The inner policy with its allowlist narrowed to the client's own.
class Narrowed : public Policy {
 public:
  Narrowed(std::shared_ptr<Policy> inner, std::vector<std::string> allowed)
      : inner_(std::move(inner)), allowed_(std::move(allowed)) {}
  void AfterCall(const Context& ctx, Caller& c, std::string_view tool,
                 const ToolResult& r) override {
    inner_->AfterCall(ctx, c, tool, r);
  }
  std::vector<std::string> Allowed() const override {
    auto inner = inner_->Allowed();
    // An empty inner list means the inner policy sets no limit, not that it permits nothing, so
    // the client's own list applies alone.
    if (inner.empty()) return allowed_;
    std::vector<std::string> out;
    // Keeps the names found in both lists, in the client's order: own {a, b} with inner {b, c}
    // gives {b}. The client's list can never add a tool the inner policy leaves out.
    for (const auto& a : allowed_) {
      if (std::find(inner.begin(), inner.end(), a) != inner.end()) out.push_back(a);
    }
    return out;
  }
  std::pair<Json, std::string> BeforeCall(std::string_view tool, const Json& args) override {
    return inner_->BeforeCall(tool, args);
  }
  ToolResult Decorate(std::string_view tool, const ToolResult& r) override {
    return inner_->Decorate(tool, r);
  }
  // Passed on untouched, so naming a reserved tool in the client's allowlist does not open it to
  // the model.
  std::vector<std::string> HarnessOnly() const override { return inner_->HarnessOnly(); }

 private:
  std::shared_ptr<Policy> inner_;
  std::vector<std::string> allowed_;
};

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

// Nested marks add up: marking with {"a"} and then, inside it, with {"b"} makes LookedUp true for
// both. The outer list is copied, so the outer context keeps just its own ids.
Context WithHarnessCall(const Context& ctx, std::vector<std::string> looked_up) {
  HarnessMark mark;
  if (const auto* outer = ctx.Value<HarnessMark>(kHarnessKey)) mark.looked_up = outer->looked_up;
  for (auto& id : looked_up) mark.looked_up.push_back(std::move(id));
  return WithValue(ctx, kHarnessKey, std::move(mark));
}

// The presence of the mark is what counts; a call marked without ids is still the harness's.
bool IsHarnessCall(const Context& ctx) { return ctx.Value<HarnessMark>(kHarnessKey) != nullptr; }

bool LookedUp(const Context& ctx, std::string_view id) {
  const auto* mark = ctx.Value<HarnessMark>(kHarnessKey);
  return mark &&
         std::find(mark->looked_up.begin(), mark->looked_up.end(), id) != mark->looked_up.end();
}

std::unique_ptr<Client> Client::New(Options o) {
  std::unique_ptr<Client> c(new Client());
  c->name_ = std::move(o.Name);
  std::string_view ep = o.Endpoint;
  while (ep.ends_with('/')) ep.remove_suffix(1);
  c->endpoint_ = std::string(ep);
  c->tokens_ = o.Tokens;
  // With no policy the allowlist stands alone, with both the two are intersected, and with a
  // policy but no list of its own the client follows the policy unchanged.
  if (!o.policy) {
    c->policy_ = std::make_shared<NopPolicy>(o.Allowed);
  } else if (!o.Allowed.empty()) {
    c->policy_ = std::make_shared<Narrowed>(o.policy, o.Allowed);
  } else {
    c->policy_ = o.policy;
  }
  c->read_only_ = o.ReadOnly;
  c->triggerable_by_ = std::move(o.TriggerableBy);
  // The prefix option counts only together with a custom header. Without one, the token is sent as
  // a bearer token whatever Prefix says.
  if (o.Header.empty()) {
    c->header_ = "Authorization";
    c->prefix_ = "Bearer ";
  } else {
    c->header_ = std::move(o.Header);
    c->prefix_ = std::move(o.Prefix);
  }
  c->remote_prefix_ = std::move(o.RemotePrefix);
  c->log_ = o.Log ? *o.Log : log::Logger();
  return c;
}

Client::~Client() { (void)Close(); }

bool Client::Permits(const Context& ctx) const {
  if (triggerable_by_.empty()) return true;  // open to anybody, as configured
  std::string requester = brain::RequesterFrom(ctx);
  // Once the connector is limited to certain people, a call with no known requester is refused
  // instead of let through.
  if (requester.empty()) return false;
  std::string want = Lower(requester);
  for (const auto& entry : triggerable_by_) {
    if (Lower(Trim(entry)) == want) return true;
  }
  return false;
}

// The caller must hold mu_, as Tools and Call do, because session_ is read and set here without
// locking.
Result<mcp::Client*> Client::Connect(const Context& ctx) {
  if (session_) return session_.get();
  // The callbacks get copies instead of this, because a running call can hold the session after
  // the client has dropped it. The token source is only pointed to and has to outlive them.
  TokenSource* tokens = tokens_;
  std::string header = header_, prefix = prefix_;
  auto session = std::shared_ptr<mcp::Client>(mcp::Client::New(
      {.url = endpoint_,
       .client_info = {.name = "vostrel-agent", .version = "1"},
       .headers = [tokens, header, prefix](const Context& c, http::HeaderList& h) -> Result<> {
         // Without a token source the request goes out with no such header. A source that fails,
         // by contrast, fails the request.
         if (!tokens) return Ok();
         auto token = tokens->Token(c);
         if (!token) return std::move(token).error();
         h.emplace_back(header, prefix + *token);
         return Ok();
       },
       .refused =
           [tokens](const Context& c, int) {
             if (!tokens) return false;
             auto before = tokens->Token(c);
             tokens->Forget();
             auto after = tokens->Token(c);
             // True only if forgetting the old token led to a different one. If the source hands
             // out "a" both before and after, the answer is false, since the same token would only
             // be refused again.
             return after.has_value() && (!before || *before != *after);
           }}));
  if (auto r = session->Connect(ctx); !r) {
    return Wrap(r.error(), "toolbox: %s: connect to %s: %w", name_, endpoint_);
  }
  // Stored only once connected, so a failed attempt leaves nothing behind and the next call starts
  // afresh.
  session_ = session;
  return session_.get();
}

Result<std::vector<Tool>> Client::Tools(const Context& ctx) {
  std::lock_guard l(mu_);
  if (tools_) return *tools_;
  auto session = Connect(ctx);
  if (!session) return std::move(session).error();
  auto served = (*session)->ListTools(ctx);
  if (!served) {
    // A session that could not list its tools is dropped, so the next use opens a new one.
    session_->Close(ctx);
    session_.reset();
    return Wrap(served.error(), "toolbox: %s: list tools: %w", name_);
  }
  std::vector<std::string> allowed = policy_->Allowed();
  std::vector<std::string> harness_only = policy_->HarnessOnly();
  // Allowlisted names not yet matched. Whatever remains after the loop was not served, or was
  // skipped, and is warned about.
  std::set<std::string> left(allowed.begin(), allowed.end());
  bool by_list = !allowed.empty();
  std::vector<Tool> out;
  for (const auto& t : *served) {
    std::string local = t.name;
    if (!remote_prefix_.empty()) {
      // Tools without the prefix are not this client's. With the prefix "zav_docs__",
      // "zav_docs__get_document" is known here as "get_document"; Call puts the prefix back.
      if (!local.starts_with(remote_prefix_)) continue;
      local = local.substr(remote_prefix_.size());
    }
    // The model is never offered what only the harness may call.
    if (Contains(harness_only, local)) continue;
    // A tool without the hint counts as one that writes.
    bool read_only = t.annotations.read_only_hint.value_or(false);
    // An allowlist decides by name alone; only without one does the read-only hint decide.
    if (by_list ? !left.contains(local) : !read_only) continue;
    // Skipped here, an allowlisted name stays on the set and is reported as not served.
    if (read_only_ && !read_only) continue;
    if (by_list) left.erase(local);  // a name served twice is admitted once
    out.push_back(Tool{.Name = local,
                       .Description = t.description,
                       .InputSchema = t.input_schema,
                       .ReadOnly = read_only});
  }
  for (const auto& name : left) {
    log_.Warn("allowlisted tool is not served", {{"connector", name_}, {"tool", name}});
  }
  // An empty list is not kept, so the next call asks the server again instead of being left
  // without tools for good.
  if (!out.empty()) tools_ = out;
  return out;
}

// Looks only at the list already fetched and never contacts the server.
bool Client::Offers(const std::string& name) {
  std::lock_guard l(mu_);
  if (!tools_) return false;
  return std::any_of(tools_->begin(), tools_->end(), [&](const Tool& t) { return t.Name == name; });
}

bool Client::Callable(const Context& ctx, const std::string& name) {
  // Harness-only names are the harness's own: the model never reaches them by name, even when
  // an allowlist names them.
  if (Contains(policy_->HarnessOnly(), name)) return IsHarnessCall(ctx);
  // An allowlisted name is callable even when the server does not serve it; the server's
  // answer then decides.
  auto allowed = policy_->Allowed();
  if (!allowed.empty()) return Contains(allowed, name);
  if (Offers(name)) return true;
  // Reached when there is no allowlist and the name is not in a fetched list. The list is fetched
  // if need be and searched again; if that fails, the name counts as unknown.
  if (!Tools(ctx)) return false;
  return Offers(name);
}

ToolResult Client::Call(const Context& ctx, std::string_view tool_view, std::string_view args) {
  std::string tool(tool_view);
  if (!Permits(ctx)) {
    log_.Warn("refused a tool call from somebody this connector is not open to",
              {{"connector", name_}, {"tool", tool}});
    return {Sprintf("%s is not available for this conversation. Say so plainly rather than "
                    "trying another way in.",
                    name_),
            true};
  }
  if (!Callable(ctx, tool)) return {Sprintf("There is no tool called %q.", tool), true};
  // Empty arguments stay null through the policy and, unless it replaces them, go to the server as
  // an empty string.
  Json decoded = nullptr;
  if (!args.empty()) {
    auto parsed = json::Parse(args);
    if (!parsed) return {Sprintf("Those arguments are not valid JSON: %v", parsed.error()), true};
    decoded = std::move(*parsed);
  }
  auto [send, reason] = policy_->BeforeCall(tool, decoded);
  if (!reason.empty()) {
    log_.Info("overrode a tool argument",
              {{"connector", name_}, {"tool", tool}, {"reason", reason}});
  }
  // A share of its own keeps the session alive during the call even if Tools or Close resets
  // session_ meanwhile.
  std::shared_ptr<mcp::Client> session;
  Result<mcp::CallResult> answer = Error("toolbox: not connected");
  {
    // The lock covers only connecting. The call itself runs outside it, so calls go in parallel
    // and a slow tool does not hold up the others.
    std::lock_guard l(mu_);
    auto s = Connect(ctx);
    if (!s) {
      answer = std::move(s).error();
    } else {
      session = session_;
    }
  }
  if (session) {
    answer = session->CallTool(ctx, remote_prefix_ + tool, send.is_null() ? "" : json::Dump(send));
  }
  // No answer came at all, so the policy is not consulted. An error the tool itself reports is an
  // answer and goes on to AfterCall and Decorate with IsError set.
  if (!answer) {
    log_.Warn("tool call failed",
              {{"connector", name_}, {"tool", tool}, {"error", answer.error()}});
    return {Sprintf("%s could not do that: %v. Say so rather than describing what would have "
                    "happened.",
                    name_, answer.error()),
            true};
  }
  ToolResult rendered{.Text = Trim(answer->JoinedText()), .IsError = answer->is_error};
  // Has to precede Decorate, which gets neither context nor caller and so can only add what the
  // policy already knows. The client passes itself for follow-up calls, which works because mu_ is
  // not held here.
  policy_->AfterCall(ctx, *this, tool, rendered);
  return policy_->Decorate(tool, rendered);
}

Result<> Client::Close() {
  std::lock_guard l(mu_);
  if (!session_) return Ok();
  // Uses the background context, so closing does not depend on a caller's context that may already
  // have ended. A second Close finds no session and does nothing.
  session_->Close(Context::Background());
  session_.reset();
  return Ok();
}

}  // namespace vostrel::agent::toolbox
