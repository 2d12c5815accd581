// EngBitBlt, EngCopyBits and EngPaint: rendering into engine bitmaps.
//
// Every operation works a destination row at a time on packed bytes. The source and the
// pattern are brought into the destination's pixel format and bit phase (pointed at in
// place when they already are), and the ROP3 combiner for the call, picked once from a
// table, combines the three byte rows with word operations. A ROP3 is bitwise, so this is
// exact for every format. Partial bytes at the ends of 1- and 4-bit rows are merged
// through edge masks. True ROP4s and run-length sources with skipped pixels compute the
// row into scratch and merge it through a per-pixel mask.
#include <platform/platform.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <vector>

#include "convert.h"
#include "internal.h"
#include "objects.h"
#include "raster.h"

namespace vx::eng {
namespace {

using detail::BrushPixels;

// Bits per pixel by format; 0 for the run-length and unknown formats.
constexpr ULONG kBpp[] = {0, 1, 4, 8, 16, 24, 32, 0, 0};

ULONG FormatBpp(ULONG iFormat) { return iFormat < std::size(kBpp) ? kBpp[iFormat] : 0; }

ULONG ValueMask(ULONG bpp) { return bpp >= 32 ? 0xFFFFFFFFu : (1u << bpp) - 1; }

// Bytes that hold pixels 0..cx-1 of a row.
int64_t RowBytes(int64_t cx, ULONG bpp) { return (cx * bpp + 7) / 8; }

// ---------------------------------------------------------------------------
// Pixel values <-> packed rows, one pair of routines per format.
// Read: n values from pixel x of a row. Pack: n values into a packed row, the first at
// bit offset bit (counted from the most significant bit of byte 0); other bits are kept.

using ReadFn = void (*)(const BYTE* row, int64_t x, size_t n, ULONG* out);
using PackFn = void (*)(BYTE* row, size_t bit, size_t n, const ULONG* in);

void Read1(const BYTE* row, int64_t x, size_t n, ULONG* out) {
  for (size_t k = 0; k < n; ++k) {
    const uint64_t b = static_cast<uint64_t>(x) + k;
    out[k] = (row[b >> 3] >> (7 - (b & 7))) & 1;
  }
}
void Read4(const BYTE* row, int64_t x, size_t n, ULONG* out) {
  for (size_t k = 0; k < n; ++k) {
    const uint64_t b = static_cast<uint64_t>(x) + k;
    out[k] = (b & 1) ? (row[b >> 1] & 0x0F) : (row[b >> 1] >> 4);
  }
}
void Read8(const BYTE* row, int64_t x, size_t n, ULONG* out) {
  const BYTE* q = row + x;
  for (size_t k = 0; k < n; ++k) out[k] = q[k];
}
void Read16(const BYTE* row, int64_t x, size_t n, ULONG* out) {
  const BYTE* q = row + x * 2;
  for (size_t k = 0; k < n; ++k) out[k] = q[2 * k] | (ULONG{q[2 * k + 1]} << 8);
}
void Read24(const BYTE* row, int64_t x, size_t n, ULONG* out) {
  const BYTE* q = row + x * 3;
  for (size_t k = 0; k < n; ++k) {
    out[k] = q[3 * k] | (ULONG{q[3 * k + 1]} << 8) | (ULONG{q[3 * k + 2]} << 16);
  }
}
void Read32(const BYTE* row, int64_t x, size_t n, ULONG* out) {
  const BYTE* q = row + x * 4;
  for (size_t k = 0; k < n; ++k) {
    out[k] = q[4 * k] | (ULONG{q[4 * k + 1]} << 8) | (ULONG{q[4 * k + 2]} << 16) |
             (ULONG{q[4 * k + 3]} << 24);
  }
}

void Pack1(BYTE* row, size_t bit, size_t n, const ULONG* in) {
  for (size_t k = 0; k < n; ++k, ++bit) {
    const unsigned sh = 7 - (bit & 7);
    BYTE& b = row[bit >> 3];
    b = static_cast<BYTE>((b & ~(1u << sh)) | ((in[k] & 1) << sh));
  }
}
void Pack4(BYTE* row, size_t bit, size_t n, const ULONG* in) {
  for (size_t k = 0; k < n; ++k, bit += 4) {
    BYTE& b = row[bit >> 3];
    b = (bit & 4) ? static_cast<BYTE>((b & 0xF0) | (in[k] & 0x0F))
                  : static_cast<BYTE>((b & 0x0F) | ((in[k] & 0x0F) << 4));
  }
}
void Pack8(BYTE* row, size_t bit, size_t n, const ULONG* in) {
  BYTE* q = row + bit / 8;
  for (size_t k = 0; k < n; ++k) q[k] = static_cast<BYTE>(in[k]);
}
void Pack16(BYTE* row, size_t bit, size_t n, const ULONG* in) {
  BYTE* q = row + bit / 8;
  for (size_t k = 0; k < n; ++k) {
    q[2 * k] = static_cast<BYTE>(in[k]);
    q[2 * k + 1] = static_cast<BYTE>(in[k] >> 8);
  }
}
void Pack24(BYTE* row, size_t bit, size_t n, const ULONG* in) {
  BYTE* q = row + bit / 8;
  for (size_t k = 0; k < n; ++k) {
    q[3 * k] = static_cast<BYTE>(in[k]);
    q[3 * k + 1] = static_cast<BYTE>(in[k] >> 8);
    q[3 * k + 2] = static_cast<BYTE>(in[k] >> 16);
  }
}
void Pack32(BYTE* row, size_t bit, size_t n, const ULONG* in) {
  BYTE* q = row + bit / 8;
  for (size_t k = 0; k < n; ++k) {
    q[4 * k] = static_cast<BYTE>(in[k]);
    q[4 * k + 1] = static_cast<BYTE>(in[k] >> 8);
    q[4 * k + 2] = static_cast<BYTE>(in[k] >> 16);
    q[4 * k + 3] = static_cast<BYTE>(in[k] >> 24);
  }
}

// Indexed by format (BMF_1BPP .. BMF_32BPP).
constexpr ReadFn kRead[] = {nullptr, Read1, Read4, Read8, Read16, Read24, Read32};
constexpr PackFn kPack[] = {nullptr, Pack1, Pack4, Pack8, Pack16, Pack24, Pack32};

// out[i] = the 8 bits from bit r (1..7, counted from the top) of in[i] on; reads in[0..n].
// Eight bytes at a time as one big-endian word.
void ShiftBytes(BYTE* __restrict out, const BYTE* __restrict in, size_t n, unsigned r) {
  size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      std::memcpy(&w, in + i, 8);
      w = (__builtin_bswap64(w) << r) | (in[i + 8] >> (8 - r));
      w = __builtin_bswap64(w);
      std::memcpy(out + i, &w, 8);
    }
  }
  for (; i < n; ++i) out[i] = static_cast<BYTE>((in[i] << r) | (in[i + 1] >> (8 - r)));
}

