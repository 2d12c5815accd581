// The bitmap record of the BITBLT packets.
//
// Forms, by the top bits of the first byte: 10 a cache reference (bit 5: a
// 512-byte object, bit 4: no control bytes, bits 0-3 and the next byte the
// object number; then the colour trailer); 00 or 01 the pixels (bits 4-5
// the format, bit 6 stored in the cache; three dimension bytes; the colour
// block; the sections). 11 belongs to the persistent store: 0xE0 and a
// signature drop it from the store (up to 32 of them come first), 0xD0 and
// a signature draw the stored bitmap (its dimensions are in crc2; then the
// colour trailer), 0xC0 before a form C has the client store the bitmap
// under the signature that precedes the first section's header.
//
// A stored bitmap reserves 8 control bytes at the start of its first chunk
// (none for 4-bpp bitmaps of 32 x 32 or 64 x 64 pixels); the client keeps
// the record's dimension bytes there so that a reference brings them back.
// A bitmap that is not stored reserves none. Each section fills one 2K
// chunk with whole rows of ddb bytes: (2048 - control bytes) / ddb rows in
// the first, 2048 / ddb in each further one; in 256 colours a first chunk
// too small for one row holds only the control bytes, and the first section
// then names two chunks.
#include "cmd_bitmap.h"

#include "progress.h"

#include <algorithm>
#include <optional>
#include <cstring>
#include <string>

