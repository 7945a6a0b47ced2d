#pragma once
// The C interface of our Signal protocol implementation, shaped like libsignal's: opaque objects
// with *_destroy functions, owned buffers released with signal_free_buffer, strings released
// with signal_free_string, and SignalFfiError* results (null on success).
//
// This file holds the common part and the key functions; the protocol objects (records,
// bundles, messages, sessions and the store-callback records) are in signal_ffi_protocol.h,
// which is included at the end.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#include "client/sigproto/signal_ffi_protocol.h"
