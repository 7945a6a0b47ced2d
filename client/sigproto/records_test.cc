// Records, bundles and addresses through the C interface: round trips, getters, and refusal of
// malformed or newer records.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "client/sigproto/records.pb.h"
#include "client/sigproto/testing/memory_device.h"

namespace vostrel::sigproto {
namespace {

using testing::FfiResult;
using testing::Lend;
using testing::MemoryDevice;
using testing::TakeBuffer;

// Gives success a text of its own, so that a test can compare accepted and refused calls in the
// same way.
std::string ErrorText(const Result<>& r) { return r.has_value() ? "(no error)" : r.error().Text(); }

TEST(AddressTest, RoundTrip) {
  testing::Address a;
  ASSERT_TRUE(FfiResult(signal_address_new(a.out(), "user-1", 127)).has_value());
  const char* name = nullptr;
  ASSERT_TRUE(FfiResult(signal_address_get_name(&name, a.get())).has_value());
  EXPECT_STREQ(name, "user-1");
  // The name belongs to the caller once the getter returns, so it is freed through the C
  // interface, and only after the comparison that reads it.
  signal_free_string(name);
  uint32_t device = 0;
  ASSERT_TRUE(FfiResult(signal_address_get_device_id(&device, a.get())).has_value());
  EXPECT_EQ(device, 127u);
  // The error names the null argument, so the text also proves which check refused the call.
  EXPECT_EQ(ErrorText(FfiResult(signal_address_new(a.out(), nullptr, 1))),
            "sigproto: null argument name");
}

// NewBundle puts private records into the device's maps under the ids 7 (one-time), 8 (signed) and
// 9 (Kyber), and returns the public parts that a peer would see. The test reads the stored bytes
// back through the C getters and compares them with those parts, so the expected values don't come
// from the getters under test.
TEST(RecordsTest, PreKeyRecordsRoundTripWithTheirFields) {
  MemoryDevice d = MemoryDevice::New("me", 1, 5).value();
  auto parts = d.NewBundle(7, 8, 9).value();

  testing::PreKeyRec pre;
  ASSERT_TRUE(
      FfiResult(signal_pre_key_record_deserialize(pre.out(), Lend(d.pre_keys.at(7)))).has_value());
  uint32_t id = 0;
  ASSERT_TRUE(FfiResult(signal_pre_key_record_get_id(&id, pre.get())).has_value());
  EXPECT_EQ(id, 7u);
  testing::PubKey pub;
  ASSERT_TRUE(FfiResult(signal_pre_key_record_get_public_key(pub.out(), pre.get())).has_value());
  SignalOwnedBuffer buf{};
  ASSERT_TRUE(FfiResult(signal_publickey_serialize(&buf, pub.get())).has_value());
  // `buf` serves the whole test: each call that fills it is followed by TakeBuffer before the next
  // one writes to it. Keep that pairing when adding a getter.
  EXPECT_EQ(TakeBuffer(buf), parts.pre_key);
  testing::PrivKey priv;
  ASSERT_TRUE(FfiResult(signal_pre_key_record_get_private_key(priv.out(), pre.get())).has_value());
  // Reading the private key back proves little alone. Deriving the public key from it and
  // comparing that with the published one shows that the two halves still belong together.
  testing::PubKey derived;
  ASSERT_TRUE(FfiResult(signal_privatekey_get_public_key(derived.out(), priv.get())).has_value());
  ASSERT_TRUE(FfiResult(signal_publickey_serialize(&buf, derived.get())).has_value());
  EXPECT_EQ(TakeBuffer(buf), parts.pre_key);
  // Writing the parsed record again must give the stored bytes exactly, so a field lost or altered
  // on the way in or out would show here.
  ASSERT_TRUE(FfiResult(signal_pre_key_record_serialize(&buf, pre.get())).has_value());
  EXPECT_EQ(TakeBuffer(buf), d.pre_keys.at(7));

  testing::SignedPreKeyRec spk;
  ASSERT_TRUE(
      FfiResult(signal_signed_pre_key_record_deserialize(spk.out(), Lend(d.signed_pre_keys.at(8))))
          .has_value());
  ASSERT_TRUE(FfiResult(signal_signed_pre_key_record_get_id(&id, spk.get())).has_value());
  EXPECT_EQ(id, 8u);
  uint64_t ts = 0;
  ASSERT_TRUE(FfiResult(signal_signed_pre_key_record_get_timestamp(&ts, spk.get())).has_value());
  // This value needs more than 32 bits, so a getter or field that cut the timestamp short would
  // fail here.
  EXPECT_EQ(ts, 1700000000000u);
  ASSERT_TRUE(FfiResult(signal_signed_pre_key_record_get_signature(&buf, spk.get())).has_value());
  EXPECT_EQ(TakeBuffer(buf), parts.signed_pre_key_signature);
  ASSERT_TRUE(
      FfiResult(signal_signed_pre_key_record_get_public_key(pub.out(), spk.get())).has_value());
  ASSERT_TRUE(FfiResult(signal_publickey_serialize(&buf, pub.get())).has_value());
  EXPECT_EQ(TakeBuffer(buf), parts.signed_pre_key);

  testing::KyberPreKeyRec kpk;
  ASSERT_TRUE(
      FfiResult(signal_kyber_pre_key_record_deserialize(kpk.out(), Lend(d.kyber_pre_keys.at(9))))
          .has_value());
  ASSERT_TRUE(FfiResult(signal_kyber_pre_key_record_get_id(&id, kpk.get())).has_value());
  EXPECT_EQ(id, 9u);
  ASSERT_TRUE(FfiResult(signal_kyber_pre_key_record_get_signature(&buf, kpk.get())).has_value());
  EXPECT_EQ(TakeBuffer(buf), parts.kyber_pre_key_signature);
  testing::KyberPub kpub;
  ASSERT_TRUE(
      FfiResult(signal_kyber_pre_key_record_get_public_key(kpub.out(), kpk.get())).has_value());
  ASSERT_TRUE(FfiResult(signal_kyber_public_key_serialize(&buf, kpub.get())).has_value());
  EXPECT_EQ(TakeBuffer(buf), parts.kyber_pre_key);
  // The key pair is a second way to the same public key, and it has to agree with the direct
  // getter above.
  testing::KyberPair pair;
  ASSERT_TRUE(
      FfiResult(signal_kyber_pre_key_record_get_key_pair(pair.out(), kpk.get())).has_value());
  ASSERT_TRUE(FfiResult(signal_kyber_key_pair_get_public_key(kpub.out(), pair.get())).has_value());
  ASSERT_TRUE(FfiResult(signal_kyber_public_key_serialize(&buf, kpub.get())).has_value());
  EXPECT_EQ(TakeBuffer(buf), parts.kyber_pre_key);
}

// A record of each kind, rewritten by `edit` before it is read back.
template <typename Proto>
Bytes Edited(const Bytes& serialized, void (*edit)(Proto&)) {
  // The edit works on the protobuf message itself, past the record classes, so it can make bytes
  // that their writers would not, such as a version of 9 or a key one byte short.
  Proto pb;
  // EXPECT rather than ASSERT: a failing ASSERT returns without a value, which does not compile in
  // a function that returns Bytes.
  EXPECT_TRUE(pb.ParseFromArray(serialized.data(), static_cast<int>(serialized.size())));
  edit(pb);
  std::string s = pb.SerializeAsString();
  return Bytes(s.begin(), s.end());
}

// Each case reads one set of bytes and compares the full error text, not just the fact of a
// refusal. That pins down which check fired and on which field. The unedited round trips stand
// beside the damaged ones to show that the starting bytes are good, so a refusal comes from the
// edit alone.
TEST(RecordsTest, MalformedRecordsAreRefused) {
  MemoryDevice a = MemoryDevice::New("a", 1, 5).value();
  MemoryDevice b = MemoryDevice::New("b", 2, 6).value();
  auto parts = b.NewBundle(7, 8, 9).value();
  // Session records have no simple source like the pre-key maps, so one is made by letting `a`
  // process the bundle of `b`. It is stored under "b.2", the peer's name and device id.
  ASSERT_TRUE(a.ProcessBundle("b", 2, parts).has_value());
  const Bytes session = a.sessions.at("b.2");

  // In these four readers the record handle stays local; just the outcome goes into the table.
  auto read_session = [](const Bytes& bytes) {
    testing::SessionRec r;
    return FfiResult(signal_session_record_deserialize(r.out(), Lend(bytes)));
  };
  auto read_pre_key = [](const Bytes& bytes) {
    testing::PreKeyRec r;
    return FfiResult(signal_pre_key_record_deserialize(r.out(), Lend(bytes)));
  };
  auto read_signed = [](const Bytes& bytes) {
    testing::SignedPreKeyRec r;
    return FfiResult(signal_signed_pre_key_record_deserialize(r.out(), Lend(bytes)));
  };
  auto read_kyber = [](const Bytes& bytes) {
    testing::KyberPreKeyRec r;
    return FfiResult(signal_kyber_pre_key_record_deserialize(r.out(), Lend(bytes)));
  };
  // `got` is filled while the table is built, so every read has already run when the loop makes
  // its first comparison.
  struct Case {
    const char* name;
    Result<> got;
    std::string want;
  };
  // The cut has to land inside a field. Protobuf has no end marker, so bytes that stop exactly
  // between two fields would still parse, and the case would not give the error it expects.
  const Bytes truncated(session.begin(), session.begin() + static_cast<long>(session.size() / 2));
  const std::vector<Case> cases = {
      {"session: round trip", read_session(session), "(no error)"},
      {"session: empty", read_session({}), "sigproto: invalid record: session record version 0"},
      {"session: garbage", read_session(Bytes{0xFF, 0xFF, 0xFF}),
       "sigproto: invalid record: session record is not a valid protobuf"},
      {"session: truncated", read_session(truncated),
       "sigproto: invalid record: session record is not a valid protobuf"},
      {"session: newer version",
       read_session(Edited<records::SessionRecord>(
           session, [](records::SessionRecord& r) { r.set_version(2); })),
       "sigproto: invalid record: session record version 2"},
      {"session: short root key",
       read_session(Edited<records::SessionRecord>(
           session,
           [](records::SessionRecord& r) { r.mutable_current()->mutable_root_key()->resize(31); })),
       "sigproto: invalid record: root key has 31 bytes"},
      {"session: bad identity",
       read_session(Edited<records::SessionRecord>(
           session,
           [](records::SessionRecord& r) { r.mutable_current()->clear_remote_identity(); })),
       "sigproto: invalid record: remote identity: sigproto: bad key length 0"},
      {"session: too many receiving chains",
       read_session(Edited<records::SessionRecord>(session,
                                                   [](records::SessionRecord& r) {
                                                     // The session already has one receiving chain. Five
                                                     // copies of it are added, which makes the 6 in the
                                                     // expected text.
                                                     auto chain = r.current().receiver_chains(0);
                                                     for (int i = 0; i < 5; ++i)
                                                       *r.mutable_current()->add_receiver_chains() =
                                                           chain;
                                                   })),
       "sigproto: invalid record: 6 receiving chains"},
      {"session: too many archived states",
       read_session(Edited<records::SessionRecord>(session,
                                                   [](records::SessionRecord& r) {
                                                     // The session starts without archived states, so 41
                                                     // copies of the current one give exactly the 41 in
                                                     // the error.
                                                     for (int i = 0; i < 41; ++i)
                                                       *r.add_previous() = r.current();
                                                   })),
       "sigproto: invalid record: 41 archived states"},
      {"pre-key: round trip", read_pre_key(b.pre_keys.at(7)), "(no error)"},
      {"pre-key: garbage", read_pre_key(Bytes{0x0A}),
       "sigproto: invalid record: pre-key record is not a valid protobuf"},
      {"pre-key: newer version",
       read_pre_key(Edited<records::PreKeyRecord>(
           b.pre_keys.at(7), [](records::PreKeyRecord& r) { r.set_version(9); })),
       "sigproto: invalid record: pre-key record version 9"},
      {"pre-key: short private key",
       read_pre_key(Edited<records::PreKeyRecord>(
           b.pre_keys.at(7),
           [](records::PreKeyRecord& r) { r.mutable_private_key()->pop_back(); })),
       "sigproto: invalid record: pre-key private key: sigproto: bad key length 31"},
      {"signed pre-key: round trip", read_signed(b.signed_pre_keys.at(8)), "(no error)"},
      {"signed pre-key: bad public key",
       read_signed(Edited<records::SignedPreKeyRecord>(
           b.signed_pre_keys.at(8),
           [](records::SignedPreKeyRecord& r) { (*r.mutable_public_key())[0] = 0x07; })),
       "sigproto: invalid record: signed pre-key public key: sigproto: bad key type 7"},
      {"kyber pre-key: round trip", read_kyber(b.kyber_pre_keys.at(9)), "(no error)"},
      {"kyber pre-key: wrong key type",
       read_kyber(Edited<records::KyberPreKeyRecord>(
           b.kyber_pre_keys.at(9),
           [](records::KyberPreKeyRecord& r) { (*r.mutable_public_key())[0] = 0x0A; })),
       "sigproto: invalid record: kyber pre-key public key: sigproto: bad KEM key type 10"},
      {"kyber pre-key: no secret key",
       read_kyber(Edited<records::KyberPreKeyRecord>(
           b.kyber_pre_keys.at(9), [](records::KyberPreKeyRecord& r) { r.clear_secret_key(); })),
       "sigproto: invalid record: kyber pre-key secret key: sigproto: empty KEM secret key"},
  };
  // The trace puts the case's name into a failure message. As EXPECT_EQ does not stop the test,
  // one run shows every case that differs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorText(c.got), c.want);
  }
}

// Goes from refusals to success with one set of parts: first a bundle without its Kyber key, then
// a complete call with one thing missing at a time, and last the same call with nothing missing.
// The order matters, because the check on `calls` needs the refused calls to come before the good
// one.
TEST(BundleTest, RequiredPartsAndIncompleteStores) {
  MemoryDevice a = MemoryDevice::New("a", 1, 5).value();
  MemoryDevice b = MemoryDevice::New("b", 2, 6).value();
  auto parts = b.NewBundle(7, 8, 9).value();
  testing::PubKey spk, identity;
  ASSERT_TRUE(
      FfiResult(signal_publickey_deserialize(spk.out(), Lend(parts.signed_pre_key))).has_value());
  ASSERT_TRUE(FfiResult(signal_publickey_deserialize(identity.out(), Lend(parts.identity_key)))
                  .has_value());
  testing::Bundle bundle;
  // SIGNAL_NO_PRE_KEY_ID with a null key is the accepted way to leave out the one-time pre-key, so
  // the error is about the null Kyber key alone. The 6 and 2 are the registration and device ids
  // that `b` was made with.
  EXPECT_EQ(ErrorText(FfiResult(signal_pre_key_bundle_new(
                bundle.out(), 6, 2, SIGNAL_NO_PRE_KEY_ID, nullptr, 8, spk.get(),
                Lend(parts.signed_pre_key_signature), identity.get(), 9, nullptr,
                Lend(parts.kyber_pre_key_signature)))),
            "sigproto: null argument kyber_prekey");

  // A bundle without a one-time pre-key still makes a session.
  parts.pre_key_id.reset();
  // Built after the reset, so the bundle has no one-time pre-key. It is used again for all the
  // calls below.
  auto made = testing::MakeBundle(parts);
  ASSERT_TRUE(made.has_value()) << made.error();

  auto remote = testing::NewAddress("b", 2).value();
  auto local = testing::NewAddress("a", 1).value();
  SignalSessionStore ss = a.SessionStoreRecord();
  SignalIdentityKeyStore is = a.IdentityStoreRecord();
  // One callback is cleared at a time, and the store is made anew before the next case. Otherwise
  // the second call could fail on the first missing callback and the text would not match.
  ss.load_session = nullptr;
  EXPECT_EQ(ErrorText(FfiResult(
                signal_process_prekey_bundle(made->get(), remote.get(), local.get(), &ss, &is, 0))),
            "sigproto: session store has no load_session callback");
  ss = a.SessionStoreRecord();
  is.is_trusted_identity = nullptr;
  EXPECT_EQ(ErrorText(FfiResult(
                signal_process_prekey_bundle(made->get(), remote.get(), local.get(), &ss, &is, 0))),
            "sigproto: identity key store has no is_trusted_identity callback");
  is = a.IdentityStoreRecord();
  // Both stores are whole again here, so the null local address is the only thing left to refuse.
  EXPECT_EQ(ErrorText(FfiResult(
                signal_process_prekey_bundle(made->get(), remote.get(), nullptr, &ss, &is, 0))),
            "sigproto: null argument local_address");
  // The three refusals came from argument checks, before a callback of the device ran. This line
  // must stay above the good call, which does use the stores.
  EXPECT_TRUE(a.calls.empty());
  // The same bundle, addresses and stores now pass, which shows that the refusals above were due
  // to the missing pieces.
  ASSERT_TRUE(
      FfiResult(signal_process_prekey_bundle(made->get(), remote.get(), local.get(), &ss, &is, 0))
          .has_value());
  // The new session is filed under the remote address, not the local one.
  EXPECT_TRUE(a.sessions.count("b.2"));
}

}  // namespace
}  // namespace vostrel::sigproto
