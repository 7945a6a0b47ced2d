#pragma once
// The session fields that history sync and the device-link tasks need, copied under the Client's
// lock so that the calls run without it.
#include <memory>

#include "client/chatapi/client.h"
#include "client/crypto/crypto.h"
#include "client/messaging/messaging.h"
#include "client/store/db.h"
#include "desktop/internal/app/app.h"

namespace vostrel::app {

struct Client::SyncSession {
  std::shared_ptr<chatapi::Client> api;
  std::shared_ptr<messaging::Client> msg;
  std::shared_ptr<store::DB> db;
  crypto::Address self;
};

}  // namespace vostrel::app
