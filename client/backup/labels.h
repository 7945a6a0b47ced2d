#pragma once
// Domain labels of the organisation backup. Each binds a key, a sealed value or a signature to
// one use. They are part of the stored format: every build that reads the same backups must use
// exactly these bytes, so never change one.

#include <cstddef>
#include <string_view>

namespace vostrel::backup {

// HKDF info that turns a version's seed into the organisation private key.
inline constexpr std::string_view kOrgKeyLabel = "VostrelBackup/v1/Org-Private";
// Hashed, then a zero byte, before the public key of a fingerprint.
inline constexpr std::string_view kFingerprintLabel = "VostrelBackup/v1/Org-Fingerprint";
// HKDF info of a segment's 64-byte key.
inline constexpr std::string_view kSegmentLabel = "VostrelBackup/v1/Segment-Key";
// Leads the message that a key statement's two signatures cover.
inline constexpr std::string_view kStatementLabel = "VostrelBackup/v1/KeyStmt";
// Leads the message by which a device vouches for its own sealing key.
inline constexpr std::string_view kSealingKeyLabel = "VostrelBackup/v1/Seal-Key";

// Sealed-box labels (HKDF info of the box key), one per kind of box.
inline constexpr std::string_view kSeedWrapLabel = "VostrelBackup/v1/Box/Seed-Wrap";
inline constexpr std::string_view kPreviousSeedLabel = "VostrelBackup/v1/Box/Previous-Seed";
inline constexpr std::string_view kRestoreGrantLabel = "VostrelBackup/v1/Box/Restore-Grant";

// Leading words of the associated data of the three kinds of box.
inline constexpr std::string_view kWrapWord = "wrap";
inline constexpr std::string_view kPreviousSeedWord = "previous";
inline constexpr std::string_view kGrantWord = "grant";

namespace label_checks {

constexpr bool IsPrintableAscii(std::string_view s) {
  for (char c : s) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

constexpr bool IsLowerWord(std::string_view s) {
  for (char c : s) {
    if (c < 'a' || c > 'z') return false;
  }
  return !s.empty();
}

}  // namespace label_checks

static_assert(kOrgKeyLabel.size() == 28);
static_assert(kFingerprintLabel.size() == 32);
static_assert(kSegmentLabel.size() == 28);
static_assert(kStatementLabel.size() == 24);
static_assert(kSealingKeyLabel.size() == 25);
static_assert(kSeedWrapLabel.size() == 30);
static_assert(kPreviousSeedLabel.size() == 34);
static_assert(kRestoreGrantLabel.size() == 34);
static_assert(kWrapWord.size() == 4);
static_assert(kPreviousSeedWord.size() == 8);
static_assert(kGrantWord.size() == 5);

// All labels are printable ASCII; in particular none holds the zero byte that separates a label
// from what follows it.
static_assert(label_checks::IsPrintableAscii(kOrgKeyLabel));
static_assert(label_checks::IsPrintableAscii(kFingerprintLabel));
static_assert(label_checks::IsPrintableAscii(kSegmentLabel));
static_assert(label_checks::IsPrintableAscii(kStatementLabel));
static_assert(label_checks::IsPrintableAscii(kSealingKeyLabel));
static_assert(label_checks::IsPrintableAscii(kSeedWrapLabel));
static_assert(label_checks::IsPrintableAscii(kPreviousSeedLabel));
static_assert(label_checks::IsPrintableAscii(kRestoreGrantLabel));
static_assert(label_checks::IsLowerWord(kWrapWord));
static_assert(label_checks::IsLowerWord(kPreviousSeedWord));
static_assert(label_checks::IsLowerWord(kGrantWord));

}  // namespace vostrel::backup
