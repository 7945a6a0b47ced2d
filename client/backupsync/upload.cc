// The upload pass: recording switch, writer role, day roll-ups and delta segments.
#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "base/format.h"
#include "base/log.h"
#include "client/backup/segment.h"
#include "client/backupsync/backupsync.h"
#include "client/backupsync/internal.h"
#include "client/payload/payload.h"

namespace vostrel::backupsync {

namespace internal {

namespace {

size_t VarintSize(size_t n) {
  size_t size = 1;
  while (n >= 0x80) {
    n >>= 7;
    ++size;
  }
  return size;
}

// The bytes a frame of `n` encoded bytes takes in a segment's frame list.
size_t ListSize(size_t n) { return VarintSize(n) + n; }

// Whose the record is: the author of a message, who reacted, who withdrew.
std::string_view PersonOf(const backuppb::Frame& frame) {
  if (const auto* m = frame.message()) return m->author_user_id;
  if (const auto* r = frame.reaction()) return r->user_id;
  if (const auto* d = frame.deletion()) return d->by_user_id;
  return {};
}

backuppb::Frame ConversationFrame(const chatapi::Channel& channel) {
  backuppb::Conversation c;
  c.id = channel.ID;
  c.name = channel.Name;
  c.customer_id = channel.CustomerID;
  c.kind = channel.Kind == 3 ? backuppb::Conversation::Kind::KIND_DM
                             : backuppb::Conversation::Kind::KIND_CHANNEL;
  c.private_ = channel.Kind == 2;
  return backuppb::Frame{.item = std::move(c)};
}

backuppb::Frame PersonFrame(const Directory& dir, std::string_view user_id) {
  backuppb::Person p;
  p.user_id = std::string(user_id);
  if (auto m = dir.members.find(p.user_id); m != dir.members.end()) {
    p.name = m->second.DisplayName;
    p.email = m->second.Email;
    p.agent = m->second.IsAgent();
    p.outsider = m->second.IsOutsider();
  }
  return backuppb::Frame{.item = std::move(p)};
}

// A conversation or person frame with its encoding and its size in a frame list; no size when it
// does not encode.
struct Described {
  backuppb::Frame frame;
  Bytes encoded;
  std::optional<size_t> size;
};
using Descriptions = std::map<std::string, Described, std::less<>>;

// The description under `id`, made and measured once.
template <typename Make>
const Described& describe(Descriptions& cache, std::string_view id, const Make& make) {
  auto it = cache.find(id);
  if (it != cache.end()) return it->second;
  Described d{.frame = make(), .encoded = {}, .size = std::nullopt};
  if (auto encoded = backuppb::Encode(d.frame)) {
    d.size = ListSize(encoded->size());
    d.encoded = std::move(*encoded);
  }
  return cache.emplace(std::string(id), std::move(d)).first->second;
}

// One segment being filled.
struct Filling {
  SegmentPlan plan;
  size_t bytes = 0;
  std::set<std::string, std::less<>> channels;
  std::set<std::string, std::less<>> people;
};

}  // namespace

bool deltaDue(std::span<const store::BackupRecord> rows, TimePoint now) {
  if (rows.empty()) return false;
  if (rows.size() >= kDeltaRows) return true;
  if (now - rows.front().At >= kDeltaAge) return true;
  size_t total = 0;
  for (const auto& row : rows) {
    auto encoded = backuppb::Encode(row.Frame);
    if (encoded) total += encoded->size();
    if (total >= kDeltaBytes) return true;
  }
  return false;
}

Result<SegmentPlans> PlanSegments(const Directory& dir, const backuppb::SegmentInfo& info,
                                  std::span<const store::BackupRecord> rows, bool include_files,
                                  const SegmentLimits& limits) {
  const backuppb::Frame info_frame{.item = info};
  auto info_bytes = backuppb::Encode(info_frame);
  if (!info_bytes) return std::move(info_bytes).error();
  const size_t info_size = ListSize(info_bytes->size());

  SegmentPlans out;
  Descriptions conversations;
  Descriptions people;
  Filling cur;
  Result<> laid = Ok();
  // Appends a frame to the current segment's frame list.
  auto add = [&](const backuppb::Frame& frame, std::span<const uint8_t> encoded) {
    if (laid) laid = cur.plan.list.Append(frame, encoded);
  };
  auto start = [&] {
    cur = Filling{};
    // Most uploads make one segment: the first has room for every row.
    if (out.segments.empty()) cur.plan.seqs.reserve(rows.size());
    add(info_frame, *info_bytes);
    cur.bytes = info_size;
  };
  auto finish = [&] {
    if (cur.plan.records > 0) out.segments.push_back(std::move(cur.plan));
    start();
  };
  start();

  for (const auto& row : rows) {
    auto channel = dir.channels.find(row.ChannelID);
    if (channel == dir.channels.end()) continue;  // another workspace's, or unknown: left out
    if (!row.Frame.IsItem()) {
      out.unsealable.push_back(row.Seq);
      continue;
    }
    auto item = backuppb::Encode(row.Frame);
    if (!item) {
      out.unsealable.push_back(row.Seq);
      continue;
    }
    const std::string_view person = PersonOf(row.Frame);
    const Described& conversation =
        describe(conversations, row.ChannelID, [&] { return ConversationFrame(channel->second); });
    const Described* person_frame = nullptr;
    if (!person.empty()) {
      person_frame = &describe(people, person, [&] { return PersonFrame(dir, person); });
    }
    if (!conversation.size || (person_frame != nullptr && !person_frame->size)) {
      out.unsealable.push_back(row.Seq);
      continue;
    }
    const size_t conversation_size = *conversation.size;
    const size_t person_size = person_frame != nullptr ? *person_frame->size : 0;
    const size_t item_size = ListSize(item->size());

    // What the row adds to the current segment, and whether it fits.
    auto needs = [&](const Filling& f, size_t* bytes, size_t* frames) {
      const bool new_channel = !f.channels.contains(row.ChannelID);
      const bool new_person = person_frame != nullptr && !f.people.contains(person);
      *bytes = item_size + (new_channel ? conversation_size : 0) + (new_person ? person_size : 0);
      *frames = 1 + (new_channel ? 1 : 0) + (new_person ? 1 : 0);
    };
    auto fits = [&](const Filling& f) {
      size_t bytes = 0, frames = 0;
      needs(f, &bytes, &frames);
      return f.bytes + bytes <= limits.max_bytes &&
             f.plan.list.frames() + frames <= limits.max_frames;
    };
    if (!fits(cur) && cur.plan.records > 0) finish();
    if (!fits(cur)) {
      // Too large even for a segment of its own: no reader could ever open it.
      out.unsealable.push_back(row.Seq);
      continue;
    }

    if (!cur.channels.contains(row.ChannelID)) {
      cur.channels.insert(row.ChannelID);
      add(conversation.frame, conversation.encoded);
      cur.bytes += conversation_size;
    }
    if (person_frame != nullptr && !cur.people.contains(person)) {
      cur.people.insert(std::string(person));
      add(person_frame->frame, person_frame->encoded);
      cur.bytes += person_size;
    }
    if (const auto* m = row.Frame.message(); m != nullptr && include_files) {
      const payload::Content content = payload::Decode(m->body);
      for (const auto& a : content.Attachments) {
        if (!a.cdn_key.empty()) cur.plan.cdn_keys.push_back(a.cdn_key);
      }
    }
    add(row.Frame, *item);
    cur.plan.seqs.push_back(row.Seq);
    cur.bytes += item_size;
    const int64_t at = UnixMillis(row.At);
    if (cur.plan.records == 0) {
      cur.plan.first_ms = at;
      cur.plan.last_ms = at;
    } else {
      cur.plan.first_ms = std::min(cur.plan.first_ms, at);
      cur.plan.last_ms = std::max(cur.plan.last_ms, at);
    }
    ++cur.plan.records;
  }
  finish();
  // Only limits above what a segment may hold can make laying out fail.
  if (!laid) return std::move(laid).error();
  return out;
}

}  // namespace internal

namespace {

struct Uploaded {
  int records = 0;
  int segments = 0;
  int files = 0;
  std::vector<int64_t> unsealable;
};

// Called after each segment went out, with what it carried.
using AfterSegment = std::function<Result<>(const internal::SegmentPlan&)>;

// Seals the rows into segments of `kind` for `day` to the organisation key and uploads them,
// then asks the server to copy the attachments their messages name. `after` runs once for each
// segment the server took, before the next one is sealed.
Result<Uploaded> Upload(const Context& ctx, const Device& d, const Directory& dir,
                        std::span<const uint8_t> org_public, uint32_t key_version,
                        backuppb::SegmentHeader::Kind kind, TimePoint day,
                        std::span<const store::BackupRecord> rows, bool include_files,
                        const AfterSegment& after) {
  backuppb::SegmentInfo info;
  info.member_user_id = d.UserID;
  info.writer_device_id = d.DeviceID;
  info.created_at_ms = UnixMillis(d.now());
  info.app_version = d.AppVersion;
  auto plans = internal::PlanSegments(dir, info, rows, include_files);
  if (!plans) return std::move(plans).error();

  Uploaded out;
  out.unsealable = std::move(plans->unsealable);
  for (const auto& plan : plans->segments) {
    const backup::SegmentMeta meta{
        .WorkspaceID = d.WorkspaceID,
        .MemberUserID = d.UserID,
        .WriterDeviceID = d.DeviceID,
        .KeyVersion = key_version,
        .Kind = kind,
        .Day = internal::UtcDate(day),
        .FirstItemMs = plan.first_ms,
        .LastItemMs = plan.last_ms,
    };
    auto sealed = backup::SealSegment(org_public, plan.list, meta);
    if (!sealed) return std::move(sealed).error();
    auto id = d.API->UploadBackupSegment(ctx, d.WorkspaceID, sealed->Header, sealed->Segment);
    if (!id) return std::move(id).error();
    ++out.segments;
    out.records += plan.records;
    VOSTREL_RETURN_IF_ERROR(after(plan));

    for (size_t i = 0; i < plan.cdn_keys.size(); i += internal::kFileBatch) {
      const size_t n = std::min(internal::kFileBatch, plan.cdn_keys.size() - i);
      std::vector<std::string> batch(plan.cdn_keys.begin() + static_cast<ptrdiff_t>(i),
                                     plan.cdn_keys.begin() + static_cast<ptrdiff_t>(i + n));
      auto copied = d.API->BackupFiles(ctx, d.WorkspaceID, batch);
      if (!copied) break;  // the segment stays uploaded; what was copied so far counts
      out.files += static_cast<int>(copied->Copied.size() + copied->Present.size());
    }
  }
  return out;
}

// The rows no segment can carry: those the planner found unsealable, and those of no known
// conversation (a reaction or deletion whose message this device does not hold).
std::vector<int64_t> Leftovers(std::span<const store::BackupRecord> rows,
                               std::span<const int64_t> unsealable) {
  std::vector<int64_t> out(unsealable.begin(), unsealable.end());
  for (const auto& r : rows) {
    if (r.ChannelID.empty()) out.push_back(r.Seq);
  }
  return out;
}

}  // namespace

Result<Directory> Device::directory(const Context& ctx) const {
  VOSTREL_RETURN_IF_ERROR(Ready());
  auto channels = API->ListChannels(ctx, WorkspaceID);
  if (!channels) return std::move(channels).error();
  auto members = API->ListWorkspaceMembers(ctx, WorkspaceID);
  if (!members) return std::move(members).error();
  Directory dir;
  for (auto& c : *channels) dir.channels.emplace(c.ID, std::move(c));
  for (auto& m : *members) dir.members.emplace(m.UserID, std::move(m));
  return dir;
}

std::pair<TickReport, Result<>> Device::Tick(const Context& ctx, bool force) const {
  TickReport report;
  auto failed = [&report](Error err) { return std::pair<TickReport, Result<>>(report, err); };

  auto status = Status(ctx);
  if (!status) return failed(std::move(status).error());
  store::BackupOutbox outbox = DB->Backups();

  // Recording follows the server: on while this member may write, off otherwise.
  if (!status->Enabled || !status->CanWrite) {
    return {report, outbox.SetBackupSince(ctx, std::nullopt)};
  }
  auto since = outbox.BackupSince(ctx);
  if (!since || !since->has_value() || UnixMillis(**since) != status->EnabledAtMs) {
    if (auto r = outbox.SetBackupSince(ctx, FromUnixMillis(status->EnabledAtMs)); !r) {
      return failed(std::move(r).error());
    }
  }
  report.Active = true;

  // Rows that went out are kept a week; rows that never went out much longer, and those dropped
  // at last are reported.
  const TimePoint t = now();
  if (auto pruned = outbox.Prune(ctx, t); !pruned) return failed(std::move(pruned).error());
  auto expired = outbox.ExpireUnsent(ctx, t);
  if (!expired) return failed(std::move(expired).error());
  if (*expired > 0) {
    report.Expired = static_cast<int>(*expired);
    log::Logger()
        .Component("backupsync")
        .Warn("backup: changes that never went out were dropped from the outbox",
              {{"workspace", WorkspaceID}, {"rows", *expired}});
  }
  if (status->KeyProblem) return failed(*status->KeyProblem);

  auto writer = API->ClaimBackupWriter(ctx, WorkspaceID);
  if (!writer) return failed(std::move(writer).error());
  report.Writer = writer->IsWriter;

  // The server's cursor says how far the member's backup has been written, in the time of the
  // changes. Each advance of it is applied once, to the rows of this workspace whose time it
  // passed over; an advance that this device's own uploads made covers nothing more. So a row
  // archived late, with a time the cursor already passed, still goes out.
  auto known = outbox.WriterCursor(ctx, WorkspaceID, status->EnabledAtMs);
  if (!known) return failed(std::move(known).error());
  int64_t cursor = *known;
  auto advance = [&](int64_t to) -> Result<> {
    if (to <= cursor) return Ok();
    cursor = to;
    return outbox.SetWriterCursor(ctx, WorkspaceID, status->EnabledAtMs, cursor);
  };
  auto cover = [&](const store::ChannelSet& channels) -> Result<> {
    if (writer->CursorMs <= cursor) return Ok();
    auto marked = outbox.MarkCovered(ctx, cursor, writer->CursorMs, channels);
    if (!marked) return std::move(marked).error();
    return advance(writer->CursorMs);
  };

  if (!writer->IsWriter) {
    // Another device writes: what it has written is on the server, and can be pruned here.
    if (writer->CursorMs > cursor) {
      auto listed = API->ListChannels(ctx, WorkspaceID);
      if (!listed) return failed(std::move(listed).error());
      store::ChannelSet channels;
      for (const auto& c : *listed) channels.insert(c.ID);
      if (auto r = cover(channels); !r) return failed(std::move(r).error());
    }
    return {report, Ok()};
  }

  const chatapi::BackupKey* key = nullptr;
  for (const auto& k : status->Keys) {
    if (k.Version == status->CurrentKeyVersion) {
      key = &k;
      break;
    }
  }
  if (key == nullptr) return failed(ErrCurrentKeyMissing);
  const auto key_version = static_cast<uint32_t>(key->Version);

  auto dir = directory(ctx);
  if (!dir) return failed(std::move(dir).error());
  // One outbox serves every workspace of the account: this pass reads, uploads and marks only
  // the rows of this workspace's channels, and those of no conversation at all, which no
  // workspace can ever take. Another workspace's rows wait for that workspace's writer.
  store::ChannelSet channels;
  for (const auto& [id, c] : dir->channels) channels.insert(id);
  if (auto r = cover(channels); !r) return failed(std::move(r).error());
  store::ChannelSet readable = channels;
  readable.insert("");

  auto count = [&report](const Uploaded& up, int* segments) {
    *segments += up.segments;
    report.Records += up.records;
    report.Files += up.files;
  };
  auto set_aside = [&](std::span<const int64_t> seqs) -> Result<> {
    auto changed = outbox.MarkSetAside(ctx, seqs);
    if (!changed) return std::move(changed).error();
    report.Dropped += static_cast<int>(*changed);
    return Ok();
  };

  // Finished days, oldest first.
  auto days = outbox.DaysAwaitingRollup(ctx, t, &readable);
  if (!days) return failed(std::move(days).error());
  for (const TimePoint day : *days) {
    // Damaged records are set aside by the read itself; the rest of the day still goes out.
    auto read = outbox.DaySettingAside(ctx, day, &readable);
    if (!read) return failed(std::move(read).error());
    report.Dropped += static_cast<int>(read->SetAside.size());
    const std::vector<store::BackupRecord>& rows = read->Records;
    auto up = Upload(ctx, *this, *dir, key->PublicKey, key_version,
                     backuppb::SegmentHeader::Kind::KIND_DAY, day, rows, status->IncludeFiles,
                     [&](const internal::SegmentPlan& plan) -> Result<> {
                       VOSTREL_RETURN_IF_ERROR(outbox.MarkInDay(ctx, plan.seqs));
                       VOSTREL_RETURN_IF_ERROR(outbox.MarkInDelta(ctx, plan.seqs));
                       return advance(plan.last_ms);
                     });
    if (!up) return failed(std::move(up).error());
    if (auto r = set_aside(Leftovers(rows, up->unsealable)); !r) {
      return failed(std::move(r).error());
    }
    count(*up, &report.Days);
  }

  // Rows not yet carried by a delta; damaged records are set aside by the read.
  auto pending =
      outbox.PendingDeltaSettingAside(ctx, std::nullopt, internal::kPendingLimit, &readable);
  if (!pending) return failed(std::move(pending).error());
  report.Dropped += static_cast<int>(pending->SetAside.size());

  std::vector<store::BackupRecord> fresh;
  std::vector<int64_t> nowhere;
  for (auto& row : pending->Records) {
    if (row.ChannelID.empty()) {
      nowhere.push_back(row.Seq);
    } else {
      fresh.push_back(std::move(row));
    }
  }
  if (auto r = set_aside(nowhere); !r) return failed(std::move(r).error());

  if (!fresh.empty() && (force || internal::deltaDue(fresh, t))) {
    // One delta per UTC date, earliest first (the rows are ordered by time).
    std::vector<std::string> dates;
    std::map<std::string, std::vector<store::BackupRecord>> by_date;
    for (auto& row : fresh) {
      std::string date = internal::UtcDate(row.At);
      auto [it, added] = by_date.try_emplace(date);
      if (added) dates.push_back(date);
      it->second.push_back(std::move(row));
    }
    for (const auto& date : dates) {
      const auto& rows = by_date[date];
      auto up =
          Upload(ctx, *this, *dir, key->PublicKey, key_version,
                 backuppb::SegmentHeader::Kind::KIND_DELTA, internal::UtcMidnight(rows.front().At),
                 rows, status->IncludeFiles, [&](const internal::SegmentPlan& plan) -> Result<> {
                   VOSTREL_RETURN_IF_ERROR(outbox.MarkInDelta(ctx, plan.seqs));
                   return advance(plan.last_ms);
                 });
      if (!up) return failed(std::move(up).error());
      if (auto r = set_aside(up->unsealable); !r) return failed(std::move(r).error());
      count(*up, &report.Deltas);
    }
  }
  return {report, Ok()};
}

}  // namespace vostrel::backupsync
