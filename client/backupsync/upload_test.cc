// The upload pass and the layout of segments.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/format.h"
#include "base/http/http.h"
#include "base/json.h"
#include "client/backup/segment.h"
#include "client/backupsync/backupsync.h"
#include "client/backupsync/internal.h"
#include "client/backupsync/testing/fixture.h"
#include "client/payload/payload.h"

namespace vostrel::backupsync {
namespace {

using testing::BackupsyncTest;
using testing::kDayMs;
using testing::kStartMs;
using testing::TestDevice;
using Kind = backuppb::SegmentHeader::Kind;

// PlanSegments looks up the directory by this channel, not by the conversation_id inside the
// frame, so a test has to pass the same id in both places.
store::BackupRecord Row(int64_t seq, std::string channel, int64_t at_ms, backuppb::Frame frame) {
  return store::BackupRecord{.Seq = seq,
                             .ChannelID = std::move(channel),
                             .At = FromUnixMillis(at_ms),
                             .Frame = std::move(frame)};
}

// Gives a small record that has no body. PersonOf takes its user_id, so planning it also calls for
// a person frame for that user.
backuppb::Frame ReactionFrame(std::string channel, std::string user, std::string emoji) {
  backuppb::Reaction r;
  r.conversation_id = std::move(channel);
  r.message_client_id = "target";
  r.user_id = std::move(user);
  r.emoji = std::move(emoji);
  r.on = true;
  r.at_ms = kStartMs;
  return backuppb::Frame{.item = std::move(r)};
}

// The client id and the time are fixed, so for one channel and author the encoded size depends on
// the body alone; DueRows and the split test rely on that. The body is taken as raw bytes and need
// not be a valid payload.
backuppb::Frame MessageFrame(std::string channel, std::string author, Bytes body) {
  backuppb::Message m;
  m.conversation_id = std::move(channel);
  m.author_user_id = std::move(author);
  m.client_msg_id = "c";
  m.sent_at_ms = kStartMs;
  m.body = std::move(body);
  return backuppb::Frame{.item = std::move(m)};
}

// The bare encoding without its length prefix, which is the measure deltaDue adds up. PlanSegments
// counts the prefix as well, so layout tests have to add it themselves.
size_t EncodedSize(const backuppb::Frame& f) { return backuppb::Encode(f).value().size(); }

// ---- When a delta is due -------------------------------------------------------------------

// `n` rows, the oldest `age` old at kStartMs, whose frames total exactly `bytes` (at least some
// hundred bytes per row) or stay small when `bytes` is 0.
std::vector<store::BackupRecord> DueRows(size_t n, Duration age, size_t bytes) {
  // The rows share one time, so the first is as old as any other; deltaDue reads the age from the
  // first row alone.
  std::vector<store::BackupRecord> rows;
  for (size_t i = 0; i < n; ++i) {
    rows.push_back(Row(static_cast<int64_t>(i + 1), "ch", kStartMs - age / Milliseconds(1),
                       MessageFrame("ch", "u", {})));
  }
  // Returning here also keeps the division below away from n = 0, so a call with a nonzero `bytes`
  // needs at least one row.
  if (bytes == 0) return rows;
  // With 1,048,575 bytes over 499 rows this is 2101. The division leaves 176 bytes over, which the
  // last row takes on top, giving it 2277.
  const size_t each = bytes / n;
  auto sized = [](size_t target) {
    // The fields around the body take some bytes of their own, so the search starts 64 below the
    // target and lengthens the body until the whole frame has the wanted size. For 2101 it tries
    // bodies from 2037 bytes up.
    for (size_t len = target > 64 ? target - 64 : 0; len < target; ++len) {
      auto f = MessageFrame("ch", "u", Bytes(len, 'x'));
      if (EncodedSize(f) == target) return f;
    }
    ADD_FAILURE() << "no body gives " << target << " bytes";
    return MessageFrame("ch", "u", {});
  };
  const backuppb::Frame common = sized(each);
  // Encoding a frame per row would repeat the search, so all rows but the last share one frame,
  // and the last makes up the exact total.
  for (size_t i = 0; i + 1 < n; ++i) rows[i].Frame = common;
  rows.back().Frame = sized(bytes - each * (n - 1));
  return rows;
}

// Each limit is tried just below and exactly at its value: 499 and 500 rows, 14:59 and 15:00
// minutes, 1,048,575 and 1,048,576 bytes. Reaching a limit is enough, and one of the three
// suffices.
TEST(BackupsyncDeltaDueTest, RowsAgeOrBytes) {
  const TimePoint now = FromUnixMillis(kStartMs);
  // 899 seconds, one short of the 15 minutes at which age alone makes a delta due.
  const Duration almost = Seconds(14 * 60 + 59);
  struct Case {
    std::string name;
    size_t rows;
    Duration age;
    size_t bytes;
    bool due;
  } cases[] = {
      {"none of the three", 499, almost, 1'048'575, false},
      {"one more row", 500, Duration(0), 0, true},
      {"one more second", 499, Seconds(15 * 60), 0, true},
      {"one more byte", 499, almost, 1'048'576, true},
      {"a single young row", 1, Duration(0), 0, false},
      {"no rows", 0, Duration(0), 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = DueRows(c.rows, c.age, c.bytes);
    if (c.bytes > 0) {
      // Checks the rows themselves first: a total that is off by one byte would make the boundary
      // cases test something else.
      size_t total = 0;
      for (const auto& r : rows) total += EncodedSize(r.Frame);
      ASSERT_EQ(total, c.bytes);
    }
    EXPECT_EQ(internal::deltaDue(rows, now), c.due);
  }
}

// ---- Segment layout --------------------------------------------------------------------------

class BackupsyncPlanTest : public ::testing::Test {
 protected:
  // Sets up one private channel, one direct conversation and one member, so that the mapping of
  // kinds and member flags into conversation and person frames can be compared field by field.
  void SetUp() override {
    chatapi::Channel secret;
    secret.ID = "ch1";
    // ConversationFrame turns kind 2 into a KIND_CHANNEL with private_ set, and kind 3, used for
    // "dm" below, into KIND_DM without it.
    secret.Kind = 2;
    secret.Name = "secret";
    secret.CustomerID = "cust";
    dir_.channels["ch1"] = secret;
    chatapi::Channel dm;
    dm.ID = "dm";
    dm.Kind = 3;
    dm.Name = "dm";
    dir_.channels["dm"] = dm;
    chatapi::Member u1;
    u1.UserID = "u1";
    u1.Email = "u1@example.com";
    u1.DisplayName = "User One";
    // The kind and affiliation set here are what the expected person frame later shows as agent
    // and outsider, both true.
    u1.Kind = "agent";
    u1.Affiliation = 2;
    dir_.members["u1"] = u1;
    info_.member_user_id = "me";
    info_.writer_device_id = 4;
    info_.created_at_ms = 5;
    info_.app_version = "v";
  }
  Directory dir_;
  backuppb::SegmentInfo info_;
};

TEST_F(BackupsyncPlanTest, ThreeReactionsByOneUserNameTheChannelAndPersonOnce) {
  // The times run 300, 100, 200 on purpose: the planner keeps the order it is given and does not
  // sort, so the time range has to come from a minimum and a maximum rather than from the first
  // and last row.
  std::vector<store::BackupRecord> rows = {
      Row(1, "ch1", 300, ReactionFrame("ch1", "u1", "a")),
      Row(2, "ch1", 100, ReactionFrame("ch1", "u1", "b")),
      Row(3, "ch1", 200, ReactionFrame("ch1", "u1", "c")),
  };
  auto plans = internal::PlanSegments(dir_, info_, rows, false);
  ASSERT_TRUE(plans.has_value()) << plans.error();
  ASSERT_EQ(plans->segments.size(), 1u);
  EXPECT_TRUE(plans->unsealable.empty());
  const auto& plan = plans->segments[0];
  const std::vector<backuppb::Frame> frames = plan.list.Frames().value();
  // One info frame, one conversation, one person and three reactions. The second and third rows
  // find their channel and person already in the segment's sets and add just themselves.
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_EQ(*frames[0].info(), info_);
  backuppb::Conversation conversation;
  conversation.id = "ch1";
  conversation.kind = backuppb::Conversation::Kind::KIND_CHANNEL;
  conversation.name = "secret";
  conversation.private_ = true;
  conversation.customer_id = "cust";
  ASSERT_NE(frames[1].conversation(), nullptr);
  EXPECT_EQ(*frames[1].conversation(), conversation);
  backuppb::Person person;
  person.user_id = "u1";
  person.name = "User One";
  person.email = "u1@example.com";
  person.outsider = true;
  person.agent = true;
  ASSERT_NE(frames[2].person(), nullptr);
  EXPECT_EQ(*frames[2].person(), person);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(frames[3 + i], rows[i].Frame);
  EXPECT_EQ(plan.records, 3);
  // The first row sets both ends to 300, the second lowers first_ms to 100, and the third, at 200,
  // moves neither.
  EXPECT_EQ(plan.first_ms, 100);
  EXPECT_EQ(plan.last_ms, 300);
}

TEST_F(BackupsyncPlanTest, WhatIsLeftOutAndWhatCannotBeSealed) {
  // A lone 0xff byte is not valid UTF-8, so encoding the emoji as text fails and the row ends up
  // among the unsealable ones.
  backuppb::Frame bad_utf8 = ReactionFrame("dm", "u1", "\xff");
  backuppb::Deletion deletion;
  deletion.conversation_id = "dm";
  deletion.message_client_id = "x";
  deletion.by_user_id = "stranger";
  std::vector<store::BackupRecord> rows = {
      Row(1, "elsewhere", 1, ReactionFrame("elsewhere", "u1", "a")),  // not in the directory
      Row(2, "", 2, ReactionFrame("", "u1", "a")),                    // target unknown
      Row(3, "dm", 3, bad_utf8),                                      // the encoder refuses it
      Row(4, "dm", 4, backuppb::Frame{}),                             // not a record
      Row(5, "dm", 5, backuppb::Frame{.item = deletion}),
  };
  auto plans = internal::PlanSegments(dir_, info_, rows, false);
  ASSERT_TRUE(plans.has_value()) << plans.error();
  // Rows 1 and 2 are skipped without being reported, because their channel is not in the
  // directory. For the empty channel id that is why Tick gathers such rows separately; a row of a
  // foreign channel must stay available for its own workspace.
  EXPECT_EQ(plans->unsealable, (std::vector<int64_t>{3, 4}));
  ASSERT_EQ(plans->segments.size(), 1u);
  const std::vector<backuppb::Frame> frames = plans->segments[0].list.Frames().value();
  // Info, conversation, person and the deletion. Rows 3 and 4 are turned away before their person
  // is described, so u1 leaves no frame behind.
  ASSERT_EQ(frames.size(), 4u);
  ASSERT_NE(frames[1].conversation(), nullptr);
  EXPECT_EQ(frames[1].conversation()->kind, backuppb::Conversation::Kind::KIND_DM);
  EXPECT_FALSE(frames[1].conversation()->private_);
  backuppb::Person stranger;
  stranger.user_id = "stranger";
  EXPECT_EQ(*frames[2].person(), stranger) << "somebody who is no member: the id alone";
  EXPECT_EQ(frames[3], rows[4].Frame);

  // Both rows are skipped, which leaves the segment with its info frame alone; finish() hands on a
  // segment only when it holds a record.
  auto none = internal::PlanSegments(dir_, info_, std::span(rows).first(2), false);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->segments.empty()) << "no record, no segment";
}

// A segment never holds more than a reader takes: the rows spread over several segments, each
// complete in itself, and a row too large for any segment is set aside.
TEST_F(BackupsyncPlanTest, SplitsWhereAReaderWouldRefuse) {
  // Five rows of identical size, so the number that fits in a segment can be worked out in
  // advance. Their times run from 10 to 14.
  std::vector<store::BackupRecord> rows;
  for (int i = 0; i < 5; ++i) {
    rows.push_back(Row(i + 1, "ch1", 10 + i, MessageFrame("ch1", "u1", Bytes(100, 'a'))));
  }
  // Its body alone is larger than the byte limit set below, so starting a new segment does not
  // help it.
  rows.push_back(Row(6, "ch1", 20, MessageFrame("ch1", "u1", Bytes(5000, 'b'))));
  // Sizes in the frame list, with their length prefixes.
  auto list = [](size_t n) { return (n < 128 ? 1 : 2) + n; };
  // One size stands for the first five rows, which differ in sequence number and time but not in
  // frame.
  const size_t message = list(EncodedSize(rows[0].Frame));
  const size_t info = list(EncodedSize(backuppb::Frame{.item = info_}));
  const size_t header =
      list(EncodedSize(backuppb::Frame{
          .item = backuppb::Conversation{.id = "ch1",
                                         .kind = backuppb::Conversation::Kind::KIND_CHANNEL,
                                         .name = "secret",
                                         .private_ = true,
                                         .customer_id = "cust"}})) +
      list(EncodedSize(backuppb::Frame{.item = backuppb::Person{.user_id = "u1",
                                                                .name = "User One",
                                                                .email = "u1@example.com",
                                                                .outsider = true,
                                                                .agent = true}}));
  // Exactly enough for the frames that open a segment plus two messages. The second message lands
  // on the limit and still fits, since the check is "at most"; the third would go one message
  // over.
  internal::SegmentLimits limits{.max_bytes = info + header + 2 * message, .max_frames = 100};
  auto plans = internal::PlanSegments(dir_, info_, rows, false, limits);
  ASSERT_TRUE(plans.has_value()) << plans.error();
  // When row 6 arrives, the segment with row 5 is closed and a fresh one tried. The row does not
  // fit there either, so it is set aside, and the fresh segment, still without a record, is
  // dropped at the end.
  EXPECT_EQ(plans->unsealable, (std::vector<int64_t>{6}));
  ASSERT_EQ(plans->segments.size(), 3u);
  // Each plan's list decodes, holds as many records as the plan carries, and stays within the
  // limits.
  auto expect_laid_out = [](const internal::SegmentPlan& plan,
                            const internal::SegmentLimits& within) {
    auto frames = plan.list.Frames();
    ASSERT_TRUE(frames.has_value()) << frames.error();
    // The counts the list keeps while appending are compared with what decoding it gives;
    // PlanSegments relies on frames() for its frame limit.
    EXPECT_EQ(plan.list.frames(), frames->size());
    EXPECT_EQ(plan.list.items(), static_cast<uint32_t>(plan.records));
    EXPECT_EQ(plan.list.items(), static_cast<uint32_t>(std::count_if(
                                     frames->begin(), frames->end(),
                                     [](const backuppb::Frame& f) { return f.IsItem(); })));
    // Compares the real length of the list with the limit, which also checks the planner's own
    // byte sum, since that sum alone decides where a segment ends.
    EXPECT_LE(plan.list.bytes().size(), within.max_bytes);
    EXPECT_LE(plan.list.frames(), within.max_frames);
  };
  std::vector<int> records;
  // Starting a segment clears the sets of named channels and people, so the conversation and
  // person frames appear again in each one and a reader can open it without the others.
  for (const auto& plan : plans->segments) {
    expect_laid_out(plan, limits);
    records.push_back(plan.records);
    const std::vector<backuppb::Frame> frames = plan.list.Frames().value();
    ASSERT_GE(frames.size(), 3u);
    EXPECT_NE(frames[0].info(), nullptr);
    EXPECT_NE(frames[1].conversation(), nullptr);
    EXPECT_NE(frames[2].person(), nullptr);
  }
  // Rows 1 and 2, then 3 and 4, then 5 alone, whose time of 14 is therefore the start of the third
  // segment.
  EXPECT_EQ(records, (std::vector<int>{2, 2, 1}));
  EXPECT_EQ(plans->segments[2].first_ms, 14);

  // Here the frame limit decides: info, conversation and person take three of the five, leaving
  // two for messages. A third message would be the sixth frame, so five rows again spread as 2, 2
  // and 1.
  internal::SegmentLimits few_frames{.max_bytes = 1 << 20, .max_frames = 5};
  auto by_count = internal::PlanSegments(dir_, info_, std::span(rows).first(5), false, few_frames);
  ASSERT_TRUE(by_count.has_value());
  ASSERT_EQ(by_count->segments.size(), 3u);
  for (const auto& plan : by_count->segments) {
    EXPECT_LE(plan.list.frames(), 5u);
    expect_laid_out(plan, few_frames);
  }
}

TEST_F(BackupsyncPlanTest, AttachmentKeysOnlyWhenFilesAreIncluded) {
  // One usable key twice and one attachment without a key. The planner drops the empty key but
  // does not remove duplicates, so "k1" is expected two times.
  payload::Content content;
  content.Text = "see";
  content.Attachments.push_back(payload::Attachment{.cdn_key = "k1"});
  content.Attachments.push_back(payload::Attachment{});  // no key
  content.Attachments.push_back(payload::Attachment{.cdn_key = "k1"});
  std::vector<store::BackupRecord> rows = {
      Row(1, "ch1", 1, MessageFrame("ch1", "u1", payload::Encode(content).value())),
      Row(2, "ch1", 2, MessageFrame("ch1", "u1", ToBytes("legacy text"))),
  };
  // The second row's body is plain text and not an encoded payload; it must add no keys and must
  // not stop the row from being planned.
  auto with = internal::PlanSegments(dir_, info_, rows, true);
  ASSERT_TRUE(with.has_value());
  EXPECT_EQ(with->segments.at(0).cdn_keys, (std::vector<std::string>{"k1", "k1"}));
  // With files excluded the bodies are not decoded for keys at all, so no later copy request can
  // come from this plan.
  auto without = internal::PlanSegments(dir_, info_, rows, false);
  ASSERT_TRUE(without.has_value());
  EXPECT_TRUE(without->segments.at(0).cdn_keys.empty());
}

TEST(BackupsyncDatesTest, UtcDateAndMidnight) {
  struct Case {
    int64_t ms;
    std::string date;
    int64_t midnight;
  } cases[] = {
      {0, "1970-01-01", 0},
      {kDayMs - 1, "1970-01-01", 0},
      {kStartMs, "2030-01-15", kStartMs - 12 * 3'600'000},
      {-1, "1969-12-31", -kDayMs},
  };
  // kStartMs is noon, hence the 12 hours back to its midnight. The case of -1 checks that times
  // before 1970 round down to the start of their day: rounding towards zero would give 0 and the
  // wrong date.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(internal::UtcDate(FromUnixMillis(c.ms)), c.date);
    EXPECT_EQ(UnixMillis(internal::UtcMidnight(FromUnixMillis(c.ms))), c.midnight);
  }
}

// ---- The pass --------------------------------------------------------------------------------

class BackupsyncTickTest : public BackupsyncTest {
 protected:
  // Backups on, the member's first pass done (recording started, chain pinned).
  void StartBackups(bool include_files = false) {
    // The code is kept because Segments() derives from it the key that opens what the server
    // received; a test that reads segments has to come through here first.
    code_ = EnableBackups(include_files);
    // This pass finds no start of recording that matches the server's and stores one. Messages
    // appended before it would not be recorded as the tests expect, so it has to come before them.
    auto [report, err] = EngineOf(*member_).Tick(ctx_, false);
    ASSERT_TRUE(err.has_value()) << err.error();
    ASSERT_TRUE(report.Active);
    ASSERT_TRUE(report.Writer);
  }

