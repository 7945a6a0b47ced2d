/*
 * Makes a uniquely named directory on construction and deletes the whole tree on destruction; a
 * failed creation ends the process, while a failed removal is ignored.
 */
#include "base/testing/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace vostrel::testkit {

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "TempDir: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

TempDir::TempDir(std::string_view prefix) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) Die("cannot find the temporary directory: " + ec.message());
  std::string pattern = (base / ("vostrel-" + std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp overwrites the six X's in place, so pattern must be a writable buffer and holds the
  // real directory name only after this call.
  if (mkdtemp(pattern.data()) == nullptr) {
    Die("cannot create " + pattern + ": " + std::strerror(errno));
  }
  dir_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string TempDir::Path(std::string_view name) const { return (dir_ / name).string(); }

}  // namespace vostrel::testkit
