// Palettes and colour translations between every pair of formats.
#include <platform/platform.h>

#include <algorithm>
#include <bit>
#include <new>
#include <utility>

#include "objects.h"

namespace vx::eng {

// The position is the pixel value: DefaultLayout copies this table as the colours of a 4 bpp
// surface without a palette, so reordering it changes what existing pixels mean.
const std::array<ULONG, 16> kStandard16 = {
    Rgb(0, 0, 0),       Rgb(128, 0, 0),   Rgb(0, 128, 0),   Rgb(128, 128, 0),
    Rgb(0, 0, 128),     Rgb(128, 0, 128), Rgb(0, 128, 128), Rgb(128, 128, 128),
    Rgb(192, 192, 192), Rgb(255, 0, 0),   Rgb(0, 255, 0),   Rgb(255, 255, 0),
    Rgb(0, 0, 255),     Rgb(255, 0, 255), Rgb(0, 255, 255), Rgb(255, 255, 255)};

}  // namespace vx::eng

namespace vx::eng::detail {

namespace {

constexpr ULONG kMaxPaletteEntries = 0x10000;

// Widens or narrows a channel value of `from` bits to `to` bits: widening
// replicates the bits, narrowing drops the low ones.
ULONG Rescale(ULONG x, int from, int to) {
  // An absent channel gives 0. The test also keeps the loop below finite, as s would never fall if
  // from were 0.
  if (from <= 0 || to <= 0) return 0;
  if (from >= to) return x >> (from - to);
  ULONG r = 0;
  int s = to - from;
  // Copies of x are laid down from the top until less than one whole copy fits; the last shift
  // adds the leading bits of x. For 5 to 8 bits, x = 22 gives 22 << 3 = 176, then s = -2 and 22 >>
  // 2 = 5, together 181. Full scale stays full scale: 31 becomes 255.
  while (s > 0) {
    r |= x << s;
    s -= from;
  }
  return r | (x >> -s);
}

// Brings one channel to 8 bits. The bit count of the mask is taken as the channel's width, which
// holds only for masks without gaps. Mask 0x03E0 gives shift 5 and 5 bits.
ULONG Extract(ULONG v, FLONG mask) {
  if (!mask) return 0;
  int shift = std::countr_zero(mask);
  int bits = std::popcount(mask);
  return Rescale((v & mask) >> shift, bits, 8);
}

// The way back from Extract: c8 is 0..255 and is cut to the mask's width, so a 5-bit channel loses
// the low three bits.
ULONG Insert(ULONG c8, FLONG mask) {
  if (!mask) return 0;
  int shift = std::countr_zero(mask);
  int bits = std::popcount(mask);
  return (Rescale(c8, 8, bits) << shift) & mask;
}

// Shifted down, an unbroken mask is 2^n - 1 and shares no bit with its successor: 0x03E0 becomes
// 0x1F, and 0x1F & 0x20 is 0. A mask with a gap, such as 5, fails because 5 & 6 is 4.
bool ContiguousMask(FLONG m) {
  if (!m) return false;
  FLONG low = m >> std::countr_zero(m);
  return (low & (low + 1)) == 0;
}

// Fills only the colours or only the masks, so the caller must pass a freshly reset layout.
void DefaultLayout(ULONG iFormat, Layout* l) {
  switch (iFormat) {
    case BMF_1BPP:
      l->indexed = true;
      l->colors = {Rgb(0, 0, 0), Rgb(255, 255, 255)};
      break;
    case BMF_4BPP:
      l->indexed = true;
      l->colors.assign(kStandard16.begin(), kStandard16.end());
      break;
    case BMF_8BPP:
      l->indexed = true;
      l->colors.resize(256);
      // The index is read as three bits of red, three of green and two of blue. Index 0x4B is 010
      // 010 11, which widens to red 73, green 73, blue 255.
      for (ULONG i = 0; i < 256; ++i)
        l->colors[i] = Rgb(static_cast<BYTE>(Rescale(i >> 5, 3, 8)), static_cast<BYTE>(Rescale((i >> 2) & 7, 3, 8)),
                           static_cast<BYTE>(Rescale(i & 3, 2, 8)));
      break;
    case BMF_16BPP:
      l->masks[0] = 0x7C00; l->masks[1] = 0x03E0; l->masks[2] = 0x001F;
      break;
    default:  // 24 and 32 bpp
      l->masks[0] = 0xFF0000; l->masks[1] = 0x00FF00; l->masks[2] = 0x0000FF;
      break;
  }
}

}  // namespace

// The handle is the address of the record itself. Null is refused; anything else is read through
// to compare the magic, so it must point to a live record.
PaletteRecord* PaletteFromHandle(HPALETTE hpal) {
  if (!hpal) return nullptr;
  auto* rec = reinterpret_cast<PaletteRecord*>(hpal);
  return rec->magic == kPaletteMagic ? rec : nullptr;
}

// Pairs a format with a palette: indexed palettes go with formats up to 8 bpp, bit fields with the
// wider ones, and a mismatch fails. RLE formats fail too, having no bit count. *out is reset
// before the palette is checked, so its contents mean nothing after false.
bool MakeLayout(ULONG iFormat, HPALETTE hpal, Layout* out) {
  ULONG bpp = BitsPerPixel(iFormat);
  if (!bpp || !out) return false;
  *out = Layout{};
  out->bpp = bpp;
  if (!hpal) {
    DefaultLayout(iFormat, out);
    return true;
  }
  PaletteRecord* pal = PaletteFromHandle(hpal);
  if (!pal) return false;
  const bool indexedFormat = bpp <= 8;
  if (pal->iMode == PAL_INDEXED) {
    if (!indexedFormat) return false;
    out->indexed = true;
    // A copy, so a translation built from this layout does not follow later changes to the
    // palette.
    out->colors = pal->colors;
    return true;
  }
  if (indexedFormat) return false;
  for (int i = 0; i < 3; ++i) out->masks[i] = pal->masks[i];
  return true;
}

// An index past the palette reads as black. The top byte of an entry is dropped, so that only the
// three channels reach the caller.
ULONG LayoutToColor(const Layout& l, ULONG v) {
  if (l.indexed) return v < l.colors.size() ? (l.colors[v] & 0x00FFFFFF) : 0;
  return Extract(v, l.masks[0]) | (Extract(v, l.masks[1]) << 8) | (Extract(v, l.masks[2]) << 16);
}

InverseColorMap& XlateRecord::Inverse() {
  std::call_once(inverseOnce, [this] {
    // Only entries a pixel of the destination can hold may be answered: a 256-entry palette on a 4
    // bpp destination offers its first 16.
    const size_t n = std::min<size_t>(dst.colors.size(), size_t{1} << dst.bpp);
    std::vector<ULONG> entries(n);
    for (size_t i = 0; i < n; ++i) entries[i] = dst.colors[i] & 0x00FFFFFF;
    inverse.Build(entries);
  });
  return inverse;
}

// For an indexed layout this searches the whole palette, which costs up to one distance per entry
// for each call; XLATEOBJ_iXlate normally takes the inverse map instead.
ULONG LayoutFromColor(const Layout& l, ULONG c) {
  const LONG r = c & 0xFF, g = (c >> 8) & 0xFF, b = (c >> 16) & 0xFF;
  if (!l.indexed) return Insert(r, l.masks[0]) | Insert(g, l.masks[1]) | Insert(b, l.masks[2]);
  ULONG best = 0;
  LONG bestDist = 0x7FFFFFFF;
  const size_t n = std::min<size_t>(l.colors.size(), size_t{1} << l.bpp);
  for (size_t i = 0; i < n; ++i) {
    const ULONG e = l.colors[i];
    const LONG dr = r - static_cast<LONG>(e & 0xFF), dg = g - static_cast<LONG>((e >> 8) & 0xFF),
               db = b - static_cast<LONG>((e >> 16) & 0xFF);
    const LONG d = dr * dr + dg * dg + db * db;
    // Strictly less, so the lowest index wins among equally near entries. The inverse map keeps
    // the same rule, and both routes must agree.
    if (d < bestDist) {
      bestDist = d;
      best = static_cast<ULONG>(i);
      if (d == 0) break;
    }
  }
  return best;
}

}  // namespace vx::eng::detail