  // Builds the engine anew for each pass, so what has to survive between passes lives in the
  // device's database or on the server.
  std::pair<TickReport, Result<>> Tick(bool force) { return EngineOf(*member_).Tick(ctx_, force); }

  // Reads without a channel filter or a row limit, so rows of other workspaces show up too. That
  // lets tests see what a pass left alone, which a count of its own rows would hide.
  std::vector<store::BackupRecord> Pending() {
    auto rows = member_->db->Backups().PendingDelta(ctx_, std::nullopt, -1);
    EXPECT_TRUE(rows.has_value()) << rows.error();
    return rows.value_or(std::vector<store::BackupRecord>{});
  }

  // Counts rows whether or not they went out, unlike Pending(); the difference tells a row that
  // was marked from one that was deleted.
  int64_t OutboxRows() {
    int64_t n = 0;
    EXPECT_TRUE(member_->db->SQL()
                    .QueryRowContext(ctx_, "SELECT COUNT(*) FROM backup_outbox")
                    .Scan(n)
                    .has_value());
    return n;
  }

  std::vector<backup::OpenedSegment> Segments() {
    return OpenSegments(member_user_, KeyOfCode(code_));
  }

  // The recovery code from EnableBackups, empty until backups are turned on.
  std::string code_;
};

TEST_F(BackupsyncTickTest, RecordingStopsWhenBackupsAreOffOrNotWritable) {
  struct Case {
    std::string name;
    bool enable;
    std::string scripted_status;  // empty: the server's own answer
  } cases[] = {
      {"not enabled", false, ""},
      {"enabled but not writable", true,
       R"({"enabled":true,"enabled_at_ms":5,"can_write":false,"current_key_version":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture lives through both cases, so backups are turned on once, when the first case
    // that needs them comes up.
    if (c.enable && code_.empty()) code_ = EnableBackups();
    // Starts recording by hand, so that the empty start checked below can come only from the pass
    // clearing it.
    StartRecording(*member_, 5);
    if (!c.scripted_status.empty()) {
      // Replaces the answer to one status request; the pass makes its decision from that answer
      // and returns.
      server_->FailNext(BackupRoute("GET", "/"), 1, 200, c.scripted_status);
    }
    server_->ClearRequests();
    auto [report, err] = Tick(true);
    ASSERT_TRUE(err.has_value()) << err.error();
    EXPECT_FALSE(report.Active);
    EXPECT_FALSE(report.Writer);
    // Tick clears the start and returns before it claims the writer role, which is why no request
    // to that route may appear, even though the pass is forced.
    EXPECT_EQ(member_->db->Backups().BackupSince(ctx_).value(), std::nullopt);
    EXPECT_EQ(CountRequests(BackupRoute("POST", "/writer")), 0u);
  }
}

TEST_F(BackupsyncTickTest, ReEnablingMovesTheStartOfRecording) {
  StartBackups();
  // One minute before the start of the first pass. The stored start no longer equals the server's,
  // and the pass replaces it even though the new one is earlier.
  const int64_t reenabled = kStartMs - 60'000;
  server_->With([&](chatserver::State& s) { s.backups[ws_].enabled_at_ms = reenabled; });
  auto [report, err] = Tick(false);
  ASSERT_TRUE(err.has_value()) << err.error();
  EXPECT_TRUE(report.Active);
  EXPECT_EQ(member_->db->Backups().BackupSince(ctx_).value(), FromUnixMillis(reenabled));

  // One message lies a millisecond before the new start and one exactly on it. The start itself is
  // included, so one row is recorded.
  AppendMessage(*member_, general_, "before", FromUnixMillis(reenabled - 1));
  AppendMessage(*member_, general_, "at", FromUnixMillis(reenabled));
  auto pending = Pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].Frame.message()->client_msg_id, "at");
}

