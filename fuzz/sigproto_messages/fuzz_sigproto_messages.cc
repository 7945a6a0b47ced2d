// Reading Signal messages and stored records from outside bytes. The first input byte picks the
// reader; the rest is the input:
//   0: SignalMessage, then decryption against a fixed session
//   1: PreKeySignalMessage, then decryption against a fixed responder
//   2: session record   3: pre-key record   4: signed pre-key record   5: Kyber pre-key record
// Checks that nothing crashes, that accepted messages keep their bytes, that accepted records
// serialize to bytes that read back to the same serialization, and that the C interface agrees
// with the C++ one.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <span>

#include "base/encoding.h"
#include "base/random.h"
#include "client/sigproto/protocol_messages.h"
#include "client/sigproto/records.h"
#include "client/sigproto/session_cipher.h"
#include "client/sigproto/session_state.h"
#include "client/sigproto/signal_ffi.h"

namespace {

namespace sp = vostrel::sigproto;
using vostrel::Bytes;
using vostrel::Ok;
using vostrel::Result;

// Aborting is what makes the fuzzer report a broken check as a crash. Unlike assert, it stays in
// force in a build with NDEBUG, so setup steps may be wrapped in it.
void Require(bool ok) {
  if (!ok) std::abort();
}

// Plain in-memory stores for one device.
struct Stores final : sp::SessionStore,
                      sp::IdentityKeyStore,
                      sp::PreKeyStore,
                      sp::SignedPreKeyStore,
                      sp::KyberPreKeyStore {
  sp::KeyPair identity;
  // Records are held in serialized form, so a load goes through Deserialize just as a read from
  // disk would.
  std::map<std::string, Bytes> sessions;
  std::map<uint32_t, Bytes> pre_keys, signed_pre_keys, kyber_pre_keys;

  Result<std::optional<sp::SessionRecord>> LoadSession(const sp::ProtocolAddress& a) override {
    auto it = sessions.find(a.String());
    // An unknown address is a success with an empty optional. An error is kept for stored bytes
    // that do not parse.
    if (it == sessions.end()) return std::optional<sp::SessionRecord>();
    auto r = sp::SessionRecord::Deserialize(it->second);
    if (!r) return r.error();
    return std::optional<sp::SessionRecord>(std::move(*r));
  }
  Result<> StoreSession(const sp::ProtocolAddress& a, const sp::SessionRecord& r) override {
    sessions[a.String()] = r.Serialize();
    return Ok();
  }
  Result<sp::KeyPair> GetIdentityKeyPair() override { return identity; }
  // The same number opens the bundle in Fixture; change the two together.
  Result<uint32_t> GetLocalRegistrationId() override { return 7; }
  // No identity is ever on file and IsTrustedIdentity accepts whatever it is asked about, so these
  // stores never turn down a sender and fuzzed messages can get further into decryption.
  Result<std::optional<sp::PublicKey>> GetIdentity(const sp::ProtocolAddress&) override {
    return std::optional<sp::PublicKey>();
  }
  Result<bool> SaveIdentity(const sp::ProtocolAddress&, const sp::PublicKey&) override {
    return false;
  }
  Result<bool> IsTrustedIdentity(const sp::ProtocolAddress&, const sp::PublicKey&,
                                 sp::Direction) override {
    return true;
  }
  Result<sp::PreKeyRecord> LoadPreKey(uint32_t id) override {
    auto it = pre_keys.find(id);
    // A missing pre-key is an error here, unlike a missing session, because the return type has no
    // empty case.
    if (it == pre_keys.end()) return vostrel::Error("fuzz: no pre-key");
    return sp::PreKeyRecord::Deserialize(it->second);
  }
  Result<> StorePreKey(uint32_t id, const sp::PreKeyRecord& r) override {
    pre_keys[id] = r.Serialize();
    return Ok();
  }
  Result<> RemovePreKey(uint32_t id) override {
    // Erasing an id that is not in the map does nothing and still counts as success.
    pre_keys.erase(id);
    return Ok();
  }
  Result<sp::SignedPreKeyRecord> LoadSignedPreKey(uint32_t id) override {
    auto it = signed_pre_keys.find(id);
    if (it == signed_pre_keys.end()) return vostrel::Error("fuzz: no signed pre-key");
    return sp::SignedPreKeyRecord::Deserialize(it->second);
  }
  Result<> StoreSignedPreKey(uint32_t id, const sp::SignedPreKeyRecord& r) override {
    signed_pre_keys[id] = r.Serialize();
    return Ok();
  }
  Result<sp::KyberPreKeyRecord> LoadKyberPreKey(uint32_t id) override {
    auto it = kyber_pre_keys.find(id);
    if (it == kyber_pre_keys.end()) return vostrel::Error("fuzz: no kyber pre-key");
    return sp::KyberPreKeyRecord::Deserialize(it->second);
  }
  Result<> StoreKyberPreKey(uint32_t id, const sp::KyberPreKeyRecord& r) override {
    kyber_pre_keys[id] = r.Serialize();
    return Ok();
  }
  // Nothing is recorded, so a Kyber pre-key stays loadable however often it is used.
  Result<> MarkKyberPreKeyUsed(uint32_t, uint32_t, const sp::PublicKey&) override { return Ok(); }
};

const sp::ProtocolAddress kAlice{"alice", 1};
const sp::ProtocolAddress kBob{"bob", 2};

// Bob's stores: his pre-keys (one-time 1, signed 2, Kyber 3) and a session with Alice, set up
// from her first message.
const Stores& Fixture() {
  // Built once, on the first call, and const afterwards. Callers that decrypt take a copy, since
  // decryption writes to the stores.
  static const Stores bob = [] {
    // The fixed seed gives the same keys in every run, so a saved input meets the same session
    // again. Keys and signatures draw from this one generator in turn; adding or reordering a draw
    // changes the ones after it.
    auto rnd = vostrel::NewDeterministicRandom(42);
    Stores alice, b;
    alice.identity = sp::KeyPair::Generate(*rnd);
    b.identity = sp::KeyPair::Generate(*rnd);
    sp::KeyPair one_time = sp::KeyPair::Generate(*rnd);
    sp::KeyPair signed_pre_key = sp::KeyPair::Generate(*rnd);
    sp::kem::KeyPair kyber = sp::kem::KeyPair::Generate(*rnd);
    // Both signatures cover the serialized public key and are made with Bob's identity key, whose
    // public half travels in the bundle beside them.
    Bytes spk_sig = b.identity.private_key.Sign(signed_pre_key.public_key.Serialize(), *rnd);
    Bytes kyber_sig = b.identity.private_key.Sign(kyber.public_key.Serialize(), *rnd);
    Require(b.StorePreKey(1, {1, one_time.public_key, one_time.private_key}).has_value());
    Require(b.StoreSignedPreKey(
                 2, {2, 0, signed_pre_key.public_key, signed_pre_key.private_key, spk_sig})
                .has_value());
    Require(b.StoreKyberPreKey(3, {3, 0, kyber, kyber_sig}).has_value());
    // The ids 1, 2 and 3 must be those the pre-keys were stored under above, because Bob looks his
    // private keys up by the ids that come back in Alice's message.
    sp::PreKeyBundle bundle{7,        2,
                            1,        one_time.public_key,
                            2,        signed_pre_key.public_key,
                            spk_sig,  b.identity.public_key,
                            3,        kyber.public_key,
                            kyber_sig};
    // Alice's one object serves as both session and identity store. This step leaves her a session
    // with Bob, which the Encrypt call below needs.
    Require(sp::ProcessPreKeyBundle(bundle, kBob, alice, alice, 0, *rnd).has_value());
    auto first = sp::Encrypt(vostrel::AsBytes("hello"), kBob, alice, alice);
    Require(first.has_value());
    // The first message of a session set up from a bundle is a pre-key message, hence this parser
    // and not the one for SignalMessage.
    auto parsed = sp::PreKeySignalMessage::Deserialize(first->serialized);
    Require(parsed.has_value());
    // Leaves the session with Alice in b under kAlice, the address that the fuzzed messages are
    // later decrypted for.
    Require(sp::DecryptPreKeySignalMessage(*parsed, kAlice, b, b, b, b, b, *rnd).has_value());
    // Keep the one-time pre-key so fuzzed pre-key messages can reach it.
    Require(b.StorePreKey(1, {1, one_time.public_key, one_time.private_key}).has_value());
    return b;
  }();
  return bob;
}

// Reads a record, writes it, and reads and writes it again. The two written forms are compared
// with each other and not with the input, which may hold the same record in a different encoding.
// Input that does not parse is a normal outcome.
template <typename Rec>
void RoundTrip(std::span<const uint8_t> in) {
  auto r = Rec::Deserialize(in);
  if (!r) return;
  Bytes once = r->Serialize();
  auto again = Rec::Deserialize(once);
  Require(again.has_value());
  Require(again->Serialize() == once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The selector byte has to exist before data[0] is read and size - 1 is computed.
  if (size == 0) return 0;
  const uint8_t which = data[0];
  std::span<const uint8_t> in(data + 1, size - 1);
  // For a one-byte input the C interface gets a null pointer with length 0, so that form of an
  // empty buffer is tried as well.
  SignalBorrowedBuffer lent{in.empty() ? nullptr : in.data(), in.size()};
  auto rnd = vostrel::NewDeterministicRandom(7);
  // The remainder makes each byte value pick a reader: 13 gives 1, the pre-key message.
  switch (which % 6) {
    case 0: {
      auto m = sp::SignalMessage::Deserialize(in);
      SignalMessage* c = nullptr;
      SignalFfiError* err = signal_message_deserialize(&c, lent);
      // A null error means the C call succeeded, so this demands the same verdict from both
      // interfaces.
      Require(m.has_value() == (err == nullptr));
      signal_error_free(err);
      // c starts out null, so destroy has a defined argument even when nothing was parsed. Destroy
      // may return an error of its own, which is freed too.
      signal_error_free(signal_message_destroy(c));
      if (!m) return 0;
      Require(m->serialized() == Bytes(in.begin(), in.end()));
      // A fresh copy for each input: a session advanced by one message must not change what the
      // next input does, or a crash could not be replayed alone.
      Stores bob = Fixture();
      (void)sp::DecryptSignalMessage(*m, kAlice, bob, bob, *rnd);
      break;
    }
    case 1: {
      auto m = sp::PreKeySignalMessage::Deserialize(in);
      SignalPreKeySignalMessage* c = nullptr;
      SignalFfiError* err = signal_pre_key_signal_message_deserialize(&c, lent);
      Require(m.has_value() == (err == nullptr));
      signal_error_free(err);
      signal_error_free(signal_pre_key_signal_message_destroy(c));
      if (!m) return 0;
      // Messages must keep the exact input bytes, a stricter demand than RoundTrip makes of
      // records.
      Require(m->serialized() == Bytes(in.begin(), in.end()));
      // The copy also takes any removal of one-time pre-key 1, so the fixture still has it for the
      // next input.
      Stores bob = Fixture();
      (void)sp::DecryptPreKeySignalMessage(*m, kAlice, bob, bob, bob, bob, bob, *rnd);
      break;
    }
    case 2: {
      RoundTrip<sp::SessionRecord>(in);
      SignalSessionRecord* c = nullptr;
      signal_error_free(signal_session_record_deserialize(&c, lent));
      signal_error_free(signal_session_record_destroy(c));
      break;
    }
    case 3:
      RoundTrip<sp::PreKeyRecord>(in);
      break;
    case 4:
      RoundTrip<sp::SignedPreKeyRecord>(in);
      break;
    case 5:
      RoundTrip<sp::KyberPreKeyRecord>(in);
      break;
  }
  return 0;
}
