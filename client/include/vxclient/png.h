// PNG images of screens (libpng), for the replay check's mismatch reports.
#pragma once

#include <vxclient/state.h>

#include <engine/ddi.h>

#include <array>
#include <string>
#include <vector>

namespace vx::client {

// An RGB image, rows top first.
struct RgbImage {
  ULONG width = 0;
  ULONG height = 0;
  std::vector<Rgb> pixels;  // width * height
};

// A 4- or 8-bpp surface through a palette.
RgbImage SurfaceImage(const SURFOBJ* pso, const std::array<Rgb, 256>& palette);
// Draws the client's pointer with its hot spot at (x, y), as a screen shows
// it (pointer_image.cpp): AND 0 draws the XOR plane's black or white or the
// colour image, AND 1 with XOR 1 inverts. Nothing when hidden or unset.
void DrawPointer(RgbImage& image, const PointerState& pointer, const std::array<Rgb, 256>& palette,
                 LONG x, LONG y);
// Where a and b differ (same size): differing pixels red, equal ones a
// dimmed grey of a's pixel; the common area only if the sizes differ.
RgbImage DifferenceImage(const RgbImage& a, const RgbImage& b, const SURFOBJ* psoA,
                         const SURFOBJ* psoB);

// Writes an 8-bit RGB PNG. False (with *error set when given) on failure.
bool WritePng(const std::string& path, const RgbImage& image, std::string* error = nullptr);
// Reads back a PNG written by WritePng (for tests and tools).
bool ReadPng(const std::string& path, RgbImage* image, std::string* error = nullptr);

}  // namespace vx::client