using namespace vx::eng::detail;

// The caller owns the returned handle and gives it back through EngDeletePalette; bad arguments
// return null. cColors and pulColors matter only to PAL_INDEXED, the three masks only to
// PAL_BITFIELDS.
HPALETTE EngCreatePalette(ULONG iMode, ULONG cColors, ULONG* pulColors, FLONG flRed, FLONG flGreen,
                          FLONG flBlue) {
  auto* rec = new (std::nothrow) PaletteRecord;
  if (!rec) return nullptr;
  rec->po.pvEngine = rec;
  rec->iMode = iMode;
  bool ok = true;
  switch (iMode) {
    case PAL_INDEXED:
      if (cColors == 0 || cColors > kMaxPaletteEntries) {
        ok = false;
        break;
      }
      // Without pulColors the palette still gets its full size, with every entry zero.
      rec->colors.assign(cColors, 0);
      if (pulColors) rec->colors.assign(pulColors, pulColors + cColors);
      break;
    case PAL_BITFIELDS:
      // Extract and Insert count on unbroken masks, and overlapping ones would mix channels when
      // LayoutFromColor ORs them together.
      ok = ContiguousMask(flRed) && ContiguousMask(flGreen) && ContiguousMask(flBlue) &&
           (flRed & flGreen) == 0 && (flRed & flBlue) == 0 && (flGreen & flBlue) == 0;
      rec->masks[0] = flRed; rec->masks[1] = flGreen; rec->masks[2] = flBlue;
      break;
    case PAL_RGB:
      // PAL_RGB and PAL_BGR are stored as bit fields with fixed masks, so the rest of the code has
      // just two modes to tell apart.
      rec->iMode = PAL_BITFIELDS;
      rec->masks[0] = 0x0000FF; rec->masks[1] = 0x00FF00; rec->masks[2] = 0xFF0000;
      break;
    case PAL_BGR:
      rec->iMode = PAL_BITFIELDS;
      rec->masks[0] = 0xFF0000; rec->masks[1] = 0x00FF00; rec->masks[2] = 0x0000FF;
      break;
    default:
      ok = false;
      break;
  }
  if (!ok) {
    delete rec;
    return nullptr;
  }
  return reinterpret_cast<HPALETTE>(rec);
}