// ---------------------------------------------------------------------------
// Surfaces.

// A bitmap's pixel memory as the raster code addresses it.
struct Plane {
  ULONG iFormat = 0;
  ULONG bpp = 0;
  int64_t cx = 0, cy = 0;
  BYTE* scan0 = nullptr;
  int64_t delta = 0;

  BYTE* Row(int64_t y) const { return scan0 + y * delta; }
  // Lowest and one past the highest address the pixels occupy.
  const BYTE* Lo() const { return delta >= 0 ? scan0 : scan0 + (cy - 1) * delta; }
  const BYTE* Hi() const { return (delta >= 0 ? scan0 + (cy - 1) * delta : scan0) + RowBytes(cx, bpp); }
};

// A plain (not run-length) bitmap that can be addressed safely; false otherwise.
bool PlaneOf(const SURFOBJ* pso, Plane* out) {
  if (pso == nullptr) return false;
  const ULONG bpp = FormatBpp(pso->iBitmapFormat);
  if (bpp == 0 || pso->sizlBitmap.cx < 0 || pso->sizlBitmap.cy < 0) return false;
  out->iFormat = pso->iBitmapFormat;
  out->bpp = bpp;
  out->cx = pso->sizlBitmap.cx;
  out->cy = pso->sizlBitmap.cy;
  out->scan0 = static_cast<BYTE*>(pso->pvScan0);
  out->delta = pso->lDelta;
  if (out->cx == 0 || out->cy == 0) return true;  // nothing to address
  if (out->scan0 == nullptr) return false;
  const int64_t need = RowBytes(out->cx, bpp);
  const int64_t delta = out->delta < 0 ? -out->delta : out->delta;
  return delta >= need || out->cy == 1;
}

bool Overlaps(const Plane& a, const Plane& b) {
  if (a.cx == 0 || a.cy == 0 || b.cx == 0 || b.cy == 0) return false;
  return a.Lo() < b.Hi() && b.Lo() < a.Hi();
}

