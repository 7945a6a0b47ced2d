// Sessions between two of our own devices, through the C interface and in-memory callback
// stores: set-up, the ratchet's limits and the failure paths.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/format.h"
#include "client/sigproto/ratchet.h"
#include "client/sigproto/session_state.h"
#include "client/sigproto/testing/memory_device.h"
#include "client/sigproto/wire.pb.h"

namespace vostrel::sigproto {
namespace {

using testing::BundleParts;
using testing::MemoryDevice;
using testing::Sealed;

// Two in-memory devices, Alice as device 2 and Bob as device 1, seal and open messages for each
// other, and the tests then read the devices' store maps directly to see what was written. A
// session needs a fixed order: Alice processes Bob's bundle, Bob opens her pre-key message, and
// Alice opens his answer. Failure tests compare the full error text, then check that the stores
// are unchanged or that the genuine message still opens. Tests with several rounds call SetUp
// again, because stores, trust flags and injected failures all live in the devices.
constexpr char kAlice[] = "alice";
constexpr char kBob[] = "bob";
// The store maps are keyed by name, a dot and the device id, so these must agree with the ids
// given in SetUp.
const std::string kBobKey = "bob.1";
const std::string kAliceKey = "alice.2";

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

class SessionTest : public ::testing::Test {
 protected:
  // Bob's bundle uses one-time pre-key 11, signed pre-key 12 and Kyber pre-key 13; later checks
  // name these ids. Calling this again replaces both devices, and with them all stored state.
  void SetUp() override {
    alice_ = MemoryDevice::New(kAlice, 2, 100).value();
    bob_ = MemoryDevice::New(kBob, 1, 200).value();
    bundle_ = bob_.NewBundle(11, 12, 13).value();
  }

  // For messages that must seal. A failure is recorded without stopping the test, and the empty
  // Sealed then makes the following open fail too. Tests that expect encryption to fail call
  // Encrypt on the device instead.
  Sealed AliceSeal(const std::string& text) {
    auto s = alice_.Encrypt(kBob, 1, Text(text));
    EXPECT_TRUE(s.has_value()) << s.error();
    return s.value_or(Sealed{});
  }
  Sealed BobSeal(const std::string& text) {
    auto s = bob_.Encrypt(kAlice, 2, Text(text));
    EXPECT_TRUE(s.has_value()) << s.error();
    return s.value_or(Sealed{});
  }
  // The name and device passed are those of the sender, since sessions are stored under the peer's
  // address. The result comes back unchecked because many callers expect an error.
  Result<Bytes> BobOpen(const Sealed& s) { return bob_.Decrypt(kAlice, 2, s); }
  Result<Bytes> AliceOpen(const Sealed& s) { return alice_.Decrypt(kBob, 1, s); }

  // Alice starts, Bob reads her first message and answers, Alice reads the answer.
  void Establish() {
    // The assertions here end only this helper, not the calling test. Reading Bob's answer gives
    // Alice a new sending chain, so her next message is a Signal message with counter 0 on a chain
    // Bob has not seen; the counters in later error texts rely on that.
    ASSERT_TRUE(alice_.ProcessBundle(kBob, 1, bundle_).has_value());
    ASSERT_TRUE(BobOpen(AliceSeal("hello")).has_value());
    ASSERT_TRUE(AliceOpen(BobSeal("hi")).has_value());
  }

  // The error text of a failed result.
  template <typename T>
  static std::string ErrorText(const Result<T>& r) {
    // The placeholder turns an unexpected success into a readable mismatch instead of reading an
    // error that is not there.
    return r.has_value() ? "(no error)" : r.error().Text();
  }

