// The multi-account App: registry-backed accounts, the active account, State and the fan-out.
#include "desktop/internal/app/app.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "base/text.h"
#include "desktop/internal/accounts/accounts.h"
#include "desktop/internal/debuglog/debuglog.h"
#include "desktop/internal/uierr/uierr.h"

namespace vostrel::app {

namespace {

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<std::string> defaultRoot() {
  std::string base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && home[0] != '\0') {
    base = std::string(home) + "/.config";
  } else {
    return Wrap(Error("neither $XDG_CONFIG_HOME nor $HOME is defined"), "app: config dir: %w");
  }
  std::string root = (std::filesystem::path(base) / "chat").string();
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec || ::chmod(root.c_str(), 0700) != 0) {
    return Wrap(Error(ec ? ec.message() : "cannot set permissions"), "app: create %s: %w", root);
  }
  return root;
}

App::App(Config cfg, std::unique_ptr<accounts::Registry> reg)
    : cfg_(std::move(cfg)), reg_(std::move(reg)) {}

App::~App() { (void)Close(); }

Result<std::unique_ptr<App>> App::New(Config cfg) {
  std::string db_path = std::move(cfg.DBPath);
  cfg.DBPath.clear();
  if (cfg.Root.empty()) {
    if (!db_path.empty()) {
      cfg.Root = std::filesystem::path(db_path).parent_path().string();
      if (cfg.Root.empty()) cfg.Root = ".";
    } else {
      auto root = defaultRoot();
      if (!root) return std::move(root).error();
      cfg.Root = *root;
    }
  }
  auto reg = accounts::Registry::Open(cfg.Root);
  if (!reg) return std::move(reg).error();
  if (!db_path.empty()) {
    if (auto r = (*reg)->Adopt(db_path); !r) return std::move(r).error();
  }
  std::unique_ptr<App> app(new App(std::move(cfg), std::move(*reg)));
  if (app->reg_->List().empty()) {
    if (auto r = app->reg_->Add(); !r) return std::move(r).error();
  }
  std::string active = app->reg_->Active();
  if (!app->reg_->Get(active)) {
    active = app->reg_->List().front().ID;
    if (auto r = app->reg_->SetActive(active); !r) return std::move(r).error();
  }
  app->active_ = active;
  return app;
}

std::string App::ServerURL(std::string_view fallback) {
  std::string active;
  {
    std::lock_guard lock(mu_);
    active = active_;
  }
  if (auto r = reg_->Get(active); r && !r->ServerURL.empty()) return r->ServerURL;
  for (const auto& rec : reg_->List()) {
    if (!rec.ServerURL.empty()) return rec.ServerURL;
  }
  return std::string(fallback);
}

Result<std::shared_ptr<Client>> App::client(const std::string& id) {
  if (auto it = clients_.find(id); it != clients_.end()) return it->second;
  auto rec = reg_->Get(id);
  if (!rec) return std::move(rec).error();
  Config cfg = cfg_;
  cfg.DBPath = rec->DBPath;
  auto made = Client::New(
      std::move(cfg), rec->ID,
      [this, id](std::string_view server, std::string_view user_id, std::string_view email) {
        return heldElsewhere(id, server, user_id, email);
      });
  if (!made) return std::move(made).error();
  std::shared_ptr<Client> c = std::move(*made);
  clients_[id] = c;
  auto cancel_msg = c->Subscribe([this](const shell::Message& m) { publish(m); });
  auto cancel_presence =
      c->SubscribePresence([this](const shell::PresenceUpdate& p) { publishPresence(p); });
  auto cancel_huddle =
      c->SubscribeHuddles([this](const shell::HuddleUpdate& h) { publishHuddle(h); });
  cancels_[id] = [cancel_msg, cancel_presence, cancel_huddle] {
    cancel_msg();
    cancel_presence();
    cancel_huddle();
  };
  return c;
}

