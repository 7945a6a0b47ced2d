/*
 * Sets up sessions between two devices, from a published bundle or from a first message, and
 * encrypts and decrypts on them. Each public function loads the session record, works on a local
 * one and writes identity and session back near the end, so an earlier error has saved nothing.
 * Decrypting goes from record to state to chain key to message keys. A state may be half changed
 * when that fails, which is why DecryptWithRecord hands out trial copies and keeps only the one
 * that worked.
 */
#include "client/sigproto/session_cipher.h"

#include <utility>
#include <vector>

#include "base/format.h"
#include "client/sigproto/kdf.h"
#include "client/sigproto/pqxdh.h"
#include "client/sigproto/protocol_errors.h"

namespace vostrel::sigproto {
namespace {

Error Untrusted(const ProtocolAddress& remote) {
  return Wrap(ErrUntrustedIdentity, "%w for address %s", remote.String());
}

Error NoSession(const ProtocolAddress& remote) {
  return Wrap(ErrSessionNotFound, "%w for %s", remote.String());
}

// The chain key for messages on their ratchet key; a new ratchet key makes a DH ratchet step
// (a new receiving chain, then a new sending chain from a fresh key pair).
Result<ChainKey> GetOrCreateChainKey(SessionState& state, const PublicKey& their_ratchet,
                                     SecureRandom& rnd) {
  // The key is returned by value, so later writes to `state` cannot change what the caller holds.
  if (const ChainKey* existing = state.ReceiverChainKey(their_ratchet)) return *existing;

  // Their new chain was made against the last ratchet key we sent, so the receiving side needs our
  // old private key. This must run before SetSenderChain replaces it.
  auto receiving = state.root_key().CreateChain(their_ratchet, state.sender_ratchet().private_key);
  if (!receiving) return Wrap(ErrInvalidMessage, "%w: %s", receiving.error().Text());
  KeyPair our_new = KeyPair::Generate(rnd);
  // The second step starts from the root key that the first one gave, not from the one in the
  // state. Nothing in the state has changed yet, so both error returns leave it as it was.
  auto sending = receiving->first.CreateChain(their_ratchet, our_new.private_key);
  if (!sending) return Wrap(ErrInvalidMessage, "%w: %s", sending.error().Text());

  // Read before SetSenderChain swaps the old chain out. An index of 3 is kept as 2, the last
  // counter used on that chain; an index of 0 stays 0, where the unsigned subtraction would wrap.
  uint32_t current_index = state.sender_chain_key().index();
  state.set_root_key(std::move(sending->first));
  state.AddReceiverChain(their_ratchet, receiving->second);
  state.set_previous_counter(current_index > 0 ? current_index - 1 : 0);
  state.SetSenderChain(std::move(our_new), std::move(sending->second));
  return std::move(receiving->second);
}

// The message keys for `counter` on their chain: a kept skipped key, or the chain advanced to
// the counter with the keys on the way kept.
Result<MessageKeys> GetOrCreateMessageKeys(SessionState& state, const PublicKey& their_ratchet,
                                           const ChainKey& chain_key, uint32_t counter) {
  // With the chain at 5, counter 3 needs a kept key, counter 5 is derived at once, and counter 7
  // keeps the seeds for 5 and 6 and leaves the chain at 8.
  uint32_t index = chain_key.index();
  if (index > counter) {
    if (auto keys = state.TakeMessageKeys(their_ratchet, counter)) return std::move(*keys);
    // A counter behind the chain with no kept key counts as a duplicate, the error that ends the
    // search in DecryptWithRecord.
    return Wrap(ErrDuplicateMessage, "%w: counter %d, chain at %d", counter, index);
  }
  // `index` is at most `counter` here, so the subtraction cannot wrap. The limit bounds the loop
  // below, which would otherwise derive and keep a key for each step up to whatever number a
  // message claims. A jump of exactly kMaxForwardJumps is still allowed.
  if (counter - index > kMaxForwardJumps) {
    return Wrap(ErrTooFarAhead, "%w: counter %d, chain at %d", counter, index);
  }
  ChainKey ck = chain_key;
  while (ck.index() < counter) {
    state.AddSkippedKey(their_ratchet, ck.index(), ck.MessageKeySeed());
    ck = ck.Next();
  }
  MessageKeys keys = ck.Keys();
  // Stored one past the counter, so the same counter seen again falls into the branch for older
  // messages.
  state.SetReceiverChainKey(their_ratchet, ck.Next());
  return keys;
}

// Decrypts with one state, changing it as the ratchet moves.
Result<Bytes> DecryptWithState(SessionState& state, const SignalMessage& message,
                               SecureRandom& rnd) {
  // The ratchet step reads our sender ratchet key and chain, so a state without them is refused
  // first.
  if (!state.has_sender_chain()) return Wrap(ErrInvalidMessage, "%w: session has no sender chain");
  if (message.message_version() != state.session_version()) {
    return Wrap(ErrInvalidMessage, "%w: message version %d does not match session version %d",
                message.message_version(), state.session_version());
  }
  // From here the state changes before the MAC is checked, because the ratchet key and counter in
  // the message select the very key that checks it. On an error the caller has to drop this state.
  auto chain_key = GetOrCreateChainKey(state, message.ratchet_key(), rnd);
  if (!chain_key) return chain_key.error();
  auto keys = GetOrCreateMessageKeys(state, message.ratchet_key(), *chain_key, message.counter());
  if (!keys) return keys.error();
  // The sender's identity goes first and the receiver's second. Encrypt passes its local identity
  // first for the same reason; with the order changed on one side only, the MACs would no longer
  // match.
  if (!message.VerifyMac(state.remote_identity(), state.local_identity(), keys->mac_key.view())) {
    return ErrBadMac;
  }
  auto plaintext = Aes256CbcDecrypt(keys->cipher_key.view(), keys->iv.view(), message.ciphertext());
  if (!plaintext) return Wrap(ErrInvalidMessage, "%w: failed to decrypt");
  // A message that decrypts shows that the peer has the session, so Encrypt can stop wrapping its
  // messages in pre-key messages.
  state.clear_pending_pre_key();
  return std::move(*plaintext);
}

// Tries the current state, then each archived one; the one that decrypts becomes current.
// A duplicate stops the search. When nothing works the current state's error is reported
// (the first archived state's when there is no current one).
Result<Bytes> DecryptWithRecord(SessionRecord& record, const SignalMessage& message,
                                const ProtocolAddress& remote, SecureRandom& rnd) {
  std::optional<Error> first_error;
  if (const SessionState* current = record.current_state()) {
    // A copy, since a failed attempt may already have added chains or skipped keys.
    SessionState trial = *current;
    auto plaintext = DecryptWithState(trial, message, rnd);
    if (plaintext) {
      *record.current_state() = std::move(trial);
      return plaintext;
    }
    // This state knows the chain and is past the counter. Going on to older states would only bury
    // that answer under their errors.
    if (Is(plaintext.error(), ErrDuplicateMessage)) return plaintext.error();
    first_error = plaintext.error();
  }
  const auto& previous = record.previous_states();
  for (size_t i = 0; i < previous.size(); ++i) {
    SessionState trial = previous[i];
    auto plaintext = DecryptWithState(trial, message, rnd);
    if (plaintext) {
      // `previous` refers into the record that is being rearranged, so neither it nor `i` may be
      // used after this call.
      record.PromoteOldState(i, std::move(trial));
      return plaintext;
    }
    if (Is(plaintext.error(), ErrDuplicateMessage)) return plaintext.error();
    if (!first_error) first_error = plaintext.error();
  }
  // No error at this point means that there was no state to try, which is reported as a missing
  // session.
  if (first_error) return *first_error;
  return NoSession(remote);
}

}  // namespace

Result<> ProcessPreKeyBundle(const PreKeyBundle& bundle, const ProtocolAddress& remote,
                             SessionStore& sessions, IdentityKeyStore& identities, uint64_t now_ms,
                             SecureRandom& rnd) {
  // Trust and both signatures are settled before a session is loaded or a key generated, so a
  // refused bundle gets no further than these checks.
  auto trusted = identities.IsTrustedIdentity(remote, bundle.identity_key, Direction::kSending);
  if (!trusted) return trusted.error();
  if (!*trusted) return Untrusted(remote);
  if (!bundle.identity_key.VerifySignature(bundle.signed_pre_key.Serialize(),
                                           bundle.signed_pre_key_signature)) {
    return Wrap(ErrSignatureValidationFailed, "%w: signed pre-key");
  }
  if (!bundle.identity_key.VerifySignature(bundle.kyber_pre_key.Serialize(),
                                           bundle.kyber_pre_key_signature)) {
    return Wrap(ErrSignatureValidationFailed, "%w: kyber pre-key");
  }

  auto loaded = sessions.LoadSession(remote);
  if (!loaded) return loaded.error();
  // An existing record is extended rather than replaced by an empty one, so a new session does not
  // simply discard the states already held.
  SessionRecord record = loaded->has_value() ? std::move(**loaded) : SessionRecord();

  auto our_identity = identities.GetIdentityKeyPair();
  if (!our_identity) return our_identity.error();

  // The signed pre-key has two roles, in the key agreement and as their first ratchet key.
  // DecryptPreKeySignalMessage gives `signed_pair` the same two roles; both sides must agree on
  // this to reach the same secrets.
  AliceParameters params{
      .our_identity = *our_identity,
      .our_base_key = KeyPair::Generate(rnd),
      .their_identity = bundle.identity_key,
      .their_signed_pre_key = bundle.signed_pre_key,
      .their_one_time_pre_key = bundle.pre_key,
      .their_ratchet_key = bundle.signed_pre_key,
      .their_kyber_pre_key = bundle.kyber_pre_key,
  };
  auto alice = InitializeAliceSession(params, rnd);
  if (!alice) return alice.error();
  SessionState& state = alice->state;

  auto local_registration_id = identities.GetLocalRegistrationId();
  if (!local_registration_id) return local_registration_id.error();
  // Encrypt copies these values into its messages until a reply decrypts, so the peer can set up
  // its side from whichever arrives first. The pre-key id is kept only if the bundle had the key
  // too: an id alone would make the peer mix in a key that was not used here.
  state.set_pending_pre_key(PendingPreKey{
      .pre_key_id = bundle.pre_key ? bundle.pre_key_id : std::nullopt,
      .signed_pre_key_id = bundle.signed_pre_key_id,
      .base_key = params.our_base_key.public_key,
      .kyber_pre_key_id = bundle.kyber_pre_key_id,
      .kyber_ciphertext = std::move(alice->kyber_ciphertext),
      .timestamp_ms = now_ms,
  });
  state.set_local_registration_id(*local_registration_id);
  state.set_remote_registration_id(bundle.registration_id);
  record.PromoteState(std::move(state));

  auto saved = identities.SaveIdentity(remote, bundle.identity_key);
  if (!saved) return saved.error();
  return sessions.StoreSession(remote, record);
}

Result<CiphertextMessage> Encrypt(std::span<const uint8_t> plaintext, const ProtocolAddress& remote,
                                  SessionStore& sessions, IdentityKeyStore& identities) {
  auto loaded = sessions.LoadSession(remote);
  if (!loaded) return loaded.error();
  if (!loaded->has_value()) return NoSession(remote);
  SessionRecord& record = **loaded;
  SessionState* state = record.current_state();
  // A record can exist without a current state, and a state without a sending chain; neither can
  // encrypt.
  if (state == nullptr || !state->has_sender_chain()) return NoSession(remote);

  // One chain key supplies the message keys, the counter in the message and, further down, the
  // next chain key, so all three belong to the same step.
  const ChainKey chain_key = state->sender_chain_key();
  MessageKeys keys = chain_key.Keys();
  auto body = Aes256CbcEncrypt(keys.cipher_key.view(), keys.iv.view(), plaintext);
  if (!body) return body.error();
  SignalMessage message = SignalMessage::Create(
      static_cast<uint8_t>(state->session_version()), keys.mac_key.view(),
      state->sender_ratchet().public_key, chain_key.index(), state->previous_counter(),
      std::move(*body), state->local_identity(), state->remote_identity());

  CiphertextMessage out;
  // While the pre-key data is pending, the message is moved into a pre-key message that carries
  // it. `message` must not be read after that in this branch.
  if (const auto& pending = state->pending_pre_key()) {
    PreKeySignalMessage pre_key_message = PreKeySignalMessage::Create(
        PreKeySignalMessage::Fields{
            .version = static_cast<uint8_t>(state->session_version()),
            .registration_id = state->local_registration_id(),
            .pre_key_id = pending->pre_key_id,
            .signed_pre_key_id = pending->signed_pre_key_id,
            .kyber_pre_key_id = pending->kyber_pre_key_id,
            .kyber_ciphertext = pending->kyber_ciphertext,
            .base_key = pending->base_key,
            .identity_key = state->local_identity(),
        },
        std::move(message));
    out = CiphertextMessage{CiphertextType::kPreKey, pre_key_message.serialized()};
  } else {
    out = CiphertextMessage{CiphertextType::kWhisper, message.serialized()};
  }
  // Without this step the next message would get the same cipher key, IV and counter.
  state->SetSenderChainKey(chain_key.Next());

  const PublicKey their_identity = state->remote_identity();
  // Comes after the chain step but before the stores are written. On a refusal the message and the
  // advanced chain are dropped together.
  auto trusted = identities.IsTrustedIdentity(remote, their_identity, Direction::kSending);
  if (!trusted) return trusted.error();
  if (!*trusted) return Untrusted(remote);
  auto saved = identities.SaveIdentity(remote, their_identity);
  if (!saved) return saved.error();
  // Stored before the message is handed out. If a message left while the store still had the old
  // chain, the next call would encrypt with the same keys.
  VOSTREL_RETURN_IF_ERROR(sessions.StoreSession(remote, record));
  return out;
}

Result<Bytes> DecryptSignalMessage(const SignalMessage& message, const ProtocolAddress& remote,
                                   SessionStore& sessions, IdentityKeyStore& identities,
                                   SecureRandom& rnd) {
  auto loaded = sessions.LoadSession(remote);
  if (!loaded) return loaded.error();
  if (!loaded->has_value()) return NoSession(remote);
  SessionRecord& record = **loaded;
  auto plaintext = DecryptWithRecord(record, message, remote, rnd);
  if (!plaintext) return plaintext.error();

  // Read after decrypting, since an archived state may have become the current one. Success also
  // means that there is a current state, so the pointer is not null.
  const PublicKey their_identity = record.current_state()->remote_identity();
  // A refusal drops the plaintext and leaves the advanced session unsaved, so the message can be
  // decrypted later if the identity comes to be trusted.
  auto trusted = identities.IsTrustedIdentity(remote, their_identity, Direction::kReceiving);
  if (!trusted) return trusted.error();
  if (!*trusted) return Untrusted(remote);
  auto saved = identities.SaveIdentity(remote, their_identity);
  if (!saved) return saved.error();
  VOSTREL_RETURN_IF_ERROR(sessions.StoreSession(remote, record));
  return plaintext;
}

Result<Bytes> DecryptPreKeySignalMessage(const PreKeySignalMessage& message,
                                         const ProtocolAddress& remote, SessionStore& sessions,
                                         IdentityKeyStore& identities, PreKeyStore& pre_keys,
                                         SignedPreKeyStore& signed_pre_keys,
                                         KyberPreKeyStore& kyber_pre_keys, SecureRandom& rnd) {
  auto loaded = sessions.LoadSession(remote);
  if (!loaded) return loaded.error();
  SessionRecord record = loaded->has_value() ? std::move(**loaded) : SessionRecord();

  // The identity comes from the message itself, so it can be checked before pre-keys are loaded.
  auto trusted =
      identities.IsTrustedIdentity(remote, message.identity_key(), Direction::kReceiving);
  if (!trusted) return trusted.error();
  if (!*trusted) return Untrusted(remote);

  // Set up the responder's state unless one from this base key exists already (a repeated
  // pre-key message of the same session needs no pre-keys again).
  bool used_pre_keys = false;
  if (!record.PromoteMatchingState(message.message_version(), message.base_key())) {
    // The Kyber id is dereferenced below and again after decrypting, so a message without one has
    // to stop here.
    if (message.message_version() != kSessionVersion || !message.kyber_pre_key_id()) {
      return Wrap(ErrInvalidMessage, "%w: pre-key message version %d cannot start a session",
                  message.message_version());
    }
    auto signed_pre_key = signed_pre_keys.LoadSignedPreKey(message.signed_pre_key_id());
    if (!signed_pre_key) return signed_pre_key.error();
    auto kyber_pre_key = kyber_pre_keys.LoadKyberPreKey(*message.kyber_pre_key_id());
    if (!kyber_pre_key) return kyber_pre_key.error();
    std::optional<KeyPair> one_time;
    // If the named one-time pre-key cannot be loaded, the whole message fails. Going on without it
    // would give other secrets than the sender's.
    if (message.pre_key_id()) {
      auto pre_key = pre_keys.LoadPreKey(*message.pre_key_id());
      if (!pre_key) return pre_key.error();
      one_time = KeyPair{pre_key->private_key, pre_key->public_key};
    }
    auto our_identity = identities.GetIdentityKeyPair();
    if (!our_identity) return our_identity.error();
    KeyPair signed_pair{signed_pre_key->private_key, signed_pre_key->public_key};
    auto state = InitializeBobSession(BobParameters{
        .our_identity = *our_identity,
        .our_signed_pre_key = signed_pair,
        .our_one_time_pre_key = std::move(one_time),
        .our_ratchet_key = signed_pair,
        .our_kyber_pre_key = kyber_pre_key->key_pair,
        .their_identity = message.identity_key(),
        .their_base_key = message.base_key(),
        .kyber_ciphertext = message.kyber_ciphertext(),
    });
    if (!state) return state.error();
    auto local_registration_id = identities.GetLocalRegistrationId();
    if (!local_registration_id) return local_registration_id.error();
    state->set_local_registration_id(*local_registration_id);
    state->set_remote_registration_id(message.registration_id());
    record.PromoteState(std::move(*state));
    used_pre_keys = true;
  }
  // The matching or newly made state has been promoted by now, so it is the first one tried.
  auto plaintext = DecryptWithRecord(record, message.message(), remote, rnd);
  if (!plaintext) return plaintext.error();
  // The identity is saved only once the message has proved itself by decrypting, so a message
  // that fails leaves the stores as they were.
  auto saved = identities.SaveIdentity(remote, message.identity_key());
  if (!saved) return saved.error();
  VOSTREL_RETURN_IF_ERROR(sessions.StoreSession(remote, record));
  // Pre-keys are used up last. If the one-time key were removed first and storing the session
  // failed, both would be gone and a repeat of the message could not be read. The flag also
  // implies that the Kyber id is set.
  if (used_pre_keys) {
    if (message.pre_key_id()) VOSTREL_RETURN_IF_ERROR(pre_keys.RemovePreKey(*message.pre_key_id()));
    VOSTREL_RETURN_IF_ERROR(kyber_pre_keys.MarkKyberPreKeyUsed(
        *message.kyber_pre_key_id(), message.signed_pre_key_id(), message.base_key()));
  }
  return plaintext;
}

}  // namespace vostrel::sigproto
