// The frame protocol on the test chat server's /v1/ws (see ws_server.h).
#include "tests/chatserver/ws_server.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "base/random.h"
#include "tests/chatserver/websocket_hook.h"

namespace vostrel::chatserver {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;
using DeviceKey = std::pair<std::string, uint32_t>;
using Code = parleyd::ServerError::Code;

// Bounds each Wait method of the hub, so a condition that doesn't come about returns false instead
// of hanging the test.
constexpr auto kWaitLimit = std::chrono::seconds(10);

class Hub;

// One entry of a connection's write queue. Binary and text go out as WebSocket messages, kWire
// goes straight to the TCP socket without framing, and kClose starts the close handshake and
// ignores data.
struct Outbound {
  enum class Kind { kBinary, kText, kWire, kClose };
  Kind kind = Kind::kBinary;
  std::string data;
};

// One upgraded connection. The stream lives as long as Serve runs; handlers on the I/O thread
// check `dead` before touching it.
struct Connection {
  // The stream wraps the same socket by reference, so raw writes and shutdowns through socket act
  // on the connection ws is using. Work posted to ex runs on the I/O thread.
  Connection(Hub& h, tcp::socket& s) : hub(h), socket(s), ws(s), ex(s.get_executor()) {}

  Hub& hub;
  tcp::socket& socket;
  websocket::stream<tcp::socket&> ws;
  net::any_io_executor ex;
  Caller caller;
  DeviceKey key;
  size_t number = 0;

  // I/O thread only.
  beast::flat_buffer rbuf;
  std::deque<Outbound> outq;
  // True while a write or close is under way. Enqueue then just appends, which keeps to Beast's
  // rule of one write at a time.
  bool writing = false;
  bool stalled = false;
  // True when reading has paused for a stall and no read is outstanding. Ending the stall and Cut
  // both depend on it: one has to restart reading, the other has to end the session without a read
  // that could fail.
  bool parked = false;
  bool dead = false;
  std::optional<std::pair<bool, std::string>> held;  // read just as the stall began

  // Shared with the thread that runs Serve.
  std::mutex mu;
  std::condition_variable cv;
  bool read_over = false;    // guarded by mu
  bool write_busy = false;   // guarded by mu
  bool marked_dead = false;  // guarded by mu

  // Takes the flag as a member pointer so that each change to the three guarded flags goes through
  // the same lock. Setting read_over itself also wakes Serve, because wake is read after the
  // assignment.
  void Set(bool Connection::*flag, bool value) {
    bool wake = false;
    {
      std::lock_guard l(mu);
      this->*flag = value;
      // Serve waits for the reads to end before anything else: until then a write starting or
      // ending (twice per frame sent) wakes nobody.
      wake = read_over;
    }
    if (wake) cv.notify_all();
  }
};

using ConnPtr = std::shared_ptr<Connection>;

std::string Wire(const parleyd::ServerFrame& frame) {
  auto bytes = parleyd::Encode(frame);
  if (!bytes) std::abort();  // the server only builds frames it can encode
  return std::string(AsString(*bytes));
}

// client_msg_id tells the sender which send was refused; it is empty when the message couldn't be
// decoded and there is no send to name.
parleyd::ServerFrame ErrorFrame(Code code, std::string message, Bytes client_msg_id) {
  parleyd::ServerFrame f;
  f.payload = parleyd::ServerError{code, std::move(message), std::move(client_msg_id)};
  return f;
}

// Text that isn't a UUID gives empty bytes, not an error.
Bytes UserBytes(const std::string& user_id) {
  auto u = Uuid::Parse(user_id);
  return u ? u->ToBytes() : Bytes{};
}

// Three kinds of thread meet here: tests call the FrameHub methods, each connection's own thread
// sits in Serve, and the I/O thread reads, writes and handles messages. mu_ guards the per-device
// state, while a connection's queue and read state are changed by posting to its executor.
// server_.With is called without mu_ held, so the two are not nested.
class Hub final : public WebSocketHandler, public FrameHub {
 public:
  explicit Hub(Server& server) : server_(server) {}

  // --- WebSocketHandler ----------------------------------------------------------------------