bool SameLayout(const Plane& a, const Plane& b) {
  return a.scan0 == b.scan0 && a.delta == b.delta && a.iFormat == b.iFormat && a.cx == b.cx &&
         a.cy == b.cy;
}

// Intersection of half-open rectangles in 64-bit coordinates.
struct Box {
  int64_t left, top, right, bottom;
  bool Empty() const { return left >= right || top >= bottom; }
  Box Cut(const Box& o) const {
    return {std::max(left, o.left), std::max(top, o.top), std::min(right, o.right),
            std::min(bottom, o.bottom)};
  }
};

int64_t FloorMod(int64_t a, int64_t m) {
  const int64_t r = a % m;
  return r < 0 ? r + m : r;
}

// ---------------------------------------------------------------------------
// One call's state.

enum class SrcMode { None, Direct, Shift, Convert };

class Blitter {
 public:
  // Operands, set up by Render and the Set* calls.
  Plane dst;
  ULONG dmask = 0;
  ULONG fg = 0, bg = 0;
  bool useS = false, useP = false, useMask = false;

  SrcMode smode = SrcMode::None;
  Plane src;                // plain source (also a snapshot of an overlapping one)
  int64_t sdx = 0, sdy = 0;  // source pixel = destination pixel + (sdx, sdy)
  ReadFn sread = nullptr;
  bool srle = false;
  std::vector<ULONG> rlePix;
  std::vector<uint8_t> rleDef;
  bool sameRow = false;  // source rows may be the destination row itself
  XLATEOBJ* pxlo = nullptr;
  bool xtrivial = true;
  std::vector<ULONG> lut;  // translation of every index of an indexed source
  convert::RowFn conv = nullptr;  // the pair's converter; nullptr: read, translate, pack
  convert::Params cparams;
  std::vector<BYTE> snapshot;

  BrushPixels brush;
  int64_t orgx = 0, orgy = 0;
  Box pbox{};  // columns the pattern rows cover (bytes from ByteOf(pbox.left))
  std::vector<BYTE> prow;      // cy built pattern rows, each pbytes long
  std::vector<uint8_t> pbuilt;
  size_t pbytes = 0;
  int fillByte = -1;  // a plain PATCOPY of a solid brush whose packed row is one repeated byte

  Plane mask;
  int64_t mdx = 0, mdy = 0;

  void Run(const std::vector<RECTL>& rects, bool bottomUp);

  bool SetSource(SURFOBJ* pso, int64_t dx, int64_t dy);
  void SetTranslation(XLATEOBJ* x);
  void ChooseConverter();
  void SnapshotSource(const Box& dstBox);
  bool SetPattern(BRUSHOBJ* pbo, SURFOBJ* psoTrg, const POINTL* pptlBrush, const Box& bound);

 private:
  size_t ByteOf(int64_t x) const { return static_cast<size_t>((x * dst.bpp) >> 3); }
  size_t PhaseBits(int64_t x) const { return static_cast<size_t>((x * dst.bpp) & 7); }
  // Bytes of a destination row that hold pixels x0..x1-1.
  size_t SpanBytes(int64_t x0, int64_t x1) const {
    return static_cast<size_t>((x1 * dst.bpp + 7) >> 3) - ByteOf(x0);
  }
  ULONG Translate(ULONG v) const;
  const BYTE* SourceRow(int64_t x0, int64_t x1, int64_t y, size_t nb);
  const BYTE* PatternRow(int64_t x0, int64_t y);
  void ValuesToRow(std::vector<BYTE>& buf, int64_t x0, size_t nb, size_t n);
  void ApplyPlain(raster::RopRowFn fn, BYTE* d, const BYTE* s, const BYTE* p, size_t nb,
                  BYTE mFirst, BYTE mLast);
  void ApplyMasked(BYTE* d, const BYTE* s, const BYTE* p, int64_t x0, int64_t x1, int64_t y,
                   size_t nb, BYTE mFirst, BYTE mLast);

  std::vector<ULONG> vals_;
  std::vector<BYTE> sbuf_, mbuf_, wbuf_, abuf_, bbuf_;
};

ULONG Blitter::Translate(ULONG v) const {
  if (!lut.empty()) return v < lut.size() ? lut[v] : 0;
  if (xtrivial) return v & dmask;
  return XLATEOBJ_iXlate(pxlo, v) & dmask;
}

