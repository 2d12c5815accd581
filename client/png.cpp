/*
 * Turns a palette surface into an RGB image, compares two such images, and stores or loads them as
 * PNG through libpng. SurfaceImage resolves the palette indices, so the later steps work on
 * row-major Rgb pixels; DifferenceImage can still go back to the surfaces for exact indices.
 * WritePng and ReadPng report failure by returning false with an optional message, and libpng's
 * own errors reach them through setjmp.
 */
#include <vxclient/png.h>
#include <vxclient/screen.h>

#include <png.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace vx::client {

// A null surface, or one that is neither 4 nor 8 bpp, gives an image of width and height 0, which
// WritePng refuses.
RgbImage SurfaceImage(const SURFOBJ* pso, const std::array<Rgb, 256>& palette) {
  RgbImage img;
  if (pso == nullptr || SurfaceBpp(pso) == 0) return img;
  img.width = static_cast<ULONG>(pso->sizlBitmap.cx);
  img.height = static_cast<ULONG>(pso->sizlBitmap.cy);
  img.pixels.resize(size_t{img.width} * img.height);
  for (ULONG y = 0; y < img.height; ++y)
    for (ULONG x = 0; x < img.width; ++x)
      img.pixels[size_t{y} * img.width + x] =
          palette[PixelIndex(pso, static_cast<LONG>(x), static_cast<LONG>(y)) & 0xFF];
  return img;
}

// Covers only the area common to both images. Surfaces, when given, must be 4 or 8 bpp and reach
// at least as far as that area, because PixelIndex checks no bounds.
RgbImage DifferenceImage(const RgbImage& a, const RgbImage& b, const SURFOBJ* psoA,
                         const SURFOBJ* psoB) {
  RgbImage d;
  d.width = std::min(a.width, b.width);
  d.height = std::min(a.height, b.height);
  d.pixels.resize(size_t{d.width} * d.height);
  for (ULONG y = 0; y < d.height; ++y) {
    for (ULONG x = 0; x < d.width; ++x) {
      // Compare indices where the surfaces are given: two indices may share a colour.
      bool same = psoA && psoB
                      ? PixelIndex(psoA, static_cast<LONG>(x), static_cast<LONG>(y)) ==
                            PixelIndex(psoB, static_cast<LONG>(x), static_cast<LONG>(y))
                      : a.pixels[size_t{y} * a.width + x] == b.pixels[size_t{y} * b.width + x];
      const Rgb& p = a.pixels[size_t{y} * a.width + x];
      // Equal pixels become a dim grey backdrop on which red stands out: black gives 32, white
      // gives 765 / 12 + 32 = 95.
      BYTE grey = static_cast<BYTE>((p.r + p.g + p.b) / 12 + 32);
      d.pixels[size_t{y} * d.width + x] = same ? Rgb{grey, grey, grey} : Rgb{0xFF, 0, 0};
    }
  }
  return d;
}

namespace {
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

void SetError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}
}  // namespace

bool WritePng(const std::string& path, const RgbImage& image, std::string* error) {
  // The row pointers built below would run past the vector if the pixel count did not match the
  // dimensions.
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() != size_t{image.width} * image.height) {
    SetError(error, "empty or inconsistent image");
    return false;
  }
  File f(std::fopen(path.c_str(), "wb"));
  if (!f) {
    SetError(error, "cannot open " + path);
    return false;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    // libpng accepts a null struct here, so this branch serves a failure of either creation call.
    png_destroy_write_struct(&png, nullptr);
    SetError(error, "libpng initialisation failed");
    return false;
  }
  // Built before setjmp, because a longjmp that skipped the destructor of an object created after
  // it would be undefined behaviour.
  std::vector<png_bytep> rows(image.height);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    SetError(error, "libpng failed writing " + path);
    return false;
  }
  png_init_io(png, f.get());
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  static_assert(sizeof(Rgb) == 3, "Rgb rows are packed RGB");
  for (ULONG y = 0; y < image.height; ++y)
    rows[y] = reinterpret_cast<png_bytep>(const_cast<Rgb*>(&image.pixels[size_t{y} * image.width]));
  png_set_rows(png, info, rows.data());
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

bool ReadPng(const std::string& path, RgbImage* image, std::string* error) {
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) {
    SetError(error, "cannot open " + path);
    return false;
  }
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    SetError(error, "libpng initialisation failed");
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    SetError(error, "libpng failed reading " + path);
    return false;
  }
  png_init_io(png, f.get());
  // Samples of 16 bits are cut to 8 and palette images are expanded to RGB, while greyscale stays
  // at one or two channels and is turned down below.
  png_read_png(png, info, PNG_TRANSFORM_STRIP_16 | PNG_TRANSFORM_PACKING | PNG_TRANSFORM_EXPAND,
               nullptr);
  const ULONG w = png_get_image_width(png, info);
  const ULONG h = png_get_image_height(png, info);
  const int channels = png_get_channels(png, info);
  if (channels < 3) {
    png_destroy_read_struct(&png, &info, nullptr);
    SetError(error, path + " is not an RGB image");
    return false;
  }
  // The rows belong to the read struct, so the pixels must be copied out before it is destroyed.
  png_bytepp rows = png_get_rows(png, info);
  image->width = w;
  image->height = h;
  image->pixels.resize(size_t{w} * h);
  for (ULONG y = 0; y < h; ++y)
    for (ULONG x = 0; x < w; ++x) {
      // Steps by the channel count: with alpha, pixel 5 starts at byte 20 and its fourth byte is
      // dropped.
      const png_byte* px = rows[y] + size_t{x} * static_cast<size_t>(channels);
      image->pixels[size_t{y} * w + x] = Rgb{px[0], px[1], px[2]};
    }
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

}  // namespace vx::client