  // The bundle's private halves are in bob_, so the bundle is usable only with the Bob from the
  // same SetUp call.
  MemoryDevice alice_, bob_;
  BundleParts bundle_;
};

TEST_F(SessionTest, PreKeyMessagesUntilAnswered) {
  for (bool with_one_time : {true, false}) {
    SCOPED_TRACE(with_one_time);
    SetUp();
    // Pre-key 11 from SetUp's bundle stays in Bob's store although this pass no longer offers it.
    // That is why the count of id 11 below is 1 on this pass and 0 on the other.
    if (!with_one_time) bundle_ = bob_.NewBundle(0, 22, 23, false).value();
    ASSERT_TRUE(alice_.ProcessBundle(kBob, 1, bundle_).has_value());
    EXPECT_TRUE(alice_.sessions.count(kBobKey));
    EXPECT_EQ(alice_.identities[kBobKey], bob_.identity_public());
    // Comparing the whole vector also shows that trust was asked exactly once.
    EXPECT_EQ(alice_.trust_directions, std::vector<uint32_t>{SIGNAL_DIRECTION_SENDING});

    std::vector<Sealed> sent;
    // All three are sealed before Bob opens any, so Alice has no answer yet and each one has to be
    // a pre-key message. They take counters 0, 1 and 2 of one chain.
    for (int i = 0; i < 3; ++i) {
      sent.push_back(AliceSeal("m" + std::to_string(i)));
      EXPECT_EQ(sent.back().type, SIGNAL_CIPHERTEXT_MESSAGE_TYPE_PRE_KEY);
      // The high four bits of the first byte hold the message version, here 4.
      EXPECT_EQ(sent.back().bytes.at(0), 0x44);
    }
    // The first open sets up Bob's session. The next two carry the same base key and find that
    // session, so they need no pre-keys, even though the one-time pre-key is gone by then.
    for (int i = 0; i < 3; ++i) {
      auto opened = BobOpen(sent[static_cast<size_t>(i)]);
      ASSERT_TRUE(opened.has_value()) << opened.error();
      EXPECT_EQ(*opened, Text("m" + std::to_string(i)));
    }
    // The one-time pre-key went with the first message; the Kyber pre-key was marked once.
    EXPECT_EQ(bob_.pre_keys.count(11), with_one_time ? 0u : 1u);
    ASSERT_EQ(bob_.kyber_used.size(), 1u);
    EXPECT_EQ(bob_.kyber_used[0].id, with_one_time ? 13u : 23u);
    EXPECT_EQ(bob_.kyber_used[0].signed_pre_key_id, with_one_time ? 12u : 22u);
    EXPECT_EQ(bob_.identities[kAliceKey], alice_.identity_public());
    EXPECT_TRUE(bob_.kyber_pre_keys.count(with_one_time ? 13u : 23u));  // marked, kept

    // A replay of the first pre-key message is a duplicate and consumes nothing.
    EXPECT_EQ(ErrorText(BobOpen(sent[0])), "sigproto: duplicate message: counter 0, chain at 3");
    // Opening counters 0 to 2 left the chain at 3, which gives the numbers in the error above. The
    // replay was matched to the existing session by its base key, so the Kyber pre-key is not
    // marked a second time.
    EXPECT_EQ(bob_.kyber_used.size(), 1u);

    Sealed answer = BobSeal("answer");
    EXPECT_EQ(answer.type, SIGNAL_CIPHERTEXT_MESSAGE_TYPE_WHISPER);
    EXPECT_EQ(answer.bytes.at(0), 0x44);
    // Opening this answer is what switches Alice from pre-key messages to Signal messages; the
    // type of the next one shows it.
    ASSERT_TRUE(AliceOpen(answer).has_value());
    Sealed next = AliceSeal("after");
    EXPECT_EQ(next.type, SIGNAL_CIPHERTEXT_MESSAGE_TYPE_WHISPER);
    EXPECT_EQ(BobOpen(next).value_or(Bytes{}), Text("after"));
  }
}

TEST_F(SessionTest, MalformedAndForgedSignalMessages) {
  Establish();
  Sealed good = AliceSeal("payload");
  ASSERT_EQ(good.type, SIGNAL_CIPHERTEXT_MESSAGE_TYPE_WHISPER);
  struct Case {
    const char* name;
    Bytes bytes;
    std::string want;
  };
  // Works on a copy, so the genuine message stays intact for the end of the test.
  auto with = [&](size_t index, uint8_t value) {
    Bytes b = good.bytes;
    b.at(index) = value;
    return b;
  };
  auto flip_last = good.bytes;
  // The message ends in an 8-byte MAC, so this changes the MAC alone.
  flip_last.back() ^= 0x01;
  auto flip_body = good.bytes;
  // Twelve bytes from the end is four bytes before the MAC, inside the ciphertext. The protobuf
  // still parses there, so the MAC check is what has to catch the change.
  flip_body[flip_body.size() - 12] ^= 0x80;
  // The version rows expect a version error rather than a MAC failure, so the first byte is judged
  // before the MAC. In the two handmade protobuf rows the last eight bytes stand where the MAC
  // goes: three 0xFF bytes are a tag that never ends, while 0x10 0x01 parses as a single number
  // field and leaves the others missing.
  const std::vector<Case> cases = {
      {"bad MAC", flip_last, "sigproto: MAC verification failed"},
      {"changed ciphertext", flip_body, "sigproto: MAC verification failed"},
      {"legacy version", with(0, 0x22), "sigproto: legacy ciphertext version 2"},
      {"future version", with(0, 0x54), "sigproto: unrecognized message version 5"},
      {"version 3 on a version 4 session", with(0, 0x34),
       "sigproto: invalid message: message version 3 does not match session version 4"},
      {"too short", Bytes{0x44, 1, 2, 3}, "sigproto: invalid message: message too short"},
      {"empty", Bytes{}, "sigproto: invalid message: message too short"},
      {"not a protobuf", Bytes{0x44, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0},
       "sigproto: invalid message: not a valid protobuf"},
      {"missing fields", Bytes{0x44, 0x10, 0x01, 0, 0, 0, 0, 0, 0, 0, 0},
       "sigproto: invalid message: missing fields"},
  };
  // The rows share one Bob without a reset, so a row that changed his session would also spoil the
  // checks after the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorText(BobOpen(Sealed{SIGNAL_CIPHERTEXT_MESSAGE_TYPE_WHISPER, c.bytes})), c.want);
  }
  // None of that changed Bob's session: the genuine message still opens, once.
  EXPECT_EQ(BobOpen(good).value_or(Bytes{}), Text("payload"));
  // The genuine message had counter 0 and moved the chain to 1.
  EXPECT_EQ(ErrorText(BobOpen(good)), "sigproto: duplicate message: counter 0, chain at 1");
}

// Rewrites the protobuf of a pre-key message.
Bytes EditPreKeyMessage(const Bytes& msg, void (*edit)(wire::PreKeySignalMessage&)) {
  // The version byte stands before the protobuf and is put back unchanged. The rest is parsed as
  // one protobuf with no MAC of its own after it, so an edited message needs no new MAC and
  // reaches the check its row is about. The message must not be empty, since the size minus one
  // would wrap around.
  wire::PreKeySignalMessage pb;
  EXPECT_TRUE(pb.ParseFromArray(msg.data() + 1, static_cast<int>(msg.size() - 1)));
  edit(pb);
  std::string body = pb.SerializeAsString();
  Bytes out(1 + body.size());
  out[0] = msg[0];
  std::copy(body.begin(), body.end(), out.begin() + 1);
  return out;
}

TEST_F(SessionTest, MalformedPreKeyMessagesConsumeNothing) {
  // Only Alice has a session at this point. Bob would have to build his from the message, so each
  // row exercises session set-up.
  ASSERT_TRUE(alice_.ProcessBundle(kBob, 1, bundle_).has_value());
  Sealed good = AliceSeal("first");
  ASSERT_EQ(good.type, SIGNAL_CIPHERTEXT_MESSAGE_TYPE_PRE_KEY);
  auto with_version = [&](uint8_t v) {
    Bytes b = good.bytes;
    b[0] = v;
    return b;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    std::string want;
  };
  // Most rows break one field, and the expected text shows which check stops it. The wrong Kyber
  // ciphertext has the right length, and Kyber decapsulation answers a bad ciphertext with a
  // different secret instead of an error, so that row fails only later, at the MAC.
  const std::vector<Case> cases = {
      {"no Kyber fields",
       EditPreKeyMessage(good.bytes,
                         [](wire::PreKeySignalMessage& m) {
                           // Clearing both fields satisfies the both-or-neither rule, so the
                           // version 4 requirement is what refuses this one. The next two rows
                           // clear one field each and stop at the pairing rule.
                           m.clear_kyber_pre_key_id();
                           m.clear_kyber_ciphertext();
                         }),
       "sigproto: invalid message: Kyber pre-key missing from a version 4 message"},
      {"no Kyber id",
       EditPreKeyMessage(good.bytes,
                         [](wire::PreKeySignalMessage& m) { m.clear_kyber_pre_key_id(); }),
       "sigproto: invalid message: both or neither of the Kyber pre-key id and ciphertext"},
      {"no Kyber ciphertext",
       EditPreKeyMessage(good.bytes,
                         [](wire::PreKeySignalMessage& m) { m.clear_kyber_ciphertext(); }),
       "sigproto: invalid message: both or neither of the Kyber pre-key id and ciphertext"},
      {"wrong Kyber ciphertext",
       EditPreKeyMessage(good.bytes,
                         [](wire::PreKeySignalMessage& m) {
                           (*m.mutable_kyber_ciphertext())[100] ^= 0x01;
                         }),
       "sigproto: MAC verification failed"},
      {"truncated Kyber ciphertext",
       EditPreKeyMessage(good.bytes,
                         [](wire::PreKeySignalMessage& m) {
                           // The wrong length is reported while the message is being read, before
                           // any secret is derived from it.
                           m.mutable_kyber_ciphertext()->resize(100);
                         }),
       "sigproto: invalid message: kyber ciphertext: sigproto: bad KEM ciphertext length 100 "
       "(want 1569)"},
      {"no base key",
       EditPreKeyMessage(good.bytes, [](wire::PreKeySignalMessage& m) { m.clear_base_key(); }),
       "sigproto: invalid message: missing fields"},
      {"unknown signed pre-key",
       EditPreKeyMessage(good.bytes,
                         [](wire::PreKeySignalMessage& m) { m.set_signed_pre_key_id(99); }),
       "sigproto: pre-key not found: signed pre-key 99"},
      {"unknown Kyber pre-key",
       EditPreKeyMessage(good.bytes,
                         [](wire::PreKeySignalMessage& m) { m.set_kyber_pre_key_id(99); }),
       "sigproto: pre-key not found: kyber pre-key 99"},
      {"unknown one-time pre-key",
       EditPreKeyMessage(good.bytes, [](wire::PreKeySignalMessage& m) { m.set_pre_key_id(99); }),
       "sigproto: pre-key not found: pre-key 99"},
      {"version 3", with_version(0x34),
       "sigproto: invalid message: pre-key message version 3 cannot start a session"},
      {"legacy version", with_version(0x24), "sigproto: legacy ciphertext version 2"},
      {"future version", with_version(0x54), "sigproto: unrecognized message version 5"},
      {"empty", Bytes{}, "sigproto: invalid message: message too short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorText(BobOpen(Sealed{SIGNAL_CIPHERTEXT_MESSAGE_TYPE_PRE_KEY, c.bytes})), c.want);
  }
  // Nothing was written: no session, no identity, no pre-key consumed.
  EXPECT_TRUE(bob_.sessions.empty());
  EXPECT_TRUE(bob_.identities.empty());
  EXPECT_TRUE(bob_.pre_keys.count(11));
  EXPECT_TRUE(bob_.kyber_used.empty());
  // This open needs pre-keys 11, 12 and 13 all still in place, so it also shows that the refused
  // messages used up none of them.
  EXPECT_EQ(BobOpen(good).value_or(Bytes{}), Text("first"));
}

TEST_F(SessionTest, UntrustedIdentityIsRefusedEverywhere) {
  // Setting up a session.
  alice_.trust = false;
  // The refusal must come before anything is written, so neither the session nor Bob's identity
  // may be stored.
  EXPECT_EQ(ErrorText(alice_.ProcessBundle(kBob, 1, bundle_)),
            "sigproto: untrusted identity for address bob.1");
  EXPECT_TRUE(alice_.sessions.empty());
  EXPECT_TRUE(alice_.identities.empty());

  // Receiving the first message.
  alice_.trust = true;
  ASSERT_TRUE(alice_.ProcessBundle(kBob, 1, bundle_).has_value());
  Sealed first = AliceSeal("first");
  // Bob now refuses the identity carried in the message. His pre-key 11 has to survive that,
  // because the same message must open once trust is restored.
  bob_.trust = false;
  EXPECT_EQ(ErrorText(BobOpen(first)), "sigproto: untrusted identity for address alice.2");
  EXPECT_TRUE(bob_.sessions.empty());
  EXPECT_TRUE(bob_.pre_keys.count(11));
  bob_.trust = true;
  ASSERT_TRUE(BobOpen(first).has_value());

  // Sending and receiving on an established session.
  Sealed answer = BobSeal("answer");
  ASSERT_TRUE(AliceOpen(answer).has_value());
  alice_.trust = false;
  // A copy of the serialized record. Comparing it after both refusals shows that neither moved a
  // chain forward in the stored session.
  const Bytes before = alice_.sessions[kBobKey];
  EXPECT_EQ(ErrorText(alice_.Encrypt(kBob, 1, Text("x"))),
            "sigproto: untrusted identity for address bob.1");
  // Bob still trusts Alice, so he seals normally and only Alice's side refuses.
  Sealed more = BobSeal("more");
  EXPECT_EQ(ErrorText(AliceOpen(more)), "sigproto: untrusted identity for address bob.1");
  EXPECT_EQ(alice_.sessions[kBobKey], before);
  // Only the first entry is checked, because Bob's later sends add queries of their own. His first
  // query came from opening Alice's message.
  EXPECT_EQ(bob_.trust_directions.front(), SIGNAL_DIRECTION_RECEIVING);
}

TEST_F(SessionTest, BundleSignaturesAreChecked) {
  // This bundle is correctly signed, but by an identity other than Bob's. Its parts test whether a
  // valid signature from the wrong signer is refused.
  auto other = MemoryDevice::New("mallory", 3, 300).value();
  BundleParts foreign = other.NewBundle(1, 2, 3).value();
  struct Case {
    const char* name;
    BundleParts parts;
    std::string want;
  };
  std::vector<Case> cases;
  {
    BundleParts p = bundle_;
    p.signed_pre_key_signature[5] ^= 0x01;
    cases.push_back({"signed pre-key signature", p,
                     "sigproto: signature validation failed: signed pre-key"});
  }
  {
    BundleParts p = bundle_;
    p.kyber_pre_key_signature[5] ^= 0x01;
    cases.push_back({"kyber pre-key signature", p,
                     "sigproto: signature validation failed: kyber pre-key"});
  }
  {
    BundleParts p = bundle_;
    // The signature is still Bob's, made over his own key, so it does not fit the substituted one.
    p.signed_pre_key = foreign.signed_pre_key;
    cases.push_back({"substituted signed pre-key", p,
                     "sigproto: signature validation failed: signed pre-key"});
  }
  {
    BundleParts p = bundle_;
    p.kyber_pre_key = foreign.kyber_pre_key;
    // Key and signature fit each other here, but the bundle still names Bob's identity key, and
    // verification has to use that one.
    p.kyber_pre_key_signature = foreign.kyber_pre_key_signature;
    cases.push_back({"kyber pre-key signed by another identity", p,
                     "sigproto: signature validation failed: kyber pre-key"});
  }
  {
    BundleParts p = bundle_;
    // An empty signature must count as a failed one, not as a check to skip.
    p.kyber_pre_key_signature.clear();
    cases.push_back({"no kyber signature", p,
                     "sigproto: signature validation failed: kyber pre-key"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorText(alice_.ProcessBundle(kBob, 1, c.parts)), c.want);
  }
  // Both signatures are verified before anything is stored, so none of the rows may leave a trace.
  EXPECT_TRUE(alice_.sessions.empty());
  EXPECT_TRUE(alice_.identities.empty());
}

// Alice's stored session, with its sending chain moved `ahead` steps forward.
void AdvanceSendingChain(MemoryDevice& d, const std::string& peer, uint32_t ahead) {
  // Edits the stored record in place of sealing thousands of messages. The device must already
  // have a session with the peer, since at() throws for an unknown key.
  auto rec = SessionRecord::Deserialize(d.sessions.at(peer)).value();
  ChainKey ck = rec.current_state()->sender_chain_key();
  // One step forward raises the counter of the next message by one: from a chain at 0, 25001 steps
  // make the next message carry counter 25001.
  for (uint32_t i = 0; i < ahead; ++i) ck = ck.Next();
  rec.current_state()->SetSenderChainKey(ck);
  d.sessions[peer] = rec.Serialize();
}

TEST_F(SessionTest, ForwardJumpLimit) {
  // An empty want means the message must open.
  struct Case {
    uint32_t ahead;
    std::string want;
  };
  // After Establish, Bob's chain for Alice's next ratchet key starts at 0.
  const std::vector<Case> cases = {
      {kMaxForwardJumps, ""},
      {kMaxForwardJumps + 1, "sigproto: message from too far into the future: counter 25001, "
                             "chain at 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ahead);
    SetUp();
    Establish();
    // Only Alice's record moves; Bob's chain stays at 0, so the gap he sees equals the number of
    // steps. A gap of exactly kMaxForwardJumps is allowed and one more is refused. The text of the
    // second row spells out 25001, so it has to change along with the constant.
    AdvanceSendingChain(alice_, kBobKey, c.ahead);
    auto opened = BobOpen(AliceSeal("far"));
    if (c.want.empty()) {
      EXPECT_EQ(opened.value_or(Bytes{}), Text("far"));
    } else {
      EXPECT_EQ(ErrorText(opened), c.want);
    }
  }
}

TEST_F(SessionTest, SkippedMessageKeysAreCapped) {
  Establish();
  const Bytes start = alice_.sessions.at(kBobKey);
  // Seals a message at counter n of Alice's current sending chain, leaving her state as it was.
  auto seal_at = [&](uint32_t n) {
    // The record is reset before each seal and again after it, so n counts from the same chain
    // start in every call and messages can be made in any order.
    alice_.sessions[kBobKey] = start;
    AdvanceSendingChain(alice_, kBobKey, n);
    Sealed s = AliceSeal("n" + std::to_string(n));
    alice_.sessions[kBobKey] = start;
    return s;
  };
  // Larger than the cap on kept keys, so that some are dropped, yet well within the forward limit,
  // so that the message itself opens.
  const uint32_t last = 2500;
  ASSERT_TRUE(BobOpen(seal_at(last)).has_value());
  // Keys for counters 0..2499 were skipped; only the newest 2,000 were kept.
  const uint32_t oldest_kept = last - static_cast<uint32_t>(kMaxSkippedMessageKeys);
  struct Case {
    uint32_t n;
    bool opens;
  };
  // Both edges are tested: 499 is the newest dropped key and 500 the oldest kept one. Opening 500
  // uses up only its own key, so 2499 still opens after it.
  for (const Case& c : std::vector<Case>{
           {0, false}, {oldest_kept - 1, false}, {oldest_kept, true}, {last - 1, true}}) {
    SCOPED_TRACE(c.n);
    auto opened = BobOpen(seal_at(c.n));
    if (c.opens) {
      EXPECT_EQ(opened.value_or(Bytes{}), Text("n" + std::to_string(c.n)));
    } else {
      // Bob cannot tell a dropped key from a used one, so both are reported as duplicates. The
      // chain stands at 2501, one past the message that opened.
      EXPECT_EQ(ErrorText(opened), Sprintf("sigproto: duplicate message: counter %d, chain at %d",
                                           c.n, last + 1));
    }
  }
}

TEST_F(SessionTest, ReceivingChainsAreCapped) {
  // A message held back on one of Alice's sending chains, then that chain and `newer` more
  // reach Bob.
  for (int newer : {4, 5}) {
    SCOPED_TRACE(newer);
    SetUp();
    Establish();
    // Takes counter 0 of this chain. The first "step" below takes counter 1 of the same chain, so
    // opening that one makes Bob keep the skipped key for this message.
    Sealed held = AliceSeal("held");
    // The first turn covers the held message's own chain, and each reply Alice reads starts her
    // next one. With newer at 4 Bob has seen that chain and four later ones, five in all; with
    // newer at 5 there are six.
    for (int i = 0; i < newer + 1; ++i) {
      ASSERT_TRUE(BobOpen(AliceSeal("step")).has_value());
      ASSERT_TRUE(AliceOpen(BobSeal("reply")).has_value());
    }
    auto opened = BobOpen(held);
    if (newer < static_cast<int>(kMaxReceiverChains)) {
      EXPECT_EQ(opened.value_or(Bytes{}), Text("held"));
    } else {
      // Once the chain is dropped, its ratchet key looks new to Bob. He derives a different chain
      // from it, so the failure is a MAC error and not a duplicate.
      EXPECT_EQ(ErrorText(opened), "sigproto: MAC verification failed");
    }
  }
}

TEST_F(SessionTest, ArchivedStatesAreTriedAndCapped) {
  for (int restarts : {static_cast<int>(kMaxArchivedStates), static_cast<int>(kMaxArchivedStates) + 1}) {
    SCOPED_TRACE(restarts);
    SetUp();
    // No one-time pre-key, because Bob removes one on first use and each later restart would then
    // fail to find it.
    BundleParts reusable = bob_.NewBundle(0, 40, 41, false).value();
    ASSERT_TRUE(alice_.ProcessBundle(kBob, 1, reusable).has_value());
    ASSERT_TRUE(BobOpen(AliceSeal("first")).has_value());
    ASSERT_TRUE(AliceOpen(BobSeal("answer")).has_value());
    // It has to be a Signal message, which carries no base key to look a session up by. Bob can
    // find the right state only by trying those he holds.
    Sealed held = AliceSeal("from the first session");
    ASSERT_EQ(held.type, SIGNAL_CIPHERTEXT_MESSAGE_TYPE_WHISPER);
    // Alice starts over again and again; each start gives Bob a new current state.
    for (int i = 0; i < restarts; ++i) {
      // Each restart has its own base key, and the message that follows makes Bob archive his
      // current state. After n restarts the first session is the oldest of n archived states, so
      // it survives n equal to kMaxArchivedStates and is dropped one restart later.
      ASSERT_TRUE(alice_.ProcessBundle(kBob, 1, reusable).has_value());
      ASSERT_TRUE(BobOpen(AliceSeal("restart")).has_value());
    }
    auto opened = BobOpen(held);
    if (restarts <= static_cast<int>(kMaxArchivedStates)) {
      ASSERT_EQ(opened.value_or(Bytes{}), Text("from the first session"));
      // The first session is current again at both ends.
      Sealed reply = BobSeal("on the old session");
      // Bob seals on the state that just opened the held message. Alice has archived that session
      // as well, at the edge of her own limit, and must find it there.
      EXPECT_EQ(reply.type, SIGNAL_CIPHERTEXT_MESSAGE_TYPE_WHISPER);
      EXPECT_EQ(AliceOpen(reply).value_or(Bytes{}), Text("on the old session"));
    } else {
      EXPECT_EQ(ErrorText(opened), "sigproto: MAC verification failed");
    }
  }
}

TEST_F(SessionTest, CallbackFailuresFailTheCall) {
  struct Case {
    std::string callback;
    enum { kProcess, kEncrypt, kDecryptPreKey, kDecrypt } op;
  };
  // Each row names a callback that the operation must call and whose failure it must pass on. A
  // callback newly used by an operation needs a row here.
  const std::vector<Case> cases = {
      {"load_session", Case::kProcess},
      {"store_session", Case::kProcess},
      {"get_local_identity_key_pair", Case::kProcess},
      {"get_local_registration_id", Case::kProcess},
      {"save_identity_key", Case::kProcess},
      {"is_trusted_identity", Case::kProcess},
      {"load_session", Case::kEncrypt},
      {"store_session", Case::kEncrypt},
      {"save_identity_key", Case::kEncrypt},
      {"is_trusted_identity", Case::kEncrypt},
      {"load_session", Case::kDecryptPreKey},
      {"store_session", Case::kDecryptPreKey},
      {"is_trusted_identity", Case::kDecryptPreKey},
      {"save_identity_key", Case::kDecryptPreKey},
      {"get_local_identity_key_pair", Case::kDecryptPreKey},
      {"get_local_registration_id", Case::kDecryptPreKey},
      {"load_pre_key", Case::kDecryptPreKey},
      {"load_signed_pre_key", Case::kDecryptPreKey},
      {"load_kyber_pre_key", Case::kDecryptPreKey},
      {"remove_pre_key", Case::kDecryptPreKey},
      {"mark_kyber_pre_key_used", Case::kDecryptPreKey},
      {"load_session", Case::kDecrypt},
      {"store_session", Case::kDecrypt},
      {"is_trusted_identity", Case::kDecrypt},
      {"save_identity_key", Case::kDecrypt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.callback + " in op " + std::to_string(c.op));
    // Each row needs fresh devices, because both injected failures and stored sessions would carry
    // over.
    SetUp();
    const std::string want = "sigproto: store callback failed: " + c.callback + " returned 1";
    switch (c.op) {
      case Case::kProcess:
        alice_.fail = {c.callback};
        EXPECT_EQ(ErrorText(alice_.ProcessBundle(kBob, 1, bundle_)), want);
        // This holds for each callback, including save_identity_key, so the session may be stored
        // only after the other steps have succeeded.
        EXPECT_TRUE(alice_.sessions.empty());
        break;
      case Case::kEncrypt: {
        ASSERT_TRUE(alice_.ProcessBundle(kBob, 1, bundle_).has_value());
        const Bytes before = alice_.sessions[kBobKey];
        // Set only after the session exists, so the failure hits Encrypt and not the set-up.
        alice_.fail = {c.callback};
        EXPECT_EQ(ErrorText(alice_.Encrypt(kBob, 1, Text("x"))), want);
        // A failed Encrypt must leave the sending chain where it was in the store.
        EXPECT_EQ(alice_.sessions[kBobKey], before);
        break;
      }
      case Case::kDecryptPreKey: {
        ASSERT_TRUE(alice_.ProcessBundle(kBob, 1, bundle_).has_value());
        Sealed first = AliceSeal("first");
        bob_.fail = {c.callback};
        EXPECT_EQ(ErrorText(BobOpen(first)), want);
        bob_.fail.clear();
        // Failures before the session is stored leave everything as it was; the message then
        // opens. Failures after it (pre-key removal, Kyber mark) find the session stored.
        bool after_store = c.callback == "remove_pre_key" || c.callback == "mark_kyber_pre_key_used";
        if (!after_store) {
          EXPECT_TRUE(bob_.sessions.empty());
          // The retry succeeds only if the failed attempt kept the pre-keys and stored no session.
          EXPECT_EQ(BobOpen(first).value_or(Bytes{}), Text("first"));
        } else {
          EXPECT_TRUE(bob_.sessions.count(kAliceKey));
        }
        break;
      }
      case Case::kDecrypt: {
        Establish();
        Sealed m = AliceSeal("m");
        const Bytes before = bob_.sessions[kAliceKey];
        bob_.fail = {c.callback};
        EXPECT_EQ(ErrorText(BobOpen(m)), want);
        // The chain must not move when the call fails, or the retry below would be refused as a
        // duplicate.
        EXPECT_EQ(bob_.sessions[kAliceKey], before);
        bob_.fail.clear();
        EXPECT_EQ(BobOpen(m).value_or(Bytes{}), Text("m"));
        break;
      }
    }
  }
}

TEST_F(SessionTest, EncryptWithoutSession) {
  EXPECT_EQ(ErrorText(alice_.Encrypt(kBob, 1, Text("x"))), "sigproto: no session for bob.1");
  // The session is looked up first, and without one no trust or identity callback runs.
  EXPECT_EQ(alice_.calls, std::vector<std::string>{"load_session"});
  Sealed stray{SIGNAL_CIPHERTEXT_MESSAGE_TYPE_WHISPER, {}};
  {
    MemoryDevice carol = MemoryDevice::New("carol", 4, 400).value();
    // New ids keep this bundle's pre-keys apart from those of the bundle made in SetUp.
    BundleParts b = bob_.NewBundle(51, 52, 53).value();
    ASSERT_TRUE(carol.ProcessBundle(kBob, 1, b).has_value());
    // Carol has to write first: Bob gets his session from her pre-key message, and his answer is
    // then a Signal message, the kind that cannot start a session at Alice.
    ASSERT_TRUE(bob_.Decrypt("carol", 4, carol.Encrypt(kBob, 1, Text("x")).value()).has_value());
    stray = bob_.Encrypt("carol", 4, Text("to carol")).value();
  }
  // A Signal message from a device we have no session with.
  EXPECT_EQ(ErrorText(alice_.Decrypt("carol", 4, stray)), "sigproto: no session for carol.4");
}

}  // namespace
}  // namespace vostrel::sigproto
