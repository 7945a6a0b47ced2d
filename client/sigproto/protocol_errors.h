#pragma once
// The conditions of the session layer that callers and tests tell apart. Each is a sentinel;
// the reported error wraps it with the details (Is(err, ErrX) finds it).

#include "base/error.h"

namespace vostrel::sigproto {

// A message or record that cannot be read, or a message that does not fit the session.
inline const Error ErrInvalidMessage = Error::Sentinel("sigproto: invalid message");
// A stored record that cannot be read.
inline const Error ErrInvalidRecord = Error::Sentinel("sigproto: invalid record");
// A message whose version byte names a protocol version below 3.
inline const Error ErrLegacyMessage = Error::Sentinel("sigproto: legacy ciphertext version");
// A message whose version byte names a protocol version above 4.
inline const Error ErrUnrecognizedVersion =
    Error::Sentinel("sigproto: unrecognized message version");
// The message's MAC does not match.
inline const Error ErrBadMac = Error::Sentinel("sigproto: MAC verification failed");
// A message whose counter was already used in its chain.
inline const Error ErrDuplicateMessage = Error::Sentinel("sigproto: duplicate message");
// A message more than 25,000 messages ahead of its chain.
inline const Error ErrTooFarAhead =
    Error::Sentinel("sigproto: message from too far into the future");
// The identity store does not trust the peer's identity key.
inline const Error ErrUntrustedIdentity = Error::Sentinel("sigproto: untrusted identity");
// A pre-key signature in a bundle does not verify with the bundle's identity key.
inline const Error ErrSignatureValidationFailed =
    Error::Sentinel("sigproto: signature validation failed");
// No session for the address (encryption), or none that could decrypt.
inline const Error ErrSessionNotFound = Error::Sentinel("sigproto: no session");
// A pre-key load found no record.
inline const Error ErrPreKeyNotFound = Error::Sentinel("sigproto: pre-key not found");
// A store callback reported failure.
inline const Error ErrCallbackFailed = Error::Sentinel("sigproto: store callback failed");

}  // namespace vostrel::sigproto
