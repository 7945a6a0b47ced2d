/*
 * Replaces a file by writing a temporary sibling, syncing it and renaming it over the target, so a
 * reader of the path sees the old content or the new, never a mixture. The folder is synced last
 * to make the rename itself durable. Failures carry the step as a typed detail.
 */
#include "base/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/format.h"

namespace vostrel {

Error PathError(std::string_view op, std::string_view path, int err) {
  return Error(Sprintf("%s %s: %s", op, path, std::strerror(err)));
}

namespace {

Error StepError(WriteFileStep step, std::string_view op, std::string_view path, int err) {
  return Error::WithDetail(step, PathError(op, path, err).Text());
}

}  // namespace

Result<> WriteFileAtomic(const std::string& path, std::string_view content) {
  const std::string tmp = path + ".tmp";
  // O_EXCL below refuses an existing file, so one left by an interrupted run has to go first.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    return StepError(WriteFileStep::kWrite, "remove", tmp, errno);
  }
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return StepError(WriteFileStep::kWrite, "open", tmp, errno);
  int err = 0;
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    // A write may take only part of the data; the loop goes on with the rest.
    content.remove_prefix(static_cast<size_t>(n));
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  ::close(fd);
  if (err != 0) {
    ::unlink(tmp.c_str());
    return StepError(WriteFileStep::kWrite, "write", tmp, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return StepError(WriteFileStep::kReplace, "rename", tmp, errno);
  }
  const std::string parent = std::filesystem::path(path).parent_path().string();
  const std::string folder = parent.empty() ? std::string(".") : parent;
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return StepError(WriteFileStep::kSyncFolder, "open", folder, errno);
  int rc = ::fsync(dir);
  // Saved at once, because close may overwrite errno.
  err = errno;
  ::close(dir);
  // Some file systems cannot sync a folder and answer EINVAL, which is tolerated. By this step the
  // new content is already in place.
  if (rc != 0 && err != EINVAL) return StepError(WriteFileStep::kSyncFolder, "sync", folder, err);
  return Ok();
}

}  // namespace vostrel