Result<> App::heldElsewhere(const std::string& skip, std::string_view server,
                            std::string_view user_id, std::string_view email) {
  auto [rec, found] = reg_->Holding(skip, server, user_id, email);
  if (!found) return Ok();
  std::string name = rec.Email.empty() ? std::string(email) : rec.Email;
  if (!rec.Label.empty() && !EqualFoldASCII(rec.Label, name)) {
    return uierr::Newf(
        "%s is already added here as \u201c%s\u201d. Switch to it from the account list "
        "instead.",
        name, rec.Label);
  }
  return uierr::Newf("%s is already added here. Switch to it from the account list instead.", name);
}

Result<std::shared_ptr<Client>> App::forConversation() {
  std::lock_guard lock(mu_);
  if (active_.empty()) return ErrNotSignedIn();
  return client(active_);
}

Result<std::shared_ptr<Client>> App::ActiveClient() { return forConversation(); }

std::shared_ptr<chatapi::Client> App::API() {
  auto c = forConversation();
  if (!c) return nullptr;
  return (*c)->API();
}

app::State App::state(const Context& ctx) {
  std::map<std::string, std::shared_ptr<Client>> clients;
  std::map<std::string, int64_t> unread;
  std::string active;
  {
    std::lock_guard lock(mu_);
    clients = clients_;
    unread = unread_;
    active = active_;
  }
  app::State s;
  s.ActiveID = active;
  s.Stage = kStageLocked;
  for (const auto& rec : reg_->List()) {
    AccountState a;
    a.ID = rec.ID;
    a.Label = rec.Name();
    a.Initials = initials(a.Label);
    a.Email = rec.Email;
    a.ServerURL = rec.ServerURL;
    a.Stage = kStageLocked;
    if (auto it = unread.find(rec.ID); it != unread.end()) a.Unread = it->second;
    a.Active = rec.ID == active;
    if (auto it = clients.find(rec.ID); it != clients.end()) {
      app::State cs = it->second->State(ctx);
      a.Stage = cs.Stage;
      a.Connected = cs.Connected;
      if (!cs.Email.empty()) a.Email = cs.Email;
      if (!cs.ServerURL.empty()) a.ServerURL = cs.ServerURL;
      if (a.Active) {
        s.Stage = cs.Stage;
        s.Email = cs.Email;
        s.ServerURL = cs.ServerURL;
        s.Connected = cs.Connected;
        s.HasAccount = cs.HasAccount;
      }
    } else if (a.Active) {
      s.ServerURL = rec.ServerURL.empty() ? cfg_.DefaultServerURL : rec.ServerURL;
      s.Email = rec.Email;
      struct stat st {};
      s.HasAccount = !rec.DBPath.empty() && ::stat(rec.DBPath.c_str(), &st) == 0;
    }
    s.Accounts.push_back(std::move(a));
  }
  if (s.ServerURL.empty()) s.ServerURL = cfg_.DefaultServerURL;
  return s;
}

app::State App::State(const Context& ctx) { return state(ctx); }

void App::remember(const Context& ctx, const std::string& id, const std::shared_ptr<Client>& c) {
  app::State cs = c->State(ctx);
  if (cs.Stage != kStageReady) return;
  std::string user_id = c->userID();
  (void)reg_->Update(id, [&](accounts::Record& r) {
    r.Email = cs.Email;
    r.ServerURL = cs.ServerURL;
    r.UserID = user_id;
  });
}

Outcome App::session(const Context& ctx, const std::function<Outcome(Client&)>& step) {
  std::string id;
  Result<std::shared_ptr<Client>> c = ErrNotSignedIn();
  {
    std::lock_guard lock(mu_);
    id = active_;
    if (!id.empty()) c = client(id);
  }
  if (!c) return {state(ctx), std::move(c).error()};
  // The step may wait on the network; no App lock is held meanwhile.
  Outcome o = step(**c);
  if (!o.err) return {state(ctx), std::move(o.err)};
  remember(ctx, id, *c);
  return {state(ctx), Ok()};
}