void Blitter::SetTranslation(XLATEOBJ* x) {
  pxlo = x;
  xtrivial = x == nullptr || (x->flXlate & XO_TRIVIAL) != 0;
  const ULONG sbpp = srle ? (src.iFormat == BMF_4RLE ? 4 : 8) : src.bpp;
  if (sbpp <= 8 && !(xtrivial && sbpp == dst.bpp && !srle)) {
    lut.resize(size_t{1} << sbpp);
    for (ULONG i = 0; i < lut.size(); ++i) {
      lut[i] = xtrivial ? (i & dmask) : (XLATEOBJ_iXlate(x, i) & dmask);
    }
  }
}

void Blitter::ChooseConverter() {
  using convert::Kind;
  if (!lut.empty()) {
    cparams.lut = lut.data();
    conv = convert::Choose(src.iFormat, dst.iFormat, Kind::kTable);
    return;
  }
  if (xtrivial) {
    conv = convert::Choose(src.iFormat, dst.iFormat, Kind::kTrivial);
    return;
  }
  auto* rec = static_cast<detail::XlateRecord*>(pxlo->pvEngine);
  if (rec != nullptr && rec->magic == detail::kXlateMagic && rec->computed && rec->dst.indexed &&
      pxlo->pulXlate == nullptr) {
    cparams.xlate = rec;
    conv = convert::Choose(src.iFormat, dst.iFormat, Kind::kToIndexed);
  }
}

bool Blitter::SetSource(SURFOBJ* pso, int64_t dx, int64_t dy) {
  sdx = dx;
  sdy = dy;
  if (pso == nullptr) return false;
  if (pso->iBitmapFormat == BMF_4RLE || pso->iBitmapFormat == BMF_8RLE) {
    if (pso->sizlBitmap.cx < 0 || pso->sizlBitmap.cy < 0) return false;
    if (!detail::DecodeRle(pso, rlePix, rleDef)) return false;
    const size_t count = size_t(pso->sizlBitmap.cx) * size_t(pso->sizlBitmap.cy);
    if (rlePix.size() < count || rleDef.size() < count) return false;
    srle = true;
    src = Plane{};
    src.iFormat = pso->iBitmapFormat;
    src.cx = pso->sizlBitmap.cx;
    src.cy = pso->sizlBitmap.cy;
    smode = SrcMode::Convert;
    return true;
  }
  return PlaneOf(pso, &src);
}

// Copies the part of an overlapping source that the call reads, so that the whole source
// is read before anything is written. Keeps the bit phase of sub-byte formats.
void Blitter::SnapshotSource(const Box& dstBox) {
  const Box sbox{dstBox.left + sdx, dstBox.top + sdy, dstBox.right + sdx, dstBox.bottom + sdy};
  const ULONG bpp = src.bpp;
  const int64_t perByte = bpp < 8 ? 8 / bpp : 1;
  const int64_t left = sbox.left / perByte * perByte;  // sbox.left >= 0
  const int64_t cx = sbox.right - left;
  const int64_t cy = sbox.bottom - sbox.top;
  const int64_t rb = RowBytes(cx, bpp);
  snapshot.assign(static_cast<size_t>(rb * cy), 0);
  for (int64_t y = 0; y < cy; ++y) {
    std::memcpy(snapshot.data() + y * rb, src.Row(sbox.top + y) + (left * bpp) / 8,
                static_cast<size_t>(rb));
  }
  src.scan0 = snapshot.data();
  src.delta = rb;
  src.cx = cx;
  src.cy = cy;
  sdx -= left;
  sdy -= sbox.top;
}

bool Blitter::SetPattern(BRUSHOBJ* pbo, SURFOBJ* psoTrg, const POINTL* pptlBrush,
                         const Box& bound) {
  if (pbo == nullptr || !detail::BrushForTarget(pbo, psoTrg, &brush)) return false;
  if (!brush.solid) {
    if (brush.cx == 0 || brush.cy == 0 || brush.px.size() < size_t(brush.cx) * brush.cy) {
      return false;
    }
  }
  orgx = pptlBrush ? pptlBrush->x : 0;
  orgy = pptlBrush ? pptlBrush->y : 0;
  pbox = bound;
  pbytes = SpanBytes(bound.left, bound.right);
  const size_t rows = brush.solid ? 1 : std::min<size_t>(brush.cy, size_t(bound.bottom - bound.top));
  prow.assign(rows * pbytes, 0);
  pbuilt.assign(rows, 0);
  return true;
}

