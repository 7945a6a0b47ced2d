// Sessions with the reference peer (libsignal under Node, tests/interop/session_peer.js), in
// both directions. Our side runs through the C interface with in-memory callback stores.

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "client/sigproto/testing/memory_device.h"
#include "client/sigproto/testing/node_session_peer.h"

namespace vostrel::sigproto {
namespace {

using nlohmann::json;
using testing::BundleParts;
using testing::MemoryDevice;
using testing::NodeSessionPeer;
using testing::Sealed;

// Our in-memory device and a libsignal peer in a Node process hold sessions with each other, which
// shows that both sides agree on message bytes, key derivation and pre-key handling. Requests to
// the peer are JSON objects with an "op" field, and keys and messages cross as hex. A test starts
// a session from one side's bundle, or from both at once, then passes messages through the paired
// helpers OurSeal with PeerOpen and PeerSeal with OurOpen. Converse closes each test to show that
// the ratchet still works both ways.
constexpr char kOurName[] = "9d0652a4-5b0e-4a4a-9a37-2f3b7c1d0e01";
constexpr uint32_t kOurDevice = 1;
constexpr char kPeerName[] = "3f1c2b7e-8d4a-4c55-b0f2-6a9e1d2c3b04";
// Reappears as the ".7" suffix in the identity lookups below, so the two must change together.
constexpr uint32_t kPeerDevice = 7;

json ToJson(const BundleParts& p) {
  // The one-time pre-key fields start as null and stay in the object, so the peer sees an explicit
  // null when the bundle has none.
  json j = {
      {"registration_id", p.registration_id},
      {"device_id", p.device_id},
      {"pre_key_id", nullptr},
      {"pre_key", nullptr},
      {"signed_pre_key_id", p.signed_pre_key_id},
      {"signed_pre_key", HexEncode(p.signed_pre_key)},
      {"signed_pre_key_signature", HexEncode(p.signed_pre_key_signature)},
      {"identity_key", HexEncode(p.identity_key)},
      {"kyber_pre_key_id", p.kyber_pre_key_id},
      {"kyber_pre_key", HexEncode(p.kyber_pre_key)},
      {"kyber_pre_key_signature", HexEncode(p.kyber_pre_key_signature)},
  };
  if (p.pre_key_id) {
    j["pre_key_id"] = *p.pre_key_id;
    j["pre_key"] = HexEncode(p.pre_key);
  }
  return j;
}

// A null or other non-string value throws in get, so fields that may be null are tested before
// they come here.
Bytes Unhex(const json& j) { return HexDecode(j.get<std::string>()).value(); }

// The reverse of ToJson. Each key read here must be present, because operator[] on a const json
// has no fallback for a missing one.
BundleParts FromJson(const json& j) {
  BundleParts p;
  p.registration_id = j["registration_id"];
  p.device_id = j["device_id"];
  // The id decides for both fields: when it is null, the key is not read and the optional id stays
  // unset.
  if (!j["pre_key_id"].is_null()) {
    p.pre_key_id = j["pre_key_id"].get<uint32_t>();
    p.pre_key = Unhex(j["pre_key"]);
  }
  p.signed_pre_key_id = j["signed_pre_key_id"];
  p.signed_pre_key = Unhex(j["signed_pre_key"]);
  p.signed_pre_key_signature = Unhex(j["signed_pre_key_signature"]);
  p.identity_key = Unhex(j["identity_key"]);
  p.kyber_pre_key_id = j["kyber_pre_key_id"];
  p.kyber_pre_key = Unhex(j["kyber_pre_key"]);
  p.kyber_pre_key_signature = Unhex(j["kyber_pre_key_signature"]);
  return p;
}

class SessionInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path is relative, so the test has to run from the directory that contains tests/.
    auto peer = NodeSessionPeer::Start("tests/interop/session_peer.js");
    ASSERT_TRUE(peer.has_value()) << peer.error();
    // When a test calls SetUp again, this replaces the earlier peer, and the new one starts
    // without sessions.
    peer_ = std::move(*peer);
    auto init = peer_.Call(
        {{"op", "init"}, {"name", kPeerName}, {"device", kPeerDevice}, {"registration_id", 4242}});
    ASSERT_TRUE(init.has_value()) << init.error();
    // Kept so that tests can compare it with the identity our side stores for the peer.
    peer_identity_ = Unhex((*init)["identity"]);
    auto us = MemoryDevice::New(kOurName, kOurDevice, 1234);
    ASSERT_TRUE(us.has_value()) << us.error();
    us_ = std::move(*us);
  }

