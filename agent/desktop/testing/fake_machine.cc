/*
 * Stands in for a machine in tests: each machine call is first added to a list through Record,
 * then answered with a value stored by a setter or with plain success. Coordinates and the scroll
 * amount are not recorded. One mutex covers the list and the stored answers; Record takes and
 * releases it by itself, so a method that also reads an answer locks again afterwards. A separate
 * helper draws PNG pictures.
 */
#include "agent/desktop/testing/fake_machine.h"

#include <png.h>

#include <cstring>

namespace vostrel::agent::desktop::testing {

void FakeMachine::SetBash(vostrel::Result<cloud::CommandResult> r) {
  std::lock_guard l(mu_);
  bash_ = std::move(r);
}
void FakeMachine::SetScreenshot(vostrel::Result<Bytes> r) {
  std::lock_guard l(mu_);
  screenshot_ = std::move(r);
}
void FakeMachine::SetDisplay(vostrel::Result<cloud::DisplaySize> r) {
  std::lock_guard l(mu_);
  display_ = std::move(r);
}
void FakeMachine::SetKeyError(std::optional<Error> err) {
  std::lock_guard l(mu_);
  keyError_ = std::move(err);
}

std::vector<Call> FakeMachine::Calls() const {
  std::lock_guard l(mu_);
  return calls_;
}

// Filters the copy that Calls returns and must not hold mu_ while calling it, as the mutex is not
// recursive. Bash calls count as inputs too.
std::vector<Call> FakeMachine::Inputs() const {
  std::vector<Call> out;
  for (auto& c : Calls()) {
    if (c.op != "screenshot" && c.op != "display") out.push_back(c);
  }
  return out;
}

void FakeMachine::Clear() {
  std::lock_guard l(mu_);
  calls_.clear();
}

// Must be called without mu_ held. The clock is read under the lock, so times are taken in the
// order the entries are appended.
void FakeMachine::Record(std::string op, std::string text, Duration timeout) {
  std::lock_guard l(mu_);
  calls_.push_back(Call{.op = std::move(op),
                        .text = std::move(text),
                        .timeout = timeout,
                        .at = clock_ ? clock_->Now() : TimePoint{}});
}

vostrel::Result<cloud::CommandResult> FakeMachine::Bash(const Context&, std::string_view command,
                                                        Duration timeout) {
  Record("bash", std::string(command), timeout);
  std::lock_guard l(mu_);
  return bash_;
}
vostrel::Result<> FakeMachine::Click(const Context&, int64_t, int64_t,
                                     const cloud::MouseButton& b) {
  Record("click", b);
  return Ok();
}
vostrel::Result<cloud::DisplaySize> FakeMachine::Display(const Context&) {
  Record("display", "");
  std::lock_guard l(mu_);
  return display_;
}
vostrel::Result<> FakeMachine::DoubleClick(const Context&, int64_t, int64_t) {
  Record("double_click", "");
  return Ok();
}
vostrel::Result<> FakeMachine::Drag(const Context&, int64_t, int64_t, int64_t, int64_t) {
  Record("drag", "");
  return Ok();
}
// The call is recorded before the error is looked at, so a key that fails still shows up in Calls.
vostrel::Result<> FakeMachine::Key(const Context&, std::string_view key) {
  Record("key", std::string(key));
  std::lock_guard l(mu_);
  if (keyError_) return *keyError_;
  return Ok();
}
vostrel::Result<> FakeMachine::MouseMove(const Context&, int64_t, int64_t) {
  Record("mouse_move", "");
  return Ok();
}
vostrel::Result<Bytes> FakeMachine::Screenshot(const Context&) {
  Record("screenshot", "");
  std::lock_guard l(mu_);
  return screenshot_;
}
vostrel::Result<> FakeMachine::Scroll(const Context&, int64_t, int64_t,
                                      const cloud::ScrollDirection& d, int64_t) {
  Record("scroll", d);
  return Ok();
}
vostrel::Result<> FakeMachine::Type(const Context&, std::string_view text) {
  Record("type", std::string(text));
  return Ok();
}

Bytes MakePNG(int64_t width, int64_t height) {
  std::vector<uint8_t> rgba(static_cast<size_t>(width * height * 4));
  for (int64_t y = 0; y < height; ++y) {
    for (int64_t x = 0; x < width; ++x) {
      uint8_t* p = &rgba[static_cast<size_t>((y * width + x) * 4)];
      // The casts keep the low eight bits, so the gradient repeats every 256 pixels: x = 300 gives
      // red 44.
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      p[2] = static_cast<uint8_t>(x + y);
      p[3] = 255;
    }
  }
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer libpng only puts the size needed in size; the second call writes the bytes
  // and sets size to the count written, to which out is then cut.
  png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr);
  Bytes out(size);
  png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr);
  out.resize(size);
  return out;
}

}  // namespace vostrel::agent::desktop::testing
