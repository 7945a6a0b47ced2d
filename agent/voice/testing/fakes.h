#pragma once
// Loopback fakes of the speech service for the voice tests, on the test servers' Beast kit.
//
// FakeRecognizer answers the recognition WebSocket: it records the handshake and every text
// message the client sends, plays scripted messages right after the handshake, and sends or
// closes on the test's command. FakeSynthesizer answers synthesis with a scripted status and a
// body written piece by piece, each piece after the first waiting for Release().

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/httpkit/httpkit.h"

namespace vostrel::agent::voice::testing {

class FakeRecognizer {
 public:
  FakeRecognizer();
  ~FakeRecognizer();
  FakeRecognizer(const FakeRecognizer&) = delete;
  FakeRecognizer& operator=(const FakeRecognizer&) = delete;

  // "http://127.0.0.1:<port>".
  std::string URL() const;

  // Messages sent, in order, right after each handshake.
  void Script(std::vector<std::string> messages);

  // Waits (up to ~10 s) for a handshake and returns it.
  std::optional<httpkit::RecordedRequest> WaitHandshake();
  // Waits (up to ~10 s) until the client has sent n text messages; returns all of them.
  std::vector<std::string> WaitMessages(size_t n);
  std::vector<std::string> Messages();

  // Sends a text message on the open connection; false when there is none.
  bool Send(std::string text);
  // Closes the open connection with this status.
  bool CloseWith(uint16_t code);
  // Waits (up to ~10 s) until the connection has ended; returns the close code the client sent,
  // or 0 when it sent none.
  std::optional<uint16_t> WaitEnded();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  std::unique_ptr<httpkit::Listener> listener_;
};

class FakeSynthesizer {
 public:
  struct Reply {
    int status = 200;
    std::vector<std::string> pieces{};  // written one after another as chunks
  };

  explicit FakeSynthesizer(Reply reply);
  ~FakeSynthesizer();
  FakeSynthesizer(const FakeSynthesizer&) = delete;
  FakeSynthesizer& operator=(const FakeSynthesizer&) = delete;

  std::string URL() const;
  // Lets the next piece go out.
  void Release();
  std::vector<httpkit::RecordedRequest> Requests();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  std::unique_ptr<httpkit::Listener> listener_;
};

}  // namespace vostrel::agent::voice::testing