  // The peer's bundle, processed by us.
  void WeStart(std::optional<uint32_t> pre_key_id) {
    // Only our side has a session after this. The peer sets up its own when it opens our first
    // pre-key message.
    json req = {{"op", "bundle"}, {"signed_pre_key_id", 21}, {"kyber_pre_key_id", 31}};
    req["pre_key_id"] = pre_key_id ? json(*pre_key_id) : json(nullptr);
    auto bundle = peer_.Call(req);
    ASSERT_TRUE(bundle.has_value()) << bundle.error();
    auto r = us_.ProcessBundle(kPeerName, kPeerDevice, FromJson(*bundle));
    ASSERT_TRUE(r.has_value()) << r.error();
  }

  // Our bundle, processed by the peer.
  void PeerStarts(bool with_one_time) {
    // The private halves of pre-keys 11, 12 and 13 stay in our stores, where opening the peer's
    // first message looks them up.
    auto parts = us_.NewBundle(11, 12, 13, with_one_time);
    ASSERT_TRUE(parts.has_value()) << parts.error();
    auto r = peer_.Call({{"op", "process_bundle"},
                         {"peer", kOurName},
                         {"device", kOurDevice},
                         {"bundle", ToJson(*parts)}});
    ASSERT_TRUE(r.has_value()) << r.error();
  }

  Sealed OurSeal(const std::string& text) {
    auto s = us_.Encrypt(kPeerName, kPeerDevice, AsBytes(text));
    EXPECT_TRUE(s.has_value()) << s.error();
    return s.value_or(Sealed{});
  }

  Result<Sealed> PeerSeal(const std::string& text) {
    auto r = peer_.Call({{"op", "encrypt"},
                         {"peer", kOurName},
                         {"device", kOurDevice},
                         {"plaintext", HexEncode(AsBytes(text))}});
    // The peer's error is passed on, which lets a test search it for libsignal's own wording.
    if (!r) return r.error();
    return Sealed{(*r)["type"].get<uint8_t>(), Unhex((*r)["ciphertext"])};
  }

  Result<std::string> PeerOpen(const Sealed& s) {
    // The type goes along with the bytes, so the peer knows which of the two message kinds to
    // read.
    auto r = peer_.Call({{"op", "decrypt"},
                         {"peer", kOurName},
                         {"device", kOurDevice},
                         {"type", s.type},
                         {"ciphertext", HexEncode(s.bytes)}});
    if (!r) return r.error();
    Bytes b = Unhex((*r)["plaintext"]);
    return std::string(b.begin(), b.end());
  }

  Result<std::string> OurOpen(const Sealed& s) {
    auto b = us_.Decrypt(kPeerName, kPeerDevice, s);
    if (!b) return b.error();
    return std::string(b->begin(), b->end());
  }

  // The tests read three things from the answer: the one-time pre-keys the peer still has, the
  // Kyber pre-keys it marked used, and the identity it stored for us.
  json PeerState() {
    auto r = peer_.Call({{"op", "state"}, {"peer", kOurName}, {"device", kOurDevice}});
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or(json::object());
  }

  // A few turns each way on an established session, every message a Signal message.
  void Converse(int turns) {
    // Needs a session in which both sides have already read something from the other; otherwise
    // the first message would be a pre-key message and fail the type check. Strict turns make each
    // message the first of a new sending chain, so each turn takes the ratchet a step on both
    // sides.
    for (int i = 0; i < turns; ++i) {
      SCOPED_TRACE(i);
      Sealed ours = OurSeal("ours " + std::to_string(i));
      EXPECT_EQ(ours.type, SIGNAL_CIPHERTEXT_MESSAGE_TYPE_WHISPER);
      auto opened = PeerOpen(ours);
      ASSERT_TRUE(opened.has_value()) << opened.error();
      EXPECT_EQ(*opened, "ours " + std::to_string(i));
      auto theirs = PeerSeal("theirs " + std::to_string(i));
      ASSERT_TRUE(theirs.has_value()) << theirs.error();
      EXPECT_EQ(theirs->type, SIGNAL_CIPHERTEXT_MESSAGE_TYPE_WHISPER);
      auto back = OurOpen(*theirs);
      ASSERT_TRUE(back.has_value()) << back.error();
      EXPECT_EQ(*back, "theirs " + std::to_string(i));
    }
  }

  NodeSessionPeer peer_;
  Bytes peer_identity_;
  MemoryDevice us_;
};

