// The bitmap record that BITBLT packets carry, as the client reads it: a
// reference to a bitmap in the cache (with its colour trailer), or the
// pixels in sections of whole rows, each section possibly packed and
// run-length coded, stored in the cache when the server says so.
//
// ReadBitmap reads and checks a whole record without changing the state;
// ApplyBitmap then stores what the record stores (sections, control bytes,
// chains, palette tables, the colour map memory); MakeSourceBitmap gives the
// bitmap in the screen's format, its pixels translated to palette indices.
#pragma once

#include <vxclient/bitmap_codec.h>
#include <platform/bytes.h>
#include <vxclient/state.h>
#include <vxclient/wire.h>

#include <engine/engine.h>

#include <array>
#include <vector>

namespace vx::client {

struct BitmapRead {
  bmp::PixelFormat fmt = bmp::PixelFormat::k1Bpp;
  ULONG width = 0;   // pixels
  ULONG height = 0;  // rows
  ULONG offset = 0;  // position of the first pixel in its byte
  ULONG dib = 0;     // bytes per row as sent
  ULONG ddb = 0;     // bytes per row as stored
  std::vector<BYTE> rows;  // height rows of dib bytes

  // Pixel value to palette index (4 and 8 bpp).
  std::array<BYTE, 256> xlat{};

  // What the record stores.
  bool stored = false;          // the pixels go to the cache
  bool reference = false;       // form A: the pixels came from the cache
  ChunkType firstType = ChunkType::k2K;
  ULONG controlinfo = 0;
  std::vector<USHORT> chunks;   // the chunks holding the pixels, first chunk first
  ULONG dataChunk0 = 0;         // index in chunks of the chunk holding the first row
  std::array<BYTE, 4> header{}; // the record's dimension bytes, kept in the control bytes
  bool newColorMap = false;
  std::array<BYTE, 16> colorMap{};
  bool storePalette = false;
  USHORT paletteObject = 0;
  std::vector<BYTE> paletteTable;  // the count byte, then the entries

  // The persistent store: signatures to drop (delete records), a bitmap to
  // store under dimSig (the 0xC0 prefix), or one to draw from it (form B;
  // dimMissing when the store could not serve it).
  std::vector<DimSignature> dimDeletes;
  bool dimCreate = false;
  bool dimReference = false;
  bool dimMissing = false;
  DimSignature dimSig;
};

struct DecodeProgress;

// Reads one bitmap record. kNeedMore when the buffered bytes end inside it;
// kBad (with err) for a form or field the stream may not carry. With
// progress, the sections an earlier attempt read are taken from there and
// those this attempt reads are kept there.
Wire ReadBitmap(ByteReader& in, const ClientState& state, BitmapRead& out, WireError& err,
                DecodeProgress* progress = nullptr);

// Applies a record read by ReadBitmap.
void ApplyBitmap(ClientState& state, const BitmapRead& b);

// The bitmap in the screen's format; a two-colour bitmap draws its 0 bits
// in colour0 and its 1 bits in colour1.
eng::Bitmap MakeSourceBitmap(const ClientState& state, const BitmapRead& b, ULONG colour0,
                             ULONG colour1);

}  // namespace vx::client
