/*
 * Turns the name a page suggests into an empty, newly created file that a download can be written
 * to. ReserveDownload cleans the name with CleanDownloadName, then lets the filesystem decide, by
 * trying to create each numbered variant, which one is free; DownloadsDir supplies the usual
 * folder. IsAppObjectURL is a separate check built on kAppOrigin.
 */
#include "desktop/internal/webshell/downloads.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "desktop/internal/webshell/policy.h"

namespace vostrel::webshell {
namespace {

// In bytes. A number adds at most 7, as in " (9999)", so a candidate stays within 207, below the
// usual 255-byte limit of Linux filesystems.
constexpr size_t kMaxName = 200;
constexpr int kMaxTries = 10000;

// The longest prefix of s of at most n bytes that does not end inside a UTF-8 sequence.
std::string_view CutUtf8(std::string_view s, size_t n) {
  // Past this return s[n] exists: it is the first byte dropped. Stepping back while it is a
  // continuation byte puts the cut before a whole character: "aé" with n = 2 finds 0xA9 there and
  // keeps "a".
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<uint8_t>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

}  // namespace

std::string CleanDownloadName(std::string_view suggested) {
  size_t cut = suggested.find_last_of("/\\");
  if (cut != std::string_view::npos) suggested.remove_prefix(cut + 1);
  std::string name;
  for (char c : suggested) {
    auto b = static_cast<uint8_t>(c);
    if (b < 0x20 || b == 0x7F) continue;
    name.push_back(c);
  }
  size_t start = name.find_first_not_of(" .");
  if (start == std::string::npos) return "download";
  size_t end = name.find_last_not_of(' ');
  name = name.substr(start, end - start + 1);
  if (name.size() > kMaxName) {
    size_t dot = name.rfind('.');
    // The 16 bytes include the dot. A longer tail is not kept as an extension but cut like the
    // rest of the name.
    std::string ext = dot != std::string::npos && name.size() - dot <= 16 ? name.substr(dot) : "";
    name = std::string(CutUtf8(name, kMaxName - ext.size())) + ext;
  }
  return name;
}

Result<std::string> ReserveDownload(const std::string& dir, std::string_view suggested) {
  const std::string name = CleanDownloadName(suggested);
  size_t dot = name.rfind('.');
  // The number goes before the last extension: "a.tar.gz" -> "a.tar (1).gz".
  std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
  for (int n = 0; n < kMaxTries; ++n) {
    std::string candidate = n == 0 ? name : Sprintf("%s (%d)%s", stem, n, ext);
    std::string path = dir + "/" + candidate;
    // O_CREAT with O_EXCL checks and creates in one step, and fails with EEXIST on a symbolic link
    // too, even a dangling one.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    // Only a taken name is worth another number; errno must be read before another call can change
    // it.
    if (errno != EEXIST) {
      return Errorf("webshell: download: cannot create a file in the downloads folder: %s",
                    std::strerror(errno));
    }
  }
  return Errorf("webshell: download: no free name in the downloads folder");
}

Result<std::string> DownloadsDir() {
  std::string dir;
  if (const char* xdg = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); xdg && xdg[0] == '/') {
    dir = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
      return Errorf("webshell: download: no home folder");
    }
    dir = std::string(home) + "/Downloads";
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Errorf("webshell: download: %s", ec.message());
  return dir;
}

bool IsAppObjectURL(std::string_view uri) {
  constexpr std::string_view kBlob = "blob:";
  if (!uri.starts_with(kBlob)) return false;
  uri.remove_prefix(kBlob.size());
  return uri.starts_with(kAppOrigin) && uri.substr(kAppOrigin.size()).starts_with('/');
}

}  // namespace vostrel::webshell