namespace vx::client {
namespace {

using bmp::PixelFormat;

constexpr ULONG kChunk = 2048;
constexpr ULONG kControlInfo = 8;
constexpr BYTE kDimDelete = 0xE0;
constexpr BYTE kDimReference = 0xD0;
constexpr BYTE kDimStorePrefix = 0xC0;
constexpr size_t kMaxDimDeletes = 32;

Wire Bad(WireError& err, size_t pos, std::string what) {
  err.pos = pos;
  err.what = std::move(what);
  return Wire::kBad;
}

// The dimension bytes: format in bits 4-5 of b[0], then b[1]-b[3].
bool ParseDims(const std::array<BYTE, 4>& h, BitmapRead& out, std::string& why) {
  const ULONG f = (h[0] >> 4) & 3;
  const BYTE b1 = h[1];
  ULONG w1 = 0, h1 = 0, off = 0;
  switch (f) {
    case 0:
      h1 = h[3] | ((b1 & 3u) << 8);
      w1 = h[2] | (((b1 >> 2) & 7u) << 8);
      off = (b1 >> 5) & 7u;
      break;
    case 1:
      h1 = h[3] | ((b1 & 7u) << 8);
      w1 = h[2] | (((b1 >> 3) & 0xFu) << 8);
      off = b1 >> 7;
      break;
    case 2:
      if (b1 & 0xC0) {
        why = "reserved dimension bits of an 8-bpp bitmap are set";
        return false;
      }
      h1 = h[3] | ((b1 & 7u) << 8);
      w1 = h[2] | (((b1 >> 3) & 7u) << 8);
      break;
    default:
      why = "pixel format 3";
      return false;
  }
  out.fmt = static_cast<PixelFormat>(f);
  out.width = w1 + 1;
  out.height = h1 + 1;
  out.offset = off;
  switch (out.fmt) {
    case PixelFormat::k1Bpp:
      out.dib = (out.width + off + 7) / 8;
      out.ddb = out.dib;
      break;
    case PixelFormat::k4Bpp:
      out.dib = (out.width + off + 1) / 2;
      out.ddb = (out.dib + 3) & ~3u;
      break;
    case PixelFormat::k8Bpp:
      out.dib = out.width;
      out.ddb = (out.dib + 3) & ~3u;
      break;
  }
  if (out.ddb > kChunk) {
    why = "rows of " + std::to_string(out.ddb) + " bytes do not fit a chunk";
    return false;
  }
  out.header = h;
  return true;
}

ULONG ControlInfoOf(const BitmapRead& b) {
  if (b.fmt == PixelFormat::k4Bpp && b.width == b.height && (b.width == 32 || b.width == 64))
    return 0;
  return kControlInfo;
}

// Rows per section, and whether the first chunk holds no row.
std::vector<ULONG> SectionRows(ULONG ci, ULONG ddb, ULONG height, bool& emptyFirst) {
  std::vector<ULONG> rows;
  emptyFirst = false;
  ULONG left = height;
  ULONG first = (kChunk - ci) / ddb;
  if (first == 0) {
    emptyFirst = true;
    first = kChunk / ddb;
  }
  while (left > 0) {
    const ULONG r = std::min(rows.empty() ? first : kChunk / ddb, left);
    rows.push_back(r);
    left -= r;
  }
  return rows;
}

// A palette record (or, with allowNone, the single byte 0x01 for no
// translation) into b.xlat; a stored table is noted in b.
Wire ReadPalette(ByteReader& in, const ClientState& state, bool allowNone, BitmapRead& b,
                 WireError& err) {
  const size_t at = in.pos();
  BYTE p0 = 0;
  if (!in.U8(p0)) return Wire::kNeedMore;
  if (allowNone && p0 == 0x01) {
    for (ULONG i = 0; i < 256; ++i) b.xlat[i] = static_cast<BYTE>(i);
    return Wire::kOk;
  }
  std::span<const BYTE> entries;
  if ((p0 & 0xF0) == 0x80) {
    BYTE lo = 0;
    if (!in.U8(lo)) return Wire::kNeedMore;
    const ULONG number = ((p0 & 0x0Fu) << 8) | lo;
    if (!state.cache.Valid(ChunkType::k512B, number))
      return Bad(err, at, "palette object " + std::to_string(number) + " outside the cache");
    std::span<const BYTE> obj = state.cache.Object(ChunkType::k512B, number);
    entries = obj.subspan(1, obj[0] + 1u);
  } else if ((p0 & 0xF0) == 0x40 || p0 == 0x00) {
    ULONG number = 0;
    if (p0 != 0x00) {
      BYTE lo = 0;
      if (!in.U8(lo)) return Wire::kNeedMore;
      number = ((p0 & 0x0Fu) << 8) | lo;
    }
    BYTE n1 = 0;
    if (!in.U8(n1) || !in.Bytes(n1 + 1u, entries)) return Wire::kNeedMore;
    if (p0 != 0x00) {
      if (!state.cache.Valid(ChunkType::k512B, number))
        return Bad(err, at, "palette object " + std::to_string(number) + " outside the cache");
      b.storePalette = true;
      b.paletteObject = static_cast<USHORT>(number);
      b.paletteTable.assign(1, n1);
      b.paletteTable.insert(b.paletteTable.end(), entries.begin(), entries.end());
    }
  } else {
    return Bad(err, at, "unknown palette record " + std::to_string(p0));
  }
  b.xlat.fill(0);
  std::copy(entries.begin(), entries.end(), b.xlat.begin());
  return Wire::kOk;
}

// The colour map code of a 4-bpp bitmap in 256 colours into b.
Wire ApplyColorMapCode(ByteReader& in, const ClientState& state, ULONG code, size_t at,
                       BitmapRead& b, WireError& err) {
  const BYTE* map = bmp::kDefaultColorMap16;
  if (code == bmp::kColorMapSame) {
    map = state.memories.lastColorMap.data();
  } else if (code == bmp::kColorMapNew) {
    std::span<const BYTE> m;
    if (!in.Bytes(16, m)) return Wire::kNeedMore;
    std::copy(m.begin(), m.end(), b.colorMap.begin());
    b.newColorMap = true;
    map = b.colorMap.data();
  } else if (code != bmp::kColorMapDefault) {
    return Bad(err, at, "colour map code 3");
  }
  b.xlat.fill(0);
  std::copy(map, map + 16, b.xlat.begin());
  return Wire::kOk;
}

Wire ReadColourTrailer(ByteReader& in, const ClientState& state, BitmapRead& b, WireError& err);

// Form A: the bitmap is in the cache.
Wire ReadReference(ByteReader& in, const ClientState& state, BYTE b0, BitmapRead& b,
                   WireError& err) {
  BYTE lo = 0;
  if (!in.U8(lo)) return Wire::kNeedMore;
  const ChunkType type = (b0 & 0x20) ? ChunkType::k512B : ChunkType::k2K;
  const ULONG ci = (b0 & 0x10) ? 0 : kControlInfo;
  const ULONG number = ((b0 & 0x0Fu) << 8) | lo;
  if (!state.cache.Valid(type, number))
    return Bad(err, 0, "bitmap object " + std::to_string(number) + " outside the cache");
  std::span<const BYTE> obj = state.cache.Object(type, number);
  std::string why;
  if (ci == kControlInfo) {
    const std::array<BYTE, 4> h{obj[0], obj[1], obj[2], obj[3]};
    if (!ParseDims(h, b, why)) return Bad(err, 0, "cached bitmap: " + why);
  } else {
    const BYTE side = type == ChunkType::k512B ? 31 : 63;
    if (!ParseDims({0x10, 0, side, side}, b, why)) return Bad(err, 0, why);
  }
  if (ControlInfoOf(b) != ci) return Bad(err, 0, "cached bitmap with the wrong control bytes");
  bool emptyFirst = false;
  const std::vector<ULONG> rows = SectionRows(ci, b.ddb, b.height, emptyFirst);
  const bool small = b.height * b.ddb + ci <= 512;
  if (small != (type == ChunkType::k512B))
    return Bad(err, 0, "cached bitmap does not match its chunk type");
  b.chunks.assign(1, static_cast<USHORT>(number));
  const size_t need = rows.size() + (emptyFirst ? 1 : 0);
  if (need > 1) {
    auto it = type == ChunkType::k2K ? state.bitmapChains.find(number) : state.bitmapChains.end();
    if (it == state.bitmapChains.end() || it->second.size() + 1 != need)
      return Bad(err, 0, "chained bitmap " + std::to_string(number) + " is not held");
    b.chunks.insert(b.chunks.end(), it->second.begin(), it->second.end());
  }
  b.dataChunk0 = emptyFirst ? 1 : 0;
  b.rows.resize(static_cast<size_t>(b.height) * b.dib);
  size_t row = 0;
  for (size_t k = 0; k < rows.size(); ++k) {
    const size_t c = b.dataChunk0 + k;
    const ChunkType t = c == 0 ? type : ChunkType::k2K;
    if (!state.cache.Valid(t, b.chunks[c]))
      return Bad(err, 0, "chunk " + std::to_string(b.chunks[c]) + " outside the cache");
    std::span<const BYTE> chunk = state.cache.Object(t, b.chunks[c]);
    const ULONG at = c == 0 ? ci : 0;
    for (ULONG r = 0; r < rows[k]; ++r, ++row)
      std::memcpy(&b.rows[row * b.dib], &chunk[at + r * b.ddb], b.dib);
  }
  b.reference = true;
  b.controlinfo = ci;
  b.firstType = type;
  return ReadColourTrailer(in, state, b, err);
}

// The colour trailer of forms A and B.
Wire ReadColourTrailer(ByteReader& in, const ClientState& state, BitmapRead& b, WireError& err) {
  if (state.mode.is256()) {
    if (b.fmt == PixelFormat::k4Bpp) {
      const size_t at = in.pos();
      BYTE c = 0;
      if (!in.U8(c)) return Wire::kNeedMore;
      if (c & 0x3F) return Bad(err, at, "reserved bits of the colour map byte are set");
      return ApplyColorMapCode(in, state, c >> 6, at, b, err);
    }
    if (b.fmt == PixelFormat::k8Bpp) return ReadPalette(in, state, true, b, err);
  } else if (b.fmt == PixelFormat::k8Bpp) {
    return Bad(err, 0, "8-bpp bitmap in a 16-colour session");
  }
  for (ULONG i = 0; i < 256; ++i) b.xlat[i] = static_cast<BYTE>(i);
  return Wire::kOk;
}

// Form C: the pixels.
Wire ReadPixels(ByteReader& in, const ClientState& state, BYTE b0, BitmapRead& b, WireError& err,
                bool dimCreate, DecodeProgress* progress) {
  std::span<const BYTE> dims;
  if (!in.Bytes(3, dims)) return Wire::kNeedMore;
  std::string why;
  if (!ParseDims({b0, dims[0], dims[1], dims[2]}, b, why)) return Bad(err, 0, why);
  const bool is256 = state.mode.is256();
  b.stored = (b0 & 0x40) != 0;
  const BYTE low = b0 & 0x0F;
  for (ULONG i = 0; i < 256; ++i) b.xlat[i] = static_cast<BYTE>(i);
  switch (b.fmt) {
    case PixelFormat::k1Bpp:
      if (low) return Bad(err, 0, "reserved bits of a 1-bpp bitmap are set");
      break;
    case PixelFormat::k4Bpp: {
      if (low & 0x0C) return Bad(err, 0, "reserved bits of a 4-bpp bitmap are set");
      if (!is256) {
        if (low) return Bad(err, 0, "colour map code in a 16-colour session");
        break;
      }
      const Wire w = ApplyColorMapCode(in, state, low & 3, 0, b, err);
      if (w != Wire::kOk) return w;
      break;
    }
    case PixelFormat::k8Bpp:
      if (!is256) return Bad(err, 0, "8-bpp bitmap in a 16-colour session");
      if (low & 0x0E) return Bad(err, 0, "reserved bits of an 8-bpp bitmap are set");
      if (low & 1) {
        const Wire w = ReadPalette(in, state, false, b, err);
        if (w != Wire::kOk) return w;
      }
      break;
  }

  // The server reserves control bytes only in a chunk the client keeps,
  // and in a bitmap stored by signature.
  b.dimCreate = dimCreate;
  if (dimCreate && b.stored) return Bad(err, 0, "a bitmap stored both in the cache and by signature");
  const ULONG ci = b.stored || dimCreate ? ControlInfoOf(b) : 0;
  b.controlinfo = ci;
  bool emptyFirst = false;
  const std::vector<ULONG> rows = SectionRows(ci, b.ddb, b.height, emptyFirst);
  if (emptyFirst && !(b.stored && is256) && !dimCreate)
    return Bad(err, 0, "rows of " + std::to_string(b.ddb) + " bytes leave the first chunk empty");
  if (dimCreate) emptyFirst = false;  // no chunk is named: the first section takes whole rows
  b.firstType = b.stored && b.height * b.ddb + ci <= 512 ? ChunkType::k512B : ChunkType::k2K;
  b.dataChunk0 = emptyFirst ? 1 : 0;
  b.rows.clear();
  b.rows.reserve(static_cast<size_t>(b.height) * b.dib);
  // Sections an earlier attempt read are skipped, their rows taken over.
  const size_t sectionsStart = in.pos();
  size_t k0 = 0;
  if (progress != nullptr && progress->sections > 0 && progress->sectionsStart == sectionsStart &&
      progress->sections <= rows.size() && in.Skip(progress->sectionsEnd - sectionsStart)) {
    k0 = progress->sections;
    b.rows.swap(progress->rows);
    b.chunks.swap(progress->chunks);
    b.dimSig = progress->dimSig;
  }
  size_t kDone = k0;
  size_t doneEnd = in.pos();
  // Keeps the sections read so far for the next attempt.
  auto keep = [&]() {
    if (progress == nullptr || kDone == 0) return;
    progress->sectionsStart = sectionsStart;
    progress->sections = kDone;
    progress->sectionsEnd = doneEnd;
    progress->rows.swap(b.rows);
    progress->chunks.swap(b.chunks);
    progress->dimSig = b.dimSig;
  };
  std::vector<BYTE> section;
  for (size_t k = k0; k < rows.size(); ++k) {
    const size_t chunksBefore = b.chunks.size();
    if (b.stored) {
      const size_t names = (k == 0 && emptyFirst) ? 2 : 1;
      for (size_t i = 0; i < names; ++i) {
        const size_t at = in.pos();
        USHORT number = 0;
        if (!in.U16(number)) {
          b.chunks.resize(chunksBefore);
          keep();
          return Wire::kNeedMore;
        }
        const ChunkType t = b.chunks.empty() ? b.firstType : ChunkType::k2K;
        if (!state.cache.Valid(t, number))
          return Bad(err, at, "bitmap chunk " + std::to_string(number) + " outside the cache");
        b.chunks.push_back(number);
      }
    }
    if (k == 0 && dimCreate) {
      ULONG c2 = 0, c1 = 0;
      if (!in.U32(c2) || !in.U32(c1)) return Wire::kNeedMore;
      b.dimSig = DimSignature{c1, c2};
    }
    const Wire w = bmp::ReadSection(in, b.fmt, static_cast<size_t>(rows[k]) * b.dib, section, err);
    if (w == Wire::kNeedMore) {
      b.chunks.resize(chunksBefore);
      keep();
    }
    if (w != Wire::kOk) return w;
    b.rows.insert(b.rows.end(), section.begin(), section.end());
    kDone = k + 1;
    doneEnd = in.pos();
  }
  return Wire::kOk;
}

// The dimension bytes that crc2 of a bitmap signature describes.
bool DimsFromCrc2(ULONG crc2, std::array<BYTE, 4>& h) {
  if ((crc2 >> 29) != 1) return false;  // not a bitmap's signature
  const ULONG f = crc2 & 7, off = (crc2 >> 3) & 7, w1 = (crc2 >> 6) & 0xFFF, h1 = (crc2 >> 18) & 0x7FF;
  switch (f) {
    case 0:
      if (w1 > 0x7FF || h1 > 0x3FF) return false;
      h[1] = static_cast<BYTE>(((h1 >> 8) & 3) | (((w1 >> 8) & 7) << 2) | (off << 5));
      break;
    case 1:
      if (off > 1) return false;
      h[1] = static_cast<BYTE>(((h1 >> 8) & 7) | (((w1 >> 8) & 0xF) << 3) | (off << 7));
      break;
    case 2:
      if (off != 0 || w1 > 0x7FF) return false;
      h[1] = static_cast<BYTE>(((h1 >> 8) & 7) | (((w1 >> 8) & 7) << 3));
      break;
    default:
      return false;
  }
  h[0] = static_cast<BYTE>(f << 4);
  h[2] = static_cast<BYTE>(w1);
  h[3] = static_cast<BYTE>(h1);
  return true;
}

// Form B: the bitmap is in the persistent store. Its pixels come from the
// store once the whole record is read; a store that cannot serve it leaves
// dimMissing set.
Wire ReadDimReference(ByteReader& in, const ClientState& state, BitmapRead& b, WireError& err) {
  ULONG c2 = 0, c1 = 0;
  if (!in.U32(c2) || !in.U32(c1)) return Wire::kNeedMore;
  std::array<BYTE, 4> h{};
  if (!DimsFromCrc2(c2, h)) return Bad(err, 0, "signature " + std::to_string(c2) + " names no bitmap");
  std::string why;
  if (!ParseDims(h, b, why)) return Bad(err, 0, "stored bitmap: " + why);
  const Wire w = ReadColourTrailer(in, state, b, err);
  if (w != Wire::kOk) return w;
  b.dimReference = true;
  b.dimSig = DimSignature{c1, c2};
  std::optional<DimBitmap> got = state.store ? state.store->Load(b.dimSig) : std::nullopt;
  const size_t want = static_cast<size_t>(b.height) * b.dib;
  if (!got || got->rows.size() != want || (got->header[0] & 0x30) != h[0] ||
      !std::equal(h.begin() + 1, h.end(), got->header.begin() + 1)) {
    if (got && state.store) state.store->Remove(b.dimSig);  // holds something else: useless
    b.dimMissing = true;
    b.rows.assign(want, 0);
    return Wire::kOk;
  }
  b.rows = std::move(got->rows);
  return Wire::kOk;
}

void SetPixel(SURFOBJ* pso, LONG x, LONG y, ULONG v) {
  BYTE* row = static_cast<BYTE*>(pso->pvScan0) + static_cast<ptrdiff_t>(y) * pso->lDelta;
  if (pso->iBitmapFormat == BMF_8BPP) {
    row[x] = static_cast<BYTE>(v);
  } else {
    BYTE& b = row[x / 2];
    b = (x & 1) ? static_cast<BYTE>((b & 0xF0) | (v & 0x0F))
                : static_cast<BYTE>((b & 0x0F) | ((v & 0x0F) << 4));
  }
}

}  // namespace

Wire ReadBitmap(ByteReader& in, const ClientState& state, BitmapRead& out, WireError& err,
                DecodeProgress* progress) {
  out = BitmapRead{};
  const size_t start = in.pos();
  BYTE b0 = 0;
  if (!in.U8(b0)) return Wire::kNeedMore;
  Wire w = Wire::kOk;
  const bool dim = state.mode.dimCache();
  while (b0 == kDimDelete && w == Wire::kOk) {
    ULONG c2 = 0, c1 = 0;
    if (!in.U32(c2) || !in.U32(c1) || !in.U8(b0)) return Wire::kNeedMore;
    if (!dim) w = Bad(err, 0, "persistent-store delete record without a persistent cache");
    if (out.dimDeletes.size() == kMaxDimDeletes)
      w = Bad(err, 0, "more than " + std::to_string(kMaxDimDeletes) + " delete records");
    out.dimDeletes.push_back(DimSignature{c1, c2});
  }
  bool dimCreate = false;
  if (w == Wire::kOk && b0 == kDimStorePrefix) {
    dimCreate = true;
    if (!in.U8(b0)) return Wire::kNeedMore;
    if (!dim) w = Bad(err, 0, "persistent-store record without a persistent cache");
    else if (b0 & 0x80) w = Bad(err, 0, "the store prefix before a cache reference");
  }
  if (w != Wire::kOk) {
  } else if (b0 == kDimReference) {
    w = dim ? ReadDimReference(in, state, out, err)
            : Bad(err, 0, "persistent-store reference without a persistent cache");
  } else if ((b0 & 0xC0) == 0xC0) {
    w = Bad(err, 0, "unknown persistent-store record " + std::to_string(b0));
  } else if (b0 & 0x80) {
    w = ReadReference(in, state, b0, out, err);
  } else {
    w = ReadPixels(in, state, b0, out, err, dimCreate, progress);
  }
  if (w == Wire::kBad && err.pos < start) err.pos = start;
  return w;
}

namespace {

// What a record does to the persistent store, and the messages it owes.
void ApplyDim(ClientState& state, const BitmapRead& b) {
  for (const DimSignature& sig : b.dimDeletes)
    if (state.store) state.store->Remove(sig);
  if (b.dimReference) {
    if (b.dimMissing) {
      ++state.dimMisses;
      state.outbox.push_back(DimRemoveMessage(b.dimSig, true));
    } else {
      ++state.dimHits;
    }
  }
  if (b.dimCreate) {
    ++state.dimStored;
    std::vector<DimSignature> evicted;
    const DimBitmap bm{{static_cast<BYTE>(b.header[0] & 0x30), b.header[1], b.header[2], b.header[3]},
                       b.rows};
    if (!state.store || !state.store->Save(b.dimSig, bm, &evicted))
      evicted.push_back(b.dimSig);  // could not keep it: the server must not name it
    for (const DimSignature& sig : evicted) state.outbox.push_back(DimRemoveMessage(sig, false));
  }
}

}  // namespace

void ApplyBitmap(ClientState& state, const BitmapRead& b) {
  ApplyDim(state, b);
  if (b.storePalette) {
    std::span<BYTE> obj = state.cache.Object(ChunkType::k512B, b.paletteObject);
    std::copy(b.paletteTable.begin(), b.paletteTable.end(), obj.begin());
  }
  if (b.newColorMap) state.memories.lastColorMap = b.colorMap;
  if (!b.stored || b.chunks.empty()) return;
  std::span<BYTE> first = state.cache.Object(b.firstType, b.chunks[0]);
  if (b.controlinfo == kControlInfo) {
    std::fill(first.begin(), first.begin() + kControlInfo, BYTE{0});
    first[0] = static_cast<BYTE>(b.header[0] & 0x30);
    first[1] = b.header[1];
    first[2] = b.header[2];
    first[3] = b.header[3];
  }
  bool emptyFirst = false;
  const std::vector<ULONG> rows = SectionRows(b.controlinfo, b.ddb, b.height, emptyFirst);
  size_t row = 0;
  for (size_t k = 0; k < rows.size(); ++k) {
    const size_t c = b.dataChunk0 + k;
    std::span<BYTE> chunk =
        c == 0 ? first : state.cache.Object(ChunkType::k2K, b.chunks[c]);
    const ULONG at = c == 0 ? b.controlinfo : 0;
    for (ULONG r = 0; r < rows[k]; ++r, ++row)
      std::memcpy(&chunk[at + r * b.ddb], &b.rows[row * b.dib], b.dib);
  }
  if (b.firstType == ChunkType::k2K)
    state.bitmapChains[b.chunks[0]] = std::vector<USHORT>(b.chunks.begin() + 1, b.chunks.end());
}

eng::Bitmap MakeSourceBitmap(const ClientState& state, const BitmapRead& b, ULONG colour0,
                             ULONG colour1) {
  const bool is256 = state.mode.is256();
  eng::Bitmap bm = eng::Bitmap::Create(static_cast<LONG>(b.width), static_cast<LONG>(b.height),
                                       is256 ? BMF_8BPP : BMF_4BPP);
  if (!bm) return bm;
  SURFOBJ* pso = bm.so();
  for (ULONG y = 0; y < b.height; ++y) {
    const BYTE* row = &b.rows[static_cast<size_t>(y) * b.dib];
    for (ULONG x = 0; x < b.width; ++x) {
      const ULONG p = x + b.offset;
      ULONG v;
      switch (b.fmt) {
        case PixelFormat::k1Bpp:
          v = ((row[p / 8] >> (7 - (p & 7))) & 1) ? colour1 : colour0;
          break;
        case PixelFormat::k4Bpp:
          v = b.xlat[(p & 1) ? (row[p / 2] & 0x0F) : (row[p / 2] >> 4)];
          break;
        default:
          v = b.xlat[row[p]];
          break;
      }
      SetPixel(pso, static_cast<LONG>(x), static_cast<LONG>(y), v);
    }
  }
  return bm;
}

}  // namespace vx::client