BOOL EngDeletePalette(HPALETTE hpal) {
  const vx::NewFaultScope engine(nullptr);  // the engine's memory, not the driver's
  PaletteRecord* rec = PaletteFromHandle(hpal);
  if (!rec) return FALSE;
  rec->magic = kDeadMagic;
  delete rec;
  return TRUE;
}

ULONG PALOBJ_cGetColors(PALOBJ* ppalo, ULONG iStart, ULONG cColors, ULONG* pulColors) {
  if (!ppalo || !pulColors) return 0;
  auto* rec = static_cast<PaletteRecord*>(ppalo->pvEngine);
  if (!rec || rec->magic != kPaletteMagic || rec->iMode != PAL_INDEXED) return 0;
  const ULONG n = static_cast<ULONG>(rec->colors.size());
  // Must come before the subtraction, which would wrap for a start past the end. With 16 entries,
  // iStart 10 and cColors 20, six colours are copied and 6 is returned.
  if (iStart >= n) return 0;
  const ULONG c = std::min(cColors, n - iStart);
  for (ULONG i = 0; i < c; ++i) pulColors[i] = rec->colors[iStart + i];
  return c;
}

// Null also for a translation without a table, that is an identity or one between bit-field
// layouts; callers then have to use XLATEOBJ_iXlate.
ULONG* XLATEOBJ_piVector(XLATEOBJ* pxlo) {
  const vx::NewFaultScope engine(nullptr);  // the engine's memory, not the driver's
  return pxlo ? pxlo->pulXlate : nullptr;
}