TEST_F(BackupsyncTickTest, KeyProblemStopsUploadsAfterPruning) {
  StartBackups();
  // One millisecond past the week that rows are kept after going out.
  AppendMessage(*member_, general_, "old", FromUnixMillis(kStartMs - 7 * kDayMs - 1));
  AppendMessage(*member_, general_, "new", FromUnixMillis(kStartMs));
  const int64_t old_seq = Pending().front().Seq;
  // Pruning takes just rows that went out, so the old one is marked as carried by a delta;
  // unmarked it would wait for the much longer limit.
  ASSERT_TRUE(member_->db->Backups().MarkInDelta(ctx_, std::span(&old_seq, 1)).has_value())
      << "the old row went out";
  // Replaces the pin taken in the first pass, so the key chain no longer agrees with it and the
  // status arrives with a key problem.
  ASSERT_TRUE(member_->db->Backups().SetPin(ctx_, ws_, std::string(64, '0')).has_value());
  server_->ClearRequests();

  auto [report, err] = Tick(true);
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(Is(err.error(), backup::ErrKeyChain)) << err.error();
  // Active is set before the key problem is looked at and the writer role is claimed after it, so
  // a failure at this point reports the one without the other.
  EXPECT_TRUE(report.Active);
  EXPECT_FALSE(report.Writer);
  EXPECT_EQ(OutboxRows(), 1) << "pruned all the same";
  EXPECT_EQ(Pending().size(), 1u) << "kept for when the chain checks out again";
  EXPECT_EQ(CountRequests(BackupRoute("POST", "/writer")), 0u);
}