// The pattern row for destination row y, positioned so that byte 0 is ByteOf(x0).
const BYTE* Blitter::PatternRow(int64_t x0, int64_t y) {
  size_t r = 0;
  size_t py = 0;
  if (!brush.solid) {
    py = static_cast<size_t>(FloorMod(y - orgy, brush.cy));
    // Only as many rows as the call is high are kept; rows repeat every cy.
    r = pbuilt.size() == brush.cy ? py : static_cast<size_t>(y - pbox.top);
  }
  BYTE* row = prow.data() + r * pbytes;
  if (!pbuilt[r]) {
    const size_t n = static_cast<size_t>(pbox.right - pbox.left);
    vals_.resize(n);
    if (brush.solid) {
      std::fill(vals_.begin(), vals_.end(), brush.color & dmask);
    } else {
      const ULONG* line = brush.px.data() + py * brush.cx;
      size_t px = static_cast<size_t>(FloorMod(pbox.left - orgx, brush.cx));
      for (size_t k = 0; k < n; ++k) {
        vals_[k] = line[px] & dmask;
        if (++px == brush.cx) px = 0;
      }
    }
    kPack[dst.iFormat](row, PhaseBits(pbox.left), n, vals_.data());
    pbuilt[r] = 1;
  }
  return row + (ByteOf(x0) - ByteOf(pbox.left));
}

// Packs vals_[0..n) as destination pixels starting at x0 into buf (nb bytes).
void Blitter::ValuesToRow(std::vector<BYTE>& buf, int64_t x0, size_t nb, size_t n) {
  if (buf.size() < nb) buf.resize(nb);
  kPack[dst.iFormat](buf.data(), PhaseBits(x0), n, vals_.data());
}

// The source row under destination pixels x0..x1-1 of row y, as destination bytes.
const BYTE* Blitter::SourceRow(int64_t x0, int64_t x1, int64_t y, size_t nb) {
  const int64_t sx = x0 + sdx;
  const int64_t sy = y + sdy;
  const size_t n = static_cast<size_t>(x1 - x0);
  switch (smode) {
    case SrcMode::Direct: {
      const BYTE* s = src.Row(sy) + ((sx * src.bpp) >> 3);
      if (!sameRow || sy != y) return s;
      // Same row of the same bitmap: read it whole before the row is written.
      if (sbuf_.size() < nb) sbuf_.resize(nb);
      std::memcpy(sbuf_.data(), s, nb);
      return sbuf_.data();
    }
    case SrcMode::Shift: {
      // Same sub-byte format at another bit phase: realign the bits. Output byte i is the
      // 8 bits from bit r of source byte j0 + i on; bytes outside the run read as 0.
      if (sbuf_.size() < nb) sbuf_.resize(nb);
      const BYTE* row = src.Row(sy);
      const int64_t jlo = (sx * src.bpp) >> 3;
      const int64_t jhi = ((sx + int64_t(n) - 1) * src.bpp) >> 3;
      const int64_t bit0 = sx * src.bpp - int64_t(PhaseBits(x0));
      const int64_t j0 = bit0 >= 0 ? bit0 / 8 : -1;
      const unsigned r = static_cast<unsigned>(bit0 - j0 * 8);  // 1..7
      auto at = [&](int64_t j) -> unsigned { return (j >= jlo && j <= jhi) ? row[j] : 0; };
      const int64_t ia = std::clamp<int64_t>(jlo - j0, 0, int64_t(nb));
      const int64_t ib = std::clamp<int64_t>(jhi - j0, ia, int64_t(nb));
      BYTE* out = sbuf_.data();
      for (int64_t i = 0; i < ia; ++i) {
        out[i] = static_cast<BYTE>((at(j0 + i) << r) | (at(j0 + i + 1) >> (8 - r)));
      }
      ShiftBytes(out + ia, row + (j0 + ia), size_t(ib - ia), r);
      for (int64_t i = ib; i < int64_t(nb); ++i) {
        out[i] = static_cast<BYTE>((at(j0 + i) << r) | (at(j0 + i + 1) >> (8 - r)));
      }
      return sbuf_.data();
    }
    case SrcMode::Convert: {
      vals_.resize(n);
      if (srle) {
        const size_t base = size_t(sy) * size_t(src.cx) + size_t(sx);
        for (size_t k = 0; k < n; ++k) vals_[k] = Translate(rlePix[base + k]);
      } else if (conv != nullptr) {
        if (sbuf_.size() < nb) sbuf_.resize(nb);
        conv(cparams, src.Row(sy), sx, n, sbuf_.data(), PhaseBits(x0));
        return sbuf_.data();
      } else {
        sread(src.Row(sy), sx, n, vals_.data());
        for (size_t k = 0; k < n; ++k) vals_[k] = Translate(vals_[k]);
      }
      ValuesToRow(sbuf_, x0, nb, n);
      return sbuf_.data();
    }
    case SrcMode::None:
      break;
  }
  return nullptr;
}

