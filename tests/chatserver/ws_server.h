#pragma once
// The WebSocket side of the test chat server: the parleyd.v1 frame protocol on GET /v1/ws.
//
// Per device it keeps a mailbox of envelopes. On every connection the server sends a Welcome,
// then every envelope still in the mailbox, oldest first; envelopes deposited while the device
// is connected are pushed at once. An Ack removes the named envelopes from the mailbox; whatever
// is not acknowledged is delivered again on the device's next connection. A send is checked,
// relayed to the addressed device's mailbox as an envelope and answered with a receipt, or
// refused with an error frame naming the send. A Ping is answered with a Pong. A newer
// connection of the same device replaces the older one, which gets ClosedByNewer and is closed.
//
// Tests reach it through WebSocketHub(server):
//   auto& hub = chatserver::WebSocketHub(*server);
//   hub.Deposit(user_id, device_id, envelope);        // an envelope waits for the device
//   hub.WaitFrames(user_id, device_id, pred);          // what the device sent, in order
//   hub.Push(user_id, device_id, frame);               // a server frame to the device now
//   hub.Drop(user_id, device_id);                      // cut the connection, no close handshake
//   hub.SetSendHook(fn);                               // answer sends differently

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "proto/parleyd/v1/frames.h"
#include "tests/chatserver/server.h"

namespace vostrel::chatserver {

// A ciphertext larger than this is refused with CODE_CIPHERTEXT_TOO_LARGE.
inline constexpr size_t kMaxCiphertext = 64 * 1024;
// A message from a client larger than this ends its connection.
inline constexpr size_t kServerReadLimit = 1024 * 1024;
// Fewer one-time pre-keys than this makes the Welcome report the stock as low.
inline constexpr size_t kLowPreKeys = 10;

class FrameHub {
 public:
  virtual ~FrameHub() = default;

  // A frame the device sent, with the number of the connection it came on (1 for the device's
  // first connection).
  struct Received {
    size_t connection = 0;
    parleyd::ClientFrame frame;
  };

  // Puts an envelope into the device's mailbox (and pushes it when the device is connected).
  // msg_id is made up when empty; to_user_id, to_device_id and server_ts_ms are filled when
  // unset. Returns the message id.
  virtual Bytes Deposit(const std::string& user_id, uint32_t device_id,
                        parleyd::EnvelopeIn envelope) = 0;
  // The envelopes waiting for the device, oldest first.
  virtual std::vector<parleyd::EnvelopeIn> Mailbox(const std::string& user_id,
                                                   uint32_t device_id) const = 0;

  // Connections the device has made so far.
  virtual size_t Connections(const std::string& user_id, uint32_t device_id) const = 0;
  // Waits (up to ~10 s) until the device has made n connections.
  virtual bool WaitConnections(const std::string& user_id, uint32_t device_id, size_t n) const = 0;
  virtual bool Connected(const std::string& user_id, uint32_t device_id) const = 0;
  // Waits (up to ~10 s) until the device has no open connection.
  virtual bool WaitDisconnected(const std::string& user_id, uint32_t device_id) const = 0;

  // Frames the device sent, oldest first, over all its connections.
  virtual std::vector<Received> Frames(const std::string& user_id, uint32_t device_id) const = 0;
  // Waits (up to ~10 s) until pred holds for the device's frames; returns whether it did.
  virtual bool WaitFrames(const std::string& user_id, uint32_t device_id,
                          const std::function<bool(const std::vector<Received>&)>& pred) const = 0;

  // Sends to the device's current connection; false when it has none. PushMessage sends any
  // message body (binary or text); PushWire writes raw bytes under the WebSocket framing.
  virtual bool Push(const std::string& user_id, uint32_t device_id,
                    const parleyd::ServerFrame& frame) = 0;
  virtual bool PushMessage(const std::string& user_id, uint32_t device_id, std::string data,
                           bool binary) = 0;
  virtual bool PushWire(const std::string& user_id, uint32_t device_id, std::string bytes) = 0;

  // Cuts the device's current connection (TCP shutdown, no close handshake).
  virtual void Drop(const std::string& user_id, uint32_t device_id) = 0;
  // While stalled, the server reads nothing more from the device's connections.
  virtual void StallReads(const std::string& user_id, uint32_t device_id, bool stalled) = 0;

  // Replaces the normal answer to a send: return the frames to send back to the sender (none
  // for no answer at all) and nothing is relayed; return nullopt to handle the send normally.
  using SendHook = std::function<std::optional<std::vector<parleyd::ServerFrame>>(
      const Caller& from, const parleyd::SendMessage& send)>;
  virtual void SetSendHook(SendHook hook) = 0;
};

// The server's frame hub.
FrameHub& WebSocketHub(Server& server);

}  // namespace vostrel::chatserver
