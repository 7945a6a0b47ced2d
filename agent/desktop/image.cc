// Zoom and Preview: PNG in (libpng), scaling (stb_image_resize), PNG or JPEG out (libpng,
// libjpeg-turbo). Every picture is checked against kMaxPictureSide before its pixels are
// allocated.

#include <png.h>

// clang-format off
#include <cstdio>  // before jpeglib.h, which needs FILE and size_t
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <vector>

#include "agent/desktop/computer.h"
#include "base/format.h"

#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#include <stb/stb_image_resize.h>

namespace vostrel::agent::desktop {
namespace {

// The code below keeps rgba exactly width * height * 4 bytes, rows packed with no padding. The
// encoders and Scale work out row offsets from width alone, so a change of width must come with
// new pixels.
struct Picture {
  int64_t width = 0;
  int64_t height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4
};

// Reads in two steps: the begin call parses just the header, so both sides can be checked before
// rgba is sized, and the finish call then decodes the pixels.
vostrel::Result<Picture> DecodePNG(std::span<const uint8_t> data) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (data.empty() || !png_image_begin_read_from_memory(&image, data.data(), data.size())) {
    // Empty input skips libpng, so the zeroed message is still empty and the fallback text is
    // used.
    std::string why = image.message[0] ? image.message : "no PNG data";
    png_image_free(&image);
    return Wrap(ErrBadPicture, "%w: %s", why);
  }
  if (image.width > kMaxPictureSide || image.height > kMaxPictureSide) {
    auto err = Errorf("%w: %d x %d is over %d x %d", ErrPictureTooLarge, int64_t{image.width},
                      int64_t{image.height}, kMaxPictureSide, kMaxPictureSide);
    png_image_free(&image);
    return err;
  }
  Picture out;
  out.width = image.width;
  out.height = image.height;
  // The format must be set before PNG_IMAGE_SIZE, which computes the buffer size from it: 1280 x
  // 800 in RGBA takes 4096000 bytes.
  image.format = PNG_FORMAT_RGBA;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    std::string why = image.message;
    png_image_free(&image);
    return Wrap(ErrBadPicture, "%w: %s", why);
  }
  return out;
}

// Calls the writer twice: with no buffer it just reports the size needed, then it encodes into a
// buffer of that size.
vostrel::Result<Bytes> EncodePNG(const Picture& pic) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(pic.width);
  image.height = static_cast<png_uint_32>(pic.height);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pic.rgba.data(), 0, nullptr)) {
    return Errorf("encode png: %s", std::string(image.message));
  }
  Bytes out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, pic.rgba.data(), 0, nullptr)) {
    return Errorf("encode png: %s", std::string(image.message));
  }
  // The second call sets size to the bytes really written, so the tail is cut to match.
  out.resize(size);
  return out;
}