TEST_F(BackupsyncTickTest, AnotherWriterLeavesTheRowsAlone) {
  StartBackups();
  AppendMessage(*member_, general_, "a", FromUnixMillis(kStartMs));
  // The scripted answer names no cursor, so there is no advance to apply: the pass marks nothing
  // and returns without asking for the channels.
  server_->FailNext(BackupRoute("POST", "/writer"), 1, 200, R"({"is_writer":false})");
  auto [report, err] = Tick(true);
  ASSERT_TRUE(err.has_value()) << err.error();
  EXPECT_TRUE(report.Active);
  EXPECT_FALSE(report.Writer);
  EXPECT_EQ(report.Deltas, 0);
  EXPECT_EQ(Pending().size(), 1u);
}

// A device that is not the writer takes the writer's cursor as what is on the server, for its
// own workspace's rows only, so that those rows can be pruned in time; the rest it keeps.
TEST_F(BackupsyncTickTest, NonWriterTakesTheCursorForItsWorkspaceOnly) {
  StartBackups();
  // The two rows of this workspace sit on the cursor and one millisecond after it, to show that
  // the cursor's own time counts as written.
  const int64_t cursor = kStartMs - 1000;
  AppendMessage(*member_, general_, "written", FromUnixMillis(cursor));
  AppendMessage(*member_, general_, "not-yet", FromUnixMillis(cursor + 1));
  AppendMessage(*member_, "channel-of-another-workspace", "other", FromUnixMillis(cursor - 1));
  server_->FailNext(BackupRoute("POST", "/writer"), 1, 200,
                    Sprintf(R"({"is_writer":false,"cursor_ms":%d})", cursor));
  auto [report, err] = Tick(true);
  ASSERT_TRUE(err.has_value()) << err.error();
  EXPECT_FALSE(report.Writer);
  std::vector<std::string> waiting;
  for (const auto& r : Pending()) waiting.push_back(r.Frame.message()->client_msg_id);
  // "written" is covered. "other" is older than the cursor but its channel is not among those
  // listed for this workspace, so it stays, and comes first because rows are ordered by time.
  EXPECT_EQ(waiting, (std::vector<std::string>{"other", "not-yet"}));
  EXPECT_TRUE(Segments().empty());
}

TEST_F(BackupsyncTickTest, RowsUpToTheCursorAreOnlyMarked) {
  StartBackups();
  const int64_t cursor = kStartMs - 1000;
  // Covering runs before rows are read for upload, so the row at the cursor is already marked when
  // the pending ones are fetched and goes into no segment.
  AppendMessage(*member_, general_, "at-cursor", FromUnixMillis(cursor));
  AppendMessage(*member_, general_, "after", FromUnixMillis(cursor + 1));
  server_->FailNext(BackupRoute("POST", "/writer"), 1, 200,
                    Sprintf(R"({"is_writer":true,"cursor_ms":%d})", cursor));
  auto [report, err] = Tick(true);
  ASSERT_TRUE(err.has_value()) << err.error();
  EXPECT_EQ(report.Deltas, 1);
  EXPECT_EQ(report.Records, 1);
  EXPECT_TRUE(Pending().empty());
  auto segments = Segments();
  ASSERT_EQ(segments.size(), 1u);
  // Info, conversation, person and the one message, which is therefore at index 3.
  ASSERT_EQ(segments[0].Frames.size(), 4u);
  EXPECT_EQ(segments[0].Frames[3].message()->client_msg_id, "after");
}

