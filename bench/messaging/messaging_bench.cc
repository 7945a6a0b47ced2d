// The messaging engine's two hot paths, each beside its reference in the same run.
//
// Fan-out: one SendToChannel to a channel of 100 or 1,000 other devices with established
// sessions (member-device request, per device a session check, encryption, one frame and its
// receipt over loopback), beside the bare cost of the crypto for the same devices: Encrypt on
// the same engine over the same account store (crypto plus session persistence), and Encrypt on
// an engine whose sessions live in memory (crypto alone). The test chat server answers every
// send with a receipt at once and relays nothing. The server runs in this process; the fan-out
// also reports the CPU time of the server's I/O thread (which reads, decodes and answers every
// frame) and the process's CPU time without it, the client's own share. The devices either
// never answered (every copy a pre-key message: the first message to a new channel) or, in the
// benchmarks named .../answered/..., each answered once (a channel whose members have talked).
//
// Receive: envelopes through the queue, the decryption (in one transaction with the queue row)
// and the hand-over to the receiver, 64 per iteration: put into the queue (one commit, as the
// frame client's reader queues a burst) and drained, and
// through the whole path from the server over the WebSocket; beside raw SQLite single-row
// commits on a file with the same settings (WAL, busy_timeout 5000, foreign_keys on, default
// synchronous level). All report items per second.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/testing/temp_dir.h"
#include "client/crypto/libsignal/engine.h"
#include "client/messaging/messaging.h"
#include "client/messaging/testing/device.h"
#include "client/messaging/testing/running.h"
#include "client/payload/payload.h"
#include "client/store/sqldb.h"
#include "tests/chatserver/server.h"
#include "tests/chatserver/ws_server.h"

namespace {

using namespace vostrel;
using messaging::msgtest::Device;
using messaging::msgtest::Running;
using testkit::TempDir;

const Context kCtx = Context::Background();

// A protocol store in plain maps: the crypto without persistence.
class MapStore final : public crypto::Store {
 public:
  crypto::IdentityKeyPair identity;
  uint32_t registration_id = 0;

  Result<Bytes> GetIdentity(const Context&, const crypto::Address& a) override {
    auto it = peers_.find(a);
    return it == peers_.end() ? Bytes() : it->second;
  }
  Result<crypto::IdentityKeyPair> GetIdentityKeyPair(const Context&) override { return identity; }
  Result<uint32_t> GetLocalRegistrationID(const Context&) override { return registration_id; }
  Result<bool> IsTrustedIdentity(const Context&, const crypto::Address& a,
                                 std::span<const uint8_t> key, crypto::Direction) override {
    auto it = peers_.find(a);
    return it == peers_.end() ||
           std::equal(key.begin(), key.end(), it->second.begin(), it->second.end());
  }
  Result<Secret> LoadKyberPreKey(const Context&, uint32_t id) override { return Find(kyber_, id); }
  Result<Secret> LoadPreKey(const Context&, uint32_t id) override { return Find(prekeys_, id); }
  Result<Secret> LoadSession(const Context&, const crypto::Address& a) override {
    auto it = sessions_.find(a);
    return it == sessions_.end() ? Secret() : Secret(it->second);
  }
  Result<Secret> LoadSignedPreKey(const Context&, uint32_t id) override {
    return Find(signed_, id);
  }
  Result<> MarkKyberPreKeyUsed(const Context&, uint32_t) override { return Ok(); }
  Result<> RemovePreKey(const Context&, uint32_t id) override {
    prekeys_.erase(id);
    return Ok();
  }
  Result<bool> SaveIdentity(const Context&, const crypto::Address& a,
                            std::span<const uint8_t> key) override {
    Bytes k(key.begin(), key.end());
    auto [it, added] = peers_.try_emplace(a, k);
    bool changed = !added && it->second != k;
    it->second = k;
    return changed;
  }
  Result<> StoreKyberPreKey(const Context&, uint32_t id, std::span<const uint8_t> r) override {
    kyber_[id] = Bytes(r.begin(), r.end());
    return Ok();
  }
  Result<> StorePreKey(const Context&, uint32_t id, std::span<const uint8_t> r) override {
    prekeys_[id] = Bytes(r.begin(), r.end());
    return Ok();
  }
  Result<> StoreSession(const Context&, const crypto::Address& a,
                        std::span<const uint8_t> r) override {
    sessions_[a] = Bytes(r.begin(), r.end());
    return Ok();
  }
  Result<> StoreSignedPreKey(const Context&, uint32_t id, std::span<const uint8_t> r) override {
    signed_[id] = Bytes(r.begin(), r.end());
    return Ok();
  }