Outcome App::Unlock(const Context& ctx, const Secret& passphrase) {
  return session(ctx, [&](Client& c) { return c.Unlock(ctx, passphrase); });
}
Outcome App::StartSignIn(const Context& ctx, std::string_view server_url, std::string_view email) {
  return session(ctx, [&](Client& c) { return c.StartSignIn(ctx, server_url, email); });
}
Outcome App::CompleteSignIn(const Context& ctx, std::string_view code) {
  return session(ctx, [&](Client& c) { return c.CompleteSignIn(ctx, code); });
}
Outcome App::SignInWithZav(const Context& ctx, std::string_view server_url) {
  return session(ctx, [&](Client& c) { return c.SignInWithZav(ctx, server_url); });
}
Outcome App::CancelSignIn(const Context& ctx) {
  return session(ctx, [&](Client& c) { return Outcome{c.CancelSignIn(ctx), Ok()}; });
}
Outcome App::SignOut(const Context& ctx) {
  return session(ctx, [&](Client& c) { return c.SignOut(ctx); });
}
Result<LinkTicket> App::StartLinkSignIn(const Context& ctx, std::string_view server_url) {
  auto c = forConversation();
  if (!c) return std::move(c).error();
  return (*c)->StartLinkSignIn(ctx, server_url);
}
Outcome App::CompleteLinkSignIn(const Context& ctx) {
  return session(ctx, [&](Client& c) { return c.CompleteLinkSignIn(ctx); });
}
Outcome App::CancelLinkSignIn(const Context& ctx) {
  return session(ctx, [&](Client& c) { return Outcome{c.CancelLinkSignIn(ctx), Ok()}; });
}

Outcome App::AddAccount(const Context& ctx) {
  Result<> err = Ok();
  {
    std::lock_guard lock(mu_);
    auto rec = reg_->Add();
    if (!rec) {
      err = std::move(rec).error();
    } else if (auto r = reg_->SetActive(rec->ID); !r) {
      err = std::move(r);
    } else {
      active_ = rec->ID;
    }
  }
  return {state(ctx), std::move(err)};
}

Outcome App::SwitchAccount(const Context& ctx, std::string_view id_in) {
  std::string id(id_in);
  Result<> err = Ok();
  {
    std::lock_guard lock(mu_);
    if (auto r = reg_->SetActive(id); !r) {
      err = std::move(r);
    } else {
      active_ = id;
      unread_.erase(id);
      if (auto c = client(id); !c) err = std::move(c).error();
    }
  }
  return {state(ctx), std::move(err)};
}

Outcome App::RemoveAccount(const Context& ctx, std::string_view id_in) {
  std::string id(id_in);
  std::shared_ptr<Client> c;
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    if (auto it = clients_.find(id); it != clients_.end()) {
      c = std::move(it->second);
      clients_.erase(it);
    }
    if (auto it = cancels_.find(id); it != cancels_.end()) {
      cancel = std::move(it->second);
      cancels_.erase(it);
    }
  }
  if (cancel) cancel();
  if (c) (void)c->Retire(ctx, "remove account");

  Result<> err = Ok();
  {
    std::lock_guard lock(mu_);
    unread_.erase(id);
    if (auto r = reg_->Remove(id); !r) {
      err = std::move(r);
    } else {
      if (reg_->List().empty()) {
        if (auto added = reg_->Add(); !added) err = std::move(added).error();
      }
      if (err) {
        active_ = reg_->Active();
        if (active_.empty() || !reg_->Get(active_)) {
          active_ = reg_->List().front().ID;
          if (auto r2 = reg_->SetActive(active_); !r2) err = std::move(r2);
        }
      }
    }
  }
  return {state(ctx), std::move(err)};
}

Outcome App::RenameAccount(const Context& ctx, std::string_view id, std::string_view label) {
  Result<> err = Ok();
  {
    std::lock_guard lock(mu_);
    auto r = reg_->Update(id, [&](accounts::Record& rec) { rec.Label = std::string(label); });
    if (!r) err = std::move(r).error();
  }
  return {state(ctx), std::move(err)};
}