TEST_F(BackupsyncTickTest, DeltaWaitsUntilDueUnlessForced) {
  StartBackups();
  // The row is as old as the clock is far along, zero at first, and a single small row reaches
  // neither the row nor the byte limit. Age alone decides here.
  AppendMessage(*member_, general_, "a", FromUnixMillis(kStartMs));
  auto [waiting, err1] = Tick(false);
  ASSERT_TRUE(err1.has_value()) << err1.error();
  EXPECT_TRUE(waiting.Writer);
  EXPECT_EQ(waiting.Deltas, 0);
  EXPECT_EQ(Pending().size(), 1u);

  // Exactly 15 minutes, the age at which a delta is due. Noon plus a quarter of an hour is still
  // the same UTC date, so no day roll-up takes the row first.
  clock_.Advance(Seconds(15 * 60));
  auto [due, err2] = Tick(false);
  ASSERT_TRUE(err2.has_value()) << err2.error();
  EXPECT_EQ(due.Deltas, 1);
  EXPECT_EQ(due.Records, 1);
  EXPECT_TRUE(Pending().empty());
}

// What the server gets opens with the organisation key: the info frame, the channel and the
// person, then the records in order, under a header that describes them.
TEST_F(BackupsyncTickTest, DeltaSegmentOpensWithTheOrganisationKey) {
  StartBackups();
  // Times from 3000 to 2998 ms before the start, which are the two ends the header must show; none
  // is the clock's own time, so a header filled from the clock would be noticed.
  for (int i = 0; i < 3; ++i) {
    AppendMessage(*member_, general_, Sprintf("m%d", i), FromUnixMillis(kStartMs - 3000 + i));
  }
  auto [report, err] = Tick(true);
  ASSERT_TRUE(err.has_value()) << err.error();
  EXPECT_EQ(report.Deltas, 1);
  EXPECT_EQ(report.Records, 3);
  auto segments = Segments();
  ASSERT_EQ(segments.size(), 1u);
  const auto& h = segments[0].Header;
  EXPECT_EQ(h.workspace_id, ws_);
  EXPECT_EQ(h.member_user_id, member_user_);
  EXPECT_EQ(h.writer_device_id, member_->device_id);
  EXPECT_EQ(h.key_version, 1u);
  EXPECT_EQ(h.kind, Kind::KIND_DELTA);
  EXPECT_EQ(h.day, "2030-01-15");
  EXPECT_EQ(h.first_item_ms, kStartMs - 3000);
  EXPECT_EQ(h.last_item_ms, kStartMs - 2998);
  EXPECT_EQ(h.item_count, 3u);
  const auto& frames = segments[0].Frames;
  // The conversation and person are named once for the three messages, so these begin at index 3.
  ASSERT_EQ(frames.size(), 6u);
  ASSERT_NE(frames[0].info(), nullptr);
  EXPECT_EQ(frames[0].info()->app_version, "9.9.9-test");
  // The info frame carries the time of the pass, while the header's range carries the times of the
  // changes.
  EXPECT_EQ(frames[0].info()->created_at_ms, kStartMs);
  EXPECT_EQ(frames[1].conversation()->name, "general");
  EXPECT_EQ(frames[2].person()->name, "Max Member");
  EXPECT_EQ(frames[2].person()->email, "max@example.com");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(frames[3 + i].message()->client_msg_id, Sprintf("m%d", i));
  }
}

