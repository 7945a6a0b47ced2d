#pragma once
// An incremental reader of text/event-stream bodies: bytes in, events out.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vostrel::mcp {

// An event-stream line went on past the reader's cap.
inline const Error ErrLineTooLong = Error::Sentinel("mcp: event-stream line too long");

struct StreamEvent {
  std::string event{};  // the "event:" field; empty means "message"
  std::string data{};   // "data:" lines joined by line feeds
  std::string id{};
};

class EventStreamReader {
 public:
  // on_event runs for each complete event with data; an error from it stops the reader and is
  // returned by Feed.
  using OnEvent = std::function<Result<>(const StreamEvent&)>;
  explicit EventStreamReader(OnEvent on_event, size_t max_line = 1 << 20);

  // Takes the next bytes of the body. Lines end with CR LF, LF or CR. Comments (lines that begin
  // with ":") and unknown fields are skipped. Fails with ErrLineTooLong once a line passes the
  // cap, or with on_event's error; after a failure every Feed fails the same way.
  Result<> Feed(std::string_view bytes);

 private:
  Result<> Line(std::string_view line);
  OnEvent on_event_;
  size_t max_line_;
  std::string line_;
  bool after_cr_ = false;  // the previous byte was a CR, so a LF right after it is skipped
  bool bom_checked_ = false;
  StreamEvent pending_;
  bool has_data_ = false;
  std::optional<Error> failed_;
};

}  // namespace vostrel::mcp
