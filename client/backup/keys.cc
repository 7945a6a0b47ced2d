/*
 * Turns 32-byte seeds and private keys into X25519 pairs with a type byte, a digit fingerprint,
 * and a typed code that can be read back. OrgKey runs a seed through HKDF and hands the result to
 * KeyPairFromPrivate, where NewKeyPair also ends, so both share one public key layout.
 * RecoveryCode and SeedFromRecoveryCode are inverses built on the same 5-bit symbol order, so a
 * change to one must be matched in the other. No state is kept between calls.
 */
#include "client/backup/keys.h"

#include <array>
#include <optional>

#include "base/format.h"
#include "base/primitives/primitives.h"
#include "base/scope_guard.h"
#include "client/backup/internal.h"
#include "client/backup/labels.h"
#include "client/backup/x25519.h"

namespace vostrel::backup {
namespace {

constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
// A seed has 256 bits and 51 symbols hold only 255, so a 52nd is needed; its last four bits are
// fill.
constexpr size_t kDataSymbols = 52;
constexpr size_t kCheckSymbols = 4;
constexpr size_t kSymbols = kDataSymbols + kCheckSymbols;
static_assert(kAlphabet.size() == 32);
static_assert(kSymbols / 4 * 5 - 1 == kRecoveryCodeLength);

// Bit p of `bytes`, counting from the most significant bit of byte 0; 0 past the end.
int BitAt(std::span<const uint8_t> bytes, size_t p) {
  // The 52nd symbol of a seed covers bits 255 to 259, so four reads fall past the 32 bytes and
  // yield the zero fill.
  if (p / 8 >= bytes.size()) return 0;
  return (bytes[p / 8] >> (7 - p % 8)) & 1;
}

// Appends the values of the first `count` 5-bit symbols of `bytes`, most significant bit first.
void AppendSymbols(std::span<const uint8_t> bytes, size_t count, std::vector<uint8_t>& out) {
  for (size_t i = 0; i < count; ++i) {
    uint8_t v = 0;
    for (size_t j = 0; j < 5; ++j) v = static_cast<uint8_t>(v << 1 | BitAt(bytes, 5 * i + j));
    out.push_back(v);
  }
}

// The four checksum symbols of a seed: the first 20 bits of its SHA-256.
std::vector<uint8_t> ChecksumSymbols(std::span<const uint8_t> seed) {
  const auto digest = primitives::Sha256(seed);
  std::vector<uint8_t> out;
  // For the seed 00 01 ... 1F the digest begins 63 0D C, which splits into 12, 12, 6 and 28 and is
  // written CC6W.
  AppendSymbols(digest, kCheckSymbols, out);
  return out;
}

// The value of one symbol of a typed code (already upper-cased), nothing for a character that
// is skipped, or -1 for a character that is refused.
int SymbolValue(char c) {
  switch (c) {
    case 'I':
    case 'L':
      return 1;
    case 'O':
      return 0;
    default:
      break;
  }
  // The alphabet has no U, so U ends as -1 just as punctuation does.
  const size_t at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

namespace internal {

Result<Secret> Agree(std::span<const uint8_t> private_key, std::span<const uint8_t> peer_public) {
  // The size is tested first, so an empty span never has its first byte read.
  if (peer_public.size() != kPublicKeySize || peer_public[0] != kKeyType) return ErrNotCurveKey;
  return X25519(private_key, peer_public.subspan(1));
}

std::optional<Bytes> DecodeBits(std::span<const uint8_t> symbols, size_t bits) {
  Bytes out((bits + 7) / 8, 0);
  for (size_t i = 0; i < symbols.size(); ++i) {
    for (size_t j = 0; j < 5; ++j) {
      const size_t p = 5 * i + j;
      if (((symbols[i] >> (4 - j)) & 1) == 0) continue;
      // A 0 past the count was passed over above, so only a set bit gets here; refusing it also
      // keeps p / 8 inside the output.
      if (p >= bits) {
        Wipe(out);
        return std::nullopt;
      }
      out[p / 8] = static_cast<uint8_t>(out[p / 8] | (0x80 >> (p % 8)));
    }
  }
  return out;
}

}  // namespace internal

Result<Secret> NewSeed(SecureRandom& random) {
  Secret seed(kSeedSize);
  random.Fill(seed.mutable_view());
  return seed;
}

Result<KeyPair> OrgKey(std::span<const uint8_t> seed) {
  if (seed.size() != kSeedSize) return ErrSeedSize;
  auto priv = primitives::HkdfSha256(seed, {}, AsBytes(kOrgKeyLabel), kPrivateKeySize);
  if (!priv) return std::move(priv).error();
  return KeyPairFromPrivate(priv->view());
}

Result<KeyPair> NewKeyPair(SecureRandom& random) {
  Secret priv(kPrivateKeySize);
  random.Fill(priv.mutable_view());
  return KeyPairFromPrivate(priv.view());
}

Result<KeyPair> KeyPairFromPrivate(std::span<const uint8_t> private_key) {
  auto u = internal::X25519Base(private_key);
  if (!u) return Wrap(u.error(), "backup: %w");
  KeyPair pair;
  pair.Private = Secret(private_key);
  pair.Public.reserve(kPublicKeySize);
  pair.Public.push_back(kKeyType);
  pair.Public.insert(pair.Public.end(), u->begin(), u->end());
  return pair;
}

std::string Fingerprint(std::span<const uint8_t> public_key) {
  Bytes input(kFingerprintLabel.begin(), kFingerprintLabel.end());
  input.push_back(0);
  input.insert(input.end(), public_key.begin(), public_key.end());
  const auto digest = primitives::Sha512(input);
  std::string out;
  out.reserve(kFingerprintLength);
  // Twelve groups use 60 of the digest's 64 bytes. Each reads five bytes as a big-endian 40-bit
  // number and keeps its last five digits: 00 00 01 86 A1 is 100001 and gives 00001.
  for (size_t g = 0; g < 12; ++g) {
    const uint8_t* b = digest.data() + 5 * g;
    const uint64_t v = (uint64_t{b[0]} << 32 | uint64_t{b[1]} << 24 | uint64_t{b[2]} << 16 |
                        uint64_t{b[3]} << 8 | uint64_t{b[4]}) %
                       100000;
    if (g > 0) out.push_back(' ');
    out += Sprintf("%05d", v);
  }
  return out;
}

Result<std::string> RecoveryCode(std::span<const uint8_t> seed) {
  if (seed.size() != kSeedSize) return ErrSeedSize;
  std::vector<uint8_t> symbols;
  symbols.reserve(kSymbols);  // no reallocation leaves a copy behind
  ScopeGuard wipe_symbols([&] { Wipe(symbols); });
  AppendSymbols(seed, kDataSymbols, symbols);
  const auto check = ChecksumSymbols(seed);
  symbols.insert(symbols.end(), check.begin(), check.end());
  std::string out;
  out.reserve(kRecoveryCodeLength);
  for (size_t i = 0; i < symbols.size(); ++i) {
    if (i > 0 && i % 4 == 0) out.push_back('-');
    out.push_back(kAlphabet[symbols[i]]);
  }
  return out;
}

Result<Secret> SeedFromRecoveryCode(std::string_view code) {
  std::vector<uint8_t> symbols;
  symbols.reserve(kSymbols);
  ScopeGuard wipe_symbols([&] { Wipe(symbols); });
  for (size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      // Upper-casing is Unicode's: of all non-ASCII characters only dotless i (U+0131) and
      // long s (U+017F) become ASCII letters. Everything else (invalid UTF-8 included) stays
      // outside the alphabet.
      const auto next = i + 1 < code.size() ? static_cast<unsigned char>(code[i + 1]) : 0;
      if (byte == 0xC4 && next == 0xB1) {
        c = 'I';
      } else if (byte == 0xC5 && next == 0xBF) {
        c = 'S';
      } else {
        return ErrRecoveryCode;
      }
      // Steps over the second byte of the pair; left in place, it would be read as a non-ASCII
      // character of its own and refused.
      ++i;
    } else if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
    // Separators may stand anywhere and in any number, since only symbols are counted. A carriage
    // return is not among them and is refused below.
    if (c == '\t' || c == '\n' || c == ' ' || c == '-') continue;
    const int v = SymbolValue(c);
    // Refusing a 57th symbol before it is stored keeps the vector within its reserved capacity, so
    // it never reallocates and the guard wipes the only buffer it used.
    if (v < 0 || symbols.size() == kSymbols) return ErrRecoveryCode;
    symbols.push_back(static_cast<uint8_t>(v));
  }
  if (symbols.size() != kSymbols) return ErrRecoveryCode;
  // Asking for 256 of the 260 bits makes DecodeBits refuse a set fill bit, so the 52nd symbol can
  // only be 0 or 16.
  auto seed = internal::DecodeBits(std::span(symbols).first(kDataSymbols), kSeedSize * 8);
  if (!seed) return ErrRecoveryCode;
  Secret out(std::move(*seed));
  const auto check = ChecksumSymbols(out.view());
  if (!std::equal(check.begin(), check.end(), symbols.begin() + kDataSymbols)) {
    return ErrRecoveryCode;
  }
  return out;
}

}  // namespace vostrel::backup
