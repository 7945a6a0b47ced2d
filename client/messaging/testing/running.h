#pragma once
// A messaging engine that runs on a thread of its own from construction to destruction.

#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "base/context.h"
#include "client/messaging/messaging.h"

namespace vostrel::messaging::msgtest {

class Running {
 public:
  Running(std::unique_ptr<Client> client, const Context& parent) : client_(std::move(client)) {
    auto [ctx, cancel] = WithCancel(parent);
    cancel_ = cancel;
    thread_ = std::thread([this, c = ctx] { (void)client_->Run(c); });
  }
  // Ends Run and waits for it; no callback of the engine runs afterwards.
  ~Running() {
    cancel_();
    thread_.join();
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  Client& operator*() const { return *client_; }
  Client* operator->() const { return client_.get(); }

 private:
  std::unique_ptr<Client> client_;
  CancelFunc cancel_;
  std::thread thread_;
};

}  // namespace vostrel::messaging::msgtest