void Blitter::ApplyPlain(raster::RopRowFn fn, BYTE* d, const BYTE* s, const BYTE* p, size_t nb,
                         BYTE mFirst, BYTE mLast) {
  auto edge = [&](size_t i, BYTE m) {
    BYTE t = d[i];
    fn(&t, s ? s + i : nullptr, p ? p + i : nullptr, 1);
    d[i] = static_cast<BYTE>((d[i] & ~m) | (t & m));
  };
  if (nb == 1) {
    edge(0, static_cast<BYTE>(mFirst & mLast));
    return;
  }
  size_t a = 0, b = nb;
  if (mFirst != 0xFF) {
    edge(0, mFirst);
    a = 1;
  }
  if (mLast != 0xFF) b = nb - 1;
  if (fillByte >= 0) {
    std::memset(d + a, fillByte, b - a);
  } else {
    fn(d + a, s ? s + a : nullptr, p ? p + a : nullptr, b - a);
  }
  if (mLast != 0xFF) edge(nb - 1, mLast);
}

// A row under a true ROP4 and/or a run-length source with skipped pixels: both results are
// computed in scratch, merged by the mask, then only the defined pixels are written.
void Blitter::ApplyMasked(BYTE* d, const BYTE* s, const BYTE* p, int64_t x0, int64_t x1,
                          int64_t y, size_t nb, BYTE mFirst, BYTE mLast) {
  const size_t n = static_cast<size_t>(x1 - x0);
  if (abuf_.size() < nb) abuf_.resize(nb);
  std::memcpy(abuf_.data(), d, nb);
  raster::RopRow(fg)(abuf_.data(), s, p, nb);
  if (useMask) {
    if (bbuf_.size() < nb) bbuf_.resize(nb);
    std::memcpy(bbuf_.data(), d, nb);
    raster::RopRow(bg)(bbuf_.data(), s, p, nb);
    vals_.resize(n);
    Read1(mask.Row(y + mdy), x0 + mdx, n, vals_.data());
    for (auto& v : vals_) v = v ? dmask : 0;
    std::fill_n(mbuf_.begin(), std::min(mbuf_.size(), nb), BYTE{0});
    ValuesToRow(mbuf_, x0, nb, n);
    for (size_t i = 0; i < nb; ++i) {
      abuf_[i] = static_cast<BYTE>((abuf_[i] & mbuf_[i]) | (bbuf_[i] & ~mbuf_[i]));
    }
  }
  std::vector<BYTE>* write = nullptr;
  if (srle) {
    const size_t base = size_t(y + sdy) * size_t(src.cx) + size_t(x0 + sdx);
    vals_.resize(n);
    for (size_t k = 0; k < n; ++k) vals_[k] = rleDef[base + k] ? dmask : 0;
    std::fill_n(wbuf_.begin(), std::min(wbuf_.size(), nb), BYTE{0});
    ValuesToRow(wbuf_, x0, nb, n);
    write = &wbuf_;
  }
  for (size_t i = 0; i < nb; ++i) {
    BYTE m = write ? (*write)[i] : BYTE{0xFF};
    if (i == 0) m &= mFirst;
    if (i == nb - 1) m &= mLast;
    d[i] = static_cast<BYTE>((d[i] & ~m) | (abuf_[i] & m));
  }
}

// Rows run top-down, or bottom-up when the source lies above on the same bitmap; a row
// that is its own source is read whole first, so the order within a row is free.
void Blitter::Run(const std::vector<RECTL>& rects, bool bottomUp) {
  const raster::RopRowFn fn = raster::RopRow(fg);
  const bool masked = useMask || srle;
  for (const RECTL& rc : rects) {
    const int64_t x0 = rc.left, x1 = rc.right;
    const size_t bx0 = ByteOf(x0);
    const size_t nb = SpanBytes(x0, x1);
    BYTE mFirst = 0xFF, mLast = 0xFF;
    if (dst.bpp < 8) {
      mFirst = static_cast<BYTE>(0xFFu >> PhaseBits(x0));
      const size_t end = PhaseBits(x1 - 1) + dst.bpp;  // 1..8
      mLast = static_cast<BYTE>(0xFFu << (8 - end));
    }
    const int64_t h = int64_t(rc.bottom) - rc.top;
    for (int64_t k = 0; k < h; ++k) {
      const int64_t y = bottomUp ? rc.bottom - 1 - k : rc.top + k;
      BYTE* d = dst.Row(y) + bx0;
      const BYTE* s = useS ? SourceRow(x0, x1, y, nb) : nullptr;
      const BYTE* p = useP ? PatternRow(x0, y) : nullptr;
      if (masked) {
        ApplyMasked(d, s, p, x0, x1, y, nb, mFirst, mLast);
      } else {
        ApplyPlain(fn, d, s, p, nb, mFirst, mLast);
      }
    }
  }
}