 private:
  static Result<Secret> Find(const std::map<uint32_t, Bytes>& m, uint32_t id) {
    auto it = m.find(id);
    if (it == m.end()) return Error(Sprintf("no record %d", id));
    return Secret(it->second);
  }
  std::map<crypto::Address, Bytes> peers_, sessions_;
  std::map<uint32_t, Bytes> prekeys_, signed_, kyber_;
};

// An engine over a MapStore with a new identity.
Result<std::unique_ptr<libsignal::Engine>> MemoryEngine(const crypto::Address& self,
                                                        std::shared_ptr<MapStore>* store_out) {
  auto identity = libsignal::GenerateIdentity();
  if (!identity) return std::move(identity).error();
  auto store = std::make_shared<MapStore>();
  store->identity = identity->KeyPair;
  store->registration_id = identity->RegistrationID;
  if (store_out != nullptr) *store_out = store;
  return libsignal::Engine::New(store, self);
}

Result<std::unique_ptr<Device>> SignUp(chatserver::Server& server, const std::string& email,
                                       const std::string& db_path) {
  return Device::SignUp(kCtx,
                        {.ServerURL = server.URL(),
                         .Email = email,
                         .MailedCode = [&](const std::string& e) { return server.MailedCode(e); },
                         .DBPath = db_path});
}

// A device of a new user whose identity, signed pre-key and last-resort Kyber pre-key are
// published on the server (no one-time pre-keys: its bundle can be fetched any number of
// times). With `keep`, the device's engine is kept there, so that it can answer.
Result<crypto::Address> PublishedDevice(chatserver::Server& server, int n,
                                        std::unique_ptr<libsignal::Engine>* keep) {
  std::string user = server.SeedUser(Sprintf("peer-%d@example.com", n));
  uint32_t device = server.SeedDevice(user, "unused");
  crypto::Address address{user, device};
  auto engine = MemoryEngine(address, nullptr);
  if (!engine) return std::move(engine).error();
  auto keys = (*engine)->GeneratePreKeys(kCtx, 0, 0);
  if (keep != nullptr) {
    *keep = std::move(*engine);
  } else {
    (void)(*engine)->Close(kCtx);
  }
  if (!keys) return std::move(keys).error();
  server.With([&](chatserver::State& s) {
    chatserver::Device* d = s.FindDevice(user, device);
    d->identity_key = keys->IdentityKey;
    d->signed_prekey = chatserver::SignedPreKeyRec{keys->SignedPreKeyID, keys->SignedPreKeyPublic,
                                                   keys->SignedPreKeySignature};
    const crypto::KyberPreKey& k = keys->KyberPreKeys.front();
    d->last_resort_kyber = chatserver::KyberPreKeyRec{k.ID, k.PublicKey, k.Signature, true};
  });
  return address;
}

// ---- Fan-out ---------------------------------------------------------------------------------

int64_t CPUNanos(clockid_t clock) {
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The CPU time of every thread of this process that runs now, by thread id. A thread's CPU
// clock is the kernel's encoding of its id, as glibc's pthread_getcpuclockid makes it; that
// reads threads this program did not start itself.
std::map<pid_t, int64_t> ThreadCPUNanos() {
  std::map<pid_t, int64_t> times;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const pid_t tid = static_cast<pid_t>(std::atoll(entry.path().filename().c_str()));
    if (tid <= 0) continue;
    const auto clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0) continue;  // it ended meanwhile
    times[tid] = static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  }
  return times;
}

