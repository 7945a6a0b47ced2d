/*
 * Splits incoming bytes into lines and gathers their fields into a pending event, which a blank
 * line hands to the callback. Everything in progress lives in the reader, so a byte-order mark, a
 * CR LF pair or a line may be split between Feed calls. Bytes after the last line end stay
 * buffered and give no event by themselves.
 */
#include "mcp/sse.h"

#include "base/format.h"

namespace vostrel::mcp {

EventStreamReader::EventStreamReader(OnEvent on_event, size_t max_line)
    : on_event_(std::move(on_event)), max_line_(max_line ? max_line : 1 << 20) {}

Result<> EventStreamReader::Feed(std::string_view bytes) {
  if (failed_) return *failed_;
  for (char c : bytes) {
    if (!bom_checked_) {
      // A leading byte-order mark is not part of the first line.
      line_.push_back(c);
      if (std::string_view("\xEF\xBB\xBF").starts_with(line_)) {
        if (line_.size() == 3) {
          line_.clear();
          bom_checked_ = true;
        }
        continue;
      }
      bom_checked_ = true;
      // Only the current byte is taken back, to be handled below; earlier bytes that merely looked
      // like a mark, such as a lone EF, stay as the start of the line.
      line_.pop_back();
    }
    if (after_cr_ && c == '\n') {
      after_cr_ = false;
      continue;
    }
    after_cr_ = false;
    if (c == '\r' || c == '\n') {
      after_cr_ = c == '\r';
      auto r = Line(line_);
      line_.clear();
      if (!r) {
        failed_ = r.error();
        return r;
      }
      continue;
    }
    if (line_.size() >= max_line_) {
      failed_ = Wrap(ErrLineTooLong, "%w (over %d bytes)", max_line_);
      return *failed_;
    }
    line_.push_back(c);
  }
  return Ok();
}

Result<> EventStreamReader::Line(std::string_view line) {
  if (line.empty()) {
    if (!has_data_) {
      pending_ = {};
      return Ok();
    }
    StreamEvent ev = std::move(pending_);
    pending_ = {};
    has_data_ = false;
    return on_event_(ev);
  }
  if (line.front() == ':') return Ok();
  size_t colon = line.find(':');
  std::string_view field = line.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (field == "data") {
    // Tests has_data_ rather than the text, so an empty first line counts: "data:" then "data:x"
    // gives "\nx".
    if (has_data_) pending_.data += '\n';
    pending_.data.append(value);
    has_data_ = true;
  } else if (field == "event") {
    pending_.event = std::string(value);
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) pending_.id = std::string(value);
  }
  return Ok();
}

}  // namespace vostrel::mcp
