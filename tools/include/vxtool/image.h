// Pictures for scenes: PNG files read into RGB pixels (any PNG colour type
// and depth, transparency dropped), and their conversion by the engine into
// a bitmap of the format a scene asks for.
#pragma once

#include <engine/engine.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vx::tool {

// An RGB picture, rows top first, pixels as 0x00BBGGRR.
struct Picture {
  LONG width = 0;
  LONG height = 0;
  std::vector<ULONG> pixels;
};

// Reads a PNG from memory or a file. False with *error set on failure.
bool DecodePng(std::span<const BYTE> bytes, Picture* out, std::string* error);
bool ReadPngFile(const std::string& path, Picture* out, std::string* error);

// Bits per pixel (1, 4, 8, 16, 24, 32) to the engine's BMF_ format; 0 otherwise.
ULONG FormatForBpp(ULONG bpp);

// A picture converted by the engine (EngCopyBits from a 32-bpp bitmap
// through a translation) into iFormat with palette pal (NULL: the format's
// default layout: black and white, the 16 standard colours, the colour cube,
// 5-5-5, RGB).
eng::Bitmap ConvertPicture(const Picture& picture, ULONG iFormat, HPALETTE pal);

// The index of the colour nearest to rgb in the palette (squared distance,
// lowest index on ties).
ULONG NearestIndex(std::span<const ULONG> palette, ULONG rgb);

}  // namespace vx::tool