// Adds the CPU time that each thread running at both `start` and `end` took in between to
// `server` (the server's I/O thread) or `client` (every other). The client's threads run
// through the whole time; the threads that the server's HTTP side starts for each request (the
// member-device list) end within it and are left out.
void SplitByThread(const std::map<pid_t, int64_t>& start, const std::map<pid_t, int64_t>& end,
                   pid_t server_tid, int64_t* client, int64_t* server) {
  for (const auto& [tid, at_end] : end) {
    auto at_start = start.find(tid);
    if (at_start == start.end()) continue;
    *(tid == server_tid ? server : client) += at_end - at_start->second;
  }
}

// `self` (known to `peer` as `self_there`) and `peer` exchange one message each way, so that
// self's session with the peer is answered: its next copies are Signal messages (kind 2)
// without the pending pre-key, and its stored session no longer carries that pre-key's
// post-quantum ciphertext.
Result<> Answer(libsignal::Engine& self, const crypto::Address& self_there, libsignal::Engine& peer,
                const crypto::Address& peer_address) {
  auto hello = self.Encrypt(kCtx, peer_address, AsBytes("hello"));
  if (!hello) return std::move(hello).error();
  if (auto opened = peer.Decrypt(kCtx, self_there, *hello); !opened) {
    return std::move(opened).error();
  }
  auto reply = peer.Encrypt(kCtx, self_there, AsBytes("hi"));
  if (!reply) return std::move(reply).error();
  if (auto opened = self.Decrypt(kCtx, peer_address, *reply); !opened) {
    return std::move(opened).error();
  }
  return Ok();
}

// The channel of n other devices. Unless `answered`, no device ever answered, so every copy is
// a pre-key message (kind 3, the largest) and every session carries its pending pre-key: the
// first message to a new channel. With `answered`, each device has answered once, on the
// account store and on the memory engine alike: a channel whose members have talked.
struct FanOutSetup {
  TempDir dir;
  std::unique_ptr<chatserver::Server> server;
  std::unique_ptr<Device> alice;
  std::unique_ptr<Running> engine;
  Uuid channel;
  std::vector<crypto::Address> devices;
  std::shared_ptr<MapStore> memory_store;
  std::unique_ptr<libsignal::Engine> memory_engine;
  Bytes payload;
  std::string error;
  // The id of the server thread that answers the sends, taken by the first answer (0 before
  // it). That thread runs for the server's whole life.
  std::atomic<pid_t> server_tid{0};