ULONG XLATEOBJ_iXlate(XLATEOBJ* pxlo, ULONG iColor) {
  const vx::NewFaultScope engine(nullptr);  // the engine's memory, not the driver's
  // Trivial is tested first because a trivial translation between indexed formats carries a table
  // as well.
  if (!pxlo || (pxlo->flXlate & XO_TRIVIAL)) return iColor;
  if (pxlo->pulXlate) return iColor < pxlo->cEntries ? pxlo->pulXlate[iColor] : 0;
  auto* rec = static_cast<XlateRecord*>(pxlo->pvEngine);
  if (rec && rec->magic == kXlateMagic && rec->computed) {
    // Both routes give the same index; the inverse map only saves the full search, and an active
    // GenericConversion forces that search.
    if (rec->dst.indexed && !vx::eng::GenericConversion::active()) return rec->ToIndexed(iColor);
    return LayoutFromColor(rec->dst, LayoutToColor(rec->src, iColor));
  }
  return iColor;
}

namespace vx::eng {

std::vector<ULONG> PaletteColors(HPALETTE hpal) {
  PaletteRecord* rec = PaletteFromHandle(hpal);
  if (!rec || rec->iMode != PAL_INDEXED) return {};
  return rec->colors;
}

Palette Palette::Indexed(std::span<const ULONG> colors) {
  // EngCreatePalette takes a non-const pointer, hence the copy. An empty span leaves the Palette
  // without a handle, since zero colours are refused.
  std::vector<ULONG> copy(colors.begin(), colors.end());
  return Palette(EngCreatePalette(PAL_INDEXED, static_cast<ULONG>(copy.size()), copy.data(), 0, 0, 0));
}

Palette Palette::BitFields(FLONG flRed, FLONG flGreen, FLONG flBlue) {
  return Palette(EngCreatePalette(PAL_BITFIELDS, 0, nullptr, flRed, flGreen, flBlue));
}

Palette& Palette::operator=(Palette&& o) noexcept {
  Palette tmp(std::move(o));
  // The palette held before moves into tmp, whose destructor deletes it.
  std::swap(h_, tmp.h_);
  return *this;
}

Palette::~Palette() {
  if (h_) EngDeletePalette(h_);
}

PALOBJ* Palette::palobj() const {
  PaletteRecord* rec = PaletteFromHandle(h_);
  return rec ? &rec->po : nullptr;
}

std::vector<ULONG> Palette::colors() const { return PaletteColors(h_); }

bool Palette::set(ULONG iStart, std::span<const ULONG> colors) {
  PaletteRecord* rec = PaletteFromHandle(h_);
  // All or nothing: a range that does not fit changes no entry. Comparing iStart first keeps the
  // subtraction from wrapping.
  if (!rec || rec->iMode != PAL_INDEXED || iStart > rec->colors.size() ||
      colors.size() > rec->colors.size() - iStart)
    return false;
  std::copy(colors.begin(), colors.end(), rec->colors.begin() + iStart);
  return true;
}

// ---------------------------------------------------------------------------

void detail::XlateDeleter::operator()(XlateRecord* r) const {
  if (r) r->magic = kDeadMagic;
  delete r;
}

namespace {
std::unique_ptr<XlateRecord, XlateDeleter> NewXlate() {
  std::unique_ptr<XlateRecord, XlateDeleter> r(new (std::nothrow) XlateRecord);
  if (r) {
    // XLATEOBJ_iXlate finds the record through this pointer. The record lives on the heap, so the
    // pointer holds however the owning Xlate is moved.
    r->xo.pvEngine = r.get();
    r->xo.iUniq = NextUniq();
  }
  return r;
}
}  // namespace

Xlate::~Xlate() = default;

Xlate Xlate::Identity() {
  Xlate x;
  x.r_ = NewXlate();
  if (x.r_) {
    x.r_->xo.flXlate = XO_TRIVIAL;
    x.r_->xo.iSrcType = static_cast<USHORT>(PAL_INDEXED);
    x.r_->xo.iDstType = static_cast<USHORT>(PAL_INDEXED);
  }
  return x;
}

Xlate Xlate::Table(std::span<const ULONG> values) {
  Xlate x;
  if (values.empty() || values.size() > 0x10000) return x;
  x.r_ = NewXlate();
  if (!x.r_) return x;
  XlateRecord& r = *x.r_;
  r.table.assign(values.begin(), values.end());
  r.xo.flXlate = XO_TABLE;
  r.xo.iSrcType = static_cast<USHORT>(PAL_INDEXED);
  r.xo.iDstType = static_cast<USHORT>(PAL_INDEXED);
  r.xo.cEntries = static_cast<ULONG>(r.table.size());
  // Points into the vector, so the table must not be resized after this.
  r.xo.pulXlate = r.table.data();
  return x;
}

// An indexed source gets a table worked out once here; equal masks need no work; any other
// bit-field source is computed value by value. An unusable format or palette gives an empty Xlate.
Xlate Xlate::Between(ULONG srcFormat, HPALETTE srcPal, ULONG dstFormat, HPALETTE dstPal) {
  Xlate x;
  Layout src, dst;
  if (!MakeLayout(srcFormat, srcPal, &src) || !MakeLayout(dstFormat, dstPal, &dst)) return x;
  x.r_ = NewXlate();
  if (!x.r_) return x;
  XlateRecord& r = *x.r_;
  auto palType = [](const Layout& l) -> USHORT {
    if (l.indexed) return static_cast<USHORT>(PAL_INDEXED);
    if (l.masks[0] == 0xFF && l.masks[1] == 0xFF00 && l.masks[2] == 0xFF0000) return static_cast<USHORT>(PAL_RGB);
    if (l.masks[0] == 0xFF0000 && l.masks[1] == 0xFF00 && l.masks[2] == 0xFF) return static_cast<USHORT>(PAL_BGR);
    return static_cast<USHORT>(PAL_BITFIELDS);
  };
  r.xo.iSrcType = palType(src);
  r.xo.iDstType = palType(dst);
  if (dst.bpp == 1) r.xo.flXlate |= XO_TO_MONO;
  if (src.indexed) {
    const size_t n = std::min<size_t>(src.colors.size(), size_t{1} << src.bpp);
    r.table.resize(n);
    // Trivial only if every index maps to itself. Two equal palettes do not ensure that: if
    // entries 3 and 5 share a colour, 5 maps to 3 and the table is needed.
    bool identity = dst.indexed;
    for (size_t i = 0; i < n; ++i) {
      r.table[i] = LayoutFromColor(dst, src.colors[i] & 0x00FFFFFF);
      identity = identity && r.table[i] == i;
    }
    r.xo.flXlate |= identity ? XO_TRIVIAL : XO_TABLE;
    r.xo.cEntries = static_cast<ULONG>(n);
    r.xo.pulXlate = r.table.data();
  } else if (!dst.indexed && src.masks[0] == dst.masks[0] && src.masks[1] == dst.masks[1] &&
             src.masks[2] == dst.masks[2]) {
    r.xo.flXlate |= XO_TRIVIAL;
  } else {
    r.computed = true;
  }
  // Moved only now, as the code above still reads both; a computed translation needs them for each
  // lookup.
  r.src = std::move(src);
  r.dst = std::move(dst);
  return x;
}

XLATEOBJ* Xlate::get() const { return r_ ? &r_->xo : nullptr; }

void Xlate::setUniq(ULONG iUniq) {
  if (r_) r_->xo.iUniq = iUniq;
}

}  // namespace vx::eng
