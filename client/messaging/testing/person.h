#pragma once
// A signed-up person for end-to-end tests: a device of their own whose messaging engine runs from
// sign-up to destruction, and every message that reaches them noted down.
//
//   auto alice = msgtest::Person::SignUp(ctx, {.ServerURL = server->URL(),
//                                              .Email = "alice@example.com",
//                                              .MailedCode = [&](auto& e) {
//                                                return server->MailedCode(e); }});
//   (*alice)->Engine().SendToChannel(ctx, channel, body);
//   (*alice)->Received().WaitSize(1);

#include <memory>

#include "base/context.h"
#include "base/result.h"
#include "client/messaging/messaging.h"
#include "client/messaging/testing/device.h"
#include "client/messaging/testing/log.h"
#include "client/messaging/testing/running.h"

namespace vostrel::messaging::msgtest {

class Person {
 public:
  // Signs the person up with a new device (see Device::SignUp), starts its engine under ctx and
  // returns once the engine is connected.
  static Result<std::unique_ptr<Person>> SignUp(const Context& ctx, const SignUpOptions& opts);

  // Stops the engine first: no message is noted down afterwards.
  ~Person();
  Person(const Person&) = delete;
  Person& operator=(const Person&) = delete;

  const crypto::Address& Address() const { return device_->Address(); }
  // The running engine, to send with.
  Client& Engine() const { return **running_; }
  // What reached the person, in the order it arrived.
  const Log<Message>& Received() const { return received_; }

 private:
  Person() = default;

  std::unique_ptr<Device> device_;
  Log<Message> received_;
  std::unique_ptr<Running> running_;  // last: stopped before the log and the device go
};

}  // namespace vostrel::messaging::msgtest
