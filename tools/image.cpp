/*
 * Turns PNG data into pictures and pictures into bitmaps of a wanted depth. Decoding yields one
 * colour value per pixel with red in the low byte; conversion reorders those bytes and lets the
 * engine's own copy and colour translation produce the target format. Two small lookups map a
 * depth to its format constant and a colour to its closest palette entry.
 */
#include <vxtool/image.h>

#include <png.h>

#include <fstream>
#include <iterator>

namespace vx::tool {

bool DecodePng(std::span<const BYTE> bytes, Picture* out, std::string* error) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    if (error) *error = std::string("not a readable PNG (") + image.message + ")";
    png_image_free(&image);
    return false;
  }
  // Only the header has been read so far, so an oversized picture is turned down before its pixel
  // buffer is allocated.
  if (image.width == 0 || image.height == 0 || image.width > 4096 || image.height > 4096) {
    if (error) *error = "PNG size " + std::to_string(image.width) + "x" +
                        std::to_string(image.height) + " outside 1x1..4096x4096";
    png_image_free(&image);
    return false;
  }
  // Has to be set before PNG_IMAGE_SIZE, which computes the buffer from it: three bytes per pixel
  // here. The buffer starts zeroed, and with no background given libpng blends transparent pixels
  // onto it, so they come out over black.
  image.format = PNG_FORMAT_RGB;
  std::vector<BYTE> rgb(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) {
    if (error) *error = std::string("PNG decode failed (") + image.message + ")";
    png_image_free(&image);
    return false;
  }
  out->width = static_cast<LONG>(image.width);
  out->height = static_cast<LONG>(image.height);
  out->pixels.resize(static_cast<size_t>(out->width) * static_cast<size_t>(out->height));
  for (size_t i = 0; i < out->pixels.size(); ++i)
    out->pixels[i] = eng::Rgb(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]);
  return true;
}

bool ReadPngFile(const std::string& path, Picture* out, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot open " + path;
    return false;
  }
  const std::vector<BYTE> bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
  return DecodePng(bytes, out, error);
}

ULONG FormatForBpp(ULONG bpp) {
  switch (bpp) {
    case 1: return BMF_1BPP;
    case 4: return BMF_4BPP;
    case 8: return BMF_8BPP;
    case 16: return BMF_16BPP;
    case 24: return BMF_24BPP;
    case 32: return BMF_32BPP;
    // No BMF format has the value 0, so callers can test for it as an unsupported depth.
    default: return 0;
  }
}

eng::Bitmap ConvertPicture(const Picture& picture, ULONG iFormat, HPALETTE pal) {
  // 32 bpp default layout: red 0xFF0000, green 0xFF00, blue 0xFF.
  std::vector<ULONG> pixels(picture.pixels.size());
  for (size_t i = 0; i < pixels.size(); ++i) {
    const ULONG c = picture.pixels[i];
    // Swaps red and blue and keeps green: 0x332211, with red 0x11 in the low byte, becomes
    // 0x112233.
    pixels[i] = ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF);
  }
  eng::Bitmap rgb = eng::Bitmap::Over(picture.width, picture.height, BMF_32BPP, picture.width * 4,
                                      pixels.data());
  if (!rgb) return {};
  eng::Bitmap out = eng::Bitmap::Create(picture.width, picture.height, iFormat);
  eng::Xlate xlate = eng::Xlate::Between(BMF_32BPP, nullptr, iFormat, pal);
  if (!out || !xlate) return {};
  RECTL dst{0, 0, picture.width, picture.height};
  POINTL src{0, 0};
  if (!EngCopyBits(out.so(), rgb.so(), nullptr, xlate.get(), &dst, &src)) return {};
  return out;
}

ULONG NearestIndex(std::span<const ULONG> palette, ULONG rgb) {
  ULONG best = 0;
  // Negative until an entry has been measured, so the first one is always taken. For 0x80 against
  // the entries 0x00 and 0xFF the squared distances are 16384 and 16129, giving index 1. On a tie
  // the lower index stays, and an empty palette gives 0.
  long bestDist = -1;
  for (size_t i = 0; i < palette.size(); ++i) {
    const long dr = static_cast<long>(palette[i] & 0xFF) - static_cast<long>(rgb & 0xFF);
    const long dg = static_cast<long>((palette[i] >> 8) & 0xFF) - static_cast<long>((rgb >> 8) & 0xFF);
    const long db = static_cast<long>((palette[i] >> 16) & 0xFF) - static_cast<long>((rgb >> 16) & 0xFF);
    const long d = dr * dr + dg * dg + db * db;
    if (bestDist < 0 || d < bestDist) {
      bestDist = d;
      best = static_cast<ULONG>(i);
    }
  }
  return best;
}

}  // namespace vx::tool
