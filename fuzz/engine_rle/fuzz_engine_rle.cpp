// Copies arbitrary RLE4 / RLE8 code streams of arbitrary sizes into plain
// bitmaps of every format with EngCopyBits, and checks the result against the
// stream's own decoding: pixels the copy may not reach keep their old value,
// the others hold the translated source pixel where the stream sets one and
// keep their old value where it skips.
//
// Input: 12 header bytes, then the code stream.
//   0     bit 0 RLE4 (else RLE8), bit 1 top-down source, bits 2-4 target
//         format (BMF_1BPP + n % 6), bits 5-6 clip (none, rect, region),
//         bit 7 table translation (else none)
//   1, 2  source width and height (1..256)
//   3-6   target rectangle left, top, right, bottom (signed, around 40 x 30)
//   7, 8  source point x, y (signed)
//   9-11  clip and translation seed
#include <engine/engine.h>

#include "internal.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

using namespace vx::eng;

namespace {

constexpr LONG kCx = 40, kCy = 30;
constexpr ULONG kBpp[] = {1, 4, 8, 16, 24, 32};

ULONG Mask(ULONG bpp) { return bpp == 32 ? 0xFFFFFFFFu : (1u << bpp) - 1; }

bool In(const RECTL& r, LONG x, LONG y) {
  return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 12) return 0;
  const BYTE flags = data[0];
  const bool four = flags & 1;
  const bool topDown = flags & 2;
  const ULONG fmtIndex = ((flags >> 2) & 7) % 6;
  const ULONG fmt = BMF_1BPP + fmtIndex;
  const ULONG bpp = kBpp[fmtIndex];
  const int clipKind = (flags >> 5) & 3;
  const bool table = flags & 0x80;
  const LONG scx = LONG{data[1]} + 1, scy = LONG{data[2]} + 1;
  auto sb = [&](size_t i) { return static_cast<LONG>(static_cast<int8_t>(data[i])); };
  RECTL rcl{sb(3), sb(4), sb(5) + kCx / 2, sb(6) + kCy / 2};
  POINTL ptl{sb(7), sb(8)};
  const uint32_t seed = data[9] | (uint32_t{data[10]} << 8) | (uint32_t{data[11]} << 16);
  const std::span<const BYTE> stream(data + 12, size - 12);

  Bitmap src = Bitmap::FromRle(scx, scy, four ? BMF_4RLE : BMF_8RLE, stream, topDown);
  if (stream.empty()) {
    Check(!src);
    return 0;
  }
  Check(static_cast<bool>(src));
  std::vector<ULONG> decoded;  // empty for a malformed stream
  std::vector<uint8_t> defined;
  vx::eng::detail::DecodeRle(src.so(), decoded, defined);
  Check(src.pixels() == decoded);

  Bitmap dst = Bitmap::Create(kCx, kCy, fmt, (seed & 1) != 0);
  Check(static_cast<bool>(dst));
  uint32_t s = seed | 1;
  auto next = [&]() {
    s = s * 1664525u + 1013904223u;
    return s ^ (s >> 15);
  };
  std::vector<ULONG> before(static_cast<size_t>(kCx * kCy));
  for (LONG y = 0; y < kCy; ++y)
    for (LONG x = 0; x < kCx; ++x) {
      const ULONG v = next() & Mask(bpp);
      dst.set(x, y, v);
      before[static_cast<size_t>(y * kCx + x)] = v;
    }

  std::vector<ULONG> lut(four ? 16 : 256);
  for (ULONG& v : lut) v = next();
  Xlate xlate = table ? Xlate::Table(lut) : Xlate{};

  Clip clip;
  std::vector<RECTL> clipRects;
  if (clipKind == 1) {
    clipRects = {RECTL{LONG(seed >> 8 & 15), LONG(seed >> 12 & 15), LONG(seed >> 16 & 31) + 8,
                       LONG(seed >> 20 & 15) + 8}};
    clip = Clip::Rect(clipRects[0]);
  } else if (clipKind >= 2) {
    const RECTL r[2] = {{LONG(seed & 15), LONG(seed >> 4 & 15), LONG(seed >> 8 & 31) + 4, 20},
                        {LONG(seed >> 13 & 31), 10, kCx, LONG(seed >> 18 & 15) + 16}};
    clip = Clip::Region(r);
    clipRects = clip.rects();
  }

  const BOOL ok = EngCopyBits(dst.so(), src.so(), clip ? clip.get() : nullptr,
                              xlate ? xlate.get() : nullptr, &rcl, &ptl);
  const std::vector<ULONG> after = dst.pixels();
  Check(after.size() == before.size());
  if (decoded.empty()) {
    Check(!ok);
    Check(after == before);
    return 0;
  }
  Check(ok == TRUE);

  for (LONG y = 0; y < kCy; ++y)
    for (LONG x = 0; x < kCx; ++x) {
      const size_t i = static_cast<size_t>(y * kCx + x);
      const LONG sx = x - rcl.left + ptl.x, sy = y - rcl.top + ptl.y;
      bool reach = In(rcl, x, y) && sx >= 0 && sy >= 0 && sx < scx && sy < scy;
      if (reach && clipKind != 0) {
        bool any = false;
        for (const RECTL& r : clipRects) any = any || In(r, x, y);
        reach = any;
      }
      if (!reach) {
        Check(after[i] == before[i]);
        continue;
      }
      const size_t j = static_cast<size_t>(sy * scx + sx);
      const ULONG v = decoded[j];
      Check(after[i] == (defined[j] ? (table ? lut[v] : v) & Mask(bpp) : before[i]));
    }
  return 0;
}
