// Attachments: a file is sealed under its own key, stored through the server's upload form and
// sent as a record inside the message; a receiver downloads the sealed bytes only when asked,
// checks their digest and opens them. Downloads go to an unlinked temporary file so that a large
// object is never held in memory twice, and never beyond the bound that its record and the
// configured maximum allow.
#include "desktop/internal/app/attachments.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <span>
#include <string>

#include "base/format.h"
#include "base/scope_guard.h"
#include "base/text.h"
#include "client/attachment/attachment.h"
#include "client/chatapi/client.h"
#include "client/store/db.h"
#include "client/store/history.h"
#include "desktop/internal/app/app.h"
#include "desktop/internal/shell/helpers.h"
#include "desktop/internal/uierr/uierr.h"

namespace vostrel::app {

namespace {

// Previews above this travel nowhere: they are dropped, not shrunk.
constexpr size_t kPreviewLimit = 24576;
// What a sealed download may exceed the recorded plaintext size by.
constexpr int64_t kDownloadSlack = 4096;
constexpr size_t kNameLimit = 255;
constexpr std::string_view kOctetStream = "application/octet-stream";

uint32_t Dimension(int64_t v) {
  return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, std::numeric_limits<uint32_t>::max()));
}

const Error& Unavailable() {
  static const Error err = uierr::New("That attachment is not available.");
  return err;
}

// The name without C0 controls, DEL and the C1 controls (U+0080 to U+009F, two bytes each).
std::string WithoutControls(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f) continue;
    if (c == 0xc2 && i + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {
        ++i;
        continue;
      }
    }
    out.push_back(name[i]);
  }
  return out;
}

// The longest prefix of at most `limit` bytes that does not end inside a UTF-8 sequence.
std::string_view CutOnCharacter(std::string_view s, size_t limit) {
  if (s.size() <= limit) return s;
  size_t cut = limit;
  // A continuation byte at the cut belongs to a character that began before it; a sequence is
  // at most four bytes long, so at most three bytes are given back.
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xc0) == 0x80;
       ++back) {
    --cut;
  }
  if ((static_cast<unsigned char>(s[cut]) & 0xc0) == 0x80) cut = limit;  // not UTF-8 here
  return s.substr(0, cut);
}

// An open file descriptor that is closed on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Error Errno(std::string_view what) {
  return Error(Sprintf("app: attachment %s: %s", what, std::strerror(errno)));
}

// A new temporary file, already unlinked: it disappears with its descriptor.
Result<int> TempFile() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  std::string path = (dir / "vostrel-attachment-XXXXXX").string();
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return Errno("temporary file");
  ::unlink(path.c_str());
  return fd;
}

Result<> WriteAll(int fd, std::string_view chunk) {
  while (!chunk.empty()) {
    ssize_t n = ::write(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("write");
    }
    chunk.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Opens the `size` sealed bytes held by the file.
Result<Bytes> OpenFromFile(int fd, int64_t size, const payload::Attachment& record) {
  if (size == 0) return attachment::Open({}, record.key, record.nonce, record.digest);
  void* map = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) return Errno("map");
  ScopeGuard unmap([&] { ::munmap(map, static_cast<size_t>(size)); });
  std::span<const uint8_t> sealed(static_cast<const uint8_t*>(map), static_cast<size_t>(size));
  return attachment::Open(sealed, record.key, record.nonce, record.digest);
}

}  // namespace

payload::Attachment::Kind protoKind(std::string_view mime) {
  const std::string kind = shell::KindFor(mime);
  if (kind == "image") return payload::Attachment::Kind::KIND_IMAGE;
  if (kind == "video") return payload::Attachment::Kind::KIND_VIDEO;
  if (kind == "voice_note") return payload::Attachment::Kind::KIND_VOICE_NOTE;
  return payload::Attachment::Kind::KIND_FILE;
}

