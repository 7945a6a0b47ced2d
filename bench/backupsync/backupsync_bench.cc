// Sealing one day of history into a day segment, as the upload pass does it (laying the rows out
// as frames with their conversation and person frames, then the segment container: deterministic
// encoding, gzip at level 9, AES-256-CBC and HMAC-SHA-256 under a key agreed with the
// organisation key), beside the plain work on the same frame list: gzip at level 9 and
// AES-256-GCM under a fixed key. Both report frames and frame-list bytes per second; the argument
// is the number of records in the day.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/format.h"
#include "client/backup/keys.h"
#include "client/backup/segment.h"
#include "client/backupsync/internal.h"
#include "client/payload/payload.h"

namespace {

using namespace vostrel;

constexpr int64_t kDayStartMs = 1'894'665'600'000;  // 2030-01-15 00:00 UTC

// A workspace of 8 channels and 40 people, and a day of `n` records spread over them: mostly
// messages of a sentence or two, some reactions and a few deletions.
struct Day {
  backupsync::Directory dir;
  std::vector<store::BackupRecord> rows;
};

Day MakeDay(int n) {
  Day day;
  for (int c = 0; c < 8; ++c) {
    chatapi::Channel ch;
    ch.ID = Sprintf("0000000%d-0000-4000-8000-000000000000", c);
    ch.Kind = static_cast<int16_t>(c % 3 + 1);
    ch.Name = Sprintf("channel-%d", c);
    day.dir.channels[ch.ID] = ch;
  }
  std::vector<std::string> people;
  for (int p = 0; p < 40; ++p) {
    chatapi::Member m;
    m.UserID = Sprintf("%08d-1111-4000-8000-000000000000", p);
    m.DisplayName = Sprintf("Person %d", p);
    m.Email = Sprintf("person%d@example.com", p);
    day.dir.members[m.UserID] = m;
    people.push_back(m.UserID);
  }
  std::vector<std::string> channels;
  for (const auto& [id, ch] : day.dir.channels) channels.push_back(id);
  for (int i = 0; i < n; ++i) {
    const std::string& channel = channels[static_cast<size_t>(i) % channels.size()];
    const std::string& person = people[static_cast<size_t>(i * 7) % people.size()];
    const int64_t at = kDayStartMs + int64_t{i} * 30'000;
    backuppb::Frame frame;
    if (i % 10 == 9) {
      backuppb::Reaction r;
      r.conversation_id = channel;
      r.message_client_id = Sprintf("client-%d", i - 1);
      r.user_id = person;
      r.emoji = "\xF0\x9F\x91\x8D";
      r.on = true;
      r.at_ms = at;
      frame.item = r;
    } else if (i % 50 == 49) {
      backuppb::Deletion d;
      d.conversation_id = channel;
      d.message_client_id = Sprintf("client-%d", i - 2);
      d.by_user_id = person;
      d.at_ms = at;
      frame.item = d;
    } else {
      payload::Content content;
      content.Text = Sprintf(
          "Message %d: the build is green again after the fix to the cache key; "
          "I will roll it out to the staging machines this afternoon unless someone objects.",
          i);
      content.ClientMsgID = Sprintf("client-%d", i);
      backuppb::Message m;
      m.conversation_id = channel;
      m.author_user_id = person;
      m.author_device_id = 1;
      m.client_msg_id = content.ClientMsgID;
      m.mailbox_id = Sprintf("%08d-2222-4000-8000-000000000000", i);
      m.sent_at_ms = at;
      m.received_at_ms = at + 150;
      m.body = payload::Encode(content).value();
      frame.item = m;
    }
    day.rows.push_back(store::BackupRecord{
        .Seq = i + 1, .ChannelID = channel, .At = FromUnixMillis(at), .Frame = frame});
  }
  return day;
}

backuppb::SegmentInfo Info() {
  backuppb::SegmentInfo info;
  info.member_user_id = "00000099-1111-4000-8000-000000000000";
  info.writer_device_id = 2;
  info.created_at_ms = kDayStartMs + 86'400'000;
  info.app_version = "bench";
  return info;
}

// The frames of the day's segment and their frame list (length-prefixed encodings).
struct Laid {
  std::vector<backuppb::Frame> frames;
  Bytes list;
};

Laid LayOut(const Day& day) {
  Laid out;
  auto plans = backupsync::internal::PlanSegments(day.dir, Info(), day.rows, false).value();
  out.frames = plans.segments.at(0).list.Frames().value();
  for (const auto& f : out.frames) {
    Bytes encoded = backuppb::Encode(f).value();
    size_t n = encoded.size();
    while (n >= 0x80) {
      out.list.push_back(static_cast<uint8_t>(n | 0x80));
      n >>= 7;
    }
    out.list.push_back(static_cast<uint8_t>(n));
    out.list.insert(out.list.end(), encoded.begin(), encoded.end());
  }
  return out;
}

void Count(benchmark::State& state, const Laid& laid) {
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(laid.frames.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(laid.list.size()));
  state.counters["frames"] = static_cast<double>(laid.frames.size());
  state.counters["list_bytes"] = static_cast<double>(laid.list.size());
}

// The engine's way, as the upload pass does it: plan the segment (laying its frames out once) and
// seal the laid-out frames to the organisation key.
void BM_SealDaySegment(benchmark::State& state) {
  const Day day = MakeDay(static_cast<int>(state.range(0)));
  const Laid laid = LayOut(day);
  const backup::KeyPair org = backup::OrgKey(Bytes(32, 9)).value();
  const backup::SegmentMeta meta{.WorkspaceID = "33333333-1111-4000-8000-000000000000",
                                 .MemberUserID = Info().member_user_id,
                                 .WriterDeviceID = 2,
                                 .KeyVersion = 1,
                                 .Kind = backuppb::SegmentHeader::Kind::KIND_DAY,
                                 .Day = "2030-01-15",
                                 .FirstItemMs = kDayStartMs,
                                 .LastItemMs = kDayStartMs + 86'399'999};
  size_t sealed_size = 0;
  for (auto _ : state) {
    auto plans = backupsync::internal::PlanSegments(day.dir, Info(), day.rows, false);
    auto sealed = backup::SealSegment(org.Public, plans->segments.at(0).list, meta);
    if (!sealed) {
      state.SkipWithError(sealed.error().Text().c_str());
      return;
    }
    sealed_size = sealed->Segment.size();
    benchmark::DoNotOptimize(sealed->Segment.data());
  }
  Count(state, laid);
  state.counters["sealed_bytes"] = static_cast<double>(sealed_size);
}

// The container alone, on frames already laid out: the share of the segment format.
void BM_SealLaidOutFrames(benchmark::State& state) {
  const Laid laid = LayOut(MakeDay(static_cast<int>(state.range(0))));
  const backup::KeyPair org = backup::OrgKey(Bytes(32, 9)).value();
  const backup::SegmentMeta meta{.WorkspaceID = "33333333-1111-4000-8000-000000000000",
                                 .MemberUserID = Info().member_user_id,
                                 .WriterDeviceID = 2,
                                 .KeyVersion = 1,
                                 .Kind = backuppb::SegmentHeader::Kind::KIND_DAY,
                                 .Day = "2030-01-15",
                                 .FirstItemMs = kDayStartMs,
                                 .LastItemMs = kDayStartMs + 86'399'999};
  for (auto _ : state) {
    auto sealed = backup::SealSegment(org.Public, laid.frames, meta);
    if (!sealed) {
      state.SkipWithError(sealed.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(sealed->Segment.data());
  }
  Count(state, laid);
}

// The reference: gzip at level 9 and AES-256-GCM over the same frame list, nothing else.
void BM_GzipAesGcmReference(benchmark::State& state) {
  const Laid laid = LayOut(MakeDay(static_cast<int>(state.range(0))));
  const Bytes key(32, 7);
  const Bytes iv(12, 3);
  size_t sealed_size = 0;
  for (auto _ : state) {
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      state.SkipWithError("deflateInit2");
      return;
    }
    Bytes gz(deflateBound(&z, laid.list.size()) + 32);
    z.next_in = const_cast<uint8_t*>(laid.list.data());
    z.avail_in = static_cast<uInt>(laid.list.size());
    z.next_out = gz.data();
    z.avail_out = static_cast<uInt>(gz.size());
    const int done = deflate(&z, Z_FINISH);
    gz.resize(z.total_out);
    deflateEnd(&z);
    if (done != Z_STREAM_END) {
      state.SkipWithError("deflate");
      return;
    }
    Bytes out(gz.size() + 16);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int len = 0, fin = 0;
    const bool ok =
        c != nullptr && EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), iv.data()) &&
        EVP_EncryptUpdate(c, out.data(), &len, gz.data(), static_cast<int>(gz.size())) &&
        EVP_EncryptFinal_ex(c, out.data() + len, &fin) &&
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.data() + len + fin);
    EVP_CIPHER_CTX_free(c);
    if (!ok) {
      state.SkipWithError("aes-256-gcm");
      return;
    }
    sealed_size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  Count(state, laid);
  state.counters["sealed_bytes"] = static_cast<double>(sealed_size);
}

BENCHMARK(BM_SealDaySegment)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SealLaidOutFrames)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GzipAesGcmReference)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
