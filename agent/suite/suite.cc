/*
 * Connects the settings to a working MCP client and forwards tool listings and calls to it,
 * turning the toolbox's types into the suite's own. New checks the settings and then builds each
 * part on the one before, so the parts refer to each other by reference or raw pointer and rely on
 * Impl to keep them alive together. The same links decide the client's tools and the notes.
 */
#include "agent/suite/suite.h"

#include "agent/brain/brain.h"
#include "agent/garvel/garvel.h"
#include "agent/suite/notes.h"
#include "agent/toolbox/brevin.h"
#include "agent/toolbox/toolbox.h"
#include "agent/zavid/zavid.h"

namespace vostrel::agent::suite {

// Members are destroyed from last to first: client before the tokens it points to, tokens before
// the session they refer to, session before the ids its callback reads. Keep this order when
// adding a member.
struct Suite::Impl {
  // In the order they are built; the client, built last, goes first.
  zavid::Client ids;
  std::unique_ptr<garvel::Session> session{};
  std::unique_ptr<toolbox::TokensOf<garvel::Session>> tokens{};
  std::unique_ptr<toolbox::Client> client{};
  std::vector<std::string> notes{};
};

Result<std::unique_ptr<Suite>> Suite::New(Options o) {
  if (o.GarvelURL.empty()) return ErrNoGarvelURL;
  if (o.IdentityURL.empty() || o.Credential.empty()) return ErrNoIdentity;
  if (o.Links.Brevin.empty()) return ErrNoBrevin;
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<Suite> s(new Suite());
  std::string audience = o.Audience.empty() ? "garvel" : o.Audience;
  s->impl_ = std::unique_ptr<Impl>(
      new Impl{.ids = zavid::Client::New(o.IdentityURL, std::move(o.Credential), audience)});
  Impl& impl = *s->impl_;
  // The callback holds a reference to ids inside the heap-allocated Impl, which keeps its address
  // when the Suite pointer is moved to the caller.
  impl.session = garvel::Session::New(
      o.GarvelURL, [&ids = impl.ids](const Context& ctx) { return ids.Token(ctx); });
  impl.tokens = std::make_unique<toolbox::TokensOf<garvel::Session>>(*impl.session);
  impl.client = toolbox::NewThroughGarvel({.Endpoint = garvel::MCPURL(o.GarvelURL),
                                           .Brevin = o.Links.Brevin,
                                           .Corlane = o.Links.Corlane,
                                           .Dunmere = o.Links.Dunmere,
                                           .Log = o.Log,
                                           .Tokens = impl.tokens.get()});
  impl.notes.emplace_back(kDocumentsNote);
  if (!o.Links.Corlane.empty()) impl.notes.emplace_back(kSpreadsheetsNote);
  if (!o.Links.Dunmere.empty()) impl.notes.emplace_back(kPagesNote);
  return s;
}

Suite::~Suite() = default;

Result<std::vector<Tool>> Suite::Tools(const Context& ctx) {
  auto listed = impl_->client->Tools(ctx);
  if (!listed) return std::move(listed).error();
  std::vector<Tool> out;
  out.reserve(listed->size());
  for (auto& t : *listed) {
    out.push_back({.Name = std::move(t.Name),
                   .Description = std::move(t.Description),
                   .InputSchema = std::move(t.InputSchema),
                   .ReadOnly = t.ReadOnly});
  }
  return out;
}

CallResult Suite::Call(const Context& ctx, std::string_view requester, std::string_view tool,
                       std::string_view args) {
  // The requester travels in the context, where the policy's follow-ups look for it. With an empty
  // one, ctx goes on as it came.
  toolbox::ToolResult r =
      requester.empty()
          ? impl_->client->Call(ctx, tool, args)
          : impl_->client->Call(brain::WithRequester(ctx, std::string(requester)), tool, args);
  return {.Text = std::move(r.Text), .IsError = r.IsError};
}

std::vector<std::string> Suite::Notes() const { return impl_->notes; }

Result<> Suite::Close() { return impl_->client->Close(); }

Context WithHarnessCall(const Context& ctx) { return toolbox::WithHarnessCall(ctx); }

}  // namespace vostrel::agent::suite
