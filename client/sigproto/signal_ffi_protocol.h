#pragma once
// Protocol objects of the C interface: addresses, pre-key records, bundles, session records,
// messages, the five store-callback records, and session set-up, encryption and decryption.
// Included by signal_ffi.h; include that file instead.
