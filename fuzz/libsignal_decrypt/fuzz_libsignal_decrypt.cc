// Received ciphertexts through the Signal engine. A fixed pair of devices (in-memory stores) is
// set up once: Bob has published pre-keys, Alice has sealed a pre-key message and, once Bob
// answered, a Signal message for him. The first input byte picks:
//   bit 0: 0 a Signal message (type 2), against Bob's store after the session began;
//          1 a pre-key message (type 3), against Bob's store before it;
//   bit 1: 0 the genuine message with byte edits (triples: offset high, offset low, new value);
//          1 the rest of the input as the ciphertext.
// Each input decrypts against a fresh copy of the chosen store. Checks that nothing crashes or
// leaks, that the genuine messages, unedited, still open, and that an edited message never
// does. The one field outside every key and MAC is a pre-key message's registration id: an edit
// that changes only that may open, and then only to the genuine text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "base/context.h"
#include "base/encoding.h"
#include "client/crypto/crypto.h"
#include "client/crypto/libsignal/engine.h"
#include "client/crypto/libsignal/testing/memory_store.h"
#include "client/sigproto/protocol_messages.h"

namespace {

namespace ls = vostrel::libsignal;
using vostrel::AsBytes;
using vostrel::Bytes;
using vostrel::Context;
using vostrel::crypto::Address;
using vostrel::crypto::Message;

const Address kAlice{.UserID = "a11ce000-0000-4000-8000-000000000001", .DeviceID = 1};
const Address kBob{.UserID = "b0b00000-0000-4000-8000-000000000002", .DeviceID = 2};

void Require(bool ok) {
  if (!ok) std::abort();
}

struct Fixture {
  std::unique_ptr<ls::Engine> bob;
  ls::testing::MemoryStore bob_before;  // Bob's keys before Alice's first message
  ls::testing::MemoryStore bob_after;   // and once the session has begun
  Message prekey_message;
  Message signal_message;
};

std::shared_ptr<ls::testing::MemoryStore> NewStore() {
  auto store = std::make_shared<ls::testing::MemoryStore>();
  auto id = ls::GenerateIdentity();
  Require(id.has_value());
  store->identity = id->KeyPair;
  store->registration_id = id->RegistrationID;
  return store;
}

Fixture* Setup() {
  const Context ctx = Context::Background();
  auto* f = new Fixture;
  auto alice_store = NewStore();
  auto bob_store = NewStore();
  auto alice = ls::Engine::New(alice_store, kAlice);
  auto bob = ls::Engine::New(bob_store, kBob);
  Require(alice.has_value() && bob.has_value());
  f->bob = std::move(*bob);

  auto keys = f->bob->GeneratePreKeys(ctx, 1, 0);
  Require(keys.has_value());
  vostrel::crypto::PreKeyBundle bundle;
  bundle.RegistrationID = bob_store->registration_id;
  bundle.DeviceID = kBob.DeviceID;
  bundle.IdentityKey = keys->IdentityKey;
  bundle.SignedPreKeyID = keys->SignedPreKeyID;
  bundle.SignedPreKeyPublic = keys->SignedPreKeyPublic;
  bundle.SignedPreKeySignature = keys->SignedPreKeySignature;
  bundle.HasPreKey = true;
  bundle.PreKeyID = keys->OneTimePreKeys[0].ID;
  bundle.PreKeyPublic = keys->OneTimePreKeys[0].PublicKey;
  bundle.KyberPreKeyID = keys->KyberPreKeys[0].ID;
  bundle.KyberPreKeyPublic = keys->KyberPreKeys[0].PublicKey;
  bundle.KyberPreKeySignature = keys->KyberPreKeys[0].Signature;
  Require((*alice)->ProcessPreKeyBundle(ctx, kBob, bundle).has_value());

  auto first = (*alice)->Encrypt(ctx, kBob, AsBytes("first"));
  Require(first.has_value() && first->Type == 3);
  f->prekey_message = *first;
  f->bob_before = *bob_store;
  Require(f->bob->Decrypt(ctx, kAlice, *first).has_value());
  auto reply = f->bob->Encrypt(ctx, kAlice, AsBytes("reply"));
  Require(reply.has_value());
  Require((*alice)->Decrypt(ctx, kBob, *reply).has_value());
  auto second = (*alice)->Encrypt(ctx, kBob, AsBytes("second"));
  Require(second.has_value() && second->Type == 2);
  f->signal_message = *second;
  f->bob_after = *bob_store;
  return f;
}

// Whether two pre-key messages carry the same keys, ids and inner message, differing at most in
// the registration id.
bool OnlyRegistrationIdDiffers(const Bytes& a_bytes, const Bytes& b_bytes) {
  namespace sp = vostrel::sigproto;
  auto a = sp::PreKeySignalMessage::Deserialize(a_bytes);
  auto b = sp::PreKeySignalMessage::Deserialize(b_bytes);
  if (!a || !b) return false;
  return a->message_version() == b->message_version() && a->pre_key_id() == b->pre_key_id() &&
         a->signed_pre_key_id() == b->signed_pre_key_id() &&
         a->kyber_pre_key_id() == b->kyber_pre_key_id() &&
         a->kyber_ciphertext() == b->kyber_ciphertext() &&
         a->base_key().Serialize() == b->base_key().Serialize() &&
         a->identity_key().Serialize() == b->identity_key().Serialize() &&
         a->message().serialized() == b->message().serialized();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* f = Setup();
  if (size == 0) return 0;
  const bool prekey = (data[0] & 1) != 0;
  const bool raw = (data[0] & 2) != 0;
  const Message& genuine = prekey ? f->prekey_message : f->signal_message;

  Message m{.Type = genuine.Type, .Ciphertext = {}};
  bool edited = false;
  if (raw) {
    m.Ciphertext.assign(data + 1, data + size);
  } else {
    m.Ciphertext = genuine.Ciphertext;
    for (size_t i = 1; i + 2 < size; i += 3) {
      const size_t at = ((static_cast<size_t>(data[i]) << 8) | data[i + 1]) % m.Ciphertext.size();
      edited = edited || m.Ciphertext[at] != data[i + 2];
      m.Ciphertext[at] = data[i + 2];
    }
  }

  ls::testing::MemoryStore store = prekey ? f->bob_before : f->bob_after;
  auto plain = f->bob->DecryptWith(Context::Background(), &store, kAlice, m);
  if (!raw && !edited) Require(plain.has_value());
  if (plain.has_value() && m.Ciphertext != genuine.Ciphertext) {
    Require(prekey && OnlyRegistrationIdDiffers(genuine.Ciphertext, m.Ciphertext));
    Require(vostrel::AsString(*plain) == "first");
  }
  return 0;
}
