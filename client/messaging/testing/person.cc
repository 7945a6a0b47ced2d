/*
 * Signs up a device, then runs a messaging client on it whose callback adds each message to the
 * log.
 */
#include "client/messaging/testing/person.h"

#include <utility>

namespace vostrel::messaging::msgtest {

Result<std::unique_ptr<Person>> Person::SignUp(const Context& ctx, const SignUpOptions& opts) {
  std::unique_ptr<Person> p(new Person());
  auto device = Device::SignUp(ctx, opts);
  if (!device) return std::move(device).error();
  p->device_ = std::move(*device);
  // raw stays valid after p is returned: moving the unique_ptr does not move the Person.
  auto engine = Client::New(
      p->device_->MessagingConfig([raw = p.get()](const Context&, const Message& m) -> Result<> {
        raw->received_.Add(m);
        return Ok();
      }));
  if (!engine) return Wrap(engine.error(), "person: engine: %w");
  p->running_ = std::make_unique<Running>(std::move(*engine), ctx);
  // On failure p is destroyed, which also stops the engine thread.
  if (auto r = (*p->running_)->WaitConnected(ctx); !r) {
    return Wrap(r.error(), "person: connect: %w");
  }
  return p;
}

Person::~Person() { running_.reset(); }

}  // namespace vostrel::messaging::msgtest
