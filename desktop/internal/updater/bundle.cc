// Finding the installed copy, reading its version and deciding where it may be replaced.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "desktop/internal/updater/updater.h"

namespace vostrel::updater {

namespace fs = std::filesystem;

namespace {

// The longest version.json read.
constexpr std::streamsize kMaxVersionFile = 65536;

// Follows symbolic links, because stat is used and not lstat: a link to a folder counts as a
// folder. A path that cannot be examined counts as no folder.
bool IsDir(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Answers false for a missing path or a plain file as well, so callers need no separate existence
// check.
bool Writable(const fs::path& dir) {
  if (!IsDir(dir) || ::access(dir.c_str(), W_OK) != 0) return false;
  struct statvfs vfs {};
  return ::statvfs(dir.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY) == 0;
}

// A decimal signed 64-bit number with nothing else; 0 otherwise.
int64_t ParseBuild(std::string_view text) {
  text = text::TrimSpace(text);
  // from_chars accepts a minus sign but no plus sign, so a leading plus is taken off first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be used up. For "1.4.2" the parse stops at the first dot with v = 1, and
  // the result is 0 instead of 1; a number beyond 64 bits sets ec and also gives 0.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return v;
}

// One argument of a desktop entry's Exec key, quoted when it needs to be, then escaped as a
// desktop entry string.
std::string ExecArgument(const std::string& arg) {
  static constexpr std::string_view kReserved = " \t\"'\\><~|&;$*?#()`";
  std::string quoted;
  // A percent sign is not in the set: it needs doubling below, but no quotes.
  if (arg.find_first_of(kReserved) == std::string::npos) {
    quoted = arg;
  } else {
    quoted = "\"";
    for (char c : arg) {
      // Inside the quotes these four characters need a backslash. The second pass doubles that
      // backslash, so a dollar sign in the path ends up as two backslashes and a dollar sign in
      // the file.
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
  }
  std::string out;
  for (char c : quoted) {
    // Runs over the quoted text, not over arg, because the entry's string escaping is undone
    // before the quoting is. One backslash in the path becomes two in the first pass and four
    // here.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      // A single percent sign would start a field code in an Exec key.
      out += "%%";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Works on the text of the path alone and does not touch the disk. "/opt/vostrel/bin/vostrel"
// gives "/opt/vostrel"; "/usr/bin/vostrel" gives an empty string, because the folder above bin is
// "usr".
std::string bundleOf(const std::string& executable) {
  fs::path exe(executable);
  if (!exe.is_absolute() || exe.filename() != "vostrel") return {};
  fs::path bin = exe.parent_path();
  if (bin.filename() != "bin") return {};
  fs::path bundle = bin.parent_path();
  if (bundle.filename() != "vostrel") return {};
  return bundle.string();
}

// A file that is missing, is not JSON or holds no object gives {"", 0}. The two keys are read
// independently, so an unusable build still leaves the version in the result.
std::pair<std::string, int64_t> readBundleVersion(const std::string& bundle) {
  std::ifstream in(fs::path(bundle) / "version.json", std::ios::binary);
  if (!in) return {"", 0};
  std::string body(static_cast<size_t>(kMaxVersionFile), '\0');
  in.read(body.data(), kMaxVersionFile);
  // A file shorter than the buffer makes read() set the fail bit, so gcount() and not the stream
  // state tells how much arrived. A longer file is cut at the limit.
  body.resize(static_cast<size_t>(in.gcount()));
  auto parsed = json::Parse(body);
  if (!parsed || !parsed->is_object()) return {"", 0};
  std::string version;
  int64_t build = 0;
  if (auto it = parsed->find("version"); it != parsed->end() && it->is_string()) {
    version = std::string(text::TrimSpace(it->get_ref<const std::string&>()));
  }
  if (auto it = parsed->find("build"); it != parsed->end()) {
    if (it->is_string()) {
      build = ParseBuild(it->get_ref<const std::string&>());
    } else if (it->is_number_integer()) {
      build = it->get<int64_t>();
    }
  }
  return {version, build};
}

// Asks about the folder that holds the bundle, not the bundle itself. A bare relative name has an
// empty parent and is refused.
bool canReplace(const std::string& bundle) {
  fs::path parent = fs::path(bundle).parent_path();
  return !parent.empty() && Writable(parent);
}

// Tries the system folder, then ".local/opt" in the home folder; an empty result means neither can
// be used. The returned folder may not exist yet.
std::string applicationsDir(const std::string& system_dir, const std::string& home) {
  if (!system_dir.empty() && Writable(system_dir)) return system_dir;
  if (home.empty()) return {};
  fs::path local = fs::path(home) / ".local";
  fs::path opt = local / "opt";
  std::error_code ec;
  // An existing opt settles the answer: if it is a plain file or not writable, the result is empty
  // and its parents are not tried. Otherwise the nearest existing ancestor decides, since the
  // missing folders would be made in it.
  if (fs::exists(opt, ec)) return Writable(opt) ? opt.string() : std::string();
  // Made on a move, with the missing parents.
  if (fs::exists(local, ec)) return Writable(local) ? opt.string() : std::string();
  return Writable(home) ? opt.string() : std::string();
}

Result<> PointDesktopEntry(const std::string& home, const std::string& bundle) {
  if (home.empty()) return Error("desktop entry: no home folder");
  std::string exe = (fs::path(bundle) / "bin" / "vostrel").string();
  // A line break would end the Exec line and let the rest of the path become keys of its own. The
  // explicit length 3 keeps the NUL in the set; without it the view would stop before it.
  if (exe.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos) {
    return Error("desktop entry: path cannot be written in an entry");
  }
  fs::path dir = fs::path(home) / ".local" / "share" / "applications";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error(Sprintf("desktop entry: %s: %s", dir.string(), ec.message()));
  std::string body =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Vostrel\n"
      "Comment=End-to-end encrypted team chat\n"
      "Exec=" +
      ExecArgument(exe) +
      "\n"
      "Terminal=false\n"
      "Categories=Network;Chat;InstantMessaging;\n";
  fs::path file = dir / "vostrel.desktop";
  // In the same folder as the final file, so that rename() stays on one file system and swaps the
  // entry in one step.
  fs::path tmp = dir / ".vostrel.desktop.tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << body;
    // Closed before the test, so that an error met while flushing the buffer is seen too.
    out.close();
    if (!out) {
      fs::remove(tmp, ec);
      return Error(Sprintf("desktop entry: write %s", tmp.string()));
    }
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    // Kept first, because removing the temporary file can overwrite errno.
    int e = errno;
    fs::remove(tmp, ec);
    return Error(Sprintf("desktop entry: rename: %s", std::strerror(e)));
  }
  return Ok();
}

}  // namespace vostrel::updater
