// Key-statement chains come from the server: VerifyChain must accept the genuine chain and refuse
// any change to it with ErrKeyChain. A genuine chain of three versions is made once. Input: one
// byte whose low two bits pick the entry count (1 to 3) and whose bit 2 asks for the pin, then
// edits (quads: entry, field, offset, new value); field 0 the statement bytes, 1 the creator's
// signature, 2 the organisation's signature, 3 the public key, 4 the version (the new value).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/encoding.h"
#include "client/backup/keys.h"
#include "client/backup/statement.h"
#include "client/backup/testing/sigproto_curve.h"
#include "client/sigproto/curve.h"

namespace {

using namespace vostrel;
using namespace vostrel::backup;

void Require(bool ok) {
  if (!ok) std::abort();
}

constexpr std::string_view kWorkspace = "ws";

struct Fixture {
  testing::SigprotoCurve curve;
  sigproto::KeyPair identity = sigproto::KeyPair::Generate();
  std::vector<SignedStatement> chain;
  Bytes pin;
};

Fixture* Setup() {
  auto* f = new Fixture;
  std::vector<KeyPair> org;
  for (uint8_t v = 1; v <= 3; ++v) {
    auto key = OrgKey(Bytes(32, v));
    Require(key.has_value());
    org.push_back(std::move(*key));
  }
  CreatorSigner signer = [f](std::span<const uint8_t> message) -> Result<Bytes> {
    return f->identity.private_key.Sign(message);
  };
  for (uint32_t v = 1; v <= 3; ++v) {
    backuppb::KeyStatement st{.workspace_id = std::string(kWorkspace),
                              .version = v,
                              .public_key = org[v - 1].Public,
                              .created_at_ms = 1700000000000,
                              .created_by_user_id = "user",
                              .created_by_device_id = 3,
                              .created_by_identity_key = f->identity.public_key.Serialize()};
    auto s = NewStatement(f->curve, signer, st, org[v == 1 ? 0 : v - 2]);
    Require(s.has_value());
    f->chain.push_back(std::move(*s));
  }
  f->pin = StatementPin(f->chain[0].Statement);
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* f = Setup();
  if (size == 0) return 0;
  const size_t n = 1 + (data[0] & 3) % 3;
  const bool pinned = (data[0] & 4) != 0;
  std::vector<SignedStatement> chain(f->chain.begin(), f->chain.begin() + n);
  for (size_t i = 1; i + 3 < size; i += 4) {
    SignedStatement& e = chain[data[i] % n];
    const uint8_t value = data[i + 3];
    Bytes* field = nullptr;
    switch (data[i + 1] % 5) {
      case 0:
        field = &e.Statement;
        break;
      case 1:
        field = &e.CreatorSignature;
        break;
      case 2:
        field = &e.OrgSignature;
        break;
      case 3:
        field = &e.PublicKey;
        break;
      default:
        e.Version = value;
        continue;
    }
    if (!field->empty()) (*field)[data[i + 2] % field->size()] = value;
  }
  bool changed = false;
  for (size_t i = 0; i < n; ++i) changed = changed || !(chain[i] == f->chain[i]);
  auto pin = pinned ? std::optional<std::span<const uint8_t>>(f->pin) : std::nullopt;
  auto got = VerifyChain(f->curve, kWorkspace, chain, pin);
  if (changed) {
    Require(!got.has_value() && Is(got.error(), ErrKeyChain));
  } else {
    Require(got.has_value() && got->version == n && got->public_key == chain[n - 1].PublicKey);
  }
  return 0;
}
