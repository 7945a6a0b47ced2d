/*
 * Checks the zoom and preview functions by the size of the pictures they return and by the errors
 * they refuse with. Inputs are generated PNGs, or one whose header is patched to claim a huge
 * size. Results are read back from the encoded bytes, PNG through libpng and JPEG by finding its
 * frame header. The last test goes through the computer's zoom action, to show that the display
 * size it holds reaches the scaling.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <string>
#include <vector>

#include "agent/desktop/computer.h"
#include "agent/desktop/testing/fake_machine.h"

namespace vostrel::agent::desktop {
namespace {

using testing::MakePNG;

// Reads the header without decoding pixels. A failure gives {-1, -1}, which matches no expected
// size, so the comparison in the test fails.
std::pair<int64_t, int64_t> PNGSize(const Bytes& png) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return {-1, -1};
  std::pair<int64_t, int64_t> out{image.width, image.height};
  // The read is never finished here, so the state libpng allocated must be released by hand.
  png_image_free(&image);
  return out;
}

uint32_t Crc32(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    // The subtraction gives a mask of all ones when the low bit is set and zero otherwise, so the
    // polynomial is applied without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// A PNG whose header says width x height, followed by no pixel data.
Bytes PNGHeader(uint32_t width, uint32_t height) {
  // A valid small PNG serves as the template, so the signature and the other header fields stay
  // correct.
  Bytes png = MakePNG(4, 4);
  // The IHDR chunk's width and height sit at bytes 16..23; its CRC follows at 29..32.
  for (int i = 0; i < 4; ++i) {
    // PNG stores integers with the high byte first: 100000 becomes 00 01 86 A0.
    png[16 + i] = static_cast<uint8_t>(width >> (24 - 8 * i));
    png[20 + i] = static_cast<uint8_t>(height >> (24 - 8 * i));
  }
  // The CRC covers the 4 bytes of chunk type and the 13 bytes of data, 17 from byte 12. With a
  // stale CRC libpng would reject the header and the size check would not be reached.
  uint32_t crc = Crc32(png.data() + 12, 17);
  for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  return png;
}

// The display is 1280 x 800 in each case. The 200 x 50 strip has ratios 6.4 and 16; the smaller
// one gives 1280 x 320, and swapped corners must give the same.
TEST(ZoomTest, Sizes) {
  const Bytes shot = MakePNG(1280, 800);
  struct Case {
    std::string name;
    int64_t x0, y0, x1, y1;
    int64_t w, h;
  };
  const std::vector<Case> cases = {
      {"a tenth of the screen fills it", 0, 0, 128, 80, 1280, 800},
      {"a wide strip keeps its proportions", 0, 0, 200, 50, 1280, 320},
      {"corners in either order", 200, 50, 0, 0, 1280, 320},
      {"cut to the picture: 80 x 100 scaled by 8", 1200, 700, 1400, 900, 640, 800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Zoom(shot, 1280, 800, c.x0, c.y0, c.x1, c.y1);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(PNGSize(*out), std::make_pair(c.w, c.h));
  }
}

TEST(ZoomTest, Refusals) {
  const Bytes shot = MakePNG(64, 64);
  // Both x values are 100, so the region has no width even before it is cut to the 64 x 64
  // picture.
  auto off = Zoom(shot, 1280, 800, 100, 100, 100, 300);
  ASSERT_FALSE(off.has_value());
  EXPECT_EQ(off.error().Text(), "the region [100 100 100 300] is not on the screen");
  // This region has an area, but clamping moves its corners to (64, 64) and leaves nothing. The
  // message still quotes the coordinates as they were given.
  auto outside = Zoom(shot, 1280, 800, 100, 100, 200, 200);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().Text(), "the region [100 100 200 200] is not on the screen");

  auto garbage = Zoom(Bytes{1, 2, 3}, 1280, 800, 0, 0, 10, 10);
  ASSERT_FALSE(garbage.has_value());
  EXPECT_TRUE(Is(garbage.error(), ErrBadPicture));
  EXPECT_TRUE(garbage.error().Text().starts_with("decode screenshot: ")) << garbage.error();

  // Decoded, this picture would need 40000000000 bytes, so the refusal has to come from the
  // header.
  auto huge = Zoom(PNGHeader(100000, 100000), 1280, 800, 0, 0, 10, 10);
  ASSERT_FALSE(huge.has_value());
  EXPECT_TRUE(Is(huge.error(), ErrPictureTooLarge)) << huge.error();
  EXPECT_TRUE(huge.error().Text().starts_with("decode screenshot: "));

  // Here the picture is fine and the display is too large.
  auto display = Zoom(shot, 100000, 800, 0, 0, 10, 10);
  ASSERT_FALSE(display.has_value());
  EXPECT_TRUE(Is(display.error(), ErrPictureTooLarge)) << display.error();
}

// The three sizes cover a picture narrower than 320, which is not enlarged, an ordinary one that
// becomes 320 x 200, and a flat one whose height would round down to 0.
TEST(PreviewTest, Sizes) {
  struct Case {
    int64_t w, h;
  };
  for (const auto& c : std::vector<Case>{{100, 50}, {1280, 800}, {1000, 1}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    auto p = Preview(MakePNG(c.w, c.h));
    ASSERT_TRUE(p.has_value()) << p.error();
    EXPECT_EQ(p->Width, c.w);
    EXPECT_EQ(p->Height, c.h);
    ASSERT_GT(p->JPEG.size(), 4u);
    // FF D8 is the marker that starts a JPEG.
    EXPECT_EQ(p->JPEG[0], 0xFF);
    EXPECT_EQ(p->JPEG[1], 0xD8);
    // The frame header (SOF0) carries the preview's size.
    int64_t pw = 0, ph = 0;
    // After the FF C0 marker come two bytes of length and one of precision, so the height is at i
    // + 5 and the width at i + 7. If no marker is found, both stay 0 and the checks below fail.
    for (size_t i = 2; i + 8 < p->JPEG.size(); ++i) {
      if (p->JPEG[i] == 0xFF && p->JPEG[i + 1] == 0xC0) {
        ph = p->JPEG[i + 5] << 8 | p->JPEG[i + 6];
        pw = p->JPEG[i + 7] << 8 | p->JPEG[i + 8];
        break;
      }
    }
    const int64_t want_w = std::min<int64_t>(c.w, 320);
    EXPECT_EQ(pw, want_w);
    EXPECT_EQ(ph, std::max<int64_t>(1, c.h * want_w / c.w));
  }
}

TEST(PreviewTest, Refusals) {
  auto garbage = Preview(Bytes{});
  ASSERT_FALSE(garbage.has_value());
  EXPECT_TRUE(Is(garbage.error(), ErrBadPicture));
  // One side over the limit is enough, however small the other is.
  auto huge = Preview(PNGHeader(8193, 10));
  ASSERT_FALSE(huge.has_value());
  EXPECT_TRUE(Is(huge.error(), ErrPictureTooLarge));
  EXPECT_TRUE(huge.error().Text().starts_with("decode screenshot: "));
}

TEST(ZoomActionTest, UsesTheLearntDisplaySize) {
  FakeClock clock;
  auto machine = std::make_shared<testing::FakeMachine>(&clock);
  auto computer = Computer::New({.Machine = machine, .Clock = &clock});
  Context ctx = Context::Background(&clock);
  machine->SetScreenshot(MakePNG(1280, 800));

  auto r = computer->Act(ctx, "zoom", R"({"region":[0,0,128,80]})");
  ASSERT_FALSE(r.IsError) << r.Text;
  EXPECT_EQ(PNGSize(r.Image), std::make_pair(int64_t{1280}, int64_t{800}));

  r = computer->Act(ctx, "zoom", R"({"region":[100,100,100,300]})");
  EXPECT_EQ(r.Text,
            "I could not zoom into that region: the region [100 100 100 300] is not on the screen");
  EXPECT_TRUE(r.IsError);

  // The new size is picked up by Ready. The region has the same 8:5 shape as the display, so it
  // fills 640 x 400 exactly.
  machine->SetDisplay(cloud::DisplaySize{640, 400});
  ASSERT_TRUE(computer->Ready(ctx).has_value());
  r = computer->Act(ctx, "zoom", R"({"region":[0,0,128,80]})");
  EXPECT_EQ(PNGSize(r.Image), std::make_pair(int64_t{640}, int64_t{400}));

  // Ready accepts this width; it is the zoom that refuses it and turns the error into the action's
  // text.
  machine->SetDisplay(cloud::DisplaySize{50000, 400});
  ASSERT_TRUE(computer->Ready(ctx).has_value());
  r = computer->Act(ctx, "zoom", R"({"region":[0,0,128,80]})");
  EXPECT_TRUE(r.IsError);
  EXPECT_TRUE(r.Text.starts_with("I could not zoom into that region: ")) << r.Text;
}

}  // namespace
}  // namespace vostrel::agent::desktop
