/*
 * Static forwarders that let a test call a Client's receive, huddle and presence handlers directly
 * on its own thread, and read or change the same store the client uses. The handlers get the
 * caller's context, except the huddle one, which like the store calls runs on the background
 * context. A failed store read is reported through gtest and comes back as nullopt.
 */
#pragma once
// Test access to a Client's receive callbacks, presence refresh and store, shared by the tests of
// this package.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/messaging/messaging.h"
#include "client/store/db.h"
#include "client/store/history.h"
#include "client/store/outbox.h"
#include "desktop/internal/app/app.h"

namespace vostrel::app {

struct ClientTestPeer {
  static Result<> OnMessage(Client& c, const Context& ctx, const messaging::Message& m) {
    return c.onMessage(ctx, m);
  }
  static void OnUndecryptable(Client& c, const Context& ctx,
                              const messaging::UndecryptableError& u) {
    c.onUndecryptable(ctx, u);
  }
  static void OnHuddle(Client& c, const Bytes& channel, bool active,
                       const std::vector<std::string>& identities) {
    c.onHuddleChanged(Context::Background(), channel, active, identities);
  }
  static void RefreshPresence(Client& c, const Context& ctx) { c.refreshPresence(ctx); }
  static void PresenceLoop(Client& c, const Context& ctx) { c.presenceLoop(ctx); }
  // Writes to the store directly, without going through a Client method, and can only mute, not
  // unmute.
  static Result<> SetMuted(Client& c, std::string_view channel_id) {
    auto db = c.db_;
    return db->SetChannelMuted(Context::Background(), channel_id, true);
  }
  // When the account's store records changes for backup from (nullopt: not recording).
  static std::optional<TimePoint> BackupSince(Client& c) {
    auto db = c.db_;
    auto since = db->Backups().BackupSince(Context::Background());
    // Non-fatal, so the helper still returns; nullopt therefore means "not recording" only if this
    // check passed.
    EXPECT_TRUE(since) << since.error();
    return since ? *since : std::nullopt;
  }
  static std::shared_ptr<store::DB> DB(Client& c) { return c.db_; }
  static std::optional<store::StoredMessage> Stored(Client& c, std::string_view client_id) {
    auto db = c.db_;
    auto found = db->Messages().ByClientID(Context::Background(), client_id);
    EXPECT_TRUE(found) << found.error();
    // nullopt stands both for no such message and for a failed read.
    return found ? *found : std::nullopt;
  }
};

}  // namespace vostrel::app
