// Unpacking the downloaded zip with libarchive, refusing every entry that could reach outside
// the folder it goes into.

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "desktop/internal/updater/updater.h"

namespace vostrel::updater {

namespace fs = std::filesystem;

namespace {

// Lets unique_ptr release the reader on every return path of Unzip.
struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

// Wraps ErrUnsafeEntry so that callers can tell a refused entry from a damaged archive or a failed
// system call.
Error Unsafe(std::string_view name, std::string_view why) {
  return Wrap(ErrUnsafeEntry, "%w %q: %s", std::string(name), std::string(why));
}

// The entry's path as relative components, or empty when it is absolute or climbs out.
std::optional<fs::path> SafeRelative(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  fs::path out;
  fs::path p{std::string(name)};
  // "./a//b/" becomes "a/b", while "a/../b" is refused although it would stay inside.
  for (const auto& part : p) {
    if (part == "..") return std::nullopt;
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  // A name such as "." has no parts left and would mean the root itself.
  if (out.empty()) return std::nullopt;
  return out;
}

// Whether `target`, read from the folder `dir` (relative to the root), stays inside the root.
bool LinkStaysInside(const fs::path& dir, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  int depth = 0;
  for (const auto& part : dir) {
    if (!part.empty() && part != ".") ++depth;
  }
  for (const auto& part : fs::path{std::string(target)}) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Checked at every step, not just at the end: from "a", the target "../../new/x" goes 1, 0,
      // -1 and is refused. This counts text only and cannot see that a part is itself a link,
      // which is why Unzip resolves links again at the end.
      if (--depth < 0) return false;
    } else {
      ++depth;
    }
  }
  return true;
}

// Refuses a path whose existing folders include a link: nothing is ever written through one.
Result<> NoLinkOnTheWay(const fs::path& root, const fs::path& rel, std::string_view name) {
  fs::path at = root;
  for (auto it = rel.begin(); it != rel.end(); ++it) {
    // The last part is left to the code that creates the entry, which has its own rule for a name
    // already taken.
    if (std::next(it) == rel.end()) break;
    at /= *it;
    struct stat st {};
    // lstat looks at the link itself; stat would follow it and report a folder.
    if (::lstat(at.c_str(), &st) != 0) return Ok();  // made further on
    if (S_ISLNK(st.st_mode)) return Unsafe(name, "goes through a link");
    if (!S_ISDIR(st.st_mode)) return Unsafe(name, "goes through a file");
  }
  return Ok();
}

Result<> MakeParents(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return Error(Sprintf("mkdir %s: %s", path.parent_path().string(), ec.message()));
  return Ok();
}

Result<> WriteFile(const Context& ctx, archive* a, const fs::path& path, mode_t mode) {
  // O_EXCL makes a second entry of the same name fail instead of overwriting the first. The file
  // stays private to the owner until its contents are complete.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error(Sprintf("create %s: %s", path.string(), std::strerror(errno)));
  auto fail = [&](Error e) -> Result<> {
    ::close(fd);
    return e;
  };
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  off_t written = 0;
  for (;;) {
    // Asked again for each block, so a cancel also stops a large file midway; the partial file
    // stays on disk.
    if (auto err = ctx.Err(); !err) return fail(err.error());
    int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      return fail(Error(Sprintf("read %s: %s", path.filename().string(), archive_error_string(a))));
    }
    // Blocks may leave gaps between them; seeking over a gap makes it read back as zeros.
    if (offset != written && ::lseek(fd, offset, SEEK_SET) < 0) {
      return fail(Error(Sprintf("seek %s: %s", path.string(), std::strerror(errno))));
    }
    const char* p = static_cast<const char*>(buf);
    size_t left = size;
    while (left > 0) {
      // A write may take fewer bytes than asked, so the loop goes on from where it stopped.
      ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(Error(Sprintf("write %s: %s", path.string(), std::strerror(errno))));
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    written = offset + static_cast<off_t>(size);
  }
  // The length is set explicitly because a seek alone does not extend a file. fchmod gives the
  // exact mode, which the umask would cut if it were passed to open.
  if (::ftruncate(fd, written) != 0 || ::fchmod(fd, mode) != 0) {
    return fail(Error(Sprintf("finish %s: %s", path.string(), std::strerror(errno))));
  }
  // A late write error can surface here. The descriptor is given up either way, so fail, which
  // closes it too, is not used.
  if (::close(fd) != 0) return Error(Sprintf("close %s: %s", path.string(), std::strerror(errno)));
  return Ok();
}

}  // namespace

