#include "desktop/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "base/encoding.h"
#include "base/format.h"
#include "desktop/mime.h"

namespace vostrel::desktop {
namespace {

std::string BaseName(const std::string& path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// "<name>: <cause>", the cause being the system's text for errno.
Error Unreadable(const std::string& name, int code) {
  Error cause(std::strerror(code));
  return Error::Wrapping(name + ": " + cause.Text(), {cause, ErrUnreadableFile});
}

Error TooLarge(const std::string& name, int64_t limit) {
  return Error::Wrapping(Sprintf("%s is larger than the %d MB limit", name, limit >> 20),
                         {ErrFileTooLarge});
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// One picked path: nothing for a folder, else the file.
Result<std::optional<shell::OutgoingFile>> ReadOne(const std::string& path, int64_t limit) {
  const std::string name = BaseName(path);
  // Opened before anything is asked about it, so that the checks below hold for what is read. A
  // pipe opened without O_NONBLOCK would wait for a writer.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    int code = errno;
    // A socket cannot be opened at all.
    struct stat st {};
    if (code == ENXIO && ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      return Error::Wrapping(name + ": not a regular file", {ErrNotRegularFile});
    }
    return Unreadable(name, code);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Unreadable(name, errno);
  if (S_ISDIR(st.st_mode)) return std::optional<shell::OutgoingFile>{};
  if (!S_ISREG(st.st_mode)) {
    return Error::Wrapping(name + ": not a regular file", {ErrNotRegularFile});
  }
  if (st.st_size > limit) return TooLarge(name, limit);

  // At most one byte past the limit: a file that grew since the check is caught without
  // reading all of it.
  const size_t cap = static_cast<size_t>(limit) + 1;
  Bytes data;
  data.resize(std::min(cap, static_cast<size_t>(st.st_size) + 1));
  size_t got = 0;
  while (got < cap) {
    if (got == data.size()) data.resize(std::min(cap, data.size() * 2));
    ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unreadable(name, errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > static_cast<size_t>(limit)) return TooLarge(name, limit);
  data.resize(got);

  shell::OutgoingFile file;
  file.Name = name;
  file.Mime = mimeOf(path, data);
  file.Data = std::move(data);
  return std::optional<shell::OutgoingFile>(std::move(file));
}

}  // namespace

Result<std::vector<shell::OutgoingFile>> ReadPicked(const std::vector<std::string>& paths,
                                                    int64_t limit) {
  std::vector<shell::OutgoingFile> files;
  for (const auto& path : paths) {
    auto one = ReadOne(path, limit);
    if (!one) return std::move(one).error();
    if (*one) files.push_back(std::move(**one));
  }
  return files;
}

Result<std::vector<shell::OutgoingFile>> PickFiles(const Context& ctx,
                                                   webshell::FileDialog& dialog) {
  auto paths = dialog.OpenFiles(ctx, {.title = std::string(kAttachTitle),
                                      .multiple = true,
                                      .folders = false,
                                      .create_folders = true,
                                      .resolve_aliases = false});
  if (!paths) return std::move(paths).error();
  return ReadPicked(*paths);
}

webshell::Json EncodePicked(std::vector<shell::OutgoingFile> files) {
  webshell::Json out = webshell::Json::array();
  for (auto& f : files) {
    std::string data = Base64Encode(f.Data);
    Bytes().swap(f.Data);
    out.push_back(webshell::Json::object());
    webshell::Json& o = out.back();
    o["name"] = std::move(f.Name);
    o["mime"] = std::move(f.Mime);
    o["data"] = std::move(data);
  }
  return out;
}

Result<> BindPickHook(webshell::Dispatcher& dispatcher, webshell::ScriptedFileDialog& dialog) {
  const std::string call = "Testing.SetNextPick";
  return dispatcher.Bind<webshell::Json>(
      call, [&dialog, call](const Context&, webshell::Json next) -> Result<webshell::Json> {
        if (next.is_null()) {
          dialog.SetNext(std::vector<std::string>{});
          return nullptr;
        }
        if (next.is_object() && next.contains("error") && next["error"].is_string()) {
          dialog.SetNext(Error(next["error"].get<std::string>()));
          return nullptr;
        }
        if (!next.is_array()) return webshell::BadArgument(call, 0, "list of paths", next);
        std::vector<std::string> paths;
        for (const auto& p : next) {
          if (!p.is_string()) return webshell::BadArgument(call, 0, "list of paths", next);
          paths.push_back(p.get<std::string>());
        }
        dialog.SetNext(std::move(paths));
        return nullptr;
      });
}

}  // namespace vostrel::desktop
