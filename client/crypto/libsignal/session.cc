// Sessions, encryption and decryption.

#include <utility>
#include <variant>

#include "base/format.h"
#include "client/crypto/libsignal/callbacks.h"
#include "client/crypto/libsignal/engine.h"
#include "client/crypto/libsignal/internal.h"

namespace vostrel::libsignal {

using namespace internal;  // NOLINT(google-build-using-namespace)

namespace {

// The store records of one library call, all carrying the engine's ctx.
struct StoreRecords {
  // Each record gets the same ctx pointer, by which the callbacks find their call. That pointer
  // comes from the frame, so the frame must stay alive for as long as the records are in use.
  explicit StoreRecords(void* ctx) {
    chat_init_session_store(&session, ctx);
    chat_init_identity_store(&identity, ctx);
    chat_init_prekey_store(&prekey, ctx);
    chat_init_signed_prekey_store(&signed_prekey, ctx);
    chat_init_kyber_prekey_store(&kyber_prekey, ctx);
  }
  // These initializers run before the constructor's body, so the init functions start from zeroed
  // records.
  SignalSessionStore session{};
  SignalIdentityKeyStore identity{};
  SignalPreKeyStore prekey{};
  SignalSignedPreKeyStore signed_prekey{};
  SignalKyberPreKeyStore kyber_prekey{};
};

Result<PublicKeyObj> ReadPublicKey(std::span<const uint8_t> bytes) {
  return Make<PublicKeyObj>(
      [&](SignalPublicKey** out) { return signal_publickey_deserialize(out, Borrow(bytes)); });
}

}  // namespace

// An empty record means there is no session and is not an error. This reads store_ directly,
// without a frame or a library call.
Result<bool> Engine::HasSession(const Context& ctx, const crypto::Address& address) {
  auto record = store_->LoadSession(ctx, address);
  if (!record) return std::move(record).error();
  return !record->empty();
}

Result<> Engine::ProcessPreKeyBundle(const Context& ctx, const crypto::Address& peer,
                                     const crypto::PreKeyBundle& bundle) {
  // Refused up front, before any store work, with a clearer message than a failed parse of empty
  // bytes would give.
  if (bundle.KyberPreKeyPublic.empty()) {
    return Error("libsignal: bundle is missing its kyber prekey");
  }
  // OnOwnStore is used here with a value type, so the empty result travels as a monostate and is
  // dropped again below.
  auto done = OnOwnStore<std::monostate>(ctx, [&](crypto::Store* store) -> Result<std::monostate> {
    VOSTREL_RETURN_IF_ERROR(ProcessPreKeyBundleIn(ctx, store, peer, bundle));
    return std::monostate{};
  });
  if (!done) return std::move(done).error();
  return Ok();
}

// Turns the bundle's bytes into library handles first, and only then lets the library check the
// signatures and write the session through the store records. A key that can't be parsed therefore
// ends the call before a session is written.
Result<> Engine::ProcessPreKeyBundleIn(const Context& ctx, crypto::Store* store,
                                       const crypto::Address& peer,
                                       const crypto::PreKeyBundle& bundle) {
  auto frame = Begin(ctx, store);
  if (!frame) return std::move(frame).error();

  auto peer_address = ProtocolAddress(peer.UserID, peer.DeviceID);
  if (!peer_address) return std::move(peer_address).error();
  auto self_address = ProtocolAddress(self_.UserID, self_.DeviceID);
  if (!self_address) return std::move(self_address).error();

  auto identity_key = ReadPublicKey(bundle.IdentityKey);
  if (!identity_key) return std::move(identity_key).error();
  auto signed_prekey = ReadPublicKey(bundle.SignedPreKeyPublic);
  if (!signed_prekey) return std::move(signed_prekey).error();
  auto kyber_prekey = Make<KyberPublicKeyObj>([&](SignalKyberPublicKey** out) {
    return signal_kyber_public_key_deserialize(out, Borrow(bundle.KyberPreKeyPublic));
  });
  if (!kyber_prekey) return std::move(kyber_prekey).error();

  // The key and its id change together. Without a one-time pre-key the handle stays empty and the
  // id says so, and the library sets up the session without one.
  PublicKeyObj prekey;
  uint32_t prekey_id = SIGNAL_NO_PRE_KEY_ID;
  // A bundle that claims a pre-key but brings no bytes for it is treated as having none, and its
  // PreKeyID is ignored.
  if (bundle.HasPreKey && !bundle.PreKeyPublic.empty()) {
    auto key = ReadPublicKey(bundle.PreKeyPublic);
    if (!key) return std::move(key).error();
    prekey = std::move(*key);
    prekey_id = bundle.PreKeyID;
  }

  // The device id is the address's: the bundle's own DeviceID is what the server reported.
  auto built = Make<BundleObj>([&](SignalPreKeyBundle** out) {
    return signal_pre_key_bundle_new(
        out, bundle.RegistrationID, peer.DeviceID, prekey_id, prekey.get(), bundle.SignedPreKeyID,
        signed_prekey->get(), Borrow(bundle.SignedPreKeySignature), identity_key->get(),
        bundle.KyberPreKeyID, kyber_prekey->get(), Borrow(bundle.KyberPreKeySignature));
  });
  if (!built) return std::move(built).error();

  StoreRecords records(frame->Ctx());
  SignalFfiError* err = signal_process_prekey_bundle(
      built->get(), peer_address->get(), self_address->get(), &records.session, &records.identity,
      static_cast<uint64_t>(NowMillis()));
  // This call was given store records, so its error goes through the frame. Errors from the
  // parsing steps above are returned directly.
  if (err != nullptr) return frame->Failed(ConvertFfiError(err));
  return Ok();
}

// An empty plaintext is refused before the store is used. Apart from that, this is EncryptIn on
// the engine's own store.
Result<crypto::Message> Engine::Encrypt(const Context& ctx, const crypto::Address& recipient,
                                        std::span<const uint8_t> plaintext) {
  if (plaintext.empty()) return Error("libsignal: plaintext is empty");
  return OnOwnStore<crypto::Message>(
      ctx, [&](crypto::Store* store) { return EncryptIn(ctx, store, recipient, plaintext); });
}

// Runs on the caller's store and doesn't go through OnOwnStore. Both checks have to be made here,
// because EncryptIn repeats neither.
Result<crypto::Message> Engine::EncryptWith(const Context& ctx, crypto::Store* store,
                                            const crypto::Address& recipient,
                                            std::span<const uint8_t> plaintext) {
  if (store == nullptr) return Error("libsignal: EncryptWith needs a store");
  if (plaintext.empty()) return Error("libsignal: plaintext is empty");
  return EncryptIn(ctx, store, recipient, plaintext);
}

Result<crypto::Message> Engine::EncryptIn(const Context& ctx, crypto::Store* store,
                                          const crypto::Address& recipient,
                                          std::span<const uint8_t> plaintext) {
  // No look at the store first: the library loads the session itself and reports a missing one
  // as ErrNoSession, so a check here would read and unseal every record twice.
  auto frame = Begin(ctx, store);
  if (!frame) return std::move(frame).error();
  auto peer_address = ProtocolAddress(recipient.UserID, recipient.DeviceID);
  if (!peer_address) return std::move(peer_address).error();
  auto self_address = ProtocolAddress(self_.UserID, self_.DeviceID);
  if (!self_address) return std::move(self_address).error();

  StoreRecords records(frame->Ctx());
  SignalCiphertextMessage* raw = nullptr;
  SignalFfiError* err = signal_encrypt_message(
      &raw, Borrow(plaintext), peer_address->get(), self_address->get(), &records.session,
      &records.identity, static_cast<uint64_t>(NowMillis()));
  // Wrapped before the error check, so whatever the library put in `raw` is released on the
  // failure path too.
  CiphertextObj message(raw);
  if (err != nullptr) return frame->Failed(ConvertFfiError(err));

  // The library chooses the type: pre-key messages until the peer has answered, plain session
  // messages after that. It has to travel with the ciphertext, because DecryptIn picks its parser
  // by it.
  uint8_t type = 0;
  VOSTREL_RETURN_IF_ERROR(CheckError(signal_ciphertext_message_type(&type, message.get())));
  auto bytes = TakeBytes([&](SignalOwnedBuffer* out) {
    return signal_ciphertext_message_serialize(out, message.get());
  });
  if (!bytes) return std::move(bytes).error();
  return crypto::Message{.Type = type, .Ciphertext = std::move(*bytes)};
}

Result<Bytes> Engine::Decrypt(const Context& ctx, const crypto::Address& sender,
                              const crypto::Message& message) {
  // Saves setting up store work for an empty message. DecryptIn makes the same check for calls
  // that come through DecryptWith.
  if (message.Ciphertext.empty()) return Error("libsignal: ciphertext is empty");
  return OnOwnStore<Bytes>(
      ctx, [&](crypto::Store* store) { return DecryptIn(ctx, store, sender, message); });
}

Result<Bytes> Engine::DecryptWith(const Context& ctx, crypto::Store* store,
                                  const crypto::Address& sender, const crypto::Message& message) {
  if (store == nullptr) return Error("libsignal: DecryptWith needs a store");
  return DecryptIn(ctx, store, sender, message);
}

// Parses the ciphertext by its type and lets the library decrypt it through the store records,
// which also saves the advanced session. Decrypting the same message a second time therefore
// fails.
Result<Bytes> Engine::DecryptIn(const Context& ctx, crypto::Store* store,
                                const crypto::Address& sender, const crypto::Message& message) {
  if (message.Ciphertext.empty()) return Error("libsignal: ciphertext is empty");
  auto frame = Begin(ctx, store);
  if (!frame) return std::move(frame).error();
  auto peer_address = ProtocolAddress(sender.UserID, sender.DeviceID);
  if (!peer_address) return std::move(peer_address).error();
  auto self_address = ProtocolAddress(self_.UserID, self_.DeviceID);
  if (!self_address) return std::move(self_address).error();

  StoreRecords records(frame->Ctx());
  // Starts empty and is filled only by one of the two decrypt calls, so the early returns in the
  // switch have nothing to free.
  SignalOwnedBuffer plaintext{nullptr, 0};
  SignalFfiError* err = nullptr;
  switch (message.Type) {
    case crypto::kCiphertextTypeWhisper: {
      auto msg = Make<MessageObj>([&](SignalMessage** out) {
        return signal_message_deserialize(out, Borrow(message.Ciphertext));
      });
      if (!msg) return std::move(msg).error();
      // A message within an existing session needs just the session and identity records.
      err = signal_decrypt_message(&plaintext, msg->get(), peer_address->get(), self_address->get(),
                                   &records.session, &records.identity);
      break;
    }
    case crypto::kCiphertextTypePreKey: {
      auto msg = Make<PreKeyMessageObj>([&](SignalPreKeySignalMessage** out) {
        return signal_pre_key_signal_message_deserialize(out, Borrow(message.Ciphertext));
      });
      if (!msg) return std::move(msg).error();
      // This message can start a session, so the library also needs the three pre-key records to
      // find the private keys whose ids the message names.
      err = signal_decrypt_pre_key_message(
          &plaintext, msg->get(), peer_address->get(), self_address->get(), &records.session,
          &records.identity, &records.prekey, &records.signed_prekey, &records.kyber_prekey);
      break;
    }
    default:
      // Any other type ends here, before the library has been asked to decrypt.
      return Errorf("libsignal: unsupported ciphertext type %d", message.Type);
  }
  if (err != nullptr) {
    // The buffer belongs to this method until TakeOwned is called, so the error path has to free
    // it. It is still null with length 0 if the library wrote nothing.
    signal_free_buffer(plaintext.base, plaintext.length);
    return frame->Failed(ConvertFfiError(err));
  }
  // Hands the library's buffer over to TakeOwned, so no free may follow here.
  return TakeOwned(plaintext);
}

}  // namespace vostrel::libsignal