  void Serve(WebSocketUpgrade& up) override {
    auto c = std::make_shared<Connection>(*this, up.socket);
    c->caller = up.caller;
    c->key = {up.caller.user_id, up.caller.device_id};
    c->ws.read_message_max(kServerReadLimit);
    c->ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set("Server", "vostrel-test-chatserver"); }));
    error_code ec;
    c->ws.accept(up.request, ec);
    if (ec) return;
    // On refusal nothing has been posted for c yet, so returning at once leaves no handler behind
    // that could use the socket.
    if (!Register(c)) return;
    net::post(c->ex, [c] { StartRead(c); });

    {
      std::unique_lock l(c->mu);
      c->cv.wait(l, [&] { return c->read_over; });
    }
    // Unregistering comes first so that Send and Deposit stop finding c. The posted step then sets
    // dead, which makes later handlers leave the stream alone.
    Unregister(c);
    net::post(c->ex, [c] {
      c->dead = true;
      c->outq.clear();
      c->Set(&Connection::marked_dead, true);
    });
    std::unique_lock l(c->mu);
    // The socket belongs to the caller and may go away once Serve returns, so both the dead mark
    // and the end of any running write are awaited. A write that finishes after the mark reaches
    // WriteNext, which sees dead and clears write_busy.
    c->cv.wait(l, [&] { return c->marked_dead && !c->write_busy; });
  }

  void Stop() override {
    std::vector<ConnPtr> live;
    {
      std::lock_guard l(mu_);
      // Set under the same lock that Register checks it under, so a connection is either in the
      // copied list and gets cut, or is refused by Register.
      stopping_ = true;
      live.assign(live_.begin(), live_.end());
    }
    for (auto& c : live) Cut(c);
  }

  // --- FrameHub ------------------------------------------------------------------------------

  Bytes Deposit(const std::string& user_id, uint32_t device_id,
                parleyd::EnvelopeIn envelope) override {
    if (envelope.msg_id.empty()) envelope.msg_id = SystemRandom().Bytes(16);
    if (envelope.to_user_id.empty()) envelope.to_user_id = UserBytes(user_id);
    if (envelope.to_device_id == 0) envelope.to_device_id = device_id;
    if (envelope.server_ts_ms == 0) {
      envelope.server_ts_ms = static_cast<uint64_t>(UnixMillis(server_.clock().Now()));
    }
    // Copied before the envelope is moved away, so that the id can still be returned.
    Bytes id = envelope.msg_id;
    std::lock_guard l(mu_);
    DepositLocked({user_id, device_id}, std::move(envelope));
    return id;
  }

  std::vector<parleyd::EnvelopeIn> Mailbox(const std::string& user_id,
                                           uint32_t device_id) const override {
    std::lock_guard l(mu_);
    auto it = devices_.find({user_id, device_id});
    if (it == devices_.end()) return {};
    return {it->second.mailbox.begin(), it->second.mailbox.end()};
  }

  size_t Connections(const std::string& user_id, uint32_t device_id) const override {
    std::lock_guard l(mu_);
    auto it = devices_.find({user_id, device_id});
    return it == devices_.end() ? 0 : it->second.connections;
  }

  bool WaitConnections(const std::string& user_id, uint32_t device_id, size_t n) const override {
    std::unique_lock l(mu_);
    // Counts connections made, not open ones: after a connect and a drop, waiting for 1 still
    // succeeds at once.
    return cv_.wait_for(l, kWaitLimit, [&] {
      auto it = devices_.find({user_id, device_id});
      return it != devices_.end() && it->second.connections >= n;
    });
  }

  bool Connected(const std::string& user_id, uint32_t device_id) const override {
    std::lock_guard l(mu_);
    auto it = devices_.find({user_id, device_id});
    return it != devices_.end() && it->second.current != nullptr;
  }

  bool WaitDisconnected(const std::string& user_id, uint32_t device_id) const override {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kWaitLimit, [&] {
      auto it = devices_.find({user_id, device_id});
      // A device the hub has not seen counts as disconnected, so the wait returns true
      // immediately.
      return it == devices_.end() || it->second.current == nullptr;
    });
  }

  std::vector<Received> Frames(const std::string& user_id, uint32_t device_id) const override {
    std::lock_guard l(mu_);
    auto it = devices_.find({user_id, device_id});
    return it == devices_.end() ? std::vector<Received>{} : it->second.frames;
  }

  bool WaitFrames(const std::string& user_id, uint32_t device_id,
                  const std::function<bool(const std::vector<Received>&)>& pred) const override {
    std::unique_lock l(mu_);
    // pred runs with mu_ held and must not call back into the hub, which would lock the same mutex
    // again. For an unseen device it gets an empty list, so a condition that accepts no frames can
    // hold at once.
    return cv_.wait_for(l, kWaitLimit, [&] {
      auto it = devices_.find({user_id, device_id});
      return pred(it == devices_.end() ? std::vector<Received>{} : it->second.frames);
    });
  }

  bool Push(const std::string& user_id, uint32_t device_id,
            const parleyd::ServerFrame& frame) override {
    // True means the frame was queued for the current connection, not that the device received it.
    return Send(user_id, device_id, {Outbound::Kind::kBinary, Wire(frame)});
  }

  bool PushMessage(const std::string& user_id, uint32_t device_id, std::string data,
                   bool binary) override {
    return Send(user_id, device_id,
                {binary ? Outbound::Kind::kBinary : Outbound::Kind::kText, std::move(data)});
  }

  bool PushWire(const std::string& user_id, uint32_t device_id, std::string bytes) override {
    // Raw bytes wait their turn in the same queue as ordinary messages, so they land between two
    // frames and not inside one.
    return Send(user_id, device_id, {Outbound::Kind::kWire, std::move(bytes)});
  }

  void Drop(const std::string& user_id, uint32_t device_id) override {
    ConnPtr c;
    {
      std::lock_guard l(mu_);
      auto it = devices_.find({user_id, device_id});
      if (it != devices_.end()) c = it->second.current;
    }
    if (c) Cut(c);
  }

  void StallReads(const std::string& user_id, uint32_t device_id, bool stalled) override {
    std::vector<ConnPtr> conns;
    {
      std::lock_guard l(mu_);
      // Creates the device's entry if needed, so a stall can be set before the first connection;
      // Register copies it to each new one.
      devices_[{user_id, device_id}].stalled = stalled;
      for (const auto& c : live_) {
        if (c->key == DeviceKey{user_id, device_id}) conns.push_back(c);
      }
    }
    for (auto& c : conns) {
      net::post(c->ex, [c, stalled] {
        if (c->dead) return;
        c->stalled = stalled;
        // Without parked a read is still outstanding, and a second async_read beside it isn't
        // allowed. A stall that begins and ends during one read therefore needs no action here.
        if (stalled || !c->parked) return;
        // The held message came off the wire before anything still unread, so it is handled before
        // reading resumes to keep the client's order.
        if (auto held = std::exchange(c->held, std::nullopt)) {
          c->hub.OnMessage(c, held->first, held->second);
        }
        StartRead(c);
      });
    }
  }

  void SetSendHook(SendHook hook) override {
    std::lock_guard l(mu_);
    hook_ = std::move(hook);
  }

 private:
  // Lives on between connections, which is how unacknowledged envelopes, the connection count and
  // the recorded frames survive a reconnect. current is null while the device is offline.
  struct DeviceState {
    std::deque<parleyd::EnvelopeIn> mailbox;
    ConnPtr current;
    size_t connections = 0;
    std::vector<Received> frames;
    bool stalled = false;
  };

  // Makes c the device's connection and queues its Welcome and mailbox. False when stopping.
  bool Register(const ConnPtr& c) {
    size_t prekeys = server_.With([&](State& s) {
      Device* d = s.FindDevice(c->caller.user_id, c->caller.device_id);
      return d ? d->one_time_prekeys.size() : size_t{0};
    });
    ConnPtr old;
    {
      std::lock_guard l(mu_);
      if (stopping_) return false;
      DeviceState& ds = devices_[c->key];
      c->number = ++ds.connections;
      // Set from Serve's thread before c enters live_ and before any work is posted for it, so no
      // handler can be using the field yet.
      c->stalled = ds.stalled;
      old = std::exchange(ds.current, c);
      live_.insert(c);
      parleyd::ServerFrame welcome;
      welcome.payload = parleyd::Welcome{static_cast<uint32_t>(prekeys), prekeys < kLowPreKeys,
                                         static_cast<uint64_t>(UnixMillis(server_.clock().Now())),
                                         ds.mailbox.size()};
      // The Welcome and the stored envelopes are queued while mu_ is held. Deposit needs the same
      // lock, so an envelope arriving meanwhile can't be queued ahead of them or be pushed twice.
      Enqueue(c, {Outbound::Kind::kBinary, Wire(welcome)});
      for (const auto& env : ds.mailbox) Enqueue(c, {Outbound::Kind::kBinary, EnvelopeFrame(env)});
    }
    cv_.notify_all();
    // current already points to the new connection, so later pushes go there and the close is the
    // last thing queued for the old one.
    if (old) {
      parleyd::ServerFrame closed;
      closed.payload = parleyd::SystemEvent{parleyd::ClosedByNewer{}};
      Enqueue(old, {Outbound::Kind::kBinary, Wire(closed)});
      Enqueue(old, {Outbound::Kind::kClose, {}});
    }
    return true;
  }

  void Unregister(const ConnPtr& c) {
    {
      std::lock_guard l(mu_);
      live_.erase(c);
      auto it = devices_.find(c->key);
      // A replaced connection often ends after its successor has registered. If connection 2 took
      // over from 1, then 1 leaving finds current != c and must not mark the device offline.
      if (it != devices_.end() && it->second.current == c) it->second.current.reset();
    }
    cv_.notify_all();
  }

  bool Send(const std::string& user_id, uint32_t device_id, Outbound o) {
    std::lock_guard l(mu_);
    auto it = devices_.find({user_id, device_id});
    if (it == devices_.end() || !it->second.current) return false;
    Enqueue(it->second.current, std::move(o));
    return true;
  }

  static std::string EnvelopeFrame(const parleyd::EnvelopeIn& env) {
    parleyd::ServerFrame f;
    f.payload = env;
    return Wire(f);
  }

  // mu_ held.
  void DepositLocked(const DeviceKey& key, parleyd::EnvelopeIn env) {
    DeviceState& ds = devices_[key];
    // A pushed envelope is stored as well and stays until an Ack names it. Encoding has to come
    // before the move into the mailbox.
    if (ds.current) Enqueue(ds.current, {Outbound::Kind::kBinary, EnvelopeFrame(env)});
    ds.mailbox.push_back(std::move(env));
  }

  // mu_ held.
  void RecordLocked(const ConnPtr& c, const parleyd::ClientFrame& frame) {
    devices_[c->key].frames.push_back({c->number, frame});
    cv_.notify_all();
  }

  static void Cut(const ConnPtr& c) {
    net::post(c->ex, [c] {
      if (c->dead) return;
      error_code ignored;
      c->socket.shutdown(tcp::socket::shutdown_both, ignored);
      // Shutdown makes an outstanding read fail, and that failure sets read_over. A parked
      // connection has no read to fail, so the flag is set directly; otherwise Serve would keep
      // waiting.
      if (c->parked) c->Set(&Connection::read_over, true);
    });
  }

  // Callable from any thread, with or without mu_, because it just posts. The queue is touched on
  // the I/O thread alone.
  static void Enqueue(const ConnPtr& c, Outbound o) {
    net::post(c->ex, [c, o = std::move(o)]() mutable {
      if (c->dead) return;
      c->outq.push_back(std::move(o));
      if (!c->writing) WriteNext(c);
    });
  }

  // I/O thread.
  static void WriteNext(const ConnPtr& c) {
    if (c->dead || c->outq.empty()) {
      c->writing = false;
      c->Set(&Connection::write_busy, false);
      return;
    }
    c->writing = true;
    c->Set(&Connection::write_busy, true);
    Outbound& o = c->outq.front();
    // Completion of one item starts the next. With A and B queued, A's completion removes A and
    // starts B, and B's finds the queue empty and clears writing. An error discards the rest,
    // since the connection can't carry it.
    auto done = [c](error_code ec, size_t = 0) {
      if (!c->outq.empty()) c->outq.pop_front();
      if (ec) c->outq.clear();
      WriteNext(c);
    };
    switch (o.kind) {
      case Outbound::Kind::kWire:
        net::async_write(c->socket, net::buffer(o.data), done);
        return;
      case Outbound::Kind::kClose:
        c->ws.async_close(websocket::close_code::normal, [done](error_code ec) { done(ec); });
        return;
      case Outbound::Kind::kText:
      case Outbound::Kind::kBinary:
        // The stream keeps this setting between messages, so it is set before each one; a text
        // message would otherwise turn the following binary ones into text.
        c->ws.binary(o.kind == Outbound::Kind::kBinary);
        c->ws.async_write(net::buffer(o.data), done);
        return;
    }
  }

  // I/O thread.
  static void StartRead(const ConnPtr& c) {
    if (c->dead) return;
    if (c->stalled) {
      c->parked = true;
      return;
    }
    c->parked = false;
    c->ws.async_read(c->rbuf, [c](error_code ec, size_t) {
      // Every end of reading arrives as an error here: a close by the client, a shutdown by Cut,
      // or a message over kServerReadLimit.
      if (ec) {
        c->Set(&Connection::read_over, true);
        return;
      }
      bool binary = c->ws.got_binary();
      std::string data = beast::buffers_to_string(c->rbuf.data());
      // async_read appends to the buffer, so it is emptied after each message. Without this, "ab"
      // followed by "c" would be handled as "abc".
      c->rbuf.consume(c->rbuf.size());
      if (c->stalled) {  // the read was already under way when the stall began
        c->held.emplace(binary, std::move(data));
        c->parked = true;
        return;
      }
      c->hub.OnMessage(c, binary, data);
      StartRead(c);
    });
  }

  // I/O thread: one message from the client.
  void OnMessage(const ConnPtr& c, bool binary, const std::string& data) {
    // Text messages and undecodable frames are answered with an error but not recorded, so Frames
    // doesn't show them. The connection stays open.
    if (!binary) {
      Enqueue(c, {Outbound::Kind::kBinary,
                  Wire(ErrorFrame(Code::CODE_INVALID_FRAME, "frames are binary messages", {}))});
      return;
    }
    auto frame = parleyd::DecodeClientFrame(AsBytes(data));
    if (!frame) {
      Enqueue(c, {Outbound::Kind::kBinary,
                  Wire(ErrorFrame(Code::CODE_INVALID_FRAME, "malformed frame", {}))});
      return;
    }
    using Case = parleyd::ClientFrame::PayloadCase;
    switch (frame->payload_case()) {
      case Case::kSend:
        return OnSend(c, *frame);
      case Case::kAck: {
        std::lock_guard l(mu_);
        DeviceState& ds = devices_[c->key];
        // Ids that match nothing are ignored: with A, B and C stored, an Ack of A, C and X leaves
        // B. The mailbox is trimmed before the frame is recorded under the same lock, so a test
        // woken by the Ack already sees the shorter mailbox.
        std::set<Bytes> acked(frame->ack()->msg_ids.begin(), frame->ack()->msg_ids.end());
        std::erase_if(ds.mailbox,
                      [&](const parleyd::EnvelopeIn& e) { return acked.count(e.msg_id); });
        RecordLocked(c, *frame);
        return;
      }
      case Case::kPing: {
        parleyd::ServerFrame pong;
        pong.payload = parleyd::Pong{frame->ping()->nonce};
        {
          std::lock_guard l(mu_);
          // Recorded before the Pong is queued, so a client that has its Pong can count on the
          // Ping being in Frames.
          RecordLocked(c, *frame);
        }
        Enqueue(c, {Outbound::Kind::kBinary, Wire(pong)});
        return;
      }
      case Case::kHello:
      case Case::kNotSet: {
        std::lock_guard l(mu_);
        RecordLocked(c, *frame);
        return;
      }
    }
  }

  // Why a send is refused, if it is.
  std::optional<parleyd::ServerError> Check(const Caller& from, const parleyd::SendMessage& s) {
    auto refuse = [&](Code code, std::string message) {
      return parleyd::ServerError{code, std::move(message), s.client_msg_id};
    };
    if (s.client_msg_id.size() != 16) {
      return refuse(Code::CODE_INVALID_FRAME, "client_msg_id must be 16 bytes");
    }
    if (s.ciphertext.empty()) return refuse(Code::CODE_INVALID_FRAME, "empty ciphertext");
    // A ciphertext of exactly 65536 bytes passes; 65537 is refused.
    if (s.ciphertext.size() > kMaxCiphertext) {
      return refuse(Code::CODE_CIPHERTEXT_TOO_LARGE, "ciphertext too large");
    }
    auto to = Uuid::FromBytes(s.to_user_id);
    if (!to) return refuse(Code::CODE_UNKNOWN_RECIPIENT, "unknown recipient");
    return server_.With([&](State& st) -> std::optional<parleyd::ServerError> {
      if (!st.FindDevice(to->String(), s.to_device_id)) {
        return refuse(Code::CODE_UNKNOWN_RECIPIENT, "unknown recipient");
      }
      // A send without a channel needs no membership, just an existing recipient device. With one,
      // both users must be members, and an unknown channel gets the same answer as a missing
      // membership.
      if (s.channel_id.empty()) return std::nullopt;
      auto ch = Uuid::FromBytes(s.channel_id);
      auto it = ch ? st.channels.find(ch->String()) : st.channels.end();
      if (it == st.channels.end()) return refuse(Code::CODE_NOT_A_MEMBER, "not a member");
      const auto& members = it->second.members;
      auto has = [&](const std::string& u) {
        return std::find(members.begin(), members.end(), u) != members.end();
      };
      if (!has(from.user_id) || !has(to->String())) {
        return refuse(Code::CODE_NOT_A_MEMBER, "not a member");
      }
      return std::nullopt;
    });
  }

  void OnSend(const ConnPtr& c, const parleyd::ClientFrame& frame) {
    const parleyd::SendMessage& s = *frame.send();
    SendHook hook;
    {
      std::lock_guard l(mu_);
      // Copied so that the hook can run without mu_; a hook that calls Push or Deposit would
      // otherwise lock it twice. It runs on the I/O thread, so a hook that blocks holds up the
      // other connections too.
      hook = hook_;
    }
    if (hook) {
      // An empty list still counts as an answer: the send is recorded, nothing is returned and
      // nothing is relayed. nullopt falls through to the normal checks.
      if (auto answers = hook(c->caller, s)) {
        {
          std::lock_guard l(mu_);
          RecordLocked(c, frame);
        }
        for (const auto& a : *answers) Enqueue(c, {Outbound::Kind::kBinary, Wire(a)});
        return;
      }
    }
    if (auto refusal = Check(c->caller, s)) {
      {
        std::lock_guard l(mu_);
        RecordLocked(c, frame);
      }
      parleyd::ServerFrame f;
      f.payload = *refusal;
      Enqueue(c, {Outbound::Kind::kBinary, Wire(f)});
      return;
    }
    uint64_t now = static_cast<uint64_t>(UnixMillis(server_.clock().Now()));
    parleyd::EnvelopeIn env;
    env.msg_id = SystemRandom().Bytes(16);
    env.from_user_id = UserBytes(c->caller.user_id);
    env.from_device_id = c->caller.device_id;
    env.to_user_id = s.to_user_id;
    env.to_device_id = s.to_device_id;
    env.signal_type = s.signal_type;
    env.ciphertext = s.ciphertext;
    env.server_ts_ms = now;
    env.channel_id = s.channel_id;
    parleyd::ServerFrame receipt;
    // Built before env is moved into the mailbox below, while msg_id is still there to copy.
    // Receipt and envelope share the same timestamp and message id.
    receipt.payload = parleyd::SendReceipt{s.client_msg_id, now, {{s.to_device_id, env.msg_id}}};
    {
      std::lock_guard l(mu_);
      auto to = Uuid::FromBytes(s.to_user_id);
      // Check has already parsed to_user_id, so to holds a value. Depositing before recording,
      // under one lock, means that a test that sees the send in Frames also finds the envelope
      // delivered to the mailbox.
      DepositLocked({to->String(), s.to_device_id}, std::move(env));
      RecordLocked(c, frame);
    }
    Enqueue(c, {Outbound::Kind::kBinary, Wire(receipt)});
  }

  Server& server_;
  mutable std::mutex mu_;
  // Notified when connections come or go and when a frame is recorded, but not on a deposit, so a
  // wait on mailbox contents would not be woken by one.
  mutable std::condition_variable cv_;
  bool stopping_ = false;                     // guarded by mu_
  std::map<DeviceKey, DeviceState> devices_;  // guarded by mu_
  // Includes replaced connections until their Serve ends, so Stop and StallReads reach those as
  // well as the current ones.
  std::set<ConnPtr> live_;                    // guarded by mu_
  SendHook hook_;                             // guarded by mu_
};

// Guards Registry().
std::mutex& RegistryMutex() {
  static std::mutex mu;
  return mu;
}
// Weak pointers let a test find the hub by its server without keeping the hub alive.
std::map<Server*, std::weak_ptr<Hub>>& Registry() {
  static std::map<Server*, std::weak_ptr<Hub>> hubs;
  return hubs;
}

}  // namespace

std::shared_ptr<WebSocketHandler> NewWebSocketHandler(Server& server) {
  auto hub = std::make_shared<Hub>(server);
  std::lock_guard l(RegistryMutex());
  auto& reg = Registry();
  // Clears out entries of hubs that are gone, so the map doesn't grow as tests start server after
  // server.
  std::erase_if(reg, [](const auto& kv) { return kv.second.expired(); });
  reg[&server] = hub;
  return hub;
}

FrameHub& WebSocketHub(Server& server) {
  std::lock_guard l(RegistryMutex());
  auto it = Registry().find(&server);
  auto hub = it == Registry().end() ? nullptr : it->second.lock();
  if (!hub) std::abort();  // every started server has a hub
  // The local shared pointer is released on return, so the reference is good for as long as the
  // server keeps its handler.
  return *hub;
}

}  // namespace vostrel::chatserver
