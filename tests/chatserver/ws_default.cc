// Placeholder WebSocket side: no handler, so the server answers /v1/ws with 501. The frame
// protocol's handler replaces this file.
#include "tests/chatserver/websocket_hook.h"

namespace vostrel::chatserver {

std::shared_ptr<WebSocketHandler> NewWebSocketHandler(Server&) { return nullptr; }

}  // namespace vostrel::chatserver