Box BoxOf(const RECTL& r) { return {r.left, r.top, r.right, r.bottom}; }

RECTL RectOf(const Box& b) {
  return {static_cast<LONG>(b.left), static_cast<LONG>(b.top), static_cast<LONG>(b.right),
          static_cast<LONG>(b.bottom)};
}

// The shared body of EngBitBlt, EngCopyBits and EngPaint. prclTrg is the target rectangle
// that fixes the source and mask offsets; the area drawn is prclTrg cut by the target
// bitmap, the source and mask bitmaps and the clip.
BOOL Render(SURFOBJ* psoTrg, SURFOBJ* psoSrc, SURFOBJ* psoMask, CLIPOBJ* pco, XLATEOBJ* pxlo,
            const RECTL* prclTrg, const POINTL* pptlSrc, const POINTL* pptlMask, BRUSHOBJ* pbo,
            const POINTL* pptlBrush, ULONG rop4) {
  Blitter bl;
  if (prclTrg == nullptr || !PlaneOf(psoTrg, &bl.dst)) return FALSE;
  bl.dmask = ValueMask(bl.dst.bpp);
  bl.fg = rop4 & 0xFF;
  bl.bg = (rop4 >> 8) & 0xFF;
  bl.useMask = bl.fg != bl.bg;
  bl.useS = raster::RopUsesSource(bl.fg) || (bl.useMask && raster::RopUsesSource(bl.bg));
  bl.useP = raster::RopUsesPattern(bl.fg) || (bl.useMask && raster::RopUsesPattern(bl.bg));

  const Box trg = BoxOf(*prclTrg);
  Box bound = trg.Cut({0, 0, bl.dst.cx, bl.dst.cy});

  if (bl.useS) {
    if (pptlSrc == nullptr) return FALSE;
    if (!bl.SetSource(psoSrc, int64_t(pptlSrc->x) - trg.left, int64_t(pptlSrc->y) - trg.top)) {
      return FALSE;
    }
    bound = bound.Cut({-bl.sdx, -bl.sdy, bl.src.cx - bl.sdx, bl.src.cy - bl.sdy});
  }
  if (bl.useMask) {
    if (pptlMask == nullptr || !PlaneOf(psoMask, &bl.mask) || bl.mask.bpp != 1) return FALSE;
    bl.mdx = int64_t(pptlMask->x) - trg.left;
    bl.mdy = int64_t(pptlMask->y) - trg.top;
    bound = bound.Cut({-bl.mdx, -bl.mdy, bl.mask.cx - bl.mdx, bl.mask.cy - bl.mdy});
  }
  // A pattern is needed even when nothing is left to draw: a missing brush is an error.
  if (bl.useP && pbo == nullptr) return FALSE;
  if (bound.Empty()) return TRUE;

  std::vector<RECTL> rects;
  detail::ClipRects(pco, RectOf(bound), rects);
  if (rects.empty()) return TRUE;
  // Keep every rectangle inside the bounds the operands allow, whatever the clip gave.
  std::erase_if(rects, [&](RECTL& r) {
    const Box b = BoxOf(r).Cut(bound);
    r = RectOf(b);
    return b.Empty();
  });
  if (rects.empty()) return TRUE;
  Box drawn = BoxOf(rects[0]);
  for (const RECTL& r : rects) {
    drawn = {std::min<int64_t>(drawn.left, r.left), std::min<int64_t>(drawn.top, r.top),
             std::max<int64_t>(drawn.right, r.right), std::max<int64_t>(drawn.bottom, r.bottom)};
  }

  if (bl.useP && !bl.SetPattern(pbo, psoTrg, pptlBrush, drawn)) return FALSE;

  if (bl.useP && !bl.useMask && bl.fg == 0xF0 && bl.brush.solid) {
    // A solid colour whose packed bytes are all equal fills rows with memset.
    const ULONG v = bl.brush.color & bl.dmask;
    const ULONG b = v & 0xFF;
    switch (bl.dst.bpp) {
      case 1: bl.fillByte = v ? 0xFF : 0x00; break;
      case 4: bl.fillByte = static_cast<int>(v * 0x11); break;
      case 8: bl.fillByte = static_cast<int>(v); break;
      case 16: if (v == b * 0x101u) bl.fillByte = static_cast<int>(b); break;
      case 24: if (v == b * 0x10101u) bl.fillByte = static_cast<int>(b); break;
      default: if (v == b * 0x1010101u) bl.fillByte = static_cast<int>(b); break;
    }
  }

  bool bottomUp = false;
  if (bl.useS) {
    bl.SetTranslation(pxlo);
    if (!bl.srle) {
      const bool sameFormat = bl.src.iFormat == bl.dst.iFormat;
      if (sameFormat && bl.xtrivial) {
        const bool samePhase = bl.dst.bpp >= 8 || ((bl.sdx * bl.dst.bpp) & 7) == 0;
        bl.smode = samePhase ? SrcMode::Direct : SrcMode::Shift;
      } else {
        bl.smode = SrcMode::Convert;
        bl.sread = kRead[bl.src.iFormat];
        bl.ChooseConverter();
      }
      if (Overlaps(bl.src, bl.dst)) {
        // Widened by a byte's worth of pixels: sub-byte rows may share a byte.
        const Box srcArea{drawn.left + bl.sdx - 8, drawn.top + bl.sdy, drawn.right + bl.sdx + 8,
                          drawn.bottom + bl.sdy};
        if (!SameLayout(bl.src, bl.dst) || rects.size() > 1) {
          // Several rectangles, or another view of the same memory: read everything first.
          if (!SameLayout(bl.src, bl.dst) || !srcArea.Cut(drawn).Empty()) {
            bl.SnapshotSource(drawn);
          }
        } else {
          // One rectangle on the same bitmap: run the rows away from the source.
          bottomUp = bl.sdy < 0;
          bl.sameRow = bl.sdy == 0;
        }
      }
    }
  }

  bl.Run(rects, bottomUp);
  if (bl.fg != 0xAA || bl.bg != 0xAA) detail::Touch(psoTrg);
  return TRUE;
}

}  // namespace
}  // namespace vx::eng

