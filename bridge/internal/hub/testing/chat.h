#pragma once
// A fixture for tests of what runs on the co-worker's hub: the test chat server, the co-worker
// ("helper@example.com", device 9) and Alice seeded in the workspace Acme, and the co-worker's
// real hub over an API client signed in as that device and a store of its own on a fake clock.
// Channels are each test's own to seed. Nothing is sent for real: the sender counts what it is
// handed.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "bridge/internal/hub/hub.h"
#include "client/chatapi/client.h"
#include "client/chatapi/device_key.h"
#include "client/store/db.h"
#include "tests/chatserver/server.h"

namespace vostrel::bridge::hub::testing {

class CountingSender : public Sender {
 public:
  Result<> SendToChannel(const Context&, const Uuid&, std::span<const uint8_t>) override {
    ++sent;
    return Ok();
  }
  std::atomic<int> sent{0};
};

class ChatTest : public ::testing::Test {
 protected:
  static constexpr const char* kSelfEmail = "helper@example.com";
  static constexpr uint32_t kDeviceID = 9;

  // self_name: the co-worker's display name on the server (none when empty).
  explicit ChatTest(std::string self_name = "") : self_name_(std::move(self_name)) {}

  void SetUp() override {
    server_ = chatserver::Server::Start().value();
    self_ = server_->SeedUser(kSelfEmail, self_name_);
    alice_ = server_->SeedUser("alice@example.com", "Alice");
    device_ = server_->SeedDevice(self_, key_.PublicKeyPEM().value(), kDeviceID);
    acme_ = server_->SeedWorkspace("Acme", "acme", {{self_, 3}, {alice_, 1}});
    api_ = chatapi::Client::New(server_->URL());
    api_->Authenticate(key_, self_, device_);
    const uint8_t pass[] = {'p'};
    db_ = store::DB::Open(ctx_, ":memory:", pass, {.clock = &clock_}).value();
    hub_ = Hub::New(Options{.Self = {.UserID = self_, .DeviceID = kDeviceID},
                            .Email = kSelfEmail,
                            .API = api_.get(),
                            .History = db_->Messages(),
                            .Send = &sender_,
                            .clock = &clock_});
  }

  const std::string self_name_;
  Context ctx_ = Context::Background();
  FakeClock clock_;
  CountingSender sender_;
  std::unique_ptr<chatserver::Server> server_;
  chatapi::DeviceKey key_ = chatapi::DeviceKey::Generate().value();
  std::unique_ptr<chatapi::Client> api_;
  std::unique_ptr<store::DB> db_;
  std::unique_ptr<Hub> hub_;
  std::string self_, alice_, acme_;
  uint32_t device_ = 0;
};

}  // namespace vostrel::bridge::hub::testing
