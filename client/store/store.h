#pragma once
// The account store: the encrypted database (DB, Tx, Account) and its views, the key store
// (KeyStore), the envelope queue (Queue), the message history (History) and the backup outbox
// (BackupOutbox).

#include "client/store/db.h"        // IWYU pragma: export
#include "client/store/history.h"   // IWYU pragma: export
#include "client/store/keystore.h"  // IWYU pragma: export
#include "client/store/labels.h"    // IWYU pragma: export
#include "client/store/outbox.h"    // IWYU pragma: export
#include "client/store/queue.h"     // IWYU pragma: export