using vx::eng::Render;

BOOL EngBitBlt(SURFOBJ* psoTrg, SURFOBJ* psoSrc, SURFOBJ* psoMask, CLIPOBJ* pco, XLATEOBJ* pxlo,
               RECTL* prclTrg, POINTL* pptlSrc, POINTL* pptlMask, BRUSHOBJ* pbo,
               POINTL* pptlBrush, ROP4 rop4) {
  const vx::NewFaultScope engine(nullptr);  // the engine's memory, not the driver's
  return Render(psoTrg, psoSrc, psoMask, pco, pxlo, prclTrg, pptlSrc, pptlMask, pbo, pptlBrush,
                rop4 & 0xFFFF);
}

BOOL EngCopyBits(SURFOBJ* psoDest, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo,
                 RECTL* prclDest, POINTL* pptlSrc) {
  const vx::NewFaultScope engine(nullptr);  // the engine's memory, not the driver's
  if (psoSrc == nullptr) return FALSE;
  return Render(psoDest, psoSrc, nullptr, pco, pxlo, prclDest, pptlSrc, nullptr, nullptr,
                nullptr, 0xCCCC);
}

BOOL EngPaint(SURFOBJ* pso, CLIPOBJ* pco, BRUSHOBJ* pbo, POINTL* pptlBrushOrg, MIX mix) {
  const vx::NewFaultScope engine(nullptr);  // the engine's memory, not the driver's
  // The foreground ROP2 (R2_BLACK 1 .. R2_WHITE 16) as the pattern ROP3 with the same
  // truth table over pattern and destination. The brushes here carry no transparency
  // mask, so the foreground mix applies to every pixel.
  const ULONG rop2 = mix & 0xFF;
  if (rop2 < R2_BLACK || rop2 > R2_WHITE || pso == nullptr || pco == nullptr) return FALSE;
  const ULONG k = rop2 - 1;
  const ULONG rop3 = (k / 4) * 0x50 + (k % 4) * 0x05;
  RECTL area = pco->rclBounds;
  if (pco->iDComplexity == DC_TRIVIAL) {
    area = {0, 0, pso->sizlBitmap.cx, pso->sizlBitmap.cy};
  }
  return Render(pso, nullptr, nullptr, pco, nullptr, &area, nullptr, nullptr, pbo, pptlBrushOrg,
                rop3 | (rop3 << 8));
}