TEST_F(SessionInteropTest, WeStartFromTheirBundle) {
  for (std::optional<uint32_t> pre_key_id :
       {std::optional<uint32_t>(5), std::optional<uint32_t>()}) {
    SCOPED_TRACE(pre_key_id ? "with one-time pre-key" : "without one-time pre-key");
    SetUp();
    WeStart(pre_key_id);
    // The identity came from the bundle and was saved while processing it, before any message was
    // exchanged.
    EXPECT_EQ(us_.identities[std::string(kPeerName) + ".7"], peer_identity_);

    // Several pre-key messages before the first answer.
    std::vector<Sealed> first;
    for (int i = 0; i < 3; ++i) {
      first.push_back(OurSeal("hello " + std::to_string(i)));
      EXPECT_EQ(first.back().type, SIGNAL_CIPHERTEXT_MESSAGE_TYPE_PRE_KEY);
      EXPECT_EQ(first.back().bytes[0], 0x44);
    }
    for (int i = 0; i < 3; ++i) {
      auto opened = PeerOpen(first[static_cast<size_t>(i)]);
      ASSERT_TRUE(opened.has_value()) << opened.error();
      EXPECT_EQ(*opened, "hello " + std::to_string(i));
    }
    json state = PeerState();
    // Empty on both passes: the first used up pre-key 5, and the second never asked for one.
    EXPECT_EQ(state["pre_keys"], json::array());
    // Listed once although three pre-key messages were opened, so the second and third found the
    // existing session.
    EXPECT_EQ(state["kyber_used"], json::array({31}));
    // The peer can have learned our identity only from our pre-key messages.
    EXPECT_EQ(Unhex(state["identity"]), us_.identity_public());

    // Their answer ends our pre-key messages.
    auto answer = PeerSeal("hi back");
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->type, SIGNAL_CIPHERTEXT_MESSAGE_TYPE_WHISPER);
    auto back = OurOpen(*answer);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, "hi back");
    Converse(4);
  }
}

TEST_F(SessionInteropTest, TheyStartFromOurBundle) {
  for (bool with_one_time : {true, false}) {
    SCOPED_TRACE(with_one_time ? "with one-time pre-key" : "without one-time pre-key");
    SetUp();
    PeerStarts(with_one_time);
    // All three are sealed before we answer, so each must be a pre-key message.
    std::vector<Sealed> first;
    for (int i = 0; i < 3; ++i) {
      auto s = PeerSeal("hello " + std::to_string(i));
      ASSERT_TRUE(s.has_value()) << s.error();
      EXPECT_EQ(s->type, SIGNAL_CIPHERTEXT_MESSAGE_TYPE_PRE_KEY);
      first.push_back(*s);
    }
    for (int i = 0; i < 3; ++i) {
      auto opened = OurOpen(first[static_cast<size_t>(i)]);
      ASSERT_TRUE(opened.has_value()) << opened.error();
      EXPECT_EQ(*opened, "hello " + std::to_string(i));
    }
    // The one-time pre-key is gone, the Kyber pre-key was reported used once, with the
    // signed pre-key id and the peer's base key.
    EXPECT_EQ(us_.pre_keys.count(11), 0u);
    ASSERT_EQ(us_.kyber_used.size(), 1u);
    EXPECT_EQ(us_.kyber_used[0].id, 13u);
    EXPECT_EQ(us_.kyber_used[0].signed_pre_key_id, 12u);
    // One type byte followed by the 32 bytes of the public key.
    EXPECT_EQ(us_.kyber_used[0].base_key.size(), 33u);
    EXPECT_EQ(us_.identities[std::string(kPeerName) + ".7"], peer_identity_);
    Converse(4);
  }
}