std::string sanitizeFilename(std::string_view name) {
  const std::string cleaned = WithoutControls(name);
  std::string_view n = text::TrimSpace(cleaned);
  std::string slashed(n);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  std::string_view base = slashed;
  if (auto slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
  while (!base.empty() && base.front() == '.') base.remove_prefix(1);
  if (base.empty()) return "attachment";
  return std::string(CutOnCharacter(base, kNameLimit));
}

int64_t downloadLimit(uint64_t size_bytes, int64_t cap) {
  if (cap < 0) cap = 0;
  const auto ucap = static_cast<uint64_t>(cap);
  if (size_bytes >= ucap || ucap - size_bytes <= static_cast<uint64_t>(kDownloadSlack)) return cap;
  return static_cast<int64_t>(size_bytes) + kDownloadSlack;
}

Result<payload::Attachment> Client::upload(const Context& ctx, const chatapi::Client& api,
                                           const shell::OutgoingFile& file) {
  if (file.Data.empty()) return uierr::Newf("%q is empty.", file.Name);
  auto sealed = attachment::Seal(file.Data);
  if (!sealed) return std::move(sealed).error();
  auto form = api.RequestUploadForm(ctx, static_cast<int64_t>(sealed->Ciphertext.size()));
  if (!form) {
    if (As<chatapi::ErrAttachmentsUnavailable>(form.error()) != nullptr) {
      return uierr::Wrap("This server does not accept attachments.", form.error());
    }
    return std::move(form).error();
  }
  VOSTREL_RETURN_IF_ERROR(api.UploadAttachment(ctx, *form, sealed->Ciphertext));

  payload::Attachment a;
  a.cdn_key = form->CDNKey;
  a.cdn_number = form->CDNNumber;
  a.mime_type = file.Mime.empty() ? std::string(kOctetStream) : file.Mime;
  a.kind = protoKind(a.mime_type);
  a.filename = file.Name;
  a.size_bytes = file.Data.size();
  auto key = sealed->Key.view();
  a.key.assign(key.begin(), key.end());
  a.nonce = std::move(sealed->Nonce);
  a.digest = std::move(sealed->Digest);
  if (file.Preview.size() <= kPreviewLimit) {
    a.preview = file.Preview;
    a.preview_mime_type = file.PreviewMime;
  }
  a.width = Dimension(file.Width);
  a.height = Dimension(file.Height);
  return a;
}

Result<shell::File> Client::Attachment(const Context& ctx, std::string_view message_id,
                                       std::string_view attachment_id) {
  std::shared_ptr<store::DB> db;
  std::shared_ptr<chatapi::Client> api;
  {
    std::lock_guard lock(mu_);
    db = db_;
    api = api_;
  }
  if (!db || !api) return ErrNotSignedIn();
  auto row = db->Messages().Get(ctx, message_id);
  if (!row) return std::move(row).error();
  if (!*row) return Unavailable();
  payload::Content content = payload::Decode((*row)->Body);
  auto found =
      std::find_if(content.Attachments.begin(), content.Attachments.end(),
                   [&](const payload::Attachment& a) { return a.cdn_key == attachment_id; });
  if (attachment_id.empty() || found == content.Attachments.end()) return Unavailable();
  const payload::Attachment& record = *found;

  const int64_t cap =
      cfg_.MaxAttachmentBytes > 0 ? cfg_.MaxAttachmentBytes : kDefaultMaxAttachmentBytes;
  auto fd = TempFile();
  if (!fd) return std::move(fd).error();
  Fd file{*fd};
  auto size =
      api->StreamAttachment(ctx, record.cdn_key, downloadLimit(record.size_bytes, cap),
                            [&](std::string_view chunk) { return WriteAll(file.fd, chunk); });
  if (!size) return std::move(size).error();
  auto opened = OpenFromFile(file.fd, *size, record);
  if (!opened) return std::move(opened).error();
  return shell::File{.Name = sanitizeFilename(record.filename),
                     .Mime = record.mime_type,
                     .Data = std::move(*opened)};
}

}  // namespace vostrel::app
