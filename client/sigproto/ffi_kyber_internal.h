#pragma once
// Definitions of the opaque Kyber key objects of the C interface (signal_ffi.h), for the ffi_*.cc
// files of this package that take or return them. Not for use outside client/sigproto.

#include "client/sigproto/kem.h"
#include "client/sigproto/signal_ffi.h"

struct SignalKyberKeyPair {
  vostrel::sigproto::kem::KeyPair key_pair;
};

struct SignalKyberPublicKey {
  vostrel::sigproto::kem::PublicKey key;
};

struct SignalKyberSecretKey {
  vostrel::sigproto::kem::SecretKey key;
};
