/*
 * Seals lists of frames into segments, opens them again, and checks that damaged or oversized
 * input is refused with the expected error. A segment is four magic bytes, a two-byte header
 * length, the encoded header, and a container of IV, ciphertext and tag. A reader splits it,
 * derives the segment key from the private key and the raw header bytes, then decrypts, unpacks
 * and checks the frames. Tests of whole segments share a fixture with fixed keys and metadata;
 * container and frame list tests call the internal steps directly.
 */
#include "client/backup/segment.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "base/encoding.h"
#include "base/primitives/primitives.h"
#include "base/random.h"
#include "client/backup/internal.h"

namespace vostrel::backup {
namespace {

using backuppb::Frame;
using Kind = backuppb::SegmentHeader::Kind;

// 256 MiB, that is 256 * 1024 * 1024. Changing the limit breaks the build here, so it cannot move
// unnoticed.
static_assert(kMaxFrameListBytes == 268435456);

Bytes Hex(std::string_view h) { return HexDecode(h).value(); }
// Copies the secret into plain bytes, so that it can be compared and printed by the test macros.
Bytes View(const Secret& s) { return Bytes(s.view().begin(), s.view().end()); }
// Counts upwards from `first` and wraps at 256: Range(0xa0, 16) is a0, a1, up to af. Gives keys
// and IVs that are fixed and easy to recognise.
Bytes Range(uint8_t first, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}
Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The first frame of a segment that opens: its member and device must match those in the header.
// Time and version are fixed, so equal arguments give equal bytes.
Frame Info(std::string member, uint32_t device) {
  return Frame{backuppb::SegmentInfo{.member_user_id = std::move(member),
                                     .writer_device_id = device,
                                     .created_at_ms = 1700000000000,
                                     .app_version = "1.2.3"}};
}
Frame Conversation() {
  return Frame{backuppb::Conversation{
      .id = "c1", .kind = backuppb::Conversation::Kind::KIND_CHANNEL, .name = "general"}};
}
Frame Person() { return Frame{backuppb::Person{.user_id = "u", .name = "Ursula"}}; }
// Reaction, Edit and Deletion below refer to the default id "m1". Another id makes a distinct
// message in the same conversation.
Frame Message(std::string id = "m1") {
  return Frame{backuppb::Message{.conversation_id = "c1",
                                 .author_user_id = "u",
                                 .author_device_id = 7,
                                 .client_msg_id = std::move(id),
                                 .sent_at_ms = 1000,
                                 .body = Str("hello")}};
}
Frame Reaction() {
  return Frame{backuppb::Reaction{.message_client_id = "m1", .emoji = "+1", .on = true}};
}
Frame Edit() { return Frame{backuppb::Edit{.message_client_id = "m1", .body = Str("hi")}}; }
Frame Deletion() { return Frame{backuppb::Deletion{.message_client_id = "m1", .at_ms = 3}}; }

// A gzip stream of `data` (one member), as zlib writes it.
Bytes Gzip(std::span<const uint8_t> data) {
  z_stream z{};
  // Adding 16 to the window bits of 15 makes zlib write a gzip wrapper instead of its own.
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The bound is taken after deflateInit2, so it reflects these settings. The output must fit in
  // one buffer because deflate is called just once, with Z_FINISH, and has to reach Z_STREAM_END.
  Bytes out(deflateBound(&z, static_cast<uLong>(data.size())) + 32);
  // zlib declares next_in without const in its default build, but deflate only reads from it.
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // Cuts the buffer from its upper bound to the bytes written. Left-over zeros would count as
  // trailing garbage in the decoding tests.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Takes views, so temporaries in the braced list are fine: they live until the full call
// expression ends, and the bytes are copied before that.
Bytes Concat(std::initializer_list<std::span<const uint8_t>> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Compares the exact text as well as the error kind. Failures at different steps must therefore
// look the same to the caller, with no detail of the cause added.
void ExpectDamaged(const Error& err) {
  EXPECT_TRUE(Is(err, ErrSegmentDamaged)) << err;
  EXPECT_EQ(err.Text(), "backup: segment is damaged or was not sealed to this key");
}

// Holds the writer's and the reader's side for one organisation. gtest builds a new fixture for
// each test, so the random stream starts afresh every time.
class BackupSegmentTest : public ::testing::Test {
 protected:
  void SetUp() override { org_ = OrgKey(Range(0, 32)).value(); }

  // The frames must hold at least one item, or sealing fails. The check is an EXPECT because
  // gtest's ASSERT macros cannot be used in a function that returns a value.
  SealedSegment SealOrDie(const std::vector<Frame>& frames) {
    auto sealed = SealSegment(org_.Public, frames, meta_, *random_);
    EXPECT_TRUE(sealed.has_value()) << sealed.error();
    return std::move(sealed).value();
  }
  // The full path of a reader who holds the organisation key. The key comes from the header bytes
  // as they stand in the segment, not from a re-encoding, and the first step that fails supplies
  // the error.
  Result<OpenedSegment> OpenWithOrgKey(const Bytes& segment) {
    auto split = SplitSegment(segment);
    if (!split) return split.error();
    auto key = SegmentKey(org_, split->HeaderBytes);
    if (!key) return key.error();
    return OpenSegment(segment, key->view());
  }

  // Seeded, so runs repeat exactly, but each sealing draws further along the stream. Two sealings
  // within one test thus get different one-time keys and IVs.
  std::unique_ptr<SecureRandom> random_ = NewDeterministicRandom(7);
  KeyPair org_;
  // Member "u" and device 7 must stay equal to the values in Info("u", 7), or the segments sealed
  // here no longer open.
  SegmentMeta meta_{.WorkspaceID = "w",
                    .MemberUserID = "u",
                    .WriterDeviceID = 7,
                    .KeyVersion = 1,
                    .Kind = Kind::KIND_DAY,
                    .Day = "2024-03-01",
                    .FirstItemMs = 1000,
                    .LastItemMs = 2000};
  // Seven frames, of which the last four count as items. The info, conversation and person frames
  // only describe, so the header's item count is 4.
  std::vector<Frame> frames_{Info("u", 7), Conversation(), Person(),  Message(),
                             Reaction(),   Edit(),         Deletion()};
};

TEST_F(BackupSegmentTest, SealsAndOpensWithTheKeyFromTheHeader) {
  const SealedSegment sealed = SealOrDie(frames_);
  // The header length is big-endian in bytes 4 and 5: 0x01 and 0x02 would mean 258.
  const size_t h = size_t{sealed.Segment[4]} << 8 | sealed.Segment[5];
  EXPECT_EQ(Bytes(sealed.Segment.begin(), sealed.Segment.begin() + 4), Str("VRB1"));
  // Fatal on mismatch, since the next check uses h to form an iterator into the segment.
  ASSERT_EQ(h, sealed.Header.size());
  EXPECT_EQ(Bytes(sealed.Segment.begin() + 6, sealed.Segment.begin() + 6 + long(h)), sealed.Header);
  // Six bytes of magic and length, then the header, then 48 bytes of IV (16) and tag (32). What
  // remains is ciphertext, which must be whole 16-byte blocks.
  EXPECT_EQ((sealed.Segment.size() - 6 - h - 48) % 16, 0u);

  auto opened = OpenWithOrgKey(sealed.Segment);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const auto& header = opened->Header;
  EXPECT_EQ(header.format, 1u);
  EXPECT_EQ(header.workspace_id, "w");
  EXPECT_EQ(header.member_user_id, "u");
  EXPECT_EQ(header.writer_device_id, 7u);
  EXPECT_EQ(header.key_version, 1u);
  EXPECT_EQ(header.kind, Kind::KIND_DAY);
  EXPECT_EQ(header.day, "2024-03-01");
  EXPECT_EQ(header.first_item_ms, 1000);
  EXPECT_EQ(header.last_item_ms, 2000);
  EXPECT_EQ(header.item_count, 4u);
  EXPECT_EQ(header.ephemeral_public.size(), kPublicKeySize);
  EXPECT_EQ(opened->Frames, frames_);

  // Two sealings of the same frames differ (one-time key and IV) and both open.
  const SealedSegment again = SealOrDie(frames_);
  EXPECT_NE(again.Segment, sealed.Segment);
  EXPECT_TRUE(OpenWithOrgKey(again.Segment).has_value());
}

TEST_F(BackupSegmentTest, MatchesTheKnownHeaderKeyAndContainer) {
  // Computed independently (Python `cryptography`, hand-encoded protocol buffers): header of
  // the meta above with one-time key 40..5f and one item; its segment key; and the container
  // of the 16-byte text "sixteen byte txt" under IV a0..af (a whole block of fill).
  const Bytes want_header =
      Hex("08011201771a01752007280132210579a631eede1bf9c98f12032cdeadd0e7a079398fc786b88cc846ec89af"
          "85a51a3802420a323032342d30332d303148e80750d00f5801");
  const Bytes want_key =
      Hex("e6dff36ba1abdaa7e0f764f959a5838e7ce0bb5ba623891e9b82cd369453fe103459d4c3a7f36e645db72b01"
          "0563bca7191d2135d5deb81c141e98cdecdb5ea6");
  const Bytes want_container =
      Hex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf7c418324774ee5343b727170585b0e19f279c87426e79e5be95e18fc"
          "2a3548efafef9654a511a64ad96a32534da20072764c8cc01dc0785d791f25349de98762");
  // The one-time key and the IV are the two random inputs of a sealing. With both fixed, the
  // result can be compared byte for byte.
  const KeyPair one_time = KeyPairFromPrivate(Range(0x40, 32)).value();
  const Bytes iv = Range(0xa0, 16);

  auto sealed = internal::SealSegmentWith(org_.Public, std::vector{Info("u", 7), Message()}, iv,
                                          meta_, one_time);
  ASSERT_TRUE(sealed.has_value()) << sealed.error();
  EXPECT_EQ(sealed->Header, want_header);
  // The reader's side: the organisation's private key with the one-time public key found in the
  // header.
  auto key = SegmentKey(org_, want_header);
  ASSERT_TRUE(key.has_value()) << key.error();
  EXPECT_EQ(View(*key), want_key);
  // The writer's side of the agreement gives the same key.
  auto shared = internal::Agree(one_time.Private.view(), org_.Public).value();
  EXPECT_EQ(View(internal::DeriveSegmentKey(shared.view(), want_header).value()), want_key);

  // The text already fills a block, so another full block of fill follows: 16 bytes of IV, 32 of
  // ciphertext and 32 of tag make 80.
  auto container = internal::EncryptContainer(want_key, iv, Str("sixteen byte txt"));
  ASSERT_TRUE(container.has_value());
  EXPECT_EQ(*container, want_container);
  EXPECT_EQ(internal::DecryptContainer(want_key, want_container).value(), Str("sixteen byte txt"));

  // The core is deterministic, and the segment carries the IV after the header.
  auto again = internal::SealSegmentWith(org_.Public, std::vector{Info("u", 7), Message()}, iv,
                                         meta_, one_time);
  EXPECT_EQ(again->Segment, sealed->Segment);
  // Six bytes for magic and length, then the header, then the 16 bytes of the IV in the clear.
  EXPECT_EQ(Bytes(sealed->Segment.begin() + 6 + long(want_header.size()),
                  sealed->Segment.begin() + 6 + long(want_header.size()) + 16),
            iv);
  // Opening needs only the segment key; the organisation key takes no part once that is derived.
  auto opened = OpenSegment(sealed->Segment, want_key);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(opened->Frames, (std::vector{Info("u", 7), Message()}));
}

// Messages, reactions, edits and deletions count as items. Info, conversation, person and caseless
// frames do not, and a segment made only of those is refused.
TEST_F(BackupSegmentTest, CountsItemFramesAndRefusesASegmentWithoutOne) {
  const struct {
    std::string name;
    std::vector<Frame> frames;
    uint32_t items;  // 0: sealing refuses
  } cases[] = {
      {"nothing", {}, 0},
      {"info only", {Info("u", 7)}, 0},
      {"descriptions only", {Info("u", 7), Conversation(), Person(), Person()}, 0},
      {"frames with no case", {Info("u", 7), Frame{}, Frame{}}, 0},
      {"one reaction", {Info("u", 7), Reaction()}, 1},
      {"one edit", {Info("u", 7), Edit()}, 1},
      {"one deletion", {Info("u", 7), Deletion()}, 1},
      {"all kinds",
       {Info("u", 7), Conversation(), Person(), Message(), Reaction(), Edit(), Deletion(), Frame{},
        Message("m2")},
       5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sealed = SealSegment(org_.Public, c.frames, meta_, *random_);
    // A refusal must be ErrNoRecords, with its exact text, and leaves nothing to open.
    if (c.items == 0) {
      ASSERT_FALSE(sealed.has_value());
      EXPECT_TRUE(Is(sealed.error(), ErrNoRecords));
      EXPECT_EQ(sealed.error().Text(), "backup: a segment holds at least one record");
      continue;
    }
    ASSERT_TRUE(sealed.has_value()) << sealed.error();
    auto opened = OpenWithOrgKey(sealed->Segment);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    // For "all kinds" that is two messages, a reaction, an edit and a deletion: 5 of the 9 frames.
    EXPECT_EQ(opened->Header.item_count, c.items);
    // Frames with no case survive as such.
    EXPECT_EQ(opened->Frames, c.frames);
  }
}

// Frames laid out once (by whoever measured them) seal to exactly the bytes the frames do.
TEST_F(BackupSegmentTest, LaidOutFramesSealToTheSameBytes) {
  std::vector<Frame> day{Info("u", 7), Conversation(), Person()};
  // Every tenth frame is a reaction: i = 9, 19, up to 299. That makes 30 reactions and 270
  // messages, all of them items, after three frames that are not.
  for (int i = 0; i < 300; ++i)
    day.push_back(i % 10 == 9 ? Reaction() : Message(std::to_string(i)));
  const struct {
    std::string name;
    std::vector<Frame> frames;
    uint32_t items;  // 0: sealing refuses
  } cases[] = {
      {"info only", {Info("u", 7)}, 0},
      {"one message", {Info("u", 7), Message()}, 1},
      {"all kinds",
       {Info("u", 7), Conversation(), Person(), Message(), Reaction(), Edit(), Deletion(), Frame{}},
       4},
      {"a day", day, 300},
  };
  // Both ways of sealing get the same one-time key and IV, since otherwise their segments would
  // differ even for equal frames.
  const KeyPair one_time = KeyPairFromPrivate(Range(0x40, 32)).value();
  const Bytes iv = Range(0xa0, 16);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One list encodes each frame itself, the other is handed the finished encoding. Both must
    // hold the same bytes.
    FrameList encoding_here, encoded_before;
    for (const auto& f : c.frames) {
      ASSERT_TRUE(encoding_here.Append(f).has_value());
      // The caller vouches that the bytes are the encoding of this very frame; the frame itself
      // still tells whether it counts as an item.
      ASSERT_TRUE(encoded_before.Append(f, backuppb::Encode(f).value()).has_value());
    }
    EXPECT_EQ(encoding_here.frames(), c.frames.size());
    EXPECT_EQ(encoding_here.items(), c.items);
    // The list can be decoded back into its frames, including one with no case.
    EXPECT_EQ(encoding_here.Frames().value(), c.frames);
    EXPECT_EQ(Bytes(encoding_here.bytes().begin(), encoding_here.bytes().end()),
              Bytes(encoded_before.bytes().begin(), encoded_before.bytes().end()));

    auto from_frames = internal::SealSegmentWith(org_.Public, c.frames, iv, meta_, one_time);
    auto from_list = internal::SealSegmentWith(org_.Public, encoded_before, iv, meta_, one_time);
    // A list without items can be built and measured. The refusal comes at sealing, in the
    // internal and the public function alike.
    if (c.items == 0) {
      ASSERT_FALSE(from_list.has_value());
      EXPECT_TRUE(Is(from_list.error(), ErrNoRecords));
      EXPECT_TRUE(
          Is(SealSegment(org_.Public, encoded_before, meta_, *random_).error(), ErrNoRecords));
      continue;
    }
    ASSERT_TRUE(from_frames.has_value()) << from_frames.error();
    ASSERT_TRUE(from_list.has_value()) << from_list.error();
    EXPECT_EQ(from_list->Segment, from_frames->Segment);
    EXPECT_EQ(from_list->Header, from_frames->Header);

    // The public overload draws its own key and IV, so its bytes cannot be compared with the
    // others. Opening the segment shows that it carries the same frames.
    auto sealed = SealSegment(org_.Public, encoded_before, meta_, *random_);
    ASSERT_TRUE(sealed.has_value()) << sealed.error();
    auto opened = OpenWithOrgKey(sealed->Segment);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(opened->Header.item_count, c.items);
    EXPECT_EQ(opened->Frames, c.frames);
  }
}

// A refused frame leaves the list as it was; so does one past the frame limit.
TEST(BackupFrameListTest, ARefusedFrameChangesNothing) {
  FrameList list;
  ASSERT_TRUE(list.Append(Info("u", 7)).has_value());
  ASSERT_TRUE(list.Append(Message()).has_value());
  // A copy rather than a view, because later appends may move the list's storage.
  const Bytes before(list.bytes().begin(), list.bytes().end());

  // 0xc3 starts a two-byte UTF-8 sequence that never ends, so the name is not valid text and the
  // encoder refuses it.
  auto bad = list.Append(Frame{backuppb::Person{.name = "\xc3"}});
  ASSERT_FALSE(bad.has_value());
  // rfind with position 0 matches only at the start, so this tests for a prefix and leaves the
  // rest of the message free.
  EXPECT_EQ(bad.error().Text().rfind("backuppb: encode", 0), 0u) << bad.error();
  EXPECT_EQ(Bytes(list.bytes().begin(), list.bytes().end()), before);
  EXPECT_EQ(list.frames(), 2u);
  EXPECT_EQ(list.items(), 1u);

  // Frames with no case encode to nothing and take one byte each.
  const Frame empty;
  while (list.frames() < kMaxFramesPerSegment) ASSERT_TRUE(list.Append(empty, {}).has_value());
  const size_t full = list.bytes().size();
  // Two of the frames were there before. Each of the others added a single byte, its length prefix
  // of zero.
  EXPECT_EQ(full, before.size() + kMaxFramesPerSegment - 2);
  // The list is far from its byte limit in content but at its frame limit, so even a small message
  // is refused and bytes and counters stay put.
  auto over = list.Append(Message());
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(Is(over.error(), ErrSegmentTooLarge));
  EXPECT_EQ(list.bytes().size(), full);
  EXPECT_EQ(list.frames(), kMaxFramesPerSegment);
  EXPECT_EQ(list.items(), 1u);

  // A moved list leaves an empty one behind.
  FrameList moved = std::move(list);
  EXPECT_EQ(moved.frames(), kMaxFramesPerSegment);
  EXPECT_EQ(list.frames(), 0u);  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(list.bytes().empty());
}

TEST_F(BackupSegmentTest, SealingRefusesBadKeysAndRecords) {
  // Drops the leading type byte of the public key, so that what is left is no longer a key in the
  // expected form.
  Bytes no_type(org_.Public.begin() + 1, org_.Public.end());
  auto sealed = SealSegment(no_type, frames_, meta_, *random_);
  ASSERT_FALSE(sealed.has_value());
  EXPECT_TRUE(Is(sealed.error(), ErrNotCurveKey));

  SegmentMeta long_day = meta_;
  // The header length is stored in two bytes and can be at most 65535, so a header with 70000
  // bytes of day cannot be written.
  long_day.Day = std::string(70000, '1');
  sealed = SealSegment(org_.Public, frames_, long_day, *random_);
  ASSERT_FALSE(sealed.has_value());
  EXPECT_TRUE(Is(sealed.error(), ErrHeaderTooLong));

  SegmentMeta bad_text = meta_;
  // The byte 0xff never occurs in UTF-8. Here the header fails to encode, not a frame.
  bad_text.WorkspaceID = "\xff";
  sealed = SealSegment(org_.Public, frames_, bad_text, *random_);
  ASSERT_FALSE(sealed.has_value());
  EXPECT_EQ(sealed.error().Text().rfind("backuppb: encode", 0), 0u) << sealed.error();

  std::vector<Frame> bad_frame = frames_;
  // The bad frame comes last, after seven good ones, and must still make the whole sealing fail.
  bad_frame.push_back(Frame{backuppb::Person{.name = "\xc3"}});
  sealed = SealSegment(org_.Public, bad_frame, meta_, *random_);
  ASSERT_FALSE(sealed.has_value());
  EXPECT_EQ(sealed.error().Text().rfind("backuppb: encode", 0), 0u) << sealed.error();
}

TEST_F(BackupSegmentTest, OnlyTheOrganisationKeyGivesTheSegmentKey) {
  const SealedSegment sealed = SealOrDie(frames_);
  const KeyPair other = OrgKey(Range(1, 32)).value();
  // Deriving a key with the wrong private key succeeds and simply gives a different key. The
  // mismatch shows only when the container's tag is checked.
  auto key = SegmentKey(other, sealed.Header);
  ASSERT_TRUE(key.has_value());
  auto opened = OpenSegment(sealed.Segment, key->view());
  ASSERT_FALSE(opened.has_value());
  ExpectDamaged(opened.error());

  backuppb::SegmentHeader bad_key = SplitSegment(sealed.Segment)->Header;
  // Without the type byte the header still encodes and parses as a message, so it is the key
  // inside that is refused.
  bad_key.ephemeral_public.erase(bad_key.ephemeral_public.begin());
  // Headers from which no key can be derived. Empty bytes are a valid encoding with every field at
  // its default, hence without a one-time key.
  const struct {
    std::string name;
    Bytes header;
  } cases[] = {
      {"not a header", Str("\xff\xff")},
      {"one-time key without type byte", backuppb::Encode(bad_key).value()},
      {"no one-time key", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = SegmentKey(org_, c.header);
    ASSERT_FALSE(k.has_value());
    ExpectDamaged(k.error());
  }
}

TEST_F(BackupSegmentTest, RefusesEveryChangedByte) {
  const SealedSegment sealed = SealOrDie({Info("u", 7), Message()});
  // Derived from the unchanged header and reused below for changes outside it.
  const Bytes key = View(SegmentKey(org_, sealed.Header).value());
  // Four bytes of magic, two of length, then the header; the IV starts here.
  const size_t body_start = 6 + sealed.Header.size();
  for (size_t i = 0; i < sealed.Segment.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "byte " << i << " of " << sealed.Segment.size());
    Bytes changed = sealed.Segment;
    // Flips the lowest bit, the smallest change a byte can have.
    changed[i] ^= 0x01;
    // The tag covers the IV and ciphertext but not the header. A changed header is caught because
    // the key is derived from its bytes, so that branch must derive the key anew instead of using
    // the known one.
    if (i < 6 || i >= body_start) {
      // Magic, length, IV, ciphertext and tag: the known key no longer opens it.
      auto opened = OpenSegment(changed, key);
      ASSERT_FALSE(opened.has_value());
      ExpectDamaged(opened.error());
    } else {
      // A changed header gives another key (or none), which does not open the segment.
      auto opened = OpenWithOrgKey(changed);
      ASSERT_FALSE(opened.has_value());
      ExpectDamaged(opened.error());
    }
  }
}

TEST_F(BackupSegmentTest, SplitChecksMagicLengthAndFormat) {
  backuppb::SegmentHeader header{.format = 1, .workspace_id = "w", .member_user_id = "u"};
  const Bytes h = backuppb::Encode(header).value();
  header.format = 2;
  const Bytes h2 = backuppb::Encode(header).value();
  // Zero is the default value and is left out of the encoding, so this header carries no format at
  // all.
  header.format = 0;
  const Bytes h0 = backuppb::Encode(header).value();
  // Builds a segment by hand. `length_delta` makes the length field disagree with the real header,
  // and the body is filler with no valid tag.
  auto segment = [](std::string_view magic, const Bytes& hb, size_t body, int length_delta = 0) {
    Bytes out = Str(magic);
    // With a delta of 70 and a body of 64, the claimed header runs 6 bytes past the end of the
    // segment.
    const size_t len = hb.size() + length_delta;
    out.push_back(static_cast<uint8_t>(len >> 8));
    out.push_back(static_cast<uint8_t>(len));
    out.insert(out.end(), hb.begin(), hb.end());
    out.insert(out.end(), body, 0x33);
    return out;
  };
  // The smallest body is 64 bytes: 16 of IV, one 16-byte block and 32 of tag. A body of 63 is
  // refused at the split, before any key is involved.
  const struct {
    std::string name;
    Bytes segment;
    bool splits;
  } cases[] = {
      {"smallest segment", segment("VRB1", h, 64), true},
      {"one byte short", segment("VRB1", h, 63), false},
      {"other magic", segment("VRB2", h, 64), false},
      {"lower-case magic", segment("vrb1", h, 64), false},
      {"format 2", segment("VRB1", h2, 64), false},
      {"no format", segment("VRB1", h0, 64), false},
      {"length past the end", segment("VRB1", h, 64, 70), false},
      {"header not a message", segment("VRB1", Str("\xff\xff\xff"), 64), false},
      {"magic only", Str("VRB1"), false},
      {"five bytes", Str("VRB1\x00"), false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto split = SplitSegment(c.segment);
    if (!c.splits) {
      ASSERT_FALSE(split.has_value());
      ExpectDamaged(split.error());
      // The key has the right length, so the refusal cannot be put down to the key's size.
      auto opened = OpenSegment(c.segment, Bytes(64, 1));
      ASSERT_FALSE(opened.has_value());
      ExpectDamaged(opened.error());
      continue;
    }
    ASSERT_TRUE(split.has_value()) << split.error();
    EXPECT_EQ(split->HeaderBytes, h);
    EXPECT_EQ(split->Header.workspace_id, "w");
    // The body is everything after the header, with the IV and tag still in it.
    EXPECT_EQ(split->Body, Bytes(64, 0x33));
    // Then the tag decides.
    auto opened = OpenSegment(c.segment, Bytes(64, 1));
    ASSERT_FALSE(opened.has_value());
    ExpectDamaged(opened.error());
  }
}

TEST_F(BackupSegmentTest, OpeningRequiresTheInfoFrameOfTheHeadersWriter) {
  // These segments carry a good tag and at least one item. They are refused only after decryption,
  // when the first frame is not an info frame or names another member or device than the header.
  const struct {
    std::string name;
    std::vector<Frame> frames;
  } cases[] = {
      {"message first", {Message(), Info("u", 7)}},
      {"info second", {Conversation(), Info("u", 7), Message()}},
      {"other member", {Info("v", 7), Message()}},
      {"other device", {Info("u", 8), Message()}},
      {"empty frame first", {Frame{}, Info("u", 7), Message()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SealedSegment sealed = SealOrDie(c.frames);  // sealing does not check
    auto opened = OpenWithOrgKey(sealed.Segment);
    ASSERT_FALSE(opened.has_value());
    ExpectDamaged(opened.error());
  }

  // A body with a valid tag but no frames at all.
  const SealedSegment sealed = SealOrDie(frames_);
  // Reusing a real header and its key gives the hand-made container below a valid tag, so the
  // failure must come from the frames.
  const Bytes key = View(SegmentKey(org_, sealed.Header).value());
  // An empty list is a well-formed gzip stream that decodes to zero frames. The refusal comes from
  // the missing info frame.
  const Bytes empty_body = internal::EncodeFrames({}).value();
  const Bytes container = internal::EncryptContainer(key, Range(0, 16), empty_body).value();
  // The first part is magic, length and header of the real segment, and the new container takes
  // the place of its body.
  const Bytes segment = Concat(
      {Bytes(sealed.Segment.begin(), sealed.Segment.begin() + 6 + long(sealed.Header.size())),
       container});
  auto opened = OpenSegment(segment, key);
  ASSERT_FALSE(opened.has_value());
  ExpectDamaged(opened.error());
}

// A container with a valid tag around `ciphertext` (already whole blocks, fill included or not).
Bytes RawContainer(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                   std::span<const uint8_t> filled) {
  // Starts with the IV, since the tag below is computed over the IV and what follows it.
  Bytes out(iv.begin(), iv.end());
  // Whole blocks are encrypted as given. Anything else goes in unencrypted, because a block cipher
  // cannot produce such a length; the tag is still valid, so only the length check can refuse it.
  if (filled.size() % 16 == 0) {
    const Bytes ct =
        primitives::Aes256CbcEncrypt(key.subspan(32), iv, filled, primitives::Fill::kNone).value();
    out.insert(out.end(), ct.begin(), ct.end());
  } else {
    out.insert(out.end(), filled.begin(), filled.end());
  }
  // The first 32 key bytes make the tag, the last 32 encrypt. Swapping the halves would make the
  // tag check fail first and hide the fill errors under test.
  const auto tag = primitives::HmacSha256(key.first(32), out);
  out.insert(out.end(), tag.begin(), tag.end());
  return out;
}

TEST(BackupContainerTest, FillsEveryPlaintextToWholeBlocks) {
  const Bytes key = Range(0, 64);
  const Bytes iv = Range(100, 16);
  // Lengths just below, at and just above block boundaries, where the amount of fill changes.
  for (size_t n : {0, 1, 15, 16, 17, 31, 32, 33, 1000}) {
    SCOPED_TRACE(n);
    const Bytes plaintext(n, 0x5a);
    auto container = internal::EncryptContainer(key, iv, plaintext);
    ASSERT_TRUE(container.has_value());
    // At least one byte of fill is added. 15 bytes take one block, 16 + 16 + 32 = 64 in all, while
    // 16 bytes take two, which gives 80.
    EXPECT_EQ(container->size(), 16 + (n / 16 + 1) * 16 + 32);
    auto back = internal::DecryptContainer(key, *container);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, plaintext);
  }
}

TEST(BackupContainerTest, RefusesBadFillLengthAndKeys) {
  const Bytes key = Range(0, 64);
  const Bytes iv = Range(100, 16);
  Bytes block(16, 'x');
  // Overwrites the end of a block of 'x' to act as fill. The tail {2, 2} is good fill and leaves
  // 14 bytes of text; {3, 2, 3} claims three bytes that do not agree.
  auto with_last = [&](std::initializer_list<uint8_t> tail) {
    Bytes b = block;
    std::copy(tail.begin(), tail.end(), b.end() - static_cast<long>(tail.size()));
    return b;
  };
  // Fill must be 1 to 16 bytes long. The cases with a wrong key length use a container with good
  // fill, so only the key is at fault, and 63 bytes is one short of the smallest container.
  const struct {
    std::string name;
    Bytes key;
    Bytes container;
  } cases[] = {
      {"fill byte 0", key, RawContainer(key, iv, with_last({0}))},
      {"fill byte 17", key, RawContainer(key, iv, with_last({17}))},
      {"fill bytes differ", key, RawContainer(key, iv, with_last({3, 2, 3}))},
      {"ciphertext not whole blocks", key, RawContainer(key, iv, Bytes(17, 1))},
      {"no ciphertext", key, RawContainer(key, iv, Bytes{})},
      {"63-byte key", Range(0, 63), RawContainer(key, iv, with_last({1}))},
      {"65-byte key", Range(0, 65), RawContainer(key, iv, with_last({1}))},
      {"63-byte container", key, Bytes(63, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plaintext = internal::DecryptContainer(c.key, c.container);
    ASSERT_FALSE(plaintext.has_value());
    ExpectDamaged(plaintext.error());
  }
  // The same construction with good fill opens.
  EXPECT_EQ(internal::DecryptContainer(key, RawContainer(key, iv, with_last({2, 2}))).value(),
            Bytes(14, 'x'));
}

TEST(BackupFrameListTest, ReadsLengthPrefixedFramesUpToTheLimit) {
  const Bytes message = backuppb::Encode(Message()).value();
  // Lengths are varints, and this message is shorter than 128 bytes, so its length fits in one
  // byte.
  Bytes two = {static_cast<uint8_t>(message.size())};
  two.insert(two.end(), message.begin(), message.end());
  two.push_back(0);  // a frame with no case
  const struct {
    std::string name;
    Bytes body;
    // Limits the unpacked bytes, prefixes included, summed over all gzip members: 600 and 600 are
    // refused under a limit of 1000.
    size_t limit;
    size_t frames;  // SIZE_MAX: refused
  } cases[] = {
      {"two frames", Gzip(two), 1000, 2},
      {"empty list", Gzip({}), 1000, 0},
      {"exactly the limit", Gzip(Bytes(1000, 0)), 1000, 1000},
      {"one byte over the limit", Gzip(Bytes(1001, 0)), 1000, SIZE_MAX},
      {"far over the limit", Gzip(Bytes(1 << 20, 0)), 1000, SIZE_MAX},
      {"two gzip members", Concat({Gzip(two), Gzip(two)}), 1000, 4},
      {"members over the limit together", Concat({Gzip(Bytes(600, 0)), Gzip(Bytes(600, 0))}), 1000,
       SIZE_MAX},
      {"trailing garbage", Concat({Gzip(two), Str("junk")}), 1000, SIZE_MAX},
      {"truncated stream",
       [&] {
         Bytes b = Gzip(two);
         // The gzip trailer is 8 bytes, so dropping 5 leaves the compressed data whole but the
         // trailer incomplete. Unpacked data alone must not be accepted.
         b.resize(b.size() - 5);
         return b;
       }(),
       1000, SIZE_MAX},
      {"bad checksum",
       [&] {
         Bytes b = Gzip(two);
         // The trailer is a four-byte checksum followed by a four-byte length. The sixth byte from
         // the end lies in the checksum.
         b[b.size() - 6] ^= 1;
         return b;
       }(),
       1000, SIZE_MAX},
      {"bad gzip header",
       [&] {
         Bytes b = Gzip(two);
         // Breaks the first of the two magic bytes by which gzip is recognised.
         b[0] ^= 1;
         return b;
       }(),
       1000, SIZE_MAX},
      {"zlib instead of gzip", Hex("789c030000000001"), 1000, SIZE_MAX},
      {"not compressed", two, 1000, SIZE_MAX},
      {"empty body", {}, 1000, SIZE_MAX},
      {"length past the end", Gzip(Bytes{5, 0x22, 0}), 1000, SIZE_MAX},
      {"varint cut short", Gzip(Bytes{0x80}), 1000, SIZE_MAX},
      {"varint of eleven bytes", Gzip(Bytes(11, 0xff)), 1000, SIZE_MAX},
      {"varint past 64 bits",
       Gzip(Bytes{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}), 1000, SIZE_MAX},
      {"frame does not decode", Gzip(Bytes{2, 0x0f, 0x00}), 1000, SIZE_MAX},
      {"oneof message does not decode", Gzip(Bytes{3, 0x22, 0x01, 0xff}), 1000, SIZE_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frames = internal::DecodeFrames(c.body, c.limit);
    // SIZE_MAX marks refusal because 0 is a real result, that of the empty list.
    if (c.frames == SIZE_MAX) {
      ASSERT_FALSE(frames.has_value());
      ExpectDamaged(frames.error());
      continue;
    }
    ASSERT_TRUE(frames.has_value()) << frames.error();
    ASSERT_EQ(frames->size(), c.frames);
    // Only the "two frames" case gives exactly two, so the content is compared there and the other
    // cases check the count.
    if (c.frames == 2) {
      EXPECT_EQ((*frames)[0], Message());
      EXPECT_EQ((*frames)[1].item_case(), Frame::ItemCase::kNotSet);
    }
  }
}

TEST(BackupFrameListTest, BoundsTheFramesOfOneList) {
  // Each frame of no case is one zero byte in the list but a whole record once decoded: a list
  // of 256 MiB of them would be a gzip stream of some 260 KB that asks for tens of gigabytes.
  EXPECT_TRUE(internal::DecodeFrames(Gzip(Bytes(10, 0)), 1000, 10).has_value());
  // Eleven bytes are far below the byte limit of 1000, so it is the limit of 10 frames that
  // refuses them.
  auto frames = internal::DecodeFrames(Gzip(Bytes(11, 0)), 1000, 10);
  ASSERT_FALSE(frames.has_value());
  ExpectDamaged(frames.error());

  // One frame more than the default limit allows, each a zero byte. Such a run compresses to under
  // 8 KB, so the size of the input gives no warning of what it unpacks to.
  const Bytes bomb = Gzip(Bytes(kMaxFramesPerSegment + 1, 0));
  EXPECT_LT(bomb.size(), 8192u);
  frames = internal::DecodeFrames(bomb);
  ASSERT_FALSE(frames.has_value());
  ExpectDamaged(frames.error());

  // The writer refuses what no reader would take.
  const std::vector<Frame> too_many(kMaxFramesPerSegment + 1);
  // Frames with no case would cost the writer one byte each, so this too is stopped by the number
  // of frames and not by their size.
  auto body = internal::EncodeFrames(too_many);
  ASSERT_FALSE(body.has_value());
  EXPECT_TRUE(Is(body.error(), ErrSegmentTooLarge));
  EXPECT_EQ(body.error().Text(), "backup: too many records for one segment");
}

TEST(BackupFrameListTest, WritesGzipThatReadsBack) {
  const std::vector<Frame> frames{Info("u", 7), Message(), Frame{}, Deletion()};
  auto body = internal::EncodeFrames(frames);
  ASSERT_TRUE(body.has_value());
  // A gzip header of 10 bytes and a trailer of 8 come to 18, even before any compressed data.
  ASSERT_GE(body->size(), 18u);
  EXPECT_EQ((*body)[0], 0x1f);
  EXPECT_EQ((*body)[1], 0x8b);
  EXPECT_EQ((*body)[3] & 0x08, 0) << "no file name";
  // Bytes 4 to 7 hold the modification time. A real time there would make the sealed bytes depend
  // on the clock, and sealing with a fixed key and IV would no longer repeat.
  EXPECT_EQ(Bytes(body->begin() + 4, body->begin() + 8), Bytes(4, 0)) << "no time";
  auto back = internal::DecodeFrames(*body);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, frames);
}

}  // namespace
}  // namespace vostrel::backup
