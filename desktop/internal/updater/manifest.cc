// The manifest document, its signature, the keys of the build and the state's JSON form.

#include <openssl/evp.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/format.h"
#include "base/http/url.h"
#include "base/json.h"
#include "base/primitives/openssl.h"
#include "base/text.h"
#include "desktop/internal/updater/build_info.h"
#include "desktop/internal/updater/updater.h"

namespace vostrel::updater {

namespace {

// A text that does not parse as a URL counts as not https, so callers need no separate check.
bool IsHttps(std::string_view url) {
  auto parts = http::ParseURL(url);
  return parts && parts->scheme == "https";
}

// The longest signature file read: a base64 signature with room for white space.
constexpr size_t kMaxSigFile = 1024;

}  // namespace

// Stops at the first broken rule, so the order decides which error is reported. It also changes
// the manifest: an optional dmg that is not https is emptied rather than refused, which is why the
// method is not const.
Result<> updateManifest::valid() {
  if (build <= 0 || version.empty()) return Error("manifest: no version");
  if (!IsHttps(url)) return Error("manifest: url must be https");
  // The digest is held as hexadecimal text, two characters for each of the 32 bytes of a SHA-256.
  if (sha256.size() != 64) return Error("manifest: bad sha256");
  if (!dmg.empty() && !IsHttps(dmg)) dmg.clear();
  return Ok();
}

// The result has passed both the typed reading and valid(). This function knows nothing of the
// signature; CheckSignature works on the raw bytes.
Result<updateManifest> DecodeManifest(std::string_view body) {
  auto parsed = json::Parse(body, {.first_value_only = true});
  if (!parsed) return Wrap(parsed.error(), "manifest: %w");
  json::Reader r(*parsed);
  updateManifest m;
  m.version = r.String("version");
  m.build = r.Int("build");
  m.url = r.String("url");
  m.sha256 = r.String("sha256");
  m.size = r.Int("size");
  m.dmg = r.String("dmg");
  // Asked before valid(), so that a value of the wrong type, such as {"version":2}, is reported as
  // a decoding error and not as a missing version.
  if (auto err = r.Err(); !err) return Wrap(err.error(), "manifest: %w");
  VOSTREL_RETURN_IF_ERROR(m.valid());
  return m;
}

// Passes as soon as one key verifies the signature over the exact bytes of body; a single added
// space makes it fail. Each refusal gives the same ErrBadSignature, and so does an empty key list.
Result<> CheckSignature(std::string_view body, std::string_view sig_file,
                        const std::vector<PublicKey>& keys) {
  if (sig_file.size() > kMaxSigFile) return ErrBadSignature;
  auto sig = Base64Decode(text::TrimSpace(sig_file));
  // An Ed25519 signature is 64 bytes long, so another length is refused before any key is tried.
  if (!sig || sig->size() != 64) return ErrBadSignature;
  for (const PublicKey& key : keys) {
    primitives::PkeyPtr pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    // A key that OpenSSL does not take is skipped, so it cannot keep a later one from matching.
    if (!pkey) continue;
    primitives::MdCtxPtr md(EVP_MD_CTX_new());
    // The digest argument stays null because Ed25519 hashes the message itself. For the same
    // reason the body goes in with one call below, not in pieces.
    if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
      continue;
    }
    int ok = EVP_DigestVerify(md.get(), sig->data(), sig->size(),
                              reinterpret_cast<const unsigned char*>(body.data()), body.size());
    // Only 1 means verified; a mismatch gives 0 and other failures can give a negative value,
    // which a plain truth test would accept.
    if (ok == 1) return Ok();
  }
  primitives::TakeOpenSslError();  // a refusal leaves its reason queued
  return ErrBadSignature;
}

std::vector<PublicKey> BuiltInKeys() {
  std::vector<PublicKey> keys;
  std::string_view all = build_info::kUpdateKeys;
  while (!all.empty()) {
    size_t end = all.find(';');
    std::string_view one = all.substr(0, end);
    // Moves on before the entry is judged, so that the continue below cannot loop on the same one.
    // Without a separator the rest becomes empty and the loop ends after this entry.
    all = end == std::string_view::npos ? std::string_view() : all.substr(end + 1);
    auto raw = HexDecode(one);
    if (!raw || raw->size() != 32) continue;  // CMake refuses these already
    PublicKey key;
    std::copy(raw->begin(), raw->end(), key.begin());
    keys.push_back(key);
  }
  return keys;
}

std::string BuiltVersion() { return build_info::kVersion; }
int64_t BuiltBuild() { return build_info::kBuild; }
// Has the form verifyBundle expects from "-version": it takes the word after the last blank as the
// build, so the number must stay last on the line.
std::string VersionLine() { return Sprintf("%s %d\n", BuiltVersion(), BuiltBuild()); }

// The three booleans, current and status are written even when false or empty; the other texts
// appear only when they have a value. The ordered JSON type keeps the keys in the order they are
// set here.
std::string StateJson(const UpdateState& s) {
  json::OrderedJson j = json::OrderedJson::object();
  j["supported"] = s.supported;
  j["current"] = s.current;
  j["status"] = s.status;
  if (!s.available.empty()) j["available"] = s.available;
  j["canInstall"] = s.canInstall;
  j["canMove"] = s.canMove;
  if (!s.moveTo.empty()) j["moveTo"] = s.moveTo;
  if (!s.download.empty()) j["download"] = s.download;
  if (!s.error.empty()) j["error"] = s.error;
  return json::Dump(j);
}

// Follows the same rule as StateJson: kind is always there, empty texts are left out.
std::string NoteJson(const UpdateNote& n) {
  json::OrderedJson j = json::OrderedJson::object();
  j["kind"] = n.kind;
  if (!n.version.empty()) j["version"] = n.version;
  if (!n.message.empty()) j["message"] = n.message;
  return json::Dump(j);
}

}  // namespace vostrel::updater
