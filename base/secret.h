#pragma once
// Secret bytes: wiped when destroyed, never printed.

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

namespace vostrel {

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::vector<uint8_t> bytes) : b_(std::move(bytes)) {}
  explicit Secret(std::span<const uint8_t> bytes) : b_(bytes.begin(), bytes.end()) {}
  explicit Secret(size_t n) : b_(n) {}
  Secret(const Secret& o) : b_(o.b_) {}
  Secret(Secret&& o) noexcept : b_(std::move(o.b_)) { o.b_.clear(); }
  Secret& operator=(const Secret& o);
  Secret& operator=(Secret&& o) noexcept;
  ~Secret();

  std::span<const uint8_t> view() const { return b_; }
  std::span<uint8_t> mutable_view() { return b_; }
  const uint8_t* data() const { return b_.data(); }
  uint8_t* data() { return b_.data(); }
  size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }
  bool operator==(const Secret& o) const;  // constant time for equal sizes

  std::string ToString() const { return "[redacted]"; }
  friend std::ostream& operator<<(std::ostream& os, const Secret&);

 private:
  void Wipe();
  std::vector<uint8_t> b_;
};

// Overwrites memory so the compiler cannot drop the write.
void Wipe(std::span<uint8_t> b);
// Constant-time comparison of equal-length buffers (false when lengths differ).
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace vostrel