  FanOutSetup(int n, bool answered) {
    auto s = chatserver::Server::Start();
    if (!s) {
      error = s.error().Text();
      return;
    }
    server = std::move(*s);
    auto a = SignUp(*server, "alice@example.com", dir.Path("alice.db"));
    if (!a) {
      error = a.error().Text();
      return;
    }
    alice = std::move(*a);
    std::vector<std::string> members = {alice->Address().UserID};
    std::vector<std::unique_ptr<libsignal::Engine>> peers(answered ? n : 0);
    for (int i = 0; i < n; ++i) {
      auto d = PublishedDevice(*server, i, answered ? &peers[i] : nullptr);
      if (!d) {
        error = d.error().Text();
        return;
      }
      devices.push_back(*d);
      members.push_back(d->UserID);
    }
    std::string ws = server->SeedWorkspace("Bench", "bench", {{alice->Address().UserID, 1}});
    channel = *Uuid::Parse(server->SeedChannel(ws, 1, "general", members));
    // Every send is answered with a receipt at once; nothing is relayed or stored.
    chatserver::WebSocketHub(*server).SetSendHook(
        [this](
            const chatserver::Caller&,
            const parleyd::SendMessage& send) -> std::optional<std::vector<parleyd::ServerFrame>> {
          if (server_tid.load(std::memory_order_relaxed) == 0) server_tid = gettid();
          parleyd::ServerFrame f;
          f.payload = parleyd::SendReceipt{send.client_msg_id, 1, {{send.to_device_id, {1}}}};
          return std::vector<parleyd::ServerFrame>{f};
        });
    auto client = messaging::Client::New(
        alice->MessagingConfig([](const Context&, const messaging::Message&) { return Ok(); }));
    if (!client) {
      error = client.error().Text();
      return;
    }
    engine = std::make_unique<Running>(std::move(*client), kCtx);
    if (auto r = (*engine)->WaitConnected(kCtx); !r) {
      error = r.error().Text();
      return;
    }
    payload = *payload::Encode({.Text = "Standup in five minutes, same room as yesterday.",
                                .ClientMsgID = Uuid::New().String()});
    // The first send builds every session.
    if (auto r = (*engine)->SendToChannel(kCtx, channel, payload); !r) {
      error = r.error().Text();
      return;
    }
    // The same devices with sessions held in memory.
    auto m = MemoryEngine(alice->Address(), &memory_store);
    if (!m) {
      error = m.error().Text();
      return;
    }
    memory_engine = std::move(*m);
    for (const auto& d : devices) {
      auto bundle = alice->API().FetchPreKeyBundle(kCtx, d.UserID, d.DeviceID);
      if (!bundle) {
        error = bundle.error().Text();
        return;
      }
      if (auto r = memory_engine->ProcessPreKeyBundle(kCtx, d, *bundle); !r) {
        error = r.error().Text();
        return;
      }
    }
    // The memory engine has an identity of its own, so the peers know it under another
    // address than Alice's.
    const crypto::Address memory_there{alice->Address().UserID, alice->Address().DeviceID + 1};
    for (size_t i = 0; i < peers.size(); ++i) {
      auto r = Answer(alice->Engine(), alice->Address(), *peers[i], devices[i]);
      if (r) r = Answer(*memory_engine, memory_there, *peers[i], devices[i]);
      if (!r) {
        error = r.error().Text();
        return;
      }
    }
  }
  ~FanOutSetup() {
    engine.reset();
    if (memory_engine) (void)memory_engine->Close(kCtx);
  }
};

std::map<std::pair<int, bool>, std::unique_ptr<FanOutSetup>>& FanOutSetups() {
  static std::map<std::pair<int, bool>, std::unique_ptr<FanOutSetup>> setups;
  return setups;
}

FanOutSetup* FanOut(benchmark::State& state, bool answered) {
  int n = static_cast<int>(state.range(0));
  auto& slot = FanOutSetups()[{n, answered}];
  if (!slot) slot = std::make_unique<FanOutSetup>(n, answered);
  if (!slot->error.empty()) {
    state.SkipWithError(slot->error.c_str());
    return nullptr;
  }
  return slot.get();
}

void Report(benchmark::State& state, int64_t devices_per_iteration) {
  state.SetItemsProcessed(state.iterations() * devices_per_iteration);
  state.counters["devices"] = static_cast<double>(devices_per_iteration);
}

// Milliseconds per iteration of `ns` over the whole loop.
benchmark::Counter PerIteration(int64_t ns) {
  return benchmark::Counter(static_cast<double>(ns) / 1e6, benchmark::Counter::kAvgIterations);
}

// The id of the server thread that answers the sends; 0, with the benchmark skipped, when the
// server never answered one.
pid_t ServerThread(benchmark::State& state, const FanOutSetup& f) {
  const pid_t tid = f.server_tid.load();
  if (tid == 0) state.SkipWithError("the server never answered a send");
  return tid;
}

// One copy of the payload for every device of f on `engine`; false, with the benchmark skipped,
// on a failure.
bool EncryptAll(benchmark::State& state, libsignal::Engine& engine, const FanOutSetup& f) {
  for (const auto& d : f.devices) {
    auto sealed = engine.Encrypt(kCtx, d, f.payload);
    if (!sealed) {
      state.SkipWithError(sealed.error().Text().c_str());
      return false;
    }
    benchmark::DoNotOptimize(sealed->Ciphertext.data());
  }
  return true;
}