// Entries are unpacked in archive order and the first error ends the work. What was written by
// then stays in dest, so a caller must not use the folder after a failure.
Result<> Unzip(const Context& ctx, const std::string& archive_path, const std::string& dest) {
  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  if (!a) return Error("libarchive: out of memory");
  archive_read_support_format_zip(a.get());
  if (archive_read_open_filename(a.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return Error(Sprintf("open: %s", archive_error_string(a.get())));
  }
  const fs::path root(dest);
  std::vector<fs::path> links;  // checked again once everything is in place
  for (;;) {
    if (auto err = ctx.Err(); !err) return err.error();
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      return Error(Sprintf("read: %s", archive_error_string(a.get())));
    }
    const char* raw_name = archive_entry_pathname(entry);
    // A missing name becomes empty, which SafeRelative refuses.
    std::string name = raw_name ? raw_name : "";
    auto rel = SafeRelative(name);
    if (!rel) return Unsafe(name, "path leaves the folder");
    if (archive_entry_hardlink(entry) != nullptr) return Unsafe(name, "hard link");
    // Has to run before MakeParents, which would follow a link, and for each entry anew, because
    // an earlier entry may have put a link there.
    VOSTREL_RETURN_IF_ERROR(NoLinkOnTheWay(root, *rel, name));
    const fs::path path = root / *rel;
    // Permissions only: no set-user-id, set-group-id or sticky bit survives.
    const mode_t mode = archive_entry_perm(entry) & 0777;
    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR: {
        struct stat st {};
        // A folder may already exist as the parent of an earlier file; then only its mode is set.
        if (::lstat(path.c_str(), &st) == 0) {
          if (!S_ISDIR(st.st_mode)) return Unsafe(name, "folder over another entry");
        } else {
          VOSTREL_RETURN_IF_ERROR(MakeParents(path));
          if (::mkdir(path.c_str(), 0700) != 0) {
            return Error(Sprintf("mkdir %s: %s", path.string(), std::strerror(errno)));
          }
        }
        // The owner keeps full access so that later entries can still go inside: 0555 becomes
        // 0755.
        if (::chmod(path.c_str(), mode | 0700) != 0) {
          return Error(Sprintf("chmod %s: %s", path.string(), std::strerror(errno)));
        }
        break;
      }
      case AE_IFREG:
        VOSTREL_RETURN_IF_ERROR(MakeParents(path));
        VOSTREL_RETURN_IF_ERROR(WriteFile(ctx, a.get(), path, mode));
        break;
      case AE_IFLNK: {
        const char* target = archive_entry_symlink(entry);
        if (!target || !LinkStaysInside(rel->parent_path(), target)) {
          return Unsafe(name, "link leads outside");
        }
        VOSTREL_RETURN_IF_ERROR(MakeParents(path));
        // Fails when the name is taken, so a link never replaces an earlier entry.
        if (::symlink(target, path.c_str()) != 0) {
          return Error(Sprintf("symlink %s: %s", path.string(), std::strerror(errno)));
        }
        links.push_back(path);
        break;
      }
      default:
        return Unsafe(name, "not a file, folder or link");
    }
  }
  // A link read through other links can still lead out; resolve each one for real.
  std::error_code ec;
  // The root is resolved too, since dest may itself lie behind a link and the comparison below
  // would then refuse good links.
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return Error(Sprintf("resolve %s: %s", root.string(), ec.message()));
  for (const fs::path& link : links) {
    // With d/a -> "." and d/b -> "a/../..", the count for d/b goes 1, 2, 1, 0 and passes, but a is
    // really d, so the path ends above the root. This has to wait until all entries exist, as a
    // link may come before its target.
    fs::path resolved = fs::weakly_canonical(link, ec);
    if (ec) return Unsafe(link.lexically_relative(root).string(), "link cannot be resolved");
    auto inside = resolved.lexically_relative(real_root);
    if (inside.empty() || *inside.begin() == "..") {
      return Unsafe(link.lexically_relative(root).string(), "link leads outside");
    }
  }
  return Ok();
}

}  // namespace vostrel::updater
