// vostrel-demo: the messaging core end to end on loopback.
//
// Starts the test chat server in this process, signs up Alice (one device) and Bob (two
// devices), each device with its own encrypted account database in a temporary directory, its
// own Signal engine and its own messaging engine, and lets them talk in a channel. Every message
// is printed when it is sent and again for each device that receives it. Exits 0 when every
// message reached every other device exactly once.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/testing/temp_dir.h"
#include "client/messaging/messaging.h"
#include "client/messaging/testing/device.h"
#include "client/messaging/testing/running.h"
#include "client/payload/payload.h"
#include "tests/chatserver/server.h"

namespace {

using namespace vostrel;
using messaging::msgtest::Device;
using messaging::msgtest::Running;
using testkit::TempDir;

// Real time, not a fake clock. It bounds each connection and each message's delivery separately,
// not the run as a whole.
constexpr auto kWait = std::chrono::seconds(20);

// What every device received, by message text and receiving device.
class Deliveries {
 public:
  // Printing under the lock keeps the lines of different devices whole and in the order they were
  // counted.
  void Add(const std::string& text, const std::string& to, const std::string& from) {
    {
      std::lock_guard l(mu_);
      ++count_[{text, to}];
      std::printf("      %-9s received it (from %s)\n", to.c_str(), from.c_str());
      std::fflush(stdout);
    }
    cv_.notify_all();
  }
  // Waits until `text` has reached every device in `to`.
  bool Wait(const std::string& text, const std::vector<std::string>& to) {
    std::unique_lock l(mu_);
    // The condition is tested before sleeping, so a delivery that came before this call is not
    // missed. Only presence matters here; duplicates are left to the final count. After kWait the
    // result is false.
    return cv_.wait_for(l, kWait, [&] {
      for (const auto& d : to) {
        if (count_.count({text, d}) == 0) return false;
      }
      return true;
    });
  }
  std::map<std::pair<std::string, std::string>, int> Counts() const {
    std::lock_guard l(mu_);
    return count_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<std::string, std::string>, int> count_;
};

// Members are destroyed in reverse order, so the engine goes before the device whose configuration
// it was built from.
struct Participant {
  std::string label;  // "alice[1]"
  std::unique_ptr<Device> device;
  std::unique_ptr<Running> engine;
};

int Fail(const std::string& what) {
  std::fprintf(stderr, "vostrel-demo: %s\n", what.c_str());
  return 1;
}

int RunDemo() {
  const Context ctx = Context::Background();
  // Declared before the participants so that it outlives them, since their account databases lie
  // in this directory.
  TempDir dir;

  auto server = chatserver::Server::Start();
  if (!server) return Fail(server.error().Text());
  std::printf("Vostrel messaging demo\n");
  std::printf("  test chat server on %s\n\n", (*server)->URL().c_str());

  // Sign-ups: e-mail code, device registration, identity and pre-keys published.
  std::printf("Signing up (e-mail code, device registration, keys published)\n");
  // Must outlive the engines, whose callbacks refer to it; declared before `people`, it is
  // destroyed after them, on early returns too.
  Deliveries deliveries;
  std::vector<std::unique_ptr<Participant>> people;
  struct SignUp {
    std::string name;
    std::string email;
  };
  // Bob appears twice with the same address: the second sign-up adds a device to his account. The
  // order fixes the indices used below, with Alice at 0 and Bob's devices at 1 and 2.
  for (const SignUp& s : {SignUp{"alice", "alice@example.com"}, SignUp{"bob", "bob@example.com"},
                          SignUp{"bob", "bob@example.com"}}) {
    auto p = std::make_unique<Participant>();
    auto d = Device::SignUp(
        ctx, {.ServerURL = (*server)->URL(),
              .Email = s.email,
              .MailedCode = [&](const std::string& e) { return (*server)->MailedCode(e); },
              .DBPath = dir.Path(s.name + "-" + std::to_string(people.size()) + ".db"),
              .DeviceName = s.name + "'s device"});
    if (!d) return Fail(Sprintf("sign up %s: %s", s.email, d.error().Text()));
    p->device = std::move(*d);
    p->label = Sprintf("%s[%d]", s.name, p->device->Address().DeviceID);
    std::printf("  %-9s %-18s user %s, device %d\n", p->label.c_str(), s.email.c_str(),
                p->device->Address().UserID.c_str(), p->device->Address().DeviceID);
    people.push_back(std::move(p));
  }

  const std::string alice_id = people[0]->device->Address().UserID;
  const std::string bob_id = people[1]->device->Address().UserID;
  std::string workspace = (*server)->SeedWorkspace("Demo", "demo", {{alice_id, 1}, {bob_id, 3}});
  Uuid channel = *Uuid::Parse((*server)->SeedChannel(workspace, 1, "general", {alice_id, bob_id}));
  std::printf("  channel #general with alice and bob\n\n");

  // Every device runs its messaging engine.
  auto label_of = [&](const crypto::Address& a) {
    for (const auto& p : people) {
      if (p->device->Address() == a) return p->label;
    }
    return a.String();
  };
  for (auto& p : people) {
    Participant* me = p.get();
    auto cfg = me->device->MessagingConfig(
        [&, me](const Context&, const messaging::Message& m) -> Result<> {
          deliveries.Add(payload::Decode(m.Body).Text, me->label, label_of(m.From));
          return Ok();
        });
    cfg.OnUndecryptable = [me](const Context&, const messaging::UndecryptableError& e) {
      std::printf("      %s could not open a message: %s\n", me->label.c_str(), e.Text().c_str());
    };
    auto engine = messaging::Client::New(std::move(cfg));
    if (!engine) return Fail(engine.error().Text());
    me->engine = std::make_unique<Running>(std::move(*engine), ctx);
    // Each engine must be connected before the next one starts, so all three are online before the
    // first line is sent. The cancel function is called on both paths to release the timeout.
    auto [wctx, cancel] = WithTimeout(ctx, kWait);
    if (auto r = (*me->engine)->WaitConnected(wctx); !r) {
      cancel();
      return Fail(Sprintf("%s did not connect: %s", me->label, r.error().Text()));
    }
    cancel();
  }

  struct Line {
    size_t from;
    std::string text;
  };
  const std::vector<Line> conversation = {
      {0, "Hi Bob! Your keys are on the server, so this is end-to-end encrypted."},
      {1, "Got it on my laptop."},
      {2, "And on my phone. Each device has its own session."},
      {0, "Then both of your devices are in sync. See you!"},
  };
  std::printf("Conversation in #general\n");
  for (const Line& line : conversation) {
    Participant& from = *people[line.from];
    std::printf("  %s -> #general: \"%s\"\n", from.label.c_str(), line.text.c_str());
    std::fflush(stdout);
    auto body = payload::Encode({.Text = line.text, .ClientMsgID = Uuid::New().String()});
    if (!body) return Fail(body.error().Text());
    if (auto r = (*from.engine)->SendToChannel(ctx, channel, *body); !r) {
      return Fail(Sprintf("send from %s: %s", from.label, r.error().Text()));
    }
    // Only the sending device is left out. When one of Bob's devices writes, his other one must
    // receive the message just as Alice's does.
    std::vector<std::string> others;
    for (const auto& p : people) {
      if (p.get() != &from) others.push_back(p->label);
    }
    // Waiting for every receiver before the next line keeps the printed conversation in order.
    if (!deliveries.Wait(line.text, others)) {
      return Fail(
          Sprintf("\"%s\" did not reach every device within %s", line.text, GoDuration(kWait)));
    }
  }

  // Stop the engines, then count: every message once at every other device, nothing else.
  for (auto& p : people) p->engine.reset();
  auto counts = deliveries.Counts();
  // With three devices, each of the four lines has two receivers, which makes 8 expected
  // deliveries.
  size_t expected = 0;
  bool exact = true;
  for (const Line& line : conversation) {
    for (size_t i = 0; i < people.size(); ++i) {
      if (i == line.from) continue;
      ++expected;
      auto it = counts.find({line.text, people[i]->label});
      // Uses find because a pair that was never delivered has no entry and must count as 0.
      int n = it == counts.end() ? 0 : it->second;
      if (n != 1) {
        exact = false;
        std::printf("  %s received \"%s\" %d times\n", people[i]->label.c_str(), line.text.c_str(),
                    n);
      }
    }
  }
  size_t total = 0;
  for (const auto& [key, n] : counts) total += static_cast<size_t>(n);
  // The sum catches what the loop skips, such as a message delivered back to its own sender: every
  // pair could be exactly 1 and the total still 9 instead of 8.
  if (!exact || total != expected) {
    return Fail(Sprintf("%d deliveries, %d expected", total, expected));
  }
  std::printf("\nEvery message arrived exactly once: %zu messages, %zu deliveries.\n",
              conversation.size(), total);
  (*server)->Stop();
  return 0;
}

}  // namespace

int main() { return RunDemo(); }