Result<> App::Close() {
  std::map<std::string, std::shared_ptr<Client>> clients;
  std::map<std::string, std::function<void()>> cancels;
  {
    std::lock_guard lock(mu_);
    clients.swap(clients_);
    cancels.swap(cancels_);
  }
  Result<> first = Ok();
  for (auto& [id, c] : clients) {
    if (auto it = cancels.find(id); it != cancels.end() && it->second) it->second();
    if (auto r = c->Close(); !r && first) first = std::move(r);
  }
  return first;
}

void App::publish(const shell::Message& m) {
  {
    std::lock_guard lock(mu_);
    if (!m.AccountID.empty() && m.AccountID != active_) ++unread_[m.AccountID];
  }
  subs_.Call(m);
}

void App::publishPresence(const shell::PresenceUpdate& p) { presence_subs_.Call(p); }

void App::publishHuddle(const shell::HuddleUpdate& h) { huddle_subs_.Call(h); }

shell::CancelFunc App::Subscribe(std::function<void(const shell::Message&)> fn) {
  return subs_.Add(std::move(fn));
}
shell::CancelFunc App::SubscribePresence(std::function<void(const shell::PresenceUpdate&)> fn) {
  return presence_subs_.Add(std::move(fn));
}
shell::CancelFunc App::SubscribeHuddles(std::function<void(const shell::HuddleUpdate&)> fn) {
  return huddle_subs_.Add(std::move(fn));
}

// The operations below belong to the receiving, model and sending parts of the session, which
// are not built yet: they answer with a sentence saying so once an account is resolved.
Result<shell::File> App::Attachment(const Context& ctx, std::string_view message_id,
                                    std::string_view attachment_id) {
  auto c = forConversation();
  if (!c) return std::move(c).error();
  return (*c)->Attachment(ctx, message_id, attachment_id);
}
Result<> App::DeleteMessage(const Context& ctx, std::string_view channel_id,
                            std::string_view client_id) {
  auto c = forConversation();
  if (!c) return std::move(c).error();
  return (*c)->DeleteMessage(ctx, channel_id, client_id);
}
Result<shell::Message> App::ForwardMessage(const Context& ctx, std::string_view channel_id,
                                           std::string_view client_id,
                                           std::string_view target_channel_id) {
  auto c = forConversation();
  if (!c) return std::move(c).error();
  return (*c)->ForwardMessage(ctx, channel_id, client_id, target_channel_id);
}
Result<std::vector<shell::Message>> App::History(const Context& ctx, std::string_view channel_id,
                                                 std::string_view before, int64_t limit) {
  auto c = forConversation();
  if (!c) return std::move(c).error();
  return (*c)->History(ctx, channel_id, before, limit);
}
Result<> App::LogCall(const Context& ctx, std::string_view channel_id,
                      const shell::CallRecord& record) {
  auto c = forConversation();
  if (!c) return std::move(c).error();
  return (*c)->LogCall(ctx, channel_id, record);
}
Result<> App::React(const Context& ctx, std::string_view channel_id, std::string_view client_id,
                    std::string_view emoji, bool add) {
  auto c = forConversation();
  if (!c) return std::move(c).error();
  return (*c)->React(ctx, channel_id, client_id, emoji, add);
}
Result<std::string> App::Screen(const Context& ctx, std::string_view channel_id,
                                std::string_view action) {
  auto c = forConversation();
  if (!c) return std::move(c).error();
  return (*c)->Screen(ctx, channel_id, action);
}
Result<shell::Message> App::Send(const Context& ctx, std::string_view channel_id,
                                 std::string_view text,
                                 const std::vector<shell::OutgoingFile>& files,
                                 const shell::SendOptions& options) {
  auto c = forConversation();
  if (!c) return std::move(c).error();
  return (*c)->Send(ctx, channel_id, text, files, options);
}
Result<shell::Channel> App::SetMuted(const Context& ctx, std::string_view channel_id, bool muted) {
  auto c = forConversation();
  if (!c) return std::move(c).error();
  return (*c)->SetMuted(ctx, channel_id, muted);
}
Result<shell::Snapshot> App::Snapshot(const Context& ctx) {
  auto c = forConversation();
  if (!c) return std::move(c).error();
  return (*c)->Snapshot(ctx);
}

}  // namespace vostrel::app
