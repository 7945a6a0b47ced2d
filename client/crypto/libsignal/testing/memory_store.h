/*
 * Stands in for an account database when a test needs to see or steer what the engine asks of its
 * store. Each override first goes through Enter, which logs the call and may return a planted
 * error; after that it works on the public maps, which tests fill and inspect directly. Pre-key
 * records share Load and Put, while sessions and identities are handled in their own methods
 * because a missing one is not an error. There is no locking, so calls and inspection must not
 * overlap.
 */
#pragma once
// An in-memory crypto::Store for tests of the engine's callback mechanics: maps of serialized
// records, a log of the calls it received, and errors that a test can make a method return.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/format.h"
#include "base/result.h"
#include "client/crypto/crypto.h"

namespace vostrel::libsignal::testing {

class MemoryStore final : public crypto::Store {
 public:
  // Identity.
  std::optional<crypto::IdentityKeyPair> identity;
  // Handed out only while `identity` is set; a test that sets just this number gets the "no
  // identity" error.
  uint32_t registration_id = 0;
  // Peer identities and sessions by address; pre-key records by id.
  std::map<crypto::Address, Bytes> peer_identities;
  std::map<crypto::Address, Bytes> sessions;
  std::map<uint32_t, Bytes> prekeys;
  std::map<uint32_t, Bytes> signed_prekeys;
  std::map<uint32_t, Bytes> kyber_prekeys;
  // Ids in the order they were marked, repeats included. Marking neither checks for the record nor
  // removes it.
  std::vector<uint32_t> kyber_marked;
  // The directions IsTrustedIdentity was asked with.
  std::vector<crypto::Direction> directions;
  // Method name -> the error it returns instead of doing its work.
  std::map<std::string, Error> fail;
  // The names of the methods called, in order.
  std::vector<std::string> calls;

  Result<Bytes> GetIdentity(const Context&, const crypto::Address& address) override {
    VOSTREL_RETURN_IF_ERROR(Enter("GetIdentity"));
    auto it = peer_identities.find(address);
    // An unknown address gives empty bytes, not an error.
    return it == peer_identities.end() ? Bytes{} : it->second;
  }
  Result<crypto::IdentityKeyPair> GetIdentityKeyPair(const Context&) override {
    VOSTREL_RETURN_IF_ERROR(Enter("GetIdentityKeyPair"));
    if (!identity) return Error("memory store: no identity");
    return *identity;
  }
  Result<uint32_t> GetLocalRegistrationID(const Context&) override {
    VOSTREL_RETURN_IF_ERROR(Enter("GetLocalRegistrationID"));
    if (!identity) return Error("memory store: no identity");
    return registration_id;
  }
  Result<bool> IsTrustedIdentity(const Context&, const crypto::Address& address,
                                 std::span<const uint8_t> key,
                                 crypto::Direction direction) override {
    VOSTREL_RETURN_IF_ERROR(Enter("IsTrustedIdentity"));
    // Recorded for the test to inspect; it has no influence on the answer. A planted error returns
    // before this line and leaves no entry.
    directions.push_back(direction);
    auto it = peer_identities.find(address);
    // Trust on first use: an address without a saved key is accepted, and a known one must match
    // byte for byte. Nothing is saved here.
    return it == peer_identities.end() || it->second == Bytes(key.begin(), key.end());
  }
  Result<Secret> LoadKyberPreKey(const Context&, uint32_t id) override {
    return Load("LoadKyberPreKey", kyber_prekeys, "kyber prekey", id);
  }
  Result<Secret> LoadPreKey(const Context&, uint32_t id) override {
    return Load("LoadPreKey", prekeys, "prekey", id);
  }
  Result<Secret> LoadSession(const Context&, const crypto::Address& address) override {
    VOSTREL_RETURN_IF_ERROR(Enter("LoadSession"));
    auto it = sessions.find(address);
    // An empty Secret means there is no session yet, unlike the pre-key loads, which report an
    // error for a missing record.
    return it == sessions.end() ? Secret() : Secret(it->second);
  }
  Result<Secret> LoadSignedPreKey(const Context&, uint32_t id) override {
    return Load("LoadSignedPreKey", signed_prekeys, "signed prekey", id);
  }
  Result<> MarkKyberPreKeyUsed(const Context&, uint32_t id) override {
    VOSTREL_RETURN_IF_ERROR(Enter("MarkKyberPreKeyUsed"));
    kyber_marked.push_back(id);
    return Ok();
  }
  Result<> RemovePreKey(const Context&, uint32_t id) override {
    VOSTREL_RETURN_IF_ERROR(Enter("RemovePreKey"));
    // Erasing an id that is not there still succeeds.
    prekeys.erase(id);
    return Ok();
  }
  Result<bool> SaveIdentity(const Context&, const crypto::Address& address,
                            std::span<const uint8_t> key) override {
    VOSTREL_RETURN_IF_ERROR(Enter("SaveIdentity"));
    Bytes k(key.begin(), key.end());
    auto it = peer_identities.find(address);
    // Must be worked out before the assignment below overwrites the old key. A first save and a
    // repeat of the same key give false; a different key gives true and replaces the old one.
    const bool replaced = it != peer_identities.end() && it->second != k;
    peer_identities[address] = std::move(k);
    return replaced;
  }
  Result<> StoreKyberPreKey(const Context&, uint32_t id, std::span<const uint8_t> record) override {
    return Put("StoreKyberPreKey", kyber_prekeys, id, record);
  }
  Result<> StorePreKey(const Context&, uint32_t id, std::span<const uint8_t> record) override {
    return Put("StorePreKey", prekeys, id, record);
  }
  Result<> StoreSession(const Context&, const crypto::Address& address,
                        std::span<const uint8_t> record) override {
    VOSTREL_RETURN_IF_ERROR(Enter("StoreSession"));
    sessions[address] = Bytes(record.begin(), record.end());
    return Ok();
  }
  Result<> StoreSignedPreKey(const Context&, uint32_t id,
                             std::span<const uint8_t> record) override {
    return Put("StoreSignedPreKey", signed_prekeys, id, record);
  }

 private:
  // The call is logged before the lookup, so failed calls appear in `calls` too. The planted error
  // stays in `fail`, so later calls of that method fail as well until the test removes it.
  Result<> Enter(const std::string& name) {
    calls.push_back(name);
    auto it = fail.find(name);
    if (it != fail.end()) return it->second;
    return Ok();
  }
  Result<Secret> Load(const std::string& name, const std::map<uint32_t, Bytes>& m,
                      std::string_view kind, uint32_t id) {
    VOSTREL_RETURN_IF_ERROR(Enter(name));
    auto it = m.find(id);
    // For example, LoadPreKey with an unknown id 7 gives "memory store: no prekey 7".
    if (it == m.end()) return Error(Sprintf("memory store: no %s %d", kind, id));
    return Secret(it->second);
  }
  Result<> Put(const std::string& name, std::map<uint32_t, Bytes>& m, uint32_t id,
               std::span<const uint8_t> record) {
    VOSTREL_RETURN_IF_ERROR(Enter(name));
    // Copies the caller's bytes, replacing a record already held under this id.
    m[id] = Bytes(record.begin(), record.end());
    return Ok();
  }
};

}  // namespace vostrel::libsignal::testing
