/*
 * Checks which manifests are accepted and with what error the others are refused, when a signature
 * passes, and the exact JSON text of states and notes. The manifest cases are literal JSON, while
 * the signature cases use key pairs generated for the run. Error texts are compared as well as
 * outcomes, because they show which rule stopped the input.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "desktop/internal/updater/testing/keys.h"
#include "desktop/internal/updater/updater.h"

namespace vostrel::updater {
namespace {

// Meets the length rule of 64 characters, which is all these cases need of a digest. One more
// character gives the 65-character case.
const std::string kSha(64, 'a');

TEST(DecodeManifest, AppliesTheRulesInOrder) {
  struct Case {
    const char* name;
    std::string body;
    const char* error;  // null: accepted
    std::string dmg;    // after decoding
  };
  // Several refused bodies break more than one rule, and the expected error names the one checked
  // first. The "no version" body also has an http url and an empty digest, yet only the version is
  // reported. The accepted bodies all carry version 2.0 and build 200, which the loop relies on.
  const Case cases[] = {
      {"complete",
       R"({"version":"2.0","build":200,"url":"https://h/v.zip","sha256":")" + kSha +
           R"(","size":10,"dmg":"https://h/page","extra":true})",
       nullptr, "https://h/page"},
      {"http dmg is dropped",
       R"({"version":"2.0","build":200,"url":"https://h/v.zip","sha256":")" + kSha +
           R"(","dmg":"http://h/page"})",
       nullptr, ""},
      {"dmg that is no url is dropped",
       R"({"version":"2.0","build":200,"url":"https://h/v.zip","sha256":")" + kSha +
           R"(","dmg":"not a url"})",
       nullptr, ""},
      {"no version", R"({"build":200,"url":"http://h/v.zip","sha256":""})", "manifest: no version",
       ""},
      {"negative build", R"({"version":"2","build":-1,"url":"https://h/v.zip"})",
       "manifest: no version", ""},
      {"http url before the digest", R"({"version":"2","build":2,"url":"http://h/v.zip"})",
       "manifest: url must be https", ""},
      {"url that does not parse", R"({"version":"2","build":2,"url":"::"})",
       "manifest: url must be https", ""},
      {"65-character digest",
       R"({"version":"2","build":2,"url":"https://h/v.zip","sha256":")" + kSha + R"(a"})",
       "manifest: bad sha256", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = DecodeManifest(c.body);
    if (c.error == nullptr) {
      ASSERT_TRUE(m) << m.error();
      // The dropped links are compared with an empty string: a bad dmg must not make the manifest
      // fail.
      EXPECT_EQ(m->dmg, c.dmg);
      EXPECT_EQ(m->build, 200);
      EXPECT_EQ(m->version, "2.0");
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().Text(), c.error);
    }
  }
}

TEST(DecodeManifest, DecodingFailuresAreWrapped) {
  // Three ways to fail before the rules are reached: text cut off in the middle, a number where a
  // string belongs, and no text at all.
  for (std::string body : {std::string(R"({"version":"2.0","build":)"),
                           std::string(R"({"version":2})"), std::string("")}) {
    SCOPED_TRACE(body);
    auto m = DecodeManifest(body);
    ASSERT_FALSE(m);
    EXPECT_THAT(m.error().Text(), ::testing::StartsWith("manifest: "));
    // An empty manifest would fail valid() with "no version". Ruling that text out shows the
    // decoding error was returned first.
    EXPECT_THAT(m.error().Text(), ::testing::Not(::testing::HasSubstr("no version")));
  }
}

TEST(CheckSignature, OnlyATrustedKeyOverTheExactBytesPasses) {
  auto key = updatertest::SigningKey::Generate();
  // A second valid key that did not sign the body. It serves both as an unknown key and as a first
  // key that must not stop the search.
  auto other = updatertest::SigningKey::Generate();
  const std::string body = R"({"version":"2.0","build":200})";
  const std::string sig = key.SignFile(body);
  // Valid base64 of a single byte, so it decodes well and is refused only for not being 64 bytes
  // long.
  std::string flipped = Base64Encode(ToBytes("x")) + "\n";
  struct Case {
    const char* name;
    std::string body;
    std::string sig;
    std::vector<PublicKey> keys;
    bool ok;
  };
  // White space around the signature file is allowed, while one extra space in the body is not:
  // the file is trimmed before decoding, but the signed bytes are taken as they are.
  const Case cases[] = {
      {"good", body, sig, {key.Public()}, true},
      {"second trusted key", body, sig, {other.Public(), key.Public()}, true},
      {"white space around", body, "  \n" + sig + "\r\n", {key.Public()}, true},
      {"one byte more", body + " ", sig, {key.Public()}, false},
      {"unknown key", body, sig, {other.Public()}, false},
      {"no trusted key", body, sig, {}, false},
      {"empty file", body, "", {key.Public()}, false},
      {"short signature", body, flipped, {key.Public()}, false},
      {"not base64", body, "%%%%", {key.Public()}, false},
      {"signature with a byte changed",
       body,
       [&] {
         // The last character of the signature file is cut off before decoding, since this call
         // does not trim as CheckSignature does.
         auto raw = Base64Decode(sig.substr(0, sig.size() - 1)).value();
         // Flips one bit and keeps the length at 64, so the refusal has to come from the
         // verification and not from the length check.
         raw[10] ^= 1;
         return Base64Encode(raw);
       }(),
       {key.Public()},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = CheckSignature(c.body, c.sig, c.keys);
    if (c.ok) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      // The error is checked by identity and by text, so malformed files and failed verifications
      // must look the same to a caller.
      EXPECT_TRUE(Is(r.error(), ErrBadSignature));
      EXPECT_EQ(r.error().Text(), "manifest: bad signature");
    }
  }
}

TEST(StateJson, KeysInOrderAndEmptyTextsLeftOut) {
  // A default state shows the keys that are always written. Its status is "idle" without being set
  // here, so the default belongs to what is tested.
  EXPECT_EQ(
      StateJson({}),
      R"({"supported":false,"current":"","status":"idle","canInstall":false,"canMove":false})");
  UpdateState full{.supported = true,
                   .current = "1.0",
                   .status = "error",
                   .available = "2.0",
                   .canInstall = false,
                   .canMove = true,
                   .moveTo = "/opt",
                   .download = "https://h/p",
                   .error = "Updated. Quit and reopen Vostrel to finish."};
  // Compared as one string and not as parsed JSON, because the order of the keys is part of the
  // check.
  EXPECT_EQ(StateJson(full),
            R"({"supported":true,"current":"1.0","status":"error","available":"2.0",)"
            R"("canInstall":false,"canMove":true,"moveTo":"/opt","download":"https://h/p",)"
            R"("error":"Updated. Quit and reopen Vostrel to finish."})");
  // The first note has neither version nor message and the second has only a version, so each
  // optional key is seen to be left out on its own account.
  EXPECT_EQ(NoteJson({.kind = "checking"}), R"({"kind":"checking"})");
  EXPECT_EQ(NoteJson({.kind = "current", .version = "1.0"}),
            R"({"kind":"current","version":"1.0"})");
}

}  // namespace
}  // namespace vostrel::updater
