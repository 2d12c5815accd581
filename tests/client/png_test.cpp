/*
 * Writes palette indices straight into small surfaces, turns the surfaces into RGB images and
 * checks what the PNG writer, reader and difference image make of them. The round trip goes from
 * surface through palette to file and back, for both pixel depths. Files land in one shared
 * directory under fixed names, so a later run overwrites them.
 */
#include <vxclient/png.h>
#include <vxclient/screen.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace vx::client {
namespace {

// Falls back to the system temporary directory when the variable is unset, and creates the
// directory so callers can append a file name at once.
std::string OutputDir() {
  const char* dir = std::getenv("VX_TEST_OUTPUT");
  std::filesystem::path p = dir ? dir : std::filesystem::temp_directory_path().string();
  p /= "client_png_test";
  std::filesystem::create_directories(p);
  return p.string();
}

// At 4 bits per pixel an even x is the high nibble: x 3 is the low nibble of byte 1. There v must
// stay below 16, or its upper bits spill into the neighbouring pixel.
void SetIndex(SURFOBJ* pso, LONG x, LONG y, BYTE v) {
  BYTE* row = static_cast<BYTE*>(pso->pvScan0) + y * pso->lDelta;
  if (pso->iBitmapFormat == BMF_8BPP) {
    row[x] = v;
  } else {
    BYTE& b = row[x / 2];
    b = (x & 1) ? static_cast<BYTE>((b & 0xF0) | v) : static_cast<BYTE>((b & 0x0F) | (v << 4));
  }
}

TEST(Png, ScreensRoundTripThroughTheirPalette) {
  for (bool is256 : {false, true}) {
    Screen s;
    ASSERT_TRUE(s.Create(5, 3, is256));
    SetIndex(s.surface(), 0, 0, 9);
    SetIndex(s.surface(), 3, 2, 15);
    // With width 5 this last pixel is a high nibble whose partner lies outside the image.
    SetIndex(s.surface(), 4, 2, 12);
    EXPECT_EQ(PixelIndex(s.surface(), 3, 2), 15u);
    EXPECT_EQ(PixelIndex(s.surface(), 4, 2), 12u);
    const auto palette = DefaultPalette(is256);
    const RgbImage img = SurfaceImage(s.surface(), palette);
    const std::string path = OutputDir() + (is256 ? "/s256.png" : "/s16.png");
    std::string error;
    ASSERT_TRUE(WritePng(path, img, &error)) << error;
    RgbImage back;
    ASSERT_TRUE(ReadPng(path, &back, &error)) << error;
    EXPECT_EQ(back.width, 5u);
    EXPECT_EQ(back.height, 3u);
    EXPECT_EQ(back.pixels, img.pixels);
    EXPECT_EQ(back.pixels[0], palette[9]);
    EXPECT_EQ(back.pixels[2 * 5 + 4], palette[12]);
  }
}

TEST(Png, DifferenceMarksExactlyTheDifferingPixels) {
  Screen a, b;
  ASSERT_TRUE(a.Create(4, 2, false));
  ASSERT_TRUE(b.Create(4, 2, false));
  SetIndex(b.surface(), 1, 1, 3);
  const auto pal = DefaultPalette(false);
  const RgbImage d =
      DifferenceImage(SurfaceImage(a.surface(), pal), SurfaceImage(b.surface(), pal), a.surface(),
                      b.surface());
  // Pixel (1, 1) of a 4-wide image is index 1 * 4 + 1 = 5.
  for (size_t i = 0; i < d.pixels.size(); ++i)
    EXPECT_EQ(d.pixels[i] == (Rgb{0xFF, 0, 0}), i == 5) << i;
}

TEST(Png, UnwritablePathIsReported) {
  RgbImage img{1, 1, {Rgb{}}};
  std::string error;
  EXPECT_FALSE(WritePng("/nonexistent-dir/x.png", img, &error));
  EXPECT_NE(error.find("cannot open"), std::string::npos);
  // The directory exists here, so it is the 0 x 0 image that is refused.
  EXPECT_FALSE(WritePng(OutputDir() + "/empty.png", RgbImage{}, &error));
}

}  // namespace
}  // namespace vx::client
