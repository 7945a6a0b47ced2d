#pragma once
// A fresh directory under the system's temporary directory for one test (or benchmark run),
// removed with its contents at the end.

#include <filesystem>
#include <string>
#include <string_view>

namespace vostrel::testkit {

class TempDir {
 public:
  // Creates <temp>/vostrel-<prefix>-XXXXXX. When the directory cannot be made, the process
  // stops at once with the reason: writing the files of a test anywhere else (such as the
  // working directory) would mix runs and leave litter behind.
  explicit TempDir(std::string_view prefix = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  // The path of `name` inside the directory.
  std::string Path(std::string_view name) const;

 private:
  std::filesystem::path dir_;
};

}  // namespace vostrel::testkit
