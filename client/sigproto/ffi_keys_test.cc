// The C interface of keys and signatures, driven the way a C caller drives it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "client/sigproto/curve.h"
#include "client/sigproto/signal_ffi.h"

namespace {

using vostrel::Bytes;

// The result points into `b`, so `b` must outlive the call that reads it. A temporary such as
// Bytes(31, 1) passed in the same expression is fine, as it lives until that full expression ends.
// An empty vector is passed as a null base with length 0.
SignalBorrowedBuffer Borrow(const Bytes& b) { return {b.empty() ? nullptr : b.data(), b.size()}; }

// The error's message, released; "" for no error.
std::string Message(SignalFfiError* err) {
  if (err == nullptr) return "";
  const char* text = nullptr;
  // Reading the message can itself fail and return a second error, so that result is checked as
  // well.
  SignalFfiError* second = signal_error_get_message(err, &text);
  EXPECT_EQ(second, nullptr);
  // A null text becomes "(no text)" rather than "", because callers compare with "" to mean
  // success. The copy has to be made before the two frees below.
  std::string out = text != nullptr ? text : "(no text)";
  signal_free_string(text);
  signal_error_free(err);
  return out;
}

// Copies and releases an owned buffer.
Bytes Take(SignalOwnedBuffer buf) {
  Bytes out(buf.base, buf.base + buf.length);
  signal_free_buffer(buf.base, buf.length);
  return out;
}

TEST(FfiKeysTest, GenerateSerializeDeserializeSignVerify) {
  SignalPrivateKey* priv = nullptr;
  ASSERT_EQ(Message(signal_privatekey_generate(&priv)), "");
  ASSERT_NE(priv, nullptr);

  // One `buf` is reused through the test. Take releases its contents before the next call
  // overwrites it, which would otherwise leak the earlier buffer.
  SignalOwnedBuffer buf{};
  ASSERT_EQ(Message(signal_privatekey_serialize(&buf, priv)), "");
  const Bytes priv_bytes = Take(buf);
  ASSERT_EQ(priv_bytes.size(), 32u);

  SignalPublicKey* pub = nullptr;
  ASSERT_EQ(Message(signal_privatekey_get_public_key(&pub, priv)), "");
  ASSERT_EQ(Message(signal_publickey_serialize(&buf, pub)), "");
  const Bytes pub_bytes = Take(buf);
  ASSERT_EQ(pub_bytes.size(), 33u);
  // The 33 bytes are the type byte 0x05 followed by the 32 bytes of the key.
  EXPECT_EQ(pub_bytes[0], 0x05);

  // The same key through the C++ interface.
  auto cpp_priv = vostrel::sigproto::PrivateKey::Deserialize(priv_bytes);
  ASSERT_TRUE(cpp_priv.has_value());
  EXPECT_EQ(cpp_priv->GetPublicKey().Serialize(), pub_bytes);

  const Bytes msg = vostrel::ToBytes("signed through C");
  ASSERT_EQ(Message(signal_privatekey_sign(&buf, priv, Borrow(msg))), "");
  const Bytes sig = Take(buf);
  ASSERT_EQ(sig.size(), 64u);

  SignalPublicKey* pub2 = nullptr;
  ASSERT_EQ(Message(signal_publickey_deserialize(&pub2, Borrow(pub_bytes))), "");
  struct Case {
    std::string name;
    Bytes msg, sig;
    bool ok;
  };
  Bytes bad_sig = sig;
  // Flips the lowest bit of one byte, so the length stays 64 and only the contents are wrong.
  bad_sig[10] ^= 1;
  const std::vector<Case> cases = {
      {"valid", msg, sig, true},
      {"other message", vostrel::ToBytes("other"), sig, false},
      {"tampered signature", msg, bad_sig, false},
      {"empty signature", msg, {}, false},
      {"empty message", {}, sig, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from the opposite of the expected answer makes the case fail if the call returns
    // success without writing `ok`.
    bool ok = !c.ok;
    ASSERT_EQ(Message(signal_publickey_verify(&ok, pub2, Borrow(c.msg), Borrow(c.sig))), "");
    EXPECT_EQ(ok, c.ok);
  }
  // Signing the empty message works and verifies.
  ASSERT_EQ(Message(signal_privatekey_sign(&buf, priv, SignalBorrowedBuffer{nullptr, 0})), "");
  const Bytes empty_sig = Take(buf);
  bool ok = false;
  ASSERT_EQ(Message(signal_publickey_verify(&ok, pub2, SignalBorrowedBuffer{nullptr, 0},
                                            Borrow(empty_sig))),
            "");
  EXPECT_TRUE(ok);

  // A private key read back signs for the same public key.
  SignalPrivateKey* priv2 = nullptr;
  ASSERT_EQ(Message(signal_privatekey_deserialize(&priv2, Borrow(priv_bytes))), "");
  // The second signature is judged by verifying it and not by comparing it with `sig`, so the test
  // does not depend on signing being deterministic.
  ASSERT_EQ(Message(signal_privatekey_sign(&buf, priv2, Borrow(msg))), "");
  const Bytes sig2 = Take(buf);
  ASSERT_EQ(Message(signal_publickey_verify(&ok, pub, Borrow(msg), Borrow(sig2))), "");
  EXPECT_TRUE(ok);

  EXPECT_EQ(signal_privatekey_destroy(priv), nullptr);
  EXPECT_EQ(signal_privatekey_destroy(priv2), nullptr);
  EXPECT_EQ(signal_publickey_destroy(pub), nullptr);
  EXPECT_EQ(signal_publickey_destroy(pub2), nullptr);
}

TEST(FfiKeysTest, BadInputsGiveErrorsAndLeaveOutputsUntouched) {
  // The address 0x1 is only compared, never dereferenced. It plays the part of a value the caller
  // already had, to show that a failed call writes nothing.
  SignalPublicKey* sentinel_pub = reinterpret_cast<SignalPublicKey*>(0x1);
  SignalPrivateKey* sentinel_priv = reinterpret_cast<SignalPrivateKey*>(0x1);
  struct PubCase {
    std::string name;
    Bytes data;
    std::string error;
  };
  // This input is wrong in both type and length for this kind of key, and the expected text names
  // the type 8, so the type byte is looked at before the length. The inputs starting with 5 pass
  // that step and fail on length.
  Bytes kyber(1569, 0);
  kyber[0] = 0x08;
  const std::vector<PubCase> pub_cases = {
      {"empty", {}, "sigproto: bad key length 0"},
      {"kyber key", kyber, "sigproto: bad key type 8"},
      {"32 bytes after type 5", Bytes(33 - 1, 5), "sigproto: bad key length 32"},
      {"trailing byte", Bytes(34, 5), "sigproto: bad key length 34"},
  };
  for (const auto& c : pub_cases) {
    SCOPED_TRACE(c.name);
    SignalPublicKey* out = sentinel_pub;
    SignalFfiError* err = signal_publickey_deserialize(&out, Borrow(c.data));
    // The type must be read before Message, which frees the error.
    EXPECT_EQ(signal_error_get_type(err), static_cast<uint32_t>(SignalErrorCodeUnknownError));
    EXPECT_EQ(Message(err), c.error);
    EXPECT_EQ(out, sentinel_pub);
  }
  SignalPrivateKey* out = sentinel_priv;
  EXPECT_EQ(Message(signal_privatekey_deserialize(&out, Borrow(Bytes(31, 1)))),
            "sigproto: bad key length 31");
  EXPECT_EQ(out, sentinel_priv);
  // No error has no kind.
  EXPECT_EQ(signal_error_get_type(nullptr), 0u);
  // A null base is empty whatever the length says.
  EXPECT_EQ(Message(signal_privatekey_deserialize(&out, SignalBorrowedBuffer{nullptr, 32})),
            "sigproto: bad key length 0");
}

TEST(FfiKeysTest, NullArgumentsAreErrorsNotCrashes) {
  SignalPrivateKey* priv = nullptr;
  ASSERT_EQ(Message(signal_privatekey_generate(&priv)), "");
  SignalPublicKey* pub = nullptr;
  ASSERT_EQ(Message(signal_privatekey_get_public_key(&pub, priv)), "");
  SignalOwnedBuffer buf{};
  bool ok = false;
  const Bytes msg{1, 2, 3};
  struct Case {
    std::string name;
    SignalFfiError* err;
    std::string error;
  };
  // The calls run while this list is built, so the errors all exist before the loop starts, and
  // the Message calls in the loop release them. The other pointers are non-null, so the null one
  // is the only cause.
  const std::vector<Case> cases = {
      {"generate out", signal_privatekey_generate(nullptr), "sigproto: null argument out"},
      {"private deserialize out", signal_privatekey_deserialize(nullptr, Borrow(Bytes(32, 1))),
       "sigproto: null argument out"},
      {"private serialize obj", signal_privatekey_serialize(&buf, nullptr),
       "sigproto: null argument obj"},
      {"get public key obj", signal_privatekey_get_public_key(&pub, nullptr),
       "sigproto: null argument obj"},
      {"sign out", signal_privatekey_sign(nullptr, priv, Borrow(msg)),
       "sigproto: null argument out"},
      {"sign key", signal_privatekey_sign(&buf, nullptr, Borrow(msg)),
       "sigproto: null argument key"},
      {"public serialize out", signal_publickey_serialize(nullptr, pub),
       "sigproto: null argument out"},
      {"verify out", signal_publickey_verify(nullptr, pub, Borrow(msg), Borrow(msg)),
       "sigproto: null argument out"},
      {"verify key", signal_publickey_verify(&ok, nullptr, Borrow(msg), Borrow(msg)),
       "sigproto: null argument key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(signal_error_get_type(c.err), static_cast<uint32_t>(SignalErrorCodeNullParameter));
    EXPECT_EQ(Message(c.err), c.error);
  }
  // Asking for the message of no error is itself an error, which is reported as a new error object
  // and leaves `text` null.
  const char* text = nullptr;
  SignalFfiError* err = signal_error_get_message(nullptr, &text);
  EXPECT_EQ(Message(err), "sigproto: null argument err");
  EXPECT_EQ(text, nullptr);

  // Releasing nothing is fine.
  signal_error_free(nullptr);
  signal_free_buffer(nullptr, 0);
  signal_free_string(nullptr);
  EXPECT_EQ(signal_privatekey_destroy(nullptr), nullptr);
  EXPECT_EQ(signal_publickey_destroy(nullptr), nullptr);
  signal_privatekey_destroy(priv);
  // `pub` was also the output of a failing call above, which left it alone, so it still holds the
  // key made at the start.
  signal_publickey_destroy(pub);
}

}  // namespace
