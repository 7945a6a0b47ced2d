#pragma once
// Test devices for the engine: an account database in a temporary directory, its key store
// with a fresh identity, and an engine over it. Also a Prng that plays back chosen values.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/encoding.h"
#include "base/random.h"
#include "base/testing/temp_dir.h"
#include "client/crypto/crypto.h"
#include "client/crypto/libsignal/engine.h"
#include "client/store/store.h"

namespace vostrel::libsignal::testing {

using testkit::TempDir;

inline constexpr std::string_view kPassphrase = "engine test passphrase";

// Plays back the given values from Uint64 (Uint64n(n) of a value v below n is v), then counts
// upwards from 1000.
class ScriptedPrng final : public Prng {
 public:
  explicit ScriptedPrng(std::deque<uint64_t> values) : values_(std::move(values)) {}
  uint64_t Uint64() override {
    if (values_.empty()) return next_++;
    uint64_t v = values_.front();
    values_.pop_front();
    return v;
  }

 private:
  std::deque<uint64_t> values_;
  uint64_t next_ = 1000;
};

// One device: its database, key store (with an identity) and engine.
struct Device {
  crypto::Address address;
  std::unique_ptr<store::DB> db;
  std::shared_ptr<store::KeyStore> keys;
  std::unique_ptr<Engine> engine;
  uint32_t registration_id = 0;
};

// Opens <dir>/<name>.db, stores a new identity and makes an engine for `address`.
inline std::unique_ptr<Device> NewDevice(const TempDir& dir, std::string_view name,
                                         crypto::Address address, const Options& options = {}) {
  const Context ctx = Context::Background();
  auto device = std::make_unique<Device>();
  device->address = std::move(address);
  auto db = store::DB::Open(ctx, dir.Path(std::string(name) + ".db"), AsBytes(kPassphrase));
  EXPECT_TRUE(db.has_value()) << db.error();
  if (!db) return nullptr;
  device->db = std::move(*db);
  device->keys = std::make_shared<store::KeyStore>(device->db->Keys());
  auto identity = GenerateIdentity();
  EXPECT_TRUE(identity.has_value()) << identity.error();
  if (!identity) return nullptr;
  auto set = device->keys->SetIdentity(ctx, identity->KeyPair, identity->RegistrationID);
  EXPECT_TRUE(set.has_value()) << set.error();
  device->registration_id = identity->RegistrationID;
  auto engine = Engine::New(device->keys, device->address, options);
  EXPECT_TRUE(engine.has_value()) << engine.error();
  if (!engine) return nullptr;
  device->engine = std::move(*engine);
  return device;
}

// The bundle a server would hand out for `device` from what it published: the one-time
// pre-key at `one_time` (none when negative) and the Kyber pre-key at `kyber`.
inline crypto::PreKeyBundle BundleOf(const Device& device, const crypto::PublishedPreKeys& keys,
                                     int one_time, size_t kyber = 0) {
  crypto::PreKeyBundle b;
  b.RegistrationID = device.registration_id;
  b.DeviceID = device.address.DeviceID;
  b.IdentityKey = keys.IdentityKey;
  b.SignedPreKeyID = keys.SignedPreKeyID;
  b.SignedPreKeyPublic = keys.SignedPreKeyPublic;
  b.SignedPreKeySignature = keys.SignedPreKeySignature;
  if (one_time >= 0) {
    b.HasPreKey = true;
    b.PreKeyID = keys.OneTimePreKeys.at(static_cast<size_t>(one_time)).ID;
    b.PreKeyPublic = keys.OneTimePreKeys.at(static_cast<size_t>(one_time)).PublicKey;
  }
  b.KyberPreKeyID = keys.KyberPreKeys.at(kyber).ID;
  b.KyberPreKeyPublic = keys.KyberPreKeys.at(kyber).PublicKey;
  b.KyberPreKeySignature = keys.KyberPreKeys.at(kyber).Signature;
  return b;
}

}  // namespace vostrel::libsignal::testing
