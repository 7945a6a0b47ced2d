#include "desktop/tray.h"

#include <gtest/gtest.h>

namespace vostrel::desktop {
namespace {

Picture Filled(int w, int h, std::array<uint8_t, 4> colour) {
  Picture p{w, h, {}};
  for (int i = 0; i < w * h; ++i) p.rgba.insert(p.rgba.end(), colour.begin(), colour.end());
  return p;
}

std::array<uint8_t, 4> Pixel(const Picture& p, int x, int y) {
  const uint8_t* q = p.At(x, y);
  return {q[0], q[1], q[2], q[3]};
}

constexpr std::array<uint8_t, 4> kBlue{10, 20, 200, 255};
constexpr std::array<uint8_t, 4> kRed{244, 63, 94, 255};
constexpr std::array<uint8_t, 4> kClear{0, 0, 0, 0};

TEST(Badge, DiscAndRingPixels) {
  struct Case {
    int width, x, y;
    std::array<uint8_t, 4> want;
  } cases[] = {
      // 44 pixels: disc of radius 9.24 around (33, 11), ring 2.2 wide.
      {44, 32, 10, kRed},
      {44, 24, 10, kRed},    // 8.5 from the centre
      {44, 41, 10, kRed},    // 9.0
      {44, 42, 10, kClear},  // 9.5: in the ring
      {44, 23, 10, kClear},
      {44, 33, 21, kClear},  // 10.5 below
      {44, 21, 10, kBlue},   // 11.5: outside the ring
      {44, 33, 22, kBlue},
      {44, 5, 40, kBlue},
      // 10 pixels: disc of radius 2.1 around (7.5, 2.5), ring 1 wide.
      {10, 7, 2, kRed},
      {10, 9, 2, kRed},    // 2.0
      {10, 4, 2, kClear},  // 3.0
      {10, 7, 5, kClear},
      {10, 3, 2, kBlue},  // 4.0
      {10, 7, 6, kBlue},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " px at " << c.x << "," << c.y);
    Picture in = Filled(c.width, c.width, kBlue);
    Picture out = WithBadge(in);
    EXPECT_EQ(Pixel(out, c.x, c.y), c.want);
    EXPECT_EQ(Pixel(in, c.x, c.y), kBlue);  // a copy: the original stays
  }
  // Row 10 of the 44-pixel picture crosses the disc on 18 pixels (24..41).
  Picture out = WithBadge(Filled(44, 44, kBlue));
  int red = 0;
  for (int x = 0; x < 44; ++x) red += Pixel(out, x, 10) == kRed;
  EXPECT_EQ(red, 18);
}

TEST(ScaledIcon, AveragesBlocksAndUndoesPremultiplication) {
  struct Case {
    const char* name;
    Picture in;
    int size;
    std::array<uint8_t, 4> want;  // every pixel of the result
  } cases[] = {
      {"half-transparent", Filled(4, 4, {200, 100, 50, 128}), 2, {199, 99, 49, 128}},
      // An opaque red pixel beside a clear one: half the alpha, the colour stays full red.
      {"red beside clear", Picture{2, 1, {255, 0, 0, 255, 0, 0, 0, 0}}, 1, {255, 0, 0, 127}},
      {"fully transparent", Filled(3, 3, {90, 90, 90, 0}), 1, {0, 0, 0, 0}},
      {"one pixel grown", Filled(1, 1, {1, 2, 3, 255}), 3, {1, 2, 3, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto png = EncodePng(c.in);
    ASSERT_TRUE(png) << png.error().Text();
    auto out = ScaledIcon(*png, c.size);
    ASSERT_TRUE(out) << out.error().Text();
    ASSERT_EQ(out->width, c.size);
    ASSERT_EQ(out->height, c.size);
    for (int y = 0; y < c.size; ++y) {
      for (int x = 0; x < c.size; ++x) EXPECT_EQ(Pixel(*out, x, y), c.want) << x << "," << y;
    }
  }
}

TEST(ScaledIcon, NotAPictureFails) {
  auto out = ScaledIcon({'n', 'o', 't'}, 44);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().Text().find("tray: decode icon"), std::string::npos);
}

}  // namespace
}  // namespace vostrel::desktop
