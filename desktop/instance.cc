/*
 * Holds a data folder to one running copy by two separate means. The folder's path is hashed into
 * an application id, under which a running copy can be found and activated over D-Bus. A file lock
 * inside the folder works without D-Bus, and it lasts only while the returned descriptor stays
 * open.
 */
#include "desktop/instance.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/format.h"

namespace vostrel::desktop {

std::string InstanceID(const std::string& folder) {
  std::error_code ec;
  // Symlinks and dot parts are resolved even if the folder does not exist yet; on an error the
  // path is hashed as given.
  std::filesystem::path canonical = std::filesystem::weakly_canonical(folder, ec);
  std::string key = ec ? folder : canonical.string();
  // FNV-1a: stable across runs and builds, unlike std::hash.
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return Sprintf("app.vostrel.Vostrel.i%016x", h);
}

bool HandOverToRunning(const std::string& app_id) {
  GApplication* app = g_application_new(app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  bool handed = false;
  if (g_application_register(app, nullptr, nullptr) && g_application_get_is_remote(app)) {
    g_application_activate(app);
    // The activation goes out as a D-Bus call; let it leave before the process ends.
    GDBusConnection* bus = g_application_get_dbus_connection(app);
    if (bus) g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    handed = true;
  }
  g_object_unref(app);
  return handed;
}

Result<int> LockDataFolder(const std::string& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  std::string path = (std::filesystem::path(folder) / "vostrel.lock").string();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("instance: open %s: %s", path, std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close() may overwrite errno.
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Wrap(ErrAlreadyRunning, "%w: %s", folder);
    return Errorf("instance: lock %s: %s", path, std::strerror(err));
  }
  return fd;
}

}  // namespace vostrel::desktop
