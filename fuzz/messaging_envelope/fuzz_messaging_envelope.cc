// Received envelopes through the messaging engine's receive path: the frame client's envelope
// callback (sender and channel checks, the queue), then a drain pass (kind check, decryption in
// one transaction with the queue row, dead letters, delivery). Bob's device (in-memory account
// database) is set up once; Alice holds a session with him, so inputs can carry real messages.
//
// Input: one byte picks how the ciphertext is made (0: the rest of the input as it is; 1: the
// rest sealed by Alice; 2: sealed by Alice, then one byte changed), then the envelope's fields
// are drawn from the input. Checks that nothing crashes, that every pass finishes every row
// (none is left queued or opened: a row that a pass cannot finish would hold up everything
// behind it), and that an untouched message from Alice under a new id reaches the receiver
// with the bytes she sealed.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "client/chatapi/client.h"
#include "client/crypto/libsignal/engine.h"
#include "client/messaging/messaging.h"
#include "client/messaging/testing/access.h"
#include "client/store/store.h"

namespace {

using namespace vostrel;

const crypto::Address kAlice{"a11ce000-0000-4000-8000-000000000001", 1};
const crypto::Address kBob{"b0b00000-0000-4000-8000-000000000002", 2};

void Require(bool ok) {
  if (!ok) std::abort();
}

struct Fixture {
  std::unique_ptr<store::DB> alice_db;
  std::unique_ptr<libsignal::Engine> alice;
  std::unique_ptr<store::DB> bob_db;
  std::unique_ptr<libsignal::Engine> bob;
  std::unique_ptr<chatapi::Client> api;
  std::unique_ptr<messaging::Client> client;
  std::vector<messaging::Message> delivered;
  // Envelopes from a sender whose identity key changed stay queued until the application trusts
  // the new key; these are the ids reported so.
  std::set<Bytes> held;
  uint64_t inputs = 0;
};

std::unique_ptr<store::DB> NewDevice(const Context& ctx, const crypto::Address& self,
                                     std::unique_ptr<libsignal::Engine>* engine) {
  auto db = store::DB::Open(ctx, ":memory:", AsBytes("fuzz passphrase"));
  Require(db.has_value());
  auto id = libsignal::GenerateIdentity();
  Require(id.has_value());
  Require((*db)->Keys().SetIdentity(ctx, id->KeyPair, id->RegistrationID).has_value());
  auto e = libsignal::Engine::New(std::make_shared<store::KeyStore>((*db)->Keys()), self);
  Require(e.has_value());
  *engine = std::move(*e);
  return std::move(*db);
}

Fixture* Setup() {
  const Context ctx = Context::Background();
  auto* f = new Fixture;
  f->alice_db = NewDevice(ctx, kAlice, &f->alice);
  f->bob_db = NewDevice(ctx, kBob, &f->bob);

  auto keys = f->bob->GeneratePreKeys(ctx, 1, 1);
  Require(keys.has_value() && keys->KyberPreKeys.size() == 2);
  Require(f->bob_db->Keys().NoteKyberPreKeyKinds(ctx, keys->KyberPreKeys).has_value());
  auto registration = f->bob->RegistrationID(ctx);
  Require(registration.has_value());
  crypto::PreKeyBundle bundle;
  bundle.RegistrationID = *registration;
  bundle.DeviceID = kBob.DeviceID;
  bundle.IdentityKey = keys->IdentityKey;
  bundle.SignedPreKeyID = keys->SignedPreKeyID;
  bundle.SignedPreKeyPublic = keys->SignedPreKeyPublic;
  bundle.SignedPreKeySignature = keys->SignedPreKeySignature;
  bundle.HasPreKey = true;
  bundle.PreKeyID = keys->OneTimePreKeys[0].ID;
  bundle.PreKeyPublic = keys->OneTimePreKeys[0].PublicKey;
  bundle.KyberPreKeyID = keys->KyberPreKeys[1].ID;
  bundle.KyberPreKeyPublic = keys->KyberPreKeys[1].PublicKey;
  bundle.KyberPreKeySignature = keys->KyberPreKeys[1].Signature;
  Require(f->alice->ProcessPreKeyBundle(ctx, kBob, bundle).has_value());

  f->api = chatapi::Client::New("http://127.0.0.1:9");  // never called on the receive path
  messaging::Config cfg;
  cfg.Engine = f->bob.get();
  cfg.API = f->api.get();
  cfg.Self = kBob;
  cfg.WSURL = "ws://127.0.0.1:9/v1/ws";
  cfg.Token = [](const Context&) -> Result<std::string> { return std::string("unused"); };
  cfg.Queue = f->bob_db->Envelopes();
  cfg.DB = f->bob_db.get();
  cfg.OnMessage = [f](const Context&, const messaging::Message& m) -> Result<> {
    Require(!m.From.UserID.empty() && m.From.DeviceID != 0 && !m.ServerMsgID.empty());
    f->delivered.push_back(m);
    return Ok();
  };
  cfg.OnUndecryptable = [f](const Context&, const messaging::UndecryptableError& e) {
    Require(!e.Text().empty());
    if (Is(e.Reason, messaging::ErrIdentityChanged)) f->held.insert(e.MsgID);
  };
  auto client = messaging::Client::New(std::move(cfg));
  Require(client.has_value());
  f->client = std::move(*client);
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* f = Setup();
  const Context ctx = Context::Background();
  FuzzedDataProvider in(data, size);

  const int mode = in.ConsumeIntegralInRange<int>(0, 2);
  wsclient::Envelope env;
  env.MsgID = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 20));
  bool from_alice = in.ConsumeBool();
  if (from_alice) {
    env.FromUserID = Uuid::Parse(kAlice.UserID)->ToBytes();
    env.FromDeviceID = kAlice.DeviceID;
  } else {
    env.FromUserID = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 18));
    env.FromDeviceID = in.ConsumeIntegral<uint32_t>();
  }
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
      break;  // no channel
    case 1:
      env.ChannelID = Bytes(16, 0x5c);
      break;
    default:
      env.ChannelID = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 18));
  }
  bool keep_type = in.ConsumeBool();
  uint32_t type = in.ConsumeIntegral<uint32_t>();
  size_t flip_at = in.ConsumeIntegral<uint16_t>();
  uint8_t flip_with = in.ConsumeIntegral<uint8_t>();
  Bytes rest = in.ConsumeRemainingBytes<uint8_t>();

  Bytes plaintext;
  if (mode == 0) {
    env.SignalType = type;
    env.Ciphertext = rest;
  } else {
    plaintext = rest.empty() ? Bytes{0x00, 0x01} : rest;
    auto sealed = f->alice->Encrypt(ctx, kBob, plaintext);
    Require(sealed.has_value());
    env.SignalType = keep_type ? sealed->Type : type;
    env.Ciphertext = sealed->Ciphertext;
    if (mode == 2) {
      uint8_t& b = env.Ciphertext[flip_at % env.Ciphertext.size()];
      b = static_cast<uint8_t>(b ^ (flip_with | 1));
    }
  }

  bool fresh = false;
  if (!env.MsgID.empty()) {
    auto existing = f->bob_db->Envelopes().Get(ctx, env.MsgID);
    Require(existing.has_value());
    fresh = !existing->has_value();
  }
  f->delivered.clear();
  (void)messaging::Client::Access::HandleEnvelope(*f->client, ctx, env);
  f->client->Drain(ctx);

  // Every pass finishes every row, but for those held for a changed identity.
  auto counts = f->bob_db->Envelopes().Counts(ctx);
  Require(counts.has_value());
  Require(counts->count(store::State::kOpened) == 0);
  Require(counts->count(store::State::kQueued) == 0 ||
          counts->at(store::State::kQueued) <= static_cast<int64_t>(f->held.size()));

  // An untouched message from Alice under a new id, in a valid channel, reaches the receiver.
  bool valid_channel = env.ChannelID.empty() || env.ChannelID.size() == 16;
  if (mode == 1 && keep_type && from_alice && fresh && valid_channel) {
    Require(f->delivered.size() == 1 && f->delivered[0].Body == plaintext &&
            f->delivered[0].From == kAlice && f->delivered[0].ServerMsgID == env.MsgID);
  }

  if (++f->inputs % 512 == 0) (void)f->bob_db->Envelopes().Prune(ctx, Duration::zero());
  return 0;
}