TEST_F(SessionInteropTest, OutOfOrderAndDuplicatedDelivery) {
  PeerStarts(true);
  auto first = PeerSeal("start");
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(OurOpen(*first).has_value());
  // Gets both sides past pre-key messages. The peer's "theirs 0" takes counter 0 of its chain and
  // nothing of ours follows it, so a0 to a5 continue that chain at counters 1 to 6.
  Converse(1);

  // The fixed seed makes a failing order repeatable with the same standard library.
  std::mt19937 shuffle(7);
  // Their messages to us: two chains (a ratchet step in between), delivered shuffled, with
  // some from the older chain after the newer one.
  std::vector<std::pair<Sealed, std::string>> inbound;
  for (int i = 0; i < 6; ++i) {
    std::string text = "a" + std::to_string(i);
    auto s = PeerSeal(text);
    ASSERT_TRUE(s.has_value()) << s.error();
    inbound.emplace_back(*s, text);
  }
  {
    // One of theirs opened and answered, so their next messages use a new chain.
    auto opened = OurOpen(inbound[5].first);
    // Opening a5 first skips counters 1 to 5, so we must keep the keys for a0 to a4 until those
    // messages arrive.
    ASSERT_TRUE(opened.has_value()) << opened.error();
    Sealed ours = OurSeal("step");
    ASSERT_TRUE(PeerOpen(ours).has_value());
  }
  // Copied before the erase, which destroys the element. It has to leave the list because it is
  // already open and would be refused in the loop where each message must succeed.
  const Sealed already_opened = inbound[5].first;
  inbound.erase(inbound.begin() + 5);
  for (int i = 0; i < 6; ++i) {
    std::string text = "b" + std::to_string(i);
    auto s = PeerSeal(text);
    ASSERT_TRUE(s.has_value()) << s.error();
    inbound.emplace_back(*s, text);
  }
  std::shuffle(inbound.begin(), inbound.end(), shuffle);
  // The five older messages use kept keys wherever they fall, even after the b messages have moved
  // us on to the newer chain.
  for (const auto& [sealed, text] : inbound) {
    SCOPED_TRACE(text);
    auto opened = OurOpen(sealed);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(*opened, text);
  }
  // Every one of them again, and the first one: all refused as duplicates.
  inbound.emplace_back(already_opened, "a5");
  for (const auto& [sealed, text] : inbound) {
    SCOPED_TRACE(text);
    auto again = OurOpen(sealed);
    ASSERT_FALSE(again.has_value());
    // The counters differ from message to message, so only the start of the text is compared.
    EXPECT_TRUE(again.error().Text().starts_with("sigproto: duplicate message: counter "))
        << again.error();
  }

  // Ours to them, shuffled; then a duplicate, which libsignal refuses too.
  std::vector<std::pair<Sealed, std::string>> outbound;
  // Nothing from the peer is opened in between, so all eight share one sending chain and the
  // shuffle tests skipped keys on the peer's side.
  for (int i = 0; i < 8; ++i) {
    std::string text = "c" + std::to_string(i);
    outbound.emplace_back(OurSeal(text), text);
  }
  std::shuffle(outbound.begin(), outbound.end(), shuffle);
  for (const auto& [sealed, text] : outbound) {
    SCOPED_TRACE(text);
    auto opened = PeerOpen(sealed);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(*opened, text);
  }
  // Any index would do, since the loop above opened all of them.
  auto dup = PeerOpen(outbound[3].first);
  ASSERT_FALSE(dup.has_value());
  // This is libsignal's wording, so the check depends on the text that library reports.
  EXPECT_NE(dup.error().Text().find("message with old counter"), std::string::npos) << dup.error();
  Converse(2);
}

TEST_F(SessionInteropTest, BothStartAtOnce) {
  // Each side processes the other's bundle and sends before seeing anything from the other.
  auto their_bundle = peer_.Call(
      {{"op", "bundle"}, {"pre_key_id", 5}, {"signed_pre_key_id", 21}, {"kyber_pre_key_id", 31}});
  ASSERT_TRUE(their_bundle.has_value()) << their_bundle.error();
  ASSERT_TRUE(us_.ProcessBundle(kPeerName, kPeerDevice, FromJson(*their_bundle)).has_value());
  // The two sessions have different base keys, so neither side can take the other's first message
  // for part of the session it started itself.
  PeerStarts(true);

  Sealed ours = OurSeal("from us");
  ASSERT_EQ(ours.type, SIGNAL_CIPHERTEXT_MESSAGE_TYPE_PRE_KEY);
  auto theirs = PeerSeal("from them");
  ASSERT_TRUE(theirs.has_value()) << theirs.error();
  // Both are sealed before either is opened. Had one side read the other's message first, it would
  // have answered on that session and there would be no collision.
  ASSERT_EQ(theirs->type, SIGNAL_CIPHERTEXT_MESSAGE_TYPE_PRE_KEY);

  auto at_peer = PeerOpen(ours);
  ASSERT_TRUE(at_peer.has_value()) << at_peer.error();
  EXPECT_EQ(*at_peer, "from us");
  // Opening this makes the peer's session our current one and archives the one we started. The
  // peer has just done the reverse, so at this point each side would send on the session the other
  // began.
  auto at_us = OurOpen(*theirs);
  ASSERT_TRUE(at_us.has_value()) << at_us.error();
  EXPECT_EQ(*at_us, "from them");

  // Both now hold both sessions; the conversation settles on one of them and keeps working
  // in both directions.
  for (int i = 0; i < 4; ++i) {
    // Our first message here travels on the session the peer started; the peer finds it among its
    // archived states and makes it current again, and from then on both use the same one.
    SCOPED_TRACE(i);
    Sealed o = OurSeal("o" + std::to_string(i));
    auto po = PeerOpen(o);
    ASSERT_TRUE(po.has_value()) << po.error();
    EXPECT_EQ(*po, "o" + std::to_string(i));
    auto t = PeerSeal("t" + std::to_string(i));
    ASSERT_TRUE(t.has_value()) << t.error();
    auto ot = OurOpen(*t);
    ASSERT_TRUE(ot.has_value()) << ot.error();
    EXPECT_EQ(*ot, "t" + std::to_string(i));
  }
  // The loop above checks only the text. This also requires Signal messages in both directions, so
  // it shows that the sides have settled.
  Converse(2);
}

}  // namespace
}  // namespace vostrel::sigproto
