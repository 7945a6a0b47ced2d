// Sealed boxes come from the server: Open must refuse every box but the genuine one with
// ErrCannotOpen, and a box it opens must give back exactly what was sealed. A fixed recipient
// and one genuine box are made once. The first input byte picks:
//   bit 0: 0 the genuine box with byte edits (triples: offset high, offset low, new value);
//          1 the rest of the input as the box.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/encoding.h"
#include "client/backup/box.h"

namespace {

using namespace vostrel;

void Require(bool ok) {
  if (!ok) std::abort();
}

constexpr std::string_view kLabel = "fuzz box";
constexpr std::string_view kSecretText = "the seed that was sealed, 32 b..";
const Bytes kSecret(kSecretText.begin(), kSecretText.end());

struct Fixture {
  backup::KeyPair recipient;
  Bytes aad;
  Bytes box;
};

Fixture* Setup() {
  auto* f = new Fixture;
  auto pair = backup::NewKeyPair();
  Require(pair.has_value());
  f->recipient = std::move(*pair);
  f->aad = backup::WrapAAD("ws", 1, "user", 2);
  auto box = backup::Seal(f->recipient.Public, kLabel, f->aad, kSecret);
  Require(box.has_value());
  f->box = std::move(*box);
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* f = Setup();
  if (size == 0) return 0;
  Bytes box;
  if (data[0] & 1) {
    box.assign(data + 1, data + size);
  } else {
    box = f->box;
    for (size_t i = 1; i + 2 < size; i += 3) {
      const size_t at = ((static_cast<size_t>(data[i]) << 8) | data[i + 1]) % box.size();
      box[at] = data[i + 2];
    }
  }
  auto opened = backup::Open(f->recipient, kLabel, f->aad, box);
  if (box == f->box) {
    Require(opened.has_value() && Bytes(opened->view().begin(), opened->view().end()) == kSecret);
  } else {
    Require(!opened.has_value() && Is(opened.error(), backup::ErrCannotOpen));
  }
  return 0;
}