// Rows of two UTC dates (a server clock slightly ahead of this device): two deltas, the earlier
// date first, each under its own day.
TEST_F(BackupsyncTickTest, TwoDatesTwoDeltas) {
  StartBackups();
  // kStartMs is noon, so 12 hours on is the next midnight.
  const int64_t midnight = kStartMs + 12 * 3'600'000;
  // One minute before midnight: "next", 30 seconds after midnight, lies 90 seconds ahead of this
  // clock. Neither date is over yet, so both rows go out as deltas.
  clock_.Set(FromUnixMillis(midnight - 60'000));
  AppendMessage(*member_, general_, "late", FromUnixMillis(midnight - 30'000));
  AppendMessage(*member_, general_, "next", FromUnixMillis(midnight + 30'000));
  auto [report, err] = Tick(true);
  ASSERT_TRUE(err.has_value()) << err.error();
  EXPECT_EQ(report.Deltas, 2);
  EXPECT_EQ(report.Days, 0);
  auto segments = Segments();
  // Rows are grouped by their own date, not by the date of the pass; each group gives a segment
  // with the day of its rows.
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].Header.day, "2030-01-15");
  EXPECT_EQ(segments[0].Frames.back().message()->client_msg_id, "late");
  EXPECT_EQ(segments[1].Header.day, "2030-01-16");
  EXPECT_EQ(segments[1].Frames.back().message()->client_msg_id, "next");
}

TEST_F(BackupsyncTickTest, FinishedDayIsRolledUpEvenWhenItsDeltasWentOut) {
  StartBackups();
  AppendMessage(*member_, general_, "a", FromUnixMillis(kStartMs));
  AppendMessage(*member_, general_, "b", FromUnixMillis(kStartMs + 1));
  // Marks both rows as carried by a delta, but not by a day.
  auto [first, err1] = Tick(true);
  ASSERT_TRUE(err1.has_value()) << err1.error();
  EXPECT_EQ(first.Deltas, 1);

  // The date moves on to the 16th, so the 15th counts as finished. The two marks are separate, and
  // a row already in a delta still awaits its day.
  clock_.Advance(Seconds(24 * 3600));
  auto [second, err2] = Tick(false);
  ASSERT_TRUE(err2.has_value()) << err2.error();
  EXPECT_EQ(second.Days, 1);
  EXPECT_EQ(second.Deltas, 0);
  // Records counts what a pass sent, so the same two rows count again here although the first pass
  // already reported them.
  EXPECT_EQ(second.Records, 2);
  auto days = member_->db->Backups().DaysAwaitingRollup(ctx_, clock_.Now());
  ASSERT_TRUE(days.has_value());
  EXPECT_TRUE(days->empty());

  auto segments = Segments();
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[1].Header.kind, Kind::KIND_DAY);
  EXPECT_EQ(segments[1].Header.day, "2030-01-15");
  // Info, conversation, person and both messages: the day segment is built from the rows and
  // repeats what the delta held.
  ASSERT_EQ(segments[1].Frames.size(), 5u);
  EXPECT_EQ(segments[1].Frames[3].message()->client_msg_id, "a");
  EXPECT_EQ(segments[1].Frames[4].message()->client_msg_id, "b");
}

// One outbox serves every workspace of the account: a pass takes only its own workspace's rows
// and leaves the others' for their own writer.
TEST_F(BackupsyncTickTest, TwoWorkspaceAccountUploadsEachWorkspaceInItsOwnPass) {
  // Both workspaces have the same admin and member, so the member's single database collects rows
  // for either one.
  const std::string beta =
      server_->SeedWorkspace("Beta", "beta", {{admin_user_, 1}, {member_user_, 3}});
  const std::string beta_general =
      server_->SeedChannel(beta, 1, "beta-general", {admin_user_, member_user_});
  // Turns backups on in the first workspace alone; Beta follows further down.
  StartBackups();
  AppendMessage(*member_, general_, "acme", FromUnixMillis(kStartMs));
  AppendMessage(*member_, beta_general, "beta", FromUnixMillis(kStartMs + 1));
  AppendMessage(*member_, "channel-of-nobody-here", "elsewhere", FromUnixMillis(kStartMs + 2));

  auto [acme, err] = Tick(true);
  ASSERT_TRUE(err.has_value()) << err.error();
  // The pass reads rows of its own channels plus those without a channel. "beta" and "elsewhere"
  // carry a channel id it does not know, so they are neither sent nor counted as dropped.
  EXPECT_EQ(acme.Deltas, 1);
  EXPECT_EQ(acme.Records, 1);
  EXPECT_EQ(acme.Dropped, 0) << "another workspace's rows are not dropped";
  std::vector<std::string> waiting;
  for (const auto& r : Pending()) waiting.push_back(r.Frame.message()->client_msg_id);
  EXPECT_EQ(waiting, (std::vector<std::string>{"beta", "elsewhere"}));

  // Beta turns backups on; its pass on the same device uploads what the first one left.
  Device beta_admin = EngineOf(*admin_);
  // The same device and database with another workspace id: that id alone decides whose channels,
  // keys and cursor the pass uses.
  beta_admin.WorkspaceID = beta;
  auto beta_enabled = beta_admin.Enable(ctx_, 30, false);
  ASSERT_TRUE(beta_enabled.has_value()) << beta_enabled.error();
  Device beta_member = EngineOf(*member_);
  beta_member.WorkspaceID = beta;
  auto [second, err2] = beta_member.Tick(ctx_, true);
  ASSERT_TRUE(err2.has_value()) << err2.error();
  EXPECT_EQ(second.Deltas, 1);
  EXPECT_EQ(second.Records, 1);
  waiting.clear();
  for (const auto& r : Pending()) waiting.push_back(r.Frame.message()->client_msg_id);
  EXPECT_EQ(waiting, (std::vector<std::string>{"elsewhere"}));
  // Each workspace keeps the pin of its own chain: the next pass of either still checks out.
  EXPECT_NE(member_->db->Backups().Pin(ctx_, ws_).value(),
            member_->db->Backups().Pin(ctx_, beta).value());
  // With one pin for both, Beta's pass would have replaced the first workspace's, and this pass
  // would stop on a key problem before uploading.
  AppendMessage(*member_, general_, "acme-again", FromUnixMillis(kStartMs + 3));
  auto [third, err3] = Tick(true);
  ASSERT_TRUE(err3.has_value()) << err3.error();
  EXPECT_EQ(third.Records, 1);

  // Segments() works with the code of the first workspace, so Beta's segment is fetched step by
  // step: list it, derive its key from Beta's code and the header, download it, and open it.
  auto listed = admin_->api->MemberBackupSegments(ctx_, beta, member_user_);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  auto key = backup::SegmentKey(KeyOfCode(beta_enabled->RecoveryCode), listed->at(0).Header);
  ASSERT_TRUE(key.has_value()) << key.error();
  auto bytes = admin_->api->DownloadBackupSegment(ctx_, beta, listed->at(0).ID);
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  auto opened = backup::OpenSegment(*bytes, key->view());
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(opened->Frames.back().message()->client_msg_id, "beta");
}

// A reaction or deletion of a message this device does not hold belongs to no conversation: no
// segment can carry it, so it is set aside and counted.
TEST_F(BackupsyncTickTest, RowOfNoConversationIsSetAside) {
  StartBackups();
  // The reaction names a message that is not in the database, so the row is stored with an empty
  // channel id.
  ASSERT_TRUE(member_->db->Messages()
                  .React(ctx_, {.MessageClientID = "unknown", .UserID = member_user_, .Emoji = "x"},
                         true, FromUnixMillis(kStartMs))
                  .has_value());
  auto [report, err] = Tick(true);
  ASSERT_TRUE(err.has_value()) << err.error();
  // Forcing does not help: the row is sorted out before the check for fresh rows, so no delta is
  // attempted.
  EXPECT_EQ(report.Deltas, 0);
  EXPECT_EQ(report.Dropped, 1);
  EXPECT_TRUE(Pending().empty());
  // The day roll-up also reads rows without a channel, so a row that was not fully set aside would
  // come up again here and be counted a second time.
  clock_.Advance(Seconds(24 * 3600));
  auto [day, err2] = Tick(false);
  ASSERT_TRUE(err2.has_value()) << err2.error();
  EXPECT_EQ(day.Days, 0);
  EXPECT_EQ(day.Dropped, 0) << "counted once";
}

// The server's cursor is in the time of the changes. A row archived after this device's own
// upload moved the cursor past its time (a message that arrived late) still goes out.
TEST_F(BackupsyncTickTest, LateArchivedRowIsUploaded) {
  StartBackups();
  AppendMessage(*member_, general_, "on-time", FromUnixMillis(kStartMs));
  auto [first, err] = Tick(true);
  ASSERT_TRUE(err.has_value()) << err.error();
  ASSERT_EQ(first.Records, 1);
  // The pass stored the same time as its own cursor when its segment was taken, so on the next
  // pass the server's cursor is no news.
  ASSERT_EQ(member_->api->BackupStatus(ctx_, ws_).value().CursorMs, kStartMs)
      << "the server's cursor follows the items it holds";

  // One minute below the cursor. If the device took the server's cursor as an advance made by
  // somebody else, this row would be marked as covered and not be sent.
  AppendMessage(*member_, general_, "late", FromUnixMillis(kStartMs - 60'000));
  auto [second, err2] = Tick(true);
  ASSERT_TRUE(err2.has_value()) << err2.error();
  EXPECT_EQ(second.Deltas, 1);
  EXPECT_EQ(second.Records, 1);
  EXPECT_TRUE(Pending().empty());
  auto segments = Segments();
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[1].Frames.back().message()->client_msg_id, "late");
}

// Another device wrote meanwhile: its advance of the cursor covers the rows whose time it passed
// over since this device last looked, and nothing that this device had already seen it pass.
TEST_F(BackupsyncTickTest, CursorAdvanceCoversOnlyWhatItPassedOver) {
  StartBackups();
  // Applied in the first pass, this becomes the lower end of what the second pass may cover.
  const int64_t first_cursor = kStartMs - 10'000;
  AppendMessage(*member_, general_, "covered-1", FromUnixMillis(first_cursor));
  server_->FailNext(BackupRoute("POST", "/writer"), 1, 200,
                    Sprintf(R"({"is_writer":true,"cursor_ms":%d})", first_cursor));
  auto [first, err] = Tick(true);
  ASSERT_TRUE(err.has_value()) << err.error();
  // The only row lies on the cursor and is marked as written, so even a forced pass has nothing to
  // send.
  EXPECT_EQ(first.Records, 0);

  // Archived late, below the cursor already applied; then the other writer moves on.
  AppendMessage(*member_, general_, "late", FromUnixMillis(first_cursor - 5'000));
  // Against the first cursor the rows lie at -5000, +5000 and +9000 ms, and the server then
  // reports +5000. The advance takes in "covered-2" at its upper end, while "late" lies below it
  // and "fresh" above.
  AppendMessage(*member_, general_, "covered-2", FromUnixMillis(first_cursor + 5'000));
  AppendMessage(*member_, general_, "fresh", FromUnixMillis(first_cursor + 9'000));
  server_->FailNext(BackupRoute("POST", "/writer"), 1, 200,
                    Sprintf(R"({"is_writer":true,"cursor_ms":%d})", first_cursor + 5'000));
  auto [second, err2] = Tick(true);
  ASSERT_TRUE(err2.has_value()) << err2.error();
  EXPECT_EQ(second.Records, 2);
  std::vector<std::string> sent;
  for (const auto& seg : Segments()) {
    for (const auto& f : seg.Frames) {
      if (f.message() != nullptr) sent.push_back(f.message()->client_msg_id);
    }
  }
  // In order of time, not of archiving, which here is the same: both fall on one date and go out
  // in one delta.
  EXPECT_EQ(sent, (std::vector<std::string>{"late", "fresh"}));
}

// A writer that was offline for more than a week still uploads its backlog when it returns;
// only rows that never went out in a much longer time are dropped, and counted.
TEST_F(BackupsyncTickTest, WriterOfflineForEightDaysKeepsItsBacklog) {
  StartBackups();
  AppendMessage(*member_, general_, "a", FromUnixMillis(kStartMs));
  AppendMessage(*member_, general_, "b", FromUnixMillis(kStartMs + 1));
  // Past the week after which sent rows are pruned. These two never went out, so the prune at the
  // start of the pass passes them over and the day roll-up finds them.
  clock_.Advance(Seconds(8 * 24 * 3600));
  auto [report, err] = Tick(false);
  ASSERT_TRUE(err.has_value()) << err.error();
  EXPECT_EQ(report.Expired, 0);
  EXPECT_EQ(report.Days, 1);
  EXPECT_EQ(report.Records, 2);
  // The day upload marks its rows as carried by a delta too, otherwise the same pass would send
  // them again as one.
  EXPECT_TRUE(Pending().empty());

  // Uploaded rows are pruned a week after their change on the next pass.
  auto [next, err2] = Tick(false);
  ASSERT_TRUE(err2.has_value()) << err2.error();
  // In the pass before, pruning ran ahead of the upload and the rows were still unsent. Now they
  // are sent and eight days old, so they go although the clock has not moved.
  EXPECT_EQ(OutboxRows(), 0);
}

TEST_F(BackupsyncTickTest, RowsNobodyTookAreDroppedAtLastAndCounted) {
  StartBackups();
  // Neither row belongs to a channel of this workspace, so no pass here can upload it and age is
  // the one way out of the outbox.
  AppendMessage(*member_, "channel-of-another-workspace", "x", FromUnixMillis(kStartMs));
  AppendMessage(*member_, "channel-of-another-workspace", "y",
                FromUnixMillis(kStartMs + 3 * kDayMs));
  // "x" is now one millisecond past the limit for unsent rows. "y" is three days younger and
  // stays, which accounts for the one row left.
  clock_.Advance(Milliseconds(store::kOutboxKeepUnsentMs + 1));
  auto [report, err] = Tick(false);
  ASSERT_TRUE(err.has_value()) << err.error();
  EXPECT_EQ(report.Expired, 1);
  EXPECT_EQ(OutboxRows(), 1);
}

// A record that no longer opens does not hold up the rows around it, in deltas or days.
TEST_F(BackupsyncTickTest, DamagedRecordIsSetAsideAndTheRestGoesOut) {
  StartBackups();
  AppendMessage(*member_, general_, "a", FromUnixMillis(kStartMs));
  AppendMessage(*member_, general_, "b", FromUnixMillis(kStartMs + 1));
  AppendMessage(*member_, general_, "c", FromUnixMillis(kStartMs + 2));
  auto pending = Pending();
  ASSERT_EQ(pending.size(), 3u);
  // Replaces the stored record of "b" with a single byte, so the row still exists but reading it
  // fails.
  ASSERT_TRUE(member_->db->SQL()
                  .ExecContext(ctx_, "UPDATE backup_outbox SET record = x'00' WHERE seq = ?",
                               {pending[1].Seq})
                  .has_value());

  auto [report, err] = Tick(true);
  ASSERT_TRUE(err.has_value()) << err.error();
  EXPECT_EQ(report.Deltas, 1);
  // "a" and "c" go out; "b" is dropped by the read, before the planner sees it.
  EXPECT_EQ(report.Records, 2);
  EXPECT_EQ(report.Dropped, 1);
  // Counted in SQL because decoding is not wanted here: the damaged row must be marked as well, or
  // each later pass would read it again.
  auto left = member_->db->SQL().QueryRowContext(
      ctx_, "SELECT COUNT(*) FROM backup_outbox WHERE in_delta = 0");
  int64_t n = -1;
  ASSERT_TRUE(left.Scan(n).has_value());
  EXPECT_EQ(n, 0);

  clock_.Advance(Seconds(24 * 3600));
  auto [day, err2] = Tick(false);
  ASSERT_TRUE(err2.has_value()) << err2.error();
  EXPECT_EQ(day.Days, 1);
  EXPECT_EQ(day.Records, 2);
  EXPECT_EQ(day.Dropped, 0) << "set aside once, counted once";
  auto segments = Segments();
  ASSERT_EQ(segments.size(), 2u);
  // Info, conversation, person, "a" and "c".
  EXPECT_EQ(segments[1].Frames.size(), 5u);
}

class BackupsyncFilesTest : public BackupsyncTickTest {
 protected:
  // A message naming `n` stored attachments.
  void AppendWithAttachments(int n) {
    payload::Content content;
    // The server must know each key as an uploaded object, since the pass counts only files that
    // the server reports as copied or already present.
    server_->With([&](chatserver::State& s) {
      for (int i = 0; i < n; ++i) {
        std::string key = Sprintf("cdn-%d", i);
        chatserver::StoredObject& object = s.objects["obj-" + key];
        object.data = ToBytes(key);
        object.uploaded = true;
        s.attachments[key] = "obj-" + key;
        content.Attachments.push_back(payload::Attachment{.cdn_key = key});
      }
    });
    AppendMessage(*member_, general_, "files", FromUnixMillis(kStartMs),
                  AsString(payload::Encode(content).value()));
  }

  // Sizes of the copy requests in the order they arrived. A body that does not parse counts as 0,
  // so it breaks the comparison instead of vanishing from it.
  std::vector<size_t> FileBatches() {
    std::vector<size_t> sizes;
    for (const auto& r : server_->Requests()) {
      if (r.route != BackupRoute("POST", "/files")) continue;
      auto body = json::Parse(r.body);
      sizes.push_back(body ? (*body)["cdn_keys"].size() : 0);
    }
    return sizes;
  }
};

TEST_F(BackupsyncFilesTest, KeysAreCopiedInBatchesOfAHundred) {
  // File copying has to be on; otherwise the plan lists no keys and no copy request is made.
  StartBackups(true);
  AppendWithAttachments(250);
  server_->ClearRequests();
  auto [report, err] = Tick(true);
  ASSERT_TRUE(err.has_value()) << err.error();
  EXPECT_EQ(report.Files, 250);
  // The loop steps by 100 and takes what is left at the end: from 0 and 100 a full batch each,
  // from 200 the remaining 50.
  EXPECT_EQ(FileBatches(), (std::vector<size_t>{100, 100, 50}));
}

TEST_F(BackupsyncFilesTest, FailingBatchStopsCopyingWithoutAnError) {
  StartBackups(true);
  AppendWithAttachments(250);
  server_->ClearRequests();
  const std::string route = BackupRoute("POST", "/files");
  // The first batch is served; the second is refused.
  auto first = server_->HoldNext(route);
  // Written by the thread below and read only after the join.
  std::pair<TickReport, Result<>> result;
  // The pass blocks while its request is held, so it runs in a thread of its own and the test
  // steers it from here.
  std::thread pass([&] { result = Tick(true); });
  EXPECT_TRUE(first->Arrived());
  // Set before the first request is let go: afterwards the second could reach the server before
  // anything holds it.
  auto second = server_->HoldNext(route);
  first->Open();
  EXPECT_TRUE(second->Arrived());
  // Scripted while the second request is waiting. Set any earlier, the failure would hit the first
  // batch.
  server_->FailNext(route, 1, 503, R"({"error":"busy"})");
  second->Open();
  pass.join();
  ASSERT_TRUE(result.second.has_value()) << result.second.error();
  EXPECT_EQ(result.first.Files, 100) << "only the first batch";
  EXPECT_EQ(result.first.Deltas, 1);
  // The third batch is not asked for once the second fails. Its 50 keys and the refused 100 are
  // missing from the count, but the pass reports no error.
  EXPECT_EQ(FileBatches(), (std::vector<size_t>{100, 100}));
  // Rows are marked as soon as the server has the segment, before the first file is copied, so a
  // failure in copying cannot bring them back.
  EXPECT_TRUE(Pending().empty()) << "the segment went out";
}

TEST_F(BackupsyncTickTest, UploadFailureKeepsTheRowsForTheNextPass) {
  StartBackups();
  AppendMessage(*member_, general_, "a", FromUnixMillis(kStartMs));
  // The upload returns on this error before its callback marks the rows or moves the cursor, so
  // the next pass sees them as they were.
  server_->FailNext(BackupRoute("POST", "/segments"), 1, 503, R"({"error":"busy"})");
  auto [failed, err] = Tick(true);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(As<chatapi::Error>(err.error())->Status, 503);
  // The role was claimed before the upload, and a failed pass still returns what its report held
  // up to then.
  EXPECT_TRUE(failed.Writer);
  EXPECT_EQ(failed.Deltas, 0);
  EXPECT_EQ(Pending().size(), 1u);

  auto [retried, err2] = Tick(true);
  ASSERT_TRUE(err2.has_value()) << err2.error();
  EXPECT_EQ(retried.Deltas, 1);
  EXPECT_TRUE(Pending().empty());
}

// A storage host on loopback that takes connections (the kernel completes them) and never
// reads or answers.
class SilentHost {
 public:
  // The port is left at 0, so the system picks a free one, and getsockname reads it back for
  // URL(). Nothing calls accept: listening is enough for a client to connect and then wait.
  SilentHost() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  // Closes the listening socket, so the host has to outlive the requests sent to it.
  ~SilentHost() { close(fd_); }
  std::string URL(std::string_view path) const {
    return Sprintf("http://127.0.0.1:%d%s", port_, path);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Segment uploads and downloads to a host that never answers are given up once nothing has
// moved for the stall time, instead of holding the backup pass forever.
TEST_F(BackupsyncTickTest, StalledStorageHostIsGivenUp) {
  StartBackups();
  SilentHost host;
  // Shortens the stall time so that the test waits about a second for each transfer.
  member_->api->SetTransferStallTimeout(Seconds(1));
  AppendMessage(*member_, general_, "a", FromUnixMillis(kStartMs));

  // The request that announces the segment succeeds and names the silent host as the place to
  // upload to, so the stall happens in the transfer itself.
  server_->FailNext(
      BackupRoute("POST", "/segments"), 1, 200,
      Sprintf(R"({"segment_id":"s1","upload_url":"%s","headers":{}})", host.URL("/put")));
  auto [report, err] = Tick(true);
  ASSERT_FALSE(err.has_value());
  const auto* transport = As<http::TransportError>(err.error());
  ASSERT_NE(transport, nullptr) << err.error();
  // A timeout has to be distinguishable from a refused connection, which would also be a transport
  // error.
  EXPECT_TRUE(transport->Timeout);
  EXPECT_EQ(report.Deltas, 0);
  EXPECT_EQ(Pending().size(), 1u) << "kept for the next pass";

  // The same for the way back: the server answers at once, and the download address it gives leads
  // to the silent host.
  server_->FailNext(BackupRoute("GET", "/segments/{id}"), 1, 200,
                    Sprintf(R"({"url":"%s","segment":{"id":"s1","size":10}})", host.URL("/get")));
  auto got = member_->api->DownloadBackupSegment(ctx_, ws_, "s1");
  ASSERT_FALSE(got.has_value());
  transport = As<http::TransportError>(got.error());
  ASSERT_NE(transport, nullptr) << got.error();
  EXPECT_TRUE(transport->Timeout);
}

TEST_F(BackupsyncTickTest, CurrentKeyMissingFromTheStatus) {
  StartBackups();
  // The status now names version 2 as current while its key list has no such version, so Tick's
  // search through the keys finds nothing to seal with.
  server_->With([&](chatserver::State& s) { s.backups[ws_].current_key_version = 2; });
  auto [report, err] = Tick(true);
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(Is(err.error(), ErrCurrentKeyMissing));
  EXPECT_EQ(err.error().Text(), "backupsync: the current key is missing from the status");
  // The writer role is claimed before the key is looked up, so it is reported even though nothing
  // can be uploaded.
  EXPECT_TRUE(report.Writer);
}

}  // namespace
}  // namespace vostrel::backupsync