// mgr must stay the first member: libjpeg hands back a pointer to it, and OnJpegError casts that
// pointer to the whole struct.
struct JpegFailure {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// libjpeg's default error_exit ends the process, and a replacement must not return. The jump goes
// back to the setjmp in EncodeJPEG.
void OnJpegError(j_common_ptr cinfo) {
  auto* failure = reinterpret_cast<JpegFailure*>(cinfo->err);
  std::longjmp(failure->jump, 1);
}

vostrel::Result<Bytes> EncodeJPEG(const Picture& pic, int quality) {
  jpeg_compress_struct cinfo;
  JpegFailure failure;
  cinfo.err = jpeg_std_error(&failure.mgr);
  // Set after jpeg_std_error, which fills in all the handlers and would overwrite this one.
  failure.mgr.error_exit = OnJpegError;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;  // NOLINT(runtime/int): libjpeg's type
  if (setjmp(failure.jump)) {
    jpeg_destroy_compress(&cinfo);
    free(buffer);
    return Error("encode jpeg failed");
  }
  jpeg_create_compress(&cinfo);
  // With a null buffer libjpeg allocates the output itself with malloc, and the caller has to free
  // it.
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = static_cast<JDIMENSION>(pic.width);
  cinfo.image_height = static_cast<JDIMENSION>(pic.height);
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_RGBA;
  // The defaults depend on in_color_space, so that is set first; the quality comes after because
  // this call resets it.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const size_t stride = static_cast<size_t>(pic.width) * 4;
  // jpeg_write_scanlines advances next_scanline, which is what ends the loop.
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(pic.rgba.data() + cinfo.next_scanline * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  // The copy waits for jpeg_finish_compress, which flushes the last bytes and stores the final
  // buffer and size.
  Bytes out(buffer, buffer + size);
  jpeg_destroy_compress(&cinfo);
  free(buffer);
  return out;
}

// Scales the w x h block at (x, y) of `src` into a new picture of out_w x out_h.
Picture Scale(const Picture& src, int64_t x, int64_t y, int64_t w, int64_t h, int64_t out_w,
              int64_t out_h, stbir_filter filter) {
  Picture out;
  out.width = out_w;
  out.height = out_h;
  out.rgba.assign(static_cast<size_t>(out_w * out_h * 4), 0);
  const size_t stride = static_cast<size_t>(src.width) * 4;
  // The block is read in place: origin points at its first pixel and the full source stride steps
  // over the rest of each row. In a picture 1280 wide, (1200, 700) starts at byte 700 * 5120 +
  // 4800 = 3588800.
  const uint8_t* origin = src.rgba.data() + static_cast<size_t>(y) * stride + x * 4;
  stbir_resize_uint8_generic(origin, static_cast<int>(w), static_cast<int>(h),
                             static_cast<int>(stride), out.rgba.data(), static_cast<int>(out_w),
                             static_cast<int>(out_h), 0, 4, 3, 0, STBIR_EDGE_CLAMP, filter,
                             STBIR_COLORSPACE_LINEAR, nullptr);
  return out;
}

}  // namespace

// Cuts the region out of the screenshot and enlarges or shrinks it to fit w x h with its
// proportions kept.
vostrel::Result<Bytes> Zoom(std::span<const uint8_t> png, int64_t w, int64_t h, int64_t x0,
                            int64_t y0, int64_t x1, int64_t y1) {
  if (w > kMaxPictureSide || h > kMaxPictureSide) {
    return Errorf("%w: a display of %d x %d", ErrPictureTooLarge, w, h);
  }
  auto pic = DecodePNG(png);
  if (!pic) return Wrap(pic.error(), "decode screenshot: %w");
  // min and max let the corners come in either order, and the clamp cuts the region to the
  // picture. A region wholly outside collapses to zero width or height and is refused below.
  const int64_t left = std::clamp<int64_t>(std::min(x0, x1), 0, pic->width);
  const int64_t right = std::clamp<int64_t>(std::max(x0, x1), 0, pic->width);
  const int64_t top = std::clamp<int64_t>(std::min(y0, y1), 0, pic->height);
  const int64_t bottom = std::clamp<int64_t>(std::max(y0, y1), 0, pic->height);
  const int64_t rw = right - left, rh = bottom - top;
  if (rw < 2 || rh < 2) {
    return Errorf("the region [%d %d %d %d] is not on the screen", x0, y0, x1, y1);
  }
  // The smaller ratio makes both sides fit. A region of 80 x 100 on a 1280 x 800 display has
  // ratios 16 and 8, so it becomes 640 x 800.
  const double scale = std::min(static_cast<double>(w) / static_cast<double>(rw),
                                static_cast<double>(h) / static_cast<double>(rh));
  const int64_t out_w = std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(rw) * scale));
  // Truncation could give 0 for a very flat region, so each side is held at 1 or more.
  const int64_t out_h = std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(rh) * scale));
  return EncodePNG(Scale(*pic, left, top, rw, rh, out_w, out_h, STBIR_FILTER_CATMULLROM));
}

// Makes a JPEG at most 320 wide, but reports the size of the full screenshot in Width and Height.
vostrel::Result<PreviewImage> Preview(std::span<const uint8_t> png) {
  auto pic = DecodePNG(png);
  if (!pic) return Wrap(pic.error(), "decode screenshot: %w");
  // The height computed below divides by the width.
  if (pic->width == 0 || pic->height == 0) return Error("empty screenshot");
  const int64_t out_w = std::min<int64_t>(pic->width, 320);
  // Multiplying first keeps the integer division exact enough: 800 * 320 / 1280 = 200. For 1000 x
  // 1 it gives 0, which is raised to 1.
  const int64_t out_h = std::max<int64_t>(1, pic->height * out_w / pic->width);
  auto jpeg = EncodeJPEG(
      Scale(*pic, 0, 0, pic->width, pic->height, out_w, out_h, STBIR_FILTER_TRIANGLE), 60);
  if (!jpeg) return jpeg.error();
  return PreviewImage{.JPEG = std::move(*jpeg), .Width = pic->width, .Height = pic->height};
}

}  // namespace vostrel::agent::desktop