void BM_FanOutSendToChannel(benchmark::State& state, bool answered) {
  FanOutSetup* f = FanOut(state, answered);
  if (f == nullptr) return;
  const pid_t server_tid = ServerThread(state, *f);
  if (server_tid == 0) return;
  const int64_t process_start = CPUNanos(CLOCK_PROCESS_CPUTIME_ID);
  const std::map<pid_t, int64_t> threads_start = ThreadCPUNanos();
  for (auto _ : state) {
    if (auto r = (*f->engine)->SendToChannel(kCtx, f->channel, f->payload); !r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
  }
  const std::map<pid_t, int64_t> threads_end = ThreadCPUNanos();
  const int64_t process_ns = CPUNanos(CLOCK_PROCESS_CPUTIME_ID) - process_start;
  int64_t client_ns = 0, server_ns = 0;
  SplitByThread(threads_start, threads_end, server_tid, &client_ns, &server_ns);
  state.counters["client_cpu_ms"] = PerIteration(client_ns);
  state.counters["server_cpu_ms"] = PerIteration(server_ns);
  state.counters["server_requests_cpu_ms"] = PerIteration(process_ns - server_ns - client_ns);
  Report(state, state.range(0));
}

// Each iteration one SendToChannel and then the in-memory encryption of the same devices, so
// that both run under the same load: the ratio of the client's CPU time to the reference's is
// the fan-out's measure, and timed in benchmarks of their own, minutes apart, the load of a
// shared machine moved it by a fifth from one run to the next. The reference runs on this
// thread, after the fan-out's threads have gone idle, and is not counted as the client's.
// The columns of time cover both.
void BM_FanOutRatio(benchmark::State& state, bool answered) {
  FanOutSetup* f = FanOut(state, answered);
  if (f == nullptr) return;
  const pid_t server_tid = ServerThread(state, *f);
  if (server_tid == 0) return;
  int64_t client_ns = 0, server_ns = 0, reference_ns = 0;
  for (auto _ : state) {
    const std::map<pid_t, int64_t> before = ThreadCPUNanos();
    if (auto r = (*f->engine)->SendToChannel(kCtx, f->channel, f->payload); !r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
    SplitByThread(before, ThreadCPUNanos(), server_tid, &client_ns, &server_ns);
    // The first pass brings the reference's sessions back into the caches after the fan-out;
    // the second is timed, as warm as in a loop of its own.
    if (!EncryptAll(state, *f->memory_engine, *f)) return;
    const int64_t reference_start = CPUNanos(CLOCK_THREAD_CPUTIME_ID);
    if (!EncryptAll(state, *f->memory_engine, *f)) return;
    reference_ns += CPUNanos(CLOCK_THREAD_CPUTIME_ID) - reference_start;
  }
  state.counters["client_cpu_ms"] = PerIteration(client_ns);
  state.counters["server_cpu_ms"] = PerIteration(server_ns);
  state.counters["reference_cpu_ms"] = PerIteration(reference_ns);
  state.counters["ratio"] =
      reference_ns > 0 ? static_cast<double>(client_ns) / static_cast<double>(reference_ns) : 0;
  Report(state, state.range(0));
}

void BM_FanOutEncryptAccountStore(benchmark::State& state, bool answered) {
  FanOutSetup* f = FanOut(state, answered);
  if (f == nullptr) return;
  for (auto _ : state) {
    if (!EncryptAll(state, f->alice->Engine(), *f)) return;
  }
  Report(state, state.range(0));
}

void BM_FanOutEncryptMemoryStore(benchmark::State& state, bool answered) {
  FanOutSetup* f = FanOut(state, answered);
  if (f == nullptr) return;
  for (auto _ : state) {
    if (!EncryptAll(state, *f->memory_engine, *f)) return;
  }
  Report(state, state.range(0));
}

// The CPU column is the whole process's CPU time (every thread: the engine's, the frame
// client's and the in-process test server's), which a loaded machine inflates far less than
// the wall-clock time. SendToChannel also splits it, per message: server_cpu_ms is the server's
// I/O thread, server_requests_cpu_ms the threads the server starts for HTTP requests (the
// member-device list), client_cpu_ms the rest (the engine, the frame client, the timers).
// Registers fn as name/<devices> for the devices that never answered and as
// name/answered/1000 for those that answered once.
bool RegisterFanOut(const std::string& name, void (*fn)(benchmark::State&, bool)) {
  benchmark::RegisterBenchmark(name.c_str(), fn, false)
      ->Arg(100)
      ->Arg(1000)
      ->Unit(benchmark::kMillisecond)
      ->MeasureProcessCPUTime()
      ->UseRealTime();
  benchmark::RegisterBenchmark((name + "/answered").c_str(), fn, true)
      ->Arg(1000)
      ->Unit(benchmark::kMillisecond)
      ->MeasureProcessCPUTime()
      ->UseRealTime();
  return true;
}
[[maybe_unused]] const bool kFanOutRegistered =
    RegisterFanOut("BM_FanOutSendToChannel", BM_FanOutSendToChannel) &&
    RegisterFanOut("BM_FanOutRatio", BM_FanOutRatio) &&
    RegisterFanOut("BM_FanOutEncryptAccountStore", BM_FanOutEncryptAccountStore) &&
    RegisterFanOut("BM_FanOutEncryptMemoryStore", BM_FanOutEncryptMemoryStore);

// ---- Receive ---------------------------------------------------------------------------------

constexpr int kBatch = 64;
constexpr int kReceiveIterations = 40;

// Alice seals, Bob receives. The session has been answered, so the copies are Signal messages
// of an established session (kind 2), as in a running conversation.
struct ReceiveSetup {
  TempDir dir;
  std::unique_ptr<chatserver::Server> server;
  std::unique_ptr<Device> alice;
  std::unique_ptr<Device> bob;
  std::unique_ptr<messaging::Client> alice_client;
  std::unique_ptr<messaging::Client> bob_client;
  std::mutex mu;
  std::condition_variable cv;
  int64_t delivered = 0;
  uint64_t next_id = 0;
  std::string error;

  ReceiveSetup() {
    auto s = chatserver::Server::Start();
    if (!s) {
      error = s.error().Text();
      return;
    }
    server = std::move(*s);
    auto a = SignUp(*server, "alice@example.com", "");
    auto b = SignUp(*server, "bob@example.com", dir.Path("bob.db"));
    if (!a || !b) {
      error = !a ? a.error().Text() : b.error().Text();
      return;
    }
    alice = std::move(*a);
    bob = std::move(*b);
    auto ac = messaging::Client::New(
        alice->MessagingConfig([](const Context&, const messaging::Message&) { return Ok(); }));
    auto bc = messaging::Client::New(
        bob->MessagingConfig([this](const Context&, const messaging::Message&) -> Result<> {
          {
            std::lock_guard l(mu);
            ++delivered;
          }
          cv.notify_all();
          return Ok();
        }));
    if (!ac || !bc) {
      error = !ac ? ac.error().Text() : bc.error().Text();
      return;
    }
    alice_client = std::move(*ac);
    bob_client = std::move(*bc);
    auto hello = alice_client->SealFor(kCtx, bob->Address(), AsBytes("hello"));
    auto opened =
        hello ? bob_client->OpenFrom(kCtx, alice->Address(), *hello) : Result<Bytes>(hello.error());
    auto answer = opened ? bob_client->SealFor(kCtx, alice->Address(), AsBytes("hi"))
                         : Result<crypto::Message>(opened.error());
    auto back = answer ? alice_client->OpenFrom(kCtx, bob->Address(), *answer)
                       : Result<Bytes>(answer.error());
    if (!back) error = back.error().Text();
  }

  // n envelopes as the server would hand them to Bob.
  std::vector<store::Envelope> Seal(int n) {
    std::vector<store::Envelope> out;
    for (int i = 0; i < n && error.empty(); ++i) {
      Bytes body = *payload::Encode({.Text = Sprintf("Message %d of the benchmark, with a few "
                                                     "more words to make it look real.",
                                                     next_id),
                                     .ClientMsgID = Uuid::New().String()});
      auto sealed = alice->Engine().Encrypt(kCtx, bob->Address(), body);
      if (!sealed) {
        error = sealed.error().Text();
        break;
      }
      Bytes id(16, 0);
      ++next_id;
      std::memcpy(id.data(), &next_id, sizeof next_id);
      out.push_back(
          {.MsgID = id,
           .From = alice->Address(),
           .ChannelID = "7c9e6679-7425-40de-944b-e07fc1f90ae7",
           .SignalType = sealed->Type,
           .Ciphertext = sealed->Ciphertext,
           .ServerTime = FromUnixMillis(static_cast<int64_t>(1'700'000'000'000 + next_id))});
    }
    return out;
  }

  bool WaitDelivered(int64_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(30), [&] { return delivered >= n; });
  }
};

void BM_ReceiveQueueDecryptDeliver(benchmark::State& state) {
  ReceiveSetup r;
  auto pool = r.Seal(kBatch * kReceiveIterations);
  if (!r.error.empty()) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  store::Queue queue = r.bob->DB().Envelopes();
  size_t next = 0;
  for (auto _ : state) {
    // As the frame client's reader queues a burst of envelopes that arrived together: one
    // commit for all of them.
    std::span<const store::Envelope> burst(pool.data() + next, kBatch);
    next += kBatch;
    if (!queue.PutAll(kCtx, burst)) {
      state.SkipWithError("queue write failed");
      return;
    }
    r.bob_client->Drain(kCtx);
  }
  if (r.delivered != static_cast<int64_t>(next)) {
    state.SkipWithError("not every envelope was delivered");
    return;
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_ReceiveThroughServer(benchmark::State& state) {
  ReceiveSetup r;
  auto pool = r.Seal(kBatch * kReceiveIterations);
  if (!r.error.empty()) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  Running engine(std::move(r.bob_client), kCtx);
  if (!engine->WaitConnected(kCtx)) {
    state.SkipWithError("not connected");
    return;
  }
  auto& hub = chatserver::WebSocketHub(*r.server);
  Bytes from = Uuid::Parse(r.alice->Address().UserID)->ToBytes();
  size_t next = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      const store::Envelope& e = pool[next++];
      parleyd::EnvelopeIn in;
      in.msg_id = e.MsgID;
      in.from_user_id = from;
      in.from_device_id = e.From.DeviceID;
      in.signal_type = e.SignalType;
      in.ciphertext = e.Ciphertext;
      hub.Deposit(r.bob->Address().UserID, r.bob->Address().DeviceID, in);
    }
    if (!r.WaitDelivered(static_cast<int64_t>(next))) {
      state.SkipWithError("envelopes were not delivered");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// The CPU column is the whole process's CPU time, as for the fan-out: through the server that
// is the test server, the frame client's threads, the drain and the receiver together.
BENCHMARK(BM_ReceiveQueueDecryptDeliver)
    ->Iterations(kReceiveIterations)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_ReceiveThroughServer)
    ->Iterations(kReceiveIterations)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// Raw SQLite: one envelope-sized row inserted per commit (autocommit, prepared statement).
void BM_RawSqliteSingleRowCommit(benchmark::State& state) {
  TempDir dir;
  sqlite3* db = nullptr;
  // The store's process-wide SQLite settings, so that both sides run on the same.
  store::ConfigureSqlite();
  if (sqlite3_open_v2(dir.Path("raw.db").c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    state.SkipWithError("open failed");
    return;
  }
  // The settings of the application's own connections.
  for (std::string_view setting : store::kConnectionSetup) {
    sqlite3_exec(db, std::string(setting).c_str(), nullptr, nullptr, nullptr);
  }
  sqlite3_exec(db,
               "CREATE TABLE rows (id BLOB PRIMARY KEY, state INTEGER NOT NULL, body BLOB,"
               " at INTEGER NOT NULL)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO rows (id, state, body, at) VALUES (?, 1, ?, ?)", -1, &insert,
                     nullptr);
  const Bytes body(200, 0x42);
  uint64_t n = 0;
  bool ok = true;
  for (auto _ : state) {
    Bytes id(16, 0);
    ++n;
    std::memcpy(id.data(), &n, sizeof n);
    sqlite3_bind_blob(insert, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert, 2, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert, 3, static_cast<int64_t>(n));
    ok = ok && sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  if (!ok) state.SkipWithError("insert failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawSqliteSingleRowCommit)
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  FanOutSetups().clear();  // engines stop before the process's clocks and pools go away
  benchmark::Shutdown();
  return 0;
}
