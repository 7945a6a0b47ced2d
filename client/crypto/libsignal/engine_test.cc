// Engine life, call frames, the call table, the store callbacks and the conversions at the C
// boundary, over an in-memory store.

#include "client/crypto/libsignal/engine.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "client/crypto/crypto.h"
#include "client/crypto/libsignal/callbacks.h"
#include "client/crypto/libsignal/internal.h"
#include "client/crypto/libsignal/testing/memory_store.h"
#include "client/sigproto/signal_ffi.h"

namespace vostrel::libsignal {
namespace {

using internal::EngineAccess;
using testing::MemoryStore;

// The two addresses differ in both user ID and device ID, so a callback that mixed them up would
// miss in the store's maps. Both device IDs are non-zero because Engine::New refuses zero.
const crypto::Address kSelf{.UserID = "8b0e5b2c-3f7a-4c1e-9d2a-6a0f1b2c3d4e", .DeviceID = 1};
const crypto::Address kPeer{.UserID = "1c9d8e7f-6a5b-4c3d-8e2f-0a1b2c3d4e5f", .DeviceID = 7};

// Generates a fresh identity per call, so two stores don't share keys. A failed generation marks
// the test as failed and returns a store without an identity instead of reading an empty result.
std::shared_ptr<MemoryStore> StoreWithIdentity() {
  auto store = std::make_shared<MemoryStore>();
  auto identity = GenerateIdentity();
  EXPECT_TRUE(identity.has_value());
  if (identity) {
    store->identity = identity->KeyPair;
    store->registration_id = identity->RegistrationID;
  }
  return store;
}

// Returns null after a failed construction. The ASSERT macros can't be used in a function that
// returns a value, so callers have to assert on the pointer themselves before using it.
std::unique_ptr<Engine> MustNew(std::shared_ptr<crypto::Store> store,
                                const crypto::Address& self = kSelf) {
  auto engine = Engine::New(std::move(store), self);
  // The streamed operand is evaluated only when the expectation fails, so error() is not called on
  // a result that holds an engine.
  EXPECT_TRUE(engine.has_value()) << engine.error();
  return engine ? std::move(*engine) : nullptr;
}

// A library address owned by the test.
internal::AddressObj MustAddress(const crypto::Address& a) {
  // The returned object destroys the address when it goes out of scope, so it has to outlive each
  // callback that is given its raw pointer. On failure it is empty and get() gives null.
  auto address = internal::ProtocolAddress(a.UserID, a.DeviceID);
  EXPECT_TRUE(address.has_value()) << address.error();
  return address ? std::move(*address) : internal::AddressObj();
}

TEST(LibsignalEngineNew, RefusesMissingStoreOrSelf) {
  struct Case {
    std::string name;
    bool with_store;
    crypto::Address self;
    std::string want;
  };
  // The second case breaks both rules at once and expects the store message, which fixes the order
  // of the checks: store first, then self. The last two cases each spoil one half of the address.
  const std::vector<Case> cases = {
      {"no store", false, kSelf, "libsignal: store is required"},
      {"no store checked first", false, crypto::Address{}, "libsignal: store is required"},
      {"empty user id", true, crypto::Address{.UserID = "", .DeviceID = 1},
       "libsignal: self address is required"},
      {"device zero", true, crypto::Address{.UserID = kSelf.UserID, .DeviceID = 0},
       "libsignal: self address is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = Engine::New(c.with_store ? std::make_shared<MemoryStore>() : nullptr, c.self);
    ASSERT_FALSE(engine.has_value());
    EXPECT_EQ(engine.error().Text(), c.want);
  }
}

// Both engines are alive together, so their handles must differ: the handle is the key in the
// process-wide call table, and a shared one would lead one engine's callbacks to the other's
// frame. The ctx pointer must not be null because Resolve finds nothing for a null ctx.
TEST(LibsignalEngineNew, HandlesAreDistinctAndNonZero) {
  auto a = MustNew(std::make_shared<MemoryStore>());
  auto b = MustNew(std::make_shared<MemoryStore>());
  ASSERT_TRUE(a && b);
  EXPECT_NE(EngineAccess::Handle(*a), 0u);
  EXPECT_NE(EngineAccess::Handle(*b), 0u);
  EXPECT_NE(EngineAccess::Handle(*a), EngineAccess::Handle(*b));
  EXPECT_NE(EngineAccess::CtxPtr(*a), nullptr);
}

TEST(LibsignalEngineClose, ClosedEngineRefusesFramesAndLeavesNoEntry) {
  const Context ctx = Context::Background();
  auto store = StoreWithIdentity();
  store->sessions[kPeer] = ToBytes("a stored session");  // so Encrypt reaches its frame
  auto engine = MustNew(store);
  ASSERT_TRUE(engine);
  // Taken while the engine is still open, so the table lookups below don't depend on what Close
  // does to the engine's fields.
  const uint64_t handle = EngineAccess::Handle(*engine);
  ASSERT_TRUE(engine->Close(ctx).has_value());
  EXPECT_EQ(EngineAccess::CtxPtr(*engine), nullptr);

  // Neither the bundle nor the message is well formed. Since the cases still expect
  // ErrEngineClosed, the closed check has to win over any complaint about the input.
  crypto::PreKeyBundle bundle;
  bundle.KyberPreKeyPublic = ToBytes("kyber");
  const crypto::Message message{.Type = 2, .Ciphertext = ToBytes("ciphertext")};
  MemoryStore other;
  // The call table is shared by the whole process, so the test compares with this baseline and not
  // with zero.
  const size_t entries_before = internal::CallTableSize();
  struct Case {
    std::string name;
    std::function<Result<>()> call;
  };
  // Reduces results of different value types to Result<>, so that all the calls fit one Case type.
  // The value is dropped and the error is passed on unchanged.
  auto drop = [](auto r) -> Result<> {
    if (!r) return r.error();
    return Ok();
  };
  const std::vector<Case> cases = {
      {"GeneratePreKeys", [&] { return drop(engine->GeneratePreKeys(ctx, 1, 1)); }},
      {"ProcessPreKeyBundle", [&] { return engine->ProcessPreKeyBundle(ctx, kPeer, bundle); }},
      {"Encrypt", [&] { return drop(engine->Encrypt(ctx, kPeer, AsBytes("hello"))); }},
      {"Decrypt", [&] { return drop(engine->Decrypt(ctx, kPeer, message)); }},
      {"DecryptWith", [&] { return drop(engine->DecryptWith(ctx, &other, kPeer, message)); }},
      {"Decrypt of type 1",
       [&] { return drop(engine->Decrypt(ctx, kPeer, {.Type = 1, .Ciphertext = {1}})); }},
      {"frame", [&] { return drop(EngineAccess::Begin(*engine, ctx, nullptr)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store->calls.clear();
    auto r = c.call();
    ASSERT_FALSE(r.has_value());
    // Checks both the sentinel and the exact text: callers match with Is, and the text shows that
    // no wrapping was added on the way out.
    EXPECT_TRUE(Is(r.error(), ErrEngineClosed));
    EXPECT_EQ(r.error().Text(), "libsignal: engine is closed");
    EXPECT_FALSE(internal::CallTableHas(handle));
    EXPECT_EQ(internal::CallTableSize(), entries_before);
    // The store handed to DecryptWith must see no call either, so the refusal comes before that
    // store is used. This log is not cleared between cases, so a stray call would also fail the
    // later ones.
    EXPECT_TRUE(other.calls.empty());
  }
}

// Operations that open no frame still answer from the store after Close. A second Close succeeds
// like the first, so owners need not track whether they have already closed the engine.
TEST(LibsignalEngineClose, CloseIsIdempotentAndUnframedOperationsKeepWorking) {
  const Context ctx = Context::Background();
  auto store = StoreWithIdentity();
  auto engine = MustNew(store);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->Close(ctx).has_value());
  ASSERT_TRUE(engine->Close(ctx).has_value());

  // The store holds no session for kPeer, so the right answer is a successful false and not an
  // error.
  auto has = engine->HasSession(ctx, kPeer);
  ASSERT_TRUE(has.has_value()) << has.error();
  EXPECT_FALSE(*has);
  auto identity = engine->Identity(ctx);
  ASSERT_TRUE(identity.has_value()) << identity.error();
  EXPECT_EQ(*identity, store->identity->PublicKey);
  auto reg = engine->RegistrationID(ctx);
  ASSERT_TRUE(reg.has_value()) << reg.error();
  EXPECT_EQ(*reg, store->registration_id);
  // Signs with the stored private key and then verifies with the key that Identity returned, which
  // ties the two halves of the identity together on a closed engine.
  auto sig = engine->SignWithIdentity(ctx, AsBytes("statement"));
  ASSERT_TRUE(sig.has_value()) << sig.error();
  auto ok = engine->VerifyIdentitySignature(ctx, *identity, AsBytes("statement"), *sig);
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(*ok);
}

TEST(LibsignalEngineFrame, FrameHoldsOneEntryWithItsStore) {
  const Context ctx = Context::Background();
  auto own = std::make_shared<MemoryStore>();
  MemoryStore given;
  auto a = MustNew(own);
  auto b = MustNew(std::make_shared<MemoryStore>());
  ASSERT_TRUE(a && b);
  const uint64_t ha = EngineAccess::Handle(*a);
  const uint64_t hb = EngineAccess::Handle(*b);

  {
    // A null store selects the engine's own store, as the check against own.get() shows.
    auto frame = EngineAccess::Begin(*a, ctx, nullptr);
    ASSERT_TRUE(frame.has_value()) << frame.error();
    internal::CallCtx* call = internal::CallCtxFor(ha);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->store, own.get());
    // CallCtxFor looks up by handle, while Resolve starts from the ctx pointer and reads the
    // handle from its cell. Both must arrive at the same entry, since callbacks receive nothing
    // but the pointer.
    EXPECT_EQ(internal::Resolve(EngineAccess::CtxPtr(*a)), call);
    // Engine b has no frame yet, so a's entry must not answer for b's handle.
    EXPECT_EQ(internal::CallCtxFor(hb), nullptr);

    // Frames of different engines stand side by side.
    auto other = EngineAccess::Begin(*b, ctx, &given);
    ASSERT_TRUE(other.has_value()) << other.error();
    ASSERT_NE(internal::CallCtxFor(hb), nullptr);
    // A store passed to Begin takes the place of the engine's own for that frame.
    EXPECT_EQ(internal::CallCtxFor(hb)->store, &given);
    EXPECT_TRUE(internal::CallTableHas(ha));

    // This frame is ended by hand and the other one by its destructor at the end of the block,
    // which covers both ways out. The destructor of `frame` then calls End a second time, and that
    // call has to be harmless.
    ASSERT_TRUE(frame->End().has_value());
    EXPECT_FALSE(internal::CallTableHas(ha));
    EXPECT_TRUE(internal::CallTableHas(hb));
  }
  EXPECT_FALSE(internal::CallTableHas(hb));
  // The engine's mutex was released: another frame opens.
  auto again = EngineAccess::Begin(*a, ctx, nullptr);
  ASSERT_TRUE(again.has_value()) << again.error();
}

// Calls one callback with `ctx` and arguments that must not be touched before the call
// context is found.
using CallbackCall = std::function<int(void* ctx)>;

// Pairs each callback's name with a closure that takes the ctx under test. Records and keys are
// passed as null, so a callback that looked at its arguments before finding its call context would
// run into a null pointer.
std::vector<std::pair<std::string, CallbackCall>> AllCallbacks() {
  // Static because the closures capture only the raw pointer from get(); a local object would be
  // destroyed on return and leave them dangling.
  static const internal::AddressObj peer = MustAddress(kPeer);
  const SignalProtocolAddress* addr = peer.get();
  return {
      {"load_session",
       [=](void* c) {
         SignalSessionRecord* r = nullptr;
         return chatLoadSession(c, &r, addr);
       }},
      {"store_session", [=](void* c) { return chatStoreSession(c, addr, nullptr); }},
      {"get_local_identity_key_pair",
       [](void* c) {
         SignalIdentityKeyPairOut p{nullptr, nullptr};
         return chatGetIdentityKeyPair(c, &p);
       }},
      {"get_local_registration_id",
       [](void* c) {
         uint32_t id = 0;
         return chatGetLocalRegistrationID(c, &id);
       }},
      {"get_identity_key",
       [=](void* c) {
         SignalPublicKey* k = nullptr;
         return chatGetIdentity(c, &k, addr);
       }},
      {"save_identity_key",
       [=](void* c) {
         uint8_t replaced = 0;
         return chatSaveIdentity(c, &replaced, addr, nullptr);
       }},
      {"is_trusted_identity",
       [=](void* c) {
         bool trusted = false;
         return chatIsTrustedIdentity(c, &trusted, addr, nullptr, 0);
       }},
      {"load_pre_key",
       [](void* c) {
         SignalPreKeyRecord* r = nullptr;
         return chatLoadPreKey(c, &r, 1);
       }},
      {"store_pre_key", [](void* c) { return chatStorePreKey(c, 1, nullptr); }},
      {"remove_pre_key", [](void* c) { return chatRemovePreKey(c, 1); }},
      {"load_signed_pre_key",
       [](void* c) {
         SignalSignedPreKeyRecord* r = nullptr;
         return chatLoadSignedPreKey(c, &r, 1);
       }},
      {"store_signed_pre_key", [](void* c) { return chatStoreSignedPreKey(c, 1, nullptr); }},
      {"load_kyber_pre_key",
       [](void* c) {
         SignalKyberPreKeyRecord* r = nullptr;
         return chatLoadKyberPreKey(c, &r, 1);
       }},
      {"store_kyber_pre_key", [](void* c) { return chatStoreKyberPreKey(c, 1, nullptr); }},
      {"mark_kyber_pre_key_used",
       [](void* c) {
         // Goes through the store record instead of calling chatMarkKyberPreKeyUsed, because the
         // record's function takes two more arguments than that one. This way the step between the
         // two is covered as well.
         SignalKyberPreKeyStore rec{};
         chat_init_kyber_prekey_store(&rec, c);
         return rec.mark_kyber_pre_key_used(rec.ctx, 1, 2, nullptr);
       }},
  };
}

// Covers the two ways a callback can lack a call context: a null ctx, and a valid ctx whose handle
// has no table entry. In both, the callback must return 1 without reaching the store.
TEST(LibsignalEngineCallbacks, WithoutFrameReturnFailureAndRecordNothing) {
  const Context ctx = Context::Background();
  auto store = StoreWithIdentity();
  auto engine = MustNew(store);
  auto busy = MustNew(std::make_shared<MemoryStore>());
  ASSERT_TRUE(engine && busy);
  // Another engine's open frame must not serve this engine's ctx.
  auto busy_frame = EngineAccess::Begin(*busy, ctx, nullptr);
  // The open frame keeps the call table from being empty. With an empty table, a lookup that
  // ignored the handle would pass unnoticed.
  ASSERT_TRUE(busy_frame.has_value());

  const std::vector<std::pair<std::string, void*>> contexts = {
      {"null ctx", nullptr},
      {"engine without a frame", EngineAccess::CtxPtr(*engine)},
  };
  for (const auto& [ctx_name, c] : contexts) {
    for (const auto& [name, call] : AllCallbacks()) {
      SCOPED_TRACE(ctx_name + ": " + name);
      store->calls.clear();
      EXPECT_EQ(call(c), 1);
      EXPECT_TRUE(store->calls.empty());
    }
  }
  // A callback without a frame has nowhere to record its failure, and it must not end up in the
  // other engine's frame. That frame therefore still ends without an error.
  EXPECT_FALSE(busy_frame->Recorded().has_value());
  EXPECT_TRUE(busy_frame->End().has_value());
}

// Absence is a normal answer here: the callback returns 0 and writes null. This differs from the
// prekey loads, where a missing record is a failure.
TEST(LibsignalEngineCallbacks, AbsentSessionAndPeerIdentityLoadAsNull) {
  const Context ctx = Context::Background();
  auto store = StoreWithIdentity();
  auto engine = MustNew(store);
  ASSERT_TRUE(engine);
  auto peer = MustAddress(kPeer);
  auto frame = EngineAccess::Begin(*engine, ctx, nullptr);
  ASSERT_TRUE(frame.has_value());

  SignalSessionStore sessions{};
  // The init function fills in the function pointers and the ctx. Calling through the record takes
  // the same route as the library does.
  chat_init_session_store(&sessions, frame->Ctx());
  // A non-null value that is never dereferenced. If the callback returned 0 without writing its
  // output, the marker would still be there and the null check would fail.
  auto* marker = reinterpret_cast<SignalSessionRecord*>(0x1);
  SignalSessionRecord* record = marker;
  EXPECT_EQ(sessions.load_session(sessions.ctx, &record, peer.get()), 0);
  EXPECT_EQ(record, nullptr);

  SignalIdentityKeyStore identities{};
  chat_init_identity_store(&identities, frame->Ctx());
  auto* key_marker = reinterpret_cast<SignalPublicKey*>(0x1);
  SignalPublicKey* key = key_marker;
  EXPECT_EQ(identities.get_identity_key(identities.ctx, &key, peer.get()), 0);
  EXPECT_EQ(key, nullptr);

  uint32_t reg = 0;
  EXPECT_EQ(identities.get_local_registration_id(identities.ctx, &reg), 0);
  EXPECT_EQ(reg, store->registration_id);

  // Compares the whole log in order, so an extra or repeated store call fails the test too.
  EXPECT_EQ(store->calls,
            (std::vector<std::string>{"LoadSession", "GetIdentity", "GetLocalRegistrationID"}));
  EXPECT_TRUE(frame->End().has_value());
}

// Follows a store error from a prekey load to the frame's end: the callback returns 1, leaves the
// output null and records the error, which Recorded, Failed and End then all report.
TEST(LibsignalEngineCallbacks, MissingPreKeysRecordTheStoreError) {
  const Context ctx = Context::Background();
  auto store = StoreWithIdentity();
  auto engine = MustNew(store);
  ASSERT_TRUE(engine);
  struct Case {
    std::string name;
    std::function<int(void*)> load;
    std::string want;
  };
  // Each kind asks for its own ID, 41, 42 or 43, so the number and wording of the message show
  // which store method was reached.
  const std::vector<Case> cases = {
      {"one-time",
       [](void* c) {
         SignalPreKeyStore rec{};
         chat_init_prekey_store(&rec, c);
         SignalPreKeyRecord* out = nullptr;
         int rc = rec.load_pre_key(rec.ctx, &out, 41);
         EXPECT_EQ(out, nullptr);
         return rc;
       },
       "memory store: no prekey 41"},
      {"signed",
       [](void* c) {
         SignalSignedPreKeyStore rec{};
         chat_init_signed_prekey_store(&rec, c);
         SignalSignedPreKeyRecord* out = nullptr;
         int rc = rec.load_signed_pre_key(rec.ctx, &out, 42);
         EXPECT_EQ(out, nullptr);
         return rc;
       },
       "memory store: no signed prekey 42"},
      {"kyber",
       [](void* c) {
         SignalKyberPreKeyStore rec{};
         chat_init_kyber_prekey_store(&rec, c);
         SignalKyberPreKeyRecord* out = nullptr;
         int rc = rec.load_kyber_pre_key(rec.ctx, &out, 43);
         EXPECT_EQ(out, nullptr);
         return rc;
       },
       "memory store: no kyber prekey 43"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorded error lives in the frame's call context, so each case opens its own frame; in a
    // shared one, the previous case's error would still be present.
    auto frame = EngineAccess::Begin(*engine, ctx, nullptr);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(c.load(frame->Ctx()), 1);
    ASSERT_TRUE(frame->Recorded().has_value());
    EXPECT_EQ(frame->Recorded()->Text(), c.want);
    // The library reports no more than that a callback failed. Failed prefers the recorded store
    // error, so the caller learns the actual cause.
    EXPECT_EQ(frame->Failed(Error("libsignal: callback failed")).Text(), c.want);
    auto end = frame->End();
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error().Text(), c.want);
  }
}

// The frame keeps one error, and the latest failure replaces it: after RemovePreKey it reads
// "first failure", and after MarkKyberPreKeyUsed "second failure".
TEST(LibsignalEngineCallbacks, EachFailureOverwritesTheRecordedError) {
  const Context ctx = Context::Background();
  auto store = StoreWithIdentity();
  // Failures are planted under the name of the store method that should return them.
  store->fail.emplace("RemovePreKey", Error("first failure"));
  store->fail.emplace("MarkKyberPreKeyUsed", Error("second failure"));
  auto engine = MustNew(store);
  ASSERT_TRUE(engine);
  auto frame = EngineAccess::Begin(*engine, ctx, nullptr);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(chatRemovePreKey(frame->Ctx(), 5), 1);
  EXPECT_EQ(frame->Recorded()->Text(), "first failure");
  EXPECT_EQ(chatMarkKyberPreKeyUsed(frame->Ctx(), 6), 1);
  EXPECT_EQ(frame->Recorded()->Text(), "second failure");
  // A later success leaves the recorded error as it was.
  uint32_t reg = 0;
  EXPECT_EQ(chatGetLocalRegistrationID(frame->Ctx(), &reg), 0);
  EXPECT_EQ(frame->Recorded()->Text(), "second failure");
}

// The store is given a public key from another identity. The callback must still hand out the key
// that belongs to the private one, or the library would work with a mismatched pair.
TEST(LibsignalEngineCallbacks, IdentityKeyPairDerivesThePublicKeyFromThePrivate) {
  const Context ctx = Context::Background();
  auto store = StoreWithIdentity();
  // A copy taken before the stored public key is replaced below; it is the value the callback has
  // to reproduce.
  const Bytes derived = store->identity->PublicKey;
  auto stray = GenerateIdentity();
  ASSERT_TRUE(stray.has_value());
  store->identity->PublicKey = stray->KeyPair.PublicKey;  // stored public key disagrees
  auto engine = MustNew(store);
  ASSERT_TRUE(engine);
  auto frame = EngineAccess::Begin(*engine, ctx, nullptr);
  ASSERT_TRUE(frame.has_value());

  SignalIdentityKeyPairOut pair{nullptr, nullptr};
  ASSERT_EQ(chatGetIdentityKeyPair(frame->Ctx(), &pair), 0);
  // The callback gives up ownership of both objects, so they are wrapped at once and also get
  // destroyed if a later assertion returns early.
  internal::PrivateKeyObj priv(pair.private_key);
  internal::PublicKeyObj pub(pair.public_key);
  ASSERT_TRUE(priv && pub);
  SignalOwnedBuffer out{nullptr, 0};
  ASSERT_EQ(signal_publickey_serialize(&out, pub.get()), nullptr);
  EXPECT_EQ(internal::TakeOwned(out), derived);
}

// The record's function receives two numbers and a base key, but the store learns just the first
// number. The calls (77, 12345, key) and (78, 0, null) leave {77, 78}, and a null base key is
// accepted.
TEST(LibsignalEngineCallbacks, MarkKyberUsedReachesTheStoreWithTheIdAlone) {
  const Context ctx = Context::Background();
  auto store = StoreWithIdentity();
  auto engine = MustNew(store);
  ASSERT_TRUE(engine);
  // Generates a real key pair, so that the first call below carries a valid base key while the
  // second carries none.
  SignalPrivateKey* raw_priv = nullptr;
  ASSERT_EQ(signal_privatekey_generate(&raw_priv), nullptr);
  internal::PrivateKeyObj priv(raw_priv);
  SignalPublicKey* raw_pub = nullptr;
  ASSERT_EQ(signal_privatekey_get_public_key(&raw_pub, priv.get()), nullptr);
  internal::PublicKeyObj base_key(raw_pub);

  auto frame = EngineAccess::Begin(*engine, ctx, nullptr);
  ASSERT_TRUE(frame.has_value());
  SignalKyberPreKeyStore rec{};
  // The init function returns the record it was given, with the frame's ctx stored in it.
  ASSERT_EQ(chat_init_kyber_prekey_store(&rec, frame->Ctx()), &rec);
  EXPECT_EQ(rec.ctx, frame->Ctx());
  EXPECT_EQ(rec.mark_kyber_pre_key_used(rec.ctx, 77, 12345, base_key.get()), 0);
  EXPECT_EQ(rec.mark_kyber_pre_key_used(rec.ctx, 78, 0, nullptr), 0);
  EXPECT_EQ(store->kyber_marked, (std::vector<uint32_t>{77, 78}));
  rec.destroy(rec.ctx);  // does nothing
  EXPECT_TRUE(frame->End().has_value());
}

TEST(LibsignalEngineCallbacks, TrustQuestionsCarryTheDirection) {
  const Context ctx = Context::Background();
  auto store = StoreWithIdentity();
  auto engine = MustNew(store);
  ASSERT_TRUE(engine);
  auto peer = MustAddress(kPeer);
  auto key_bytes = GenerateIdentity();
  ASSERT_TRUE(key_bytes.has_value());
  SignalPublicKey* raw = nullptr;
  ASSERT_EQ(signal_publickey_deserialize(&raw, internal::Borrow(key_bytes->KeyPair.PublicKey)),
            nullptr);
  internal::PublicKeyObj key(raw);

  auto frame = EngineAccess::Begin(*engine, ctx, nullptr);
  ASSERT_TRUE(frame.has_value());
  // The raw direction is a plain integer at the C boundary. Zero stays 0 and other values become
  // 1, so 0, 1 and 7 reach the store as 0, 1 and 1.
  for (uint32_t direction : {0u, 1u, 7u}) {
    // Starts as false, so a true afterwards was written by the callback.
    bool trusted = false;
    EXPECT_EQ(chatIsTrustedIdentity(frame->Ctx(), &trusted, peer.get(), key.get(), direction), 0);
    EXPECT_TRUE(trusted);
  }
  EXPECT_EQ(store->directions, (std::vector<crypto::Direction>{0, 1, 1}));

  // Saving stores the serialized key under the callback's address.
  uint8_t replaced = 9;
  EXPECT_EQ(chatSaveIdentity(frame->Ctx(), &replaced, peer.get(), key.get()), 0);
  EXPECT_EQ(replaced, 0);
  EXPECT_EQ(store->peer_identities.at(kPeer), key_bytes->KeyPair.PublicKey);
}

// Makes a real library error.
SignalFfiError* LibraryError() {
  SignalPrivateKey* key = nullptr;
  const uint8_t bad[3] = {1, 2, 3};
  // Three bytes are too short for a private key, so parsing fails. The caller receives ownership
  // of the error and has to release it, which ConvertFfiError does.
  SignalFfiError* err = signal_privatekey_deserialize(&key, SignalBorrowedBuffer{bad, 3});
  EXPECT_NE(err, nullptr);
  return err;
}

// A message getter that itself fails. It leaves the output unset and returns a second error, so
// the conversion has two errors to release and no text to use.
SignalFfiError* UnreadableMessage(const SignalFfiError* /*err*/, const char** /*out*/) {
  return LibraryError();
}

TEST(LibsignalEngineErrors, LibraryErrorsBecomeEngineErrors) {
  EXPECT_TRUE(internal::CheckError(nullptr).has_value());

  SignalFfiError* err = LibraryError();
  const char* raw = nullptr;
  // The expected text is read from the same error before CheckError releases it, and copied before
  // the raw string is freed. Swapping these steps would read freed memory.
  ASSERT_EQ(signal_error_get_message(err, &raw), nullptr);
  const std::string message = raw;
  signal_free_string(raw);
  auto checked = internal::CheckError(err);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().Text(), "libsignal: " + message);
  // A malformed key is of no kind that callers act on: no protocol sentinel is attached.
  for (const Error* sentinel :
       {&crypto::ErrUntrustedIdentity, &crypto::ErrDuplicateMessage, &crypto::ErrBadMac,
        &crypto::ErrInvalidMessage, &crypto::ErrNoSession}) {
    EXPECT_FALSE(Is(checked.error(), *sentinel)) << sentinel->Text();
  }

  // Passes the failing getter in place of the default one, which leads to the fixed fallback text.
  Error unreadable = internal::ConvertFfiError(LibraryError(), UnreadableMessage);
  EXPECT_EQ(unreadable.Text(), "libsignal: unknown error (message unavailable)");
}

// With nothing recorded, the library's error comes back unchanged; with a recorded one, the
// library's error is dropped and not appended.
TEST(LibsignalEngineErrors, RecordedErrorIsPreferred) {
  const Error library("libsignal: load_pre_key returned 1");
  EXPECT_EQ(internal::StoreErrOr(std::nullopt, library).Text(), library.Text());
  const Error recorded("store: no prekey 9");
  EXPECT_EQ(internal::StoreErrOr(recorded, library).Text(), "store: no prekey 9");
}

TEST(LibsignalEngineBuffers, TakeOwnedCopiesAndEmptyIsEmpty) {
  EXPECT_TRUE(internal::TakeOwned(nullptr, 0).empty());
  // A null base decides the result whatever the length says, so five bytes are not read from a
  // null pointer.
  EXPECT_TRUE(internal::TakeOwned(nullptr, 5).empty());
  // Ownership passes to TakeOwned, so the test must not free the buffer afterwards. The same holds
  // for the zero-length buffer below, whose base is not null and still needs releasing.
  auto* base = static_cast<unsigned char*>(std::malloc(3));
  base[0] = 1;
  base[1] = 2;
  base[2] = 3;
  EXPECT_EQ(internal::TakeOwned(base, 3), (Bytes{1, 2, 3}));  // releases the buffer
  auto* zero = static_cast<unsigned char*>(std::malloc(1));
  EXPECT_TRUE(internal::TakeOwned(zero, 0).empty());  // releases it too
}

// A round trip from Address to the library's form and back. Comparing the whole Address catches a
// lost device ID as well as a wrong name.
TEST(LibsignalEngineAddress, CallbackAddressReadsNameAndDevice) {
  auto address = MustAddress(kPeer);
  auto back = internal::CallbackAddress(address.get());
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, kPeer);
}

// With a transaction runner, each call on the own store runs in one transaction and writes only
// through the store the runner hands over: a call that fails part way leaves nothing behind.
TEST(LibsignalEngineTransact, EachOwnStoreCallRunsInOneTransaction) {
  const Context ctx = Context::Background();
  auto committed = StoreWithIdentity();  // what a database would hold
  int runs = 0;
  std::map<std::string, Error> fail_in_next;  // failures planted in the next transaction
  Options options;
  // Works on a copy and moves it back only after `fn` succeeds. On an error the macro returns
  // early, the copy is dropped and `committed` stays as it was.
  options.transact = [&](const Context&,
                         const std::function<Result<>(crypto::Store&)>& fn) -> Result<> {
    // Counted before the work starts, so a transaction that fails is counted too.
    ++runs;
    MemoryStore tx = *committed;
    // Moves the planted failures into this transaction and leaves the map empty, so the next
    // transaction runs without them.
    tx.fail = std::exchange(fail_in_next, {});
    VOSTREL_RETURN_IF_ERROR(fn(tx));
    // Cleared before the commit; otherwise the planted failures would become part of the committed
    // store.
    tx.fail.clear();
    *committed = std::move(tx);
    return Ok();
  };
  // The runner captures the counter, the failure map and the store by reference. They are declared
  // before the engine, so they are destroyed after it.
  auto alice = Engine::New(committed, kSelf, options);
  ASSERT_TRUE(alice.has_value()) << alice.error();
  auto bob_store = StoreWithIdentity();
  // Bob has no runner, so his calls write straight to his store and don't change `runs`.
  auto bob = MustNew(bob_store, kPeer);
  ASSERT_TRUE(bob);
  auto bob_keys = bob->GeneratePreKeys(ctx, 1, 1);
  ASSERT_TRUE(bob_keys.has_value()) << bob_keys.error();
  crypto::PreKeyBundle bundle{
      .RegistrationID = bob_store->registration_id,
      .DeviceID = kPeer.DeviceID,
      .IdentityKey = bob_keys->IdentityKey,
      .SignedPreKeyID = bob_keys->SignedPreKeyID,
      .SignedPreKeyPublic = bob_keys->SignedPreKeyPublic,
      .SignedPreKeySignature = bob_keys->SignedPreKeySignature,
      .PreKeyID = bob_keys->OneTimePreKeys[0].ID,
      .PreKeyPublic = bob_keys->OneTimePreKeys[0].PublicKey,
      .HasPreKey = true,
      .KyberPreKeyID = bob_keys->KyberPreKeys[1].ID,
      .KyberPreKeyPublic = bob_keys->KyberPreKeys[1].PublicKey,
      .KyberPreKeySignature = bob_keys->KyberPreKeys[1].Signature,
  };

  // The runner is called once for the whole operation, however many store calls it makes, and the
  // session appears in `committed` once the copy has been moved back.
  ASSERT_TRUE((*alice)->ProcessPreKeyBundle(ctx, kPeer, bundle));
  EXPECT_EQ(runs, 1);
  ASSERT_TRUE(committed->sessions.contains(kPeer));
  auto first = (*alice)->Encrypt(ctx, kPeer, AsBytes("first"));
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(runs, 2);

  const Bytes session_before = committed->sessions.at(kPeer);
  // The failure hits the session write near the end of Encrypt. The store's own text has to come
  // back through the callback, the frame and the runner, and the session must equal the snapshot
  // taken above.
  fail_in_next.emplace("StoreSession", Error("disk full"));
  auto lost = (*alice)->Encrypt(ctx, kPeer, AsBytes("lost"));
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().Text(), "disk full");
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(committed->sessions.at(kPeer), session_before);

  // Opens the message sent before the failed one. The failed Encrypt left the committed session
  // unchanged, so both sides are still in step and Alice can read Bob's reply in run 4.
  auto opened = bob->Decrypt(ctx, kSelf, *first);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  auto reply = bob->Encrypt(ctx, kSelf, AsBytes("reply"));
  ASSERT_TRUE(reply.has_value()) << reply.error();
  auto got = (*alice)->Decrypt(ctx, kPeer, *reply);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(AsString(*got), "reply");
  EXPECT_EQ(runs, 4);

  // The request for 2 and 1 leaves 2 one-time prekeys and 2 Kyber prekeys, one Kyber key more than
  // asked for. That is also why index 1 exists in Bob's Kyber list above. All of them are written
  // in the single run 5.
  auto keys = (*alice)->GeneratePreKeys(ctx, 2, 1);
  ASSERT_TRUE(keys.has_value()) << keys.error();
  EXPECT_EQ(runs, 5);
  EXPECT_EQ(committed->prekeys.size(), 2u);
  EXPECT_EQ(committed->kyber_prekeys.size(), 2u);
  EXPECT_TRUE(committed->signed_prekeys.contains(keys->SignedPreKeyID));
}

}  // namespace
}  // namespace vostrel::libsignal
