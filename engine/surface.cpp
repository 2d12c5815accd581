// Surfaces: engine bitmaps over engine or caller memory, device surfaces, raw
// pixel access and the iUniq stamps.
#include <platform/platform.h>

#include <atomic>
#include <cstring>
#include <new>
#include <utility>

#include "objects.h"

namespace vx::eng::detail {

namespace {
std::atomic<ULONG> g_uniq{0};  // the only process-wide state: a stamp counter

// The largest pixel allocation the engine makes or accepts (256 MiB).
constexpr uint64_t kMaxBits = 0x10000000;
// Together with kMaxBits this keeps the size arithmetic well inside 64 bits, and lets the accepted
// stride and byte count be narrowed to LONG and ULONG without loss.
constexpr LONG kMaxDim = 0x10000;
}  // namespace

// Fonts draw their stamps from here as well as surfaces. Zero is skipped when the counter wraps.
// Relaxed order is enough because only the uniqueness of the number matters, not its order
// relative to other memory.
ULONG NextUniq() {
  ULONG v;
  do {
    v = g_uniq.fetch_add(1, std::memory_order_relaxed) + 1;
  } while (v == 0);
  return v;
}

// A result of 0 means the format has no directly addressable pixels; the run-length formats fall
// in this group.
ULONG BitsPerPixel(ULONG iFormat) {
  switch (iFormat) {
    case BMF_1BPP: return 1;
    case BMF_4BPP: return 4;
    case BMF_8BPP: return 8;
    case BMF_16BPP: return 16;
    case BMF_24BPP: return 24;
    case BMF_32BPP: return 32;
    default: return 0;
  }
}

bool IsValidFormat(ULONG iFormat) { return BitsPerPixel(iFormat) != 0; }

bool IsRle(const SURFOBJ* pso) {
  return pso && (pso->iBitmapFormat == BMF_4RLE || pso->iBitmapFormat == BMF_8RLE);
}

// A surface handle is the address of its SurfaceRecord. Null or a record with a different magic
// gives nullptr.
SurfaceRecord* SurfaceFromHandle(HSURF hsurf) {
  if (!hsurf) return nullptr;
  auto* rec = reinterpret_cast<SurfaceRecord*>(hsurf);
  return rec->magic == kSurfaceMagic ? rec : nullptr;
}

// Besides finding the record, this checks that pso is the very SURFOBJ inside it. A copy of the
// structure carries the same hsurf but is refused.
SurfaceRecord* SurfaceFromObj(const SURFOBJ* pso) {
  if (!pso) return nullptr;
  SurfaceRecord* rec = SurfaceFromHandle(pso->hsurf);
  return rec && &rec->so == pso ? rec : nullptr;
}

// Gives the surface a new stamp, so that anything remembered under the old one no longer matches.
// SetPixel and WriteRow do not do this themselves; callers do it once after a whole operation.
void Touch(SURFOBJ* pso) {
  if (pso) pso->iUniq = NextUniq();
}

namespace {

// Run-length surfaces are excluded because their pvScan0 points at a code stream, not at rows of
// pixels.
bool Inside(const SURFOBJ* pso, LONG x, LONG y) {
  return pso && pso->pvScan0 && !IsRle(pso) && x >= 0 && y >= 0 && x < pso->sizlBitmap.cx &&
         y < pso->sizlBitmap.cy;
}

// pvScan0 is the top row and lDelta is negative for bottom-up bitmaps, so the row offset has to be
// computed as a signed value. y must already be checked.
BYTE* Row(const SURFOBJ* pso, LONG y) {
  return static_cast<BYTE*>(pso->pvScan0) + static_cast<ptrdiff_t>(y) * pso->lDelta;
}

// The leftmost pixel sits in the highest bits of a byte: at 1 bpp, x = 10 is byte 1 shifted right
// by 5. Wider pixels are assembled byte by byte, low byte first, so neither alignment nor the
// machine's byte order matters. x must be in range.
ULONG Load(const BYTE* row, ULONG bpp, LONG x) {
  switch (bpp) {
    case 1: return (row[x >> 3] >> (7 - (x & 7))) & 1;
    case 4: return (x & 1) ? (row[x >> 1] & 0x0F) : (row[x >> 1] >> 4);
    case 8: return row[x];
    case 16: { const BYTE* p = row + 2 * x; return p[0] | (p[1] << 8); }
    case 24: { const BYTE* p = row + 3 * x; return p[0] | (p[1] << 8) | (static_cast<ULONG>(p[2]) << 16); }
    case 32: {
      const BYTE* p = row + 4 * static_cast<ptrdiff_t>(x);
      return p[0] | (p[1] << 8) | (static_cast<ULONG>(p[2]) << 16) | (static_cast<ULONG>(p[3]) << 24);
    }
    default: return 0;
  }
}

// The inverse of Load(). At 1 and 4 bpp the byte is read, changed and written back to preserve the
// neighbouring pixels. Bits of v above the pixel width are dropped.
void Store(BYTE* row, ULONG bpp, LONG x, ULONG v) {
  switch (bpp) {
    case 1: {
      BYTE bit = static_cast<BYTE>(0x80 >> (x & 7));
      row[x >> 3] = (v & 1) ? (row[x >> 3] | bit) : (row[x >> 3] & ~bit);
      break;
    }
    case 4:
      if (x & 1) row[x >> 1] = static_cast<BYTE>((row[x >> 1] & 0xF0) | (v & 0x0F));
      else row[x >> 1] = static_cast<BYTE>((row[x >> 1] & 0x0F) | ((v & 0x0F) << 4));
      break;
    case 8: row[x] = static_cast<BYTE>(v); break;
    case 16: {
      BYTE* p = row + 2 * x;
      p[0] = static_cast<BYTE>(v); p[1] = static_cast<BYTE>(v >> 8);
      break;
    }
    case 24: {
      BYTE* p = row + 3 * x;
      p[0] = static_cast<BYTE>(v); p[1] = static_cast<BYTE>(v >> 8); p[2] = static_cast<BYTE>(v >> 16);
      break;
    }
    case 32: {
      BYTE* p = row + 4 * static_cast<ptrdiff_t>(x);
      p[0] = static_cast<BYTE>(v); p[1] = static_cast<BYTE>(v >> 8);
      p[2] = static_cast<BYTE>(v >> 16); p[3] = static_cast<BYTE>(v >> 24);
      break;
    }
    default: break;
  }
}

}  // namespace

// A pixel outside the surface reads as 0, which a caller cannot tell from a stored 0.
ULONG GetPixel(const SURFOBJ* pso, LONG x, LONG y) {
  if (!Inside(pso, x, y)) return 0;
  return Load(Row(pso, y), BitsPerPixel(pso->iBitmapFormat), x);
}

void SetPixel(SURFOBJ* pso, LONG x, LONG y, ULONG v) {
  if (!Inside(pso, x, y)) return;
  Store(Row(pso, y), BitsPerPixel(pso->iBitmapFormat), x, v);
}

// Fills all n entries whatever the input: entries off the surface, or a surface without readable
// rows, give 0. For x = -2 and n = 4, the first two are 0 and the rest are pixels 0 and 1.
void ReadRow(const SURFOBJ* pso, LONG x, LONG y, ULONG n, ULONG* out) {
  if (!out) return;
  if (!pso || !pso->pvScan0 || y < 0 || y >= pso->sizlBitmap.cy || IsRle(pso)) {
    std::memset(out, 0, sizeof(ULONG) * n);
    return;
  }
  ULONG bpp = BitsPerPixel(pso->iBitmapFormat);
  const BYTE* row = Row(pso, y);
  for (ULONG i = 0; i < n; ++i) {
    LONG xi = x + static_cast<LONG>(i);
    out[i] = (xi >= 0 && xi < pso->sizlBitmap.cx) ? Load(row, bpp, xi) : 0;
  }
}

// Values that fall outside the row are dropped, but in[] still advances with them, so the visible
// ones keep their place.
void WriteRow(SURFOBJ* pso, LONG x, LONG y, ULONG n, const ULONG* in) {
  if (!in || !pso || !pso->pvScan0 || y < 0 || y >= pso->sizlBitmap.cy || IsRle(pso)) return;
  ULONG bpp = BitsPerPixel(pso->iBitmapFormat);
  BYTE* row = Row(pso, y);
  for (ULONG i = 0; i < n; ++i) {
    LONG xi = x + static_cast<LONG>(i);
    if (xi >= 0 && xi < pso->sizlBitmap.cx) Store(row, bpp, xi, in[i]);
  }
}

}  // namespace vx::eng::detail

using namespace vx::eng::detail;

// lWidth is the row length in bytes, or 0 for rows rounded up to 4 bytes; for run-length formats
// it is the length of the code stream. When pvBits is given, the memory stays the caller's, must
// hold the whole computed size and must outlive the surface.
HBITMAP EngCreateBitmap(SIZEL sizl, LONG lWidth, ULONG iFormat, FLONG fl, PVOID pvBits) {
  const vx::NewFaultScope engine(nullptr);  // the engine's memory, not the driver's
  if (sizl.cx <= 0 || sizl.cy <= 0 || sizl.cx > kMaxDim || sizl.cy > kMaxDim || lWidth < 0)
    return nullptr;
  const bool rle = iFormat == BMF_4RLE || iFormat == BMF_8RLE;
  const ULONG bpp = BitsPerPixel(iFormat);
  if (!rle && bpp == 0) return nullptr;

  uint64_t stride = 0, cj = 0;
  if (rle) {
    // The code stream's length; the decoded pixels must stay within the engine's limit too.
    if (lWidth == 0 || static_cast<uint64_t>(sizl.cx) * static_cast<uint64_t>(sizl.cy) > kMaxBits / 4)
      return nullptr;
    // The limit above is a quarter of kMaxBits because DecodeRle() stores a 4-byte ULONG for each
    // pixel.
    cj = static_cast<uint64_t>(lWidth);
  } else {
    const uint64_t minStride = (static_cast<uint64_t>(sizl.cx) * bpp + 7) / 8;
    // For 3 pixels at 24 bpp the minimum is 9 bytes and the default 12. A row length from the
    // caller need not be a multiple of 4, only large enough.
    stride = lWidth ? static_cast<uint64_t>(lWidth) : ((static_cast<uint64_t>(sizl.cx) * bpp + 31) / 32) * 4;
    if (stride < minStride) return nullptr;
    cj = stride * static_cast<uint64_t>(sizl.cy);
  }
  if (cj == 0 || cj > kMaxBits) return nullptr;

  auto* rec = new (std::nothrow) SurfaceRecord;
  if (!rec) return nullptr;
  if (!pvBits) {
    // The trailing () zeroes the memory, even when BMF_NOZEROINIT is passed. Allocating 64-bit
    // words rounds the size up and aligns the first row.
    rec->own.reset(new (std::nothrow) uint64_t[(cj + 7) / 8]());
    if (!rec->own) {
      delete rec;
      return nullptr;
    }
    pvBits = rec->own.get();
  }
  SURFOBJ& so = rec->so;
  // The object points back at its own record; SurfaceFromObj() relies on this link.
  so.hsurf = reinterpret_cast<HSURF>(rec);
  so.sizlBitmap = sizl;
  so.cjBits = static_cast<ULONG>(cj);
  so.pvBits = pvBits;
  so.iBitmapFormat = iFormat;
  so.iType = STYPE_BITMAP;
  so.fjBitmap = static_cast<USHORT>(fl & (BMF_TOPDOWN | BMF_DONTCACHE | BMF_NOZEROINIT));
  if (!rec->own) so.fjBitmap |= static_cast<USHORT>(BMF_USERMEM);
  if (rle) {
    so.pvScan0 = pvBits;
    so.lDelta = 0;
  } else if (fl & BMF_TOPDOWN) {
    so.pvScan0 = pvBits;
    so.lDelta = static_cast<LONG>(stride);
  } else {
    // A bottom-up bitmap has its top row last in memory: with 3 rows of 4 bytes, pvScan0 is pvBits
    // + 8 and lDelta is -4, so row 2 lands on pvBits.
    so.pvScan0 = static_cast<BYTE*>(pvBits) + stride * static_cast<uint64_t>(sizl.cy - 1);
    so.lDelta = -static_cast<LONG>(stride);
  }
  so.iUniq = NextUniq();
  return reinterpret_cast<HBITMAP>(rec);
}

// Makes a record without pixel memory: neither pvBits nor pvScan0 is assigned. The format must
// still be a plain one, so its pixel depth is known.
HSURF EngCreateDeviceSurface(DHSURF dhsurf, SIZEL sizl, ULONG iFormatCompat) {
  const vx::NewFaultScope engine(nullptr);  // the engine's memory, not the driver's
  if (sizl.cx <= 0 || sizl.cy <= 0 || sizl.cx > kMaxDim || sizl.cy > kMaxDim ||
      !IsValidFormat(iFormatCompat))
    return nullptr;
  auto* rec = new (std::nothrow) SurfaceRecord;
  if (!rec) return nullptr;
  SURFOBJ& so = rec->so;
  so.dhsurf = dhsurf;
  so.hsurf = reinterpret_cast<HSURF>(rec);
  so.sizlBitmap = sizl;
  so.iBitmapFormat = iFormatCompat;
  so.iType = STYPE_DEVICE;
  so.iUniq = NextUniq();
  return reinterpret_cast<HSURF>(rec);
}

// The device handle is only recorded, never followed: the device layer matches
// it against its own handle and fills dhpdev once the driver returns the surface.
BOOL EngAssociateSurface(HSURF hsurf, HDEV hdev, FLONG flHooks) {
  const vx::NewFaultScope engine(nullptr);  // the engine's memory, not the driver's
  SurfaceRecord* rec = SurfaceFromHandle(hsurf);
  if (!rec || !hdev) return FALSE;
  rec->flHooks = flHooks;
  rec->so.hdev = hdev;
  return TRUE;
}

// The lock is a count, not exclusive access. The returned pointer leads into the record and ends
// with it, so it must not be used after EngDeleteSurface.
SURFOBJ* EngLockSurface(HSURF hsurf) {
  const vx::NewFaultScope engine(nullptr);  // the engine's memory, not the driver's
  SurfaceRecord* rec = SurfaceFromHandle(hsurf);
  if (!rec) return nullptr;
  ++rec->cLocks;
  return &rec->so;
}

// An unlock beyond the number of locks leaves the count at 0 instead of wrapping.
void EngUnlockSurface(SURFOBJ* pso) {
  const vx::NewFaultScope engine(nullptr);  // the engine's memory, not the driver's
  SurfaceRecord* rec = SurfaceFromObj(pso);
  if (rec && rec->cLocks) --rec->cLocks;
}

// Pixel memory the engine allocated goes with the record; memory supplied by the caller is left
// alone.
BOOL EngDeleteSurface(HSURF hsurf) {
  const vx::NewFaultScope engine(nullptr);  // the engine's memory, not the driver's
  SurfaceRecord* rec = SurfaceFromHandle(hsurf);
  if (!rec) return FALSE;
  rec->magic = kDeadMagic;
  delete rec;
  return TRUE;
}

namespace vx::eng {

// A row length of 0 and null bits ask for default rows in zeroed memory owned by the surface.
Bitmap Bitmap::Create(LONG cx, LONG cy, ULONG iFormat, bool topDown, FLONG fl) {
  return Over(cx, cy, iFormat, 0, nullptr, topDown, fl);
}

// Gives an empty Bitmap on any failure, so callers must test the result. A successful one holds a
// single lock for as long as it owns the surface. Run-length data has to go through FromRle().
Bitmap Bitmap::Over(LONG cx, LONG cy, ULONG iFormat, LONG lWidth, void* pvBits, bool topDown,
                    FLONG fl) {
  Bitmap b;
  if (iFormat == BMF_4RLE || iFormat == BMF_8RLE) return b;
  HBITMAP h = EngCreateBitmap(SIZEL{cx, cy}, lWidth, iFormat, fl | (topDown ? BMF_TOPDOWN : 0), pvBits);
  if (!h) return b;
  b.h_ = reinterpret_cast<HSURF>(h);
  b.so_ = EngLockSurface(b.h_);
  return b;
}

// The stream is copied into the surface's memory, so data need not outlive the call. Its size is
// checked before it is narrowed to LONG; the codes themselves are not examined until DecodeRle()
// runs.
Bitmap Bitmap::FromRle(LONG cx, LONG cy, ULONG iFormat, std::span<const BYTE> data, bool topDown) {
  Bitmap b;
  if ((iFormat != BMF_4RLE && iFormat != BMF_8RLE) || data.empty() || data.size() > kMaxBits)
    return b;
  HBITMAP h = EngCreateBitmap(SIZEL{cx, cy}, static_cast<LONG>(data.size()), iFormat,
                              topDown ? BMF_TOPDOWN : 0, nullptr);
  if (!h) return b;
  b.h_ = reinterpret_cast<HSURF>(h);
  b.so_ = EngLockSurface(b.h_);
  std::memcpy(b.so_->pvBits, data.data(), data.size());
  return b;
}

// After the swap tmp holds the surface this object had before, and its destructor releases it.
Bitmap& Bitmap::operator=(Bitmap&& o) noexcept {
  Bitmap tmp(std::move(o));
  std::swap(h_, tmp.h_);
  std::swap(so_, tmp.so_);
  return *this;
}

Bitmap::~Bitmap() {
  // The unlock has to come first, because it reads the record that the delete frees.
  if (so_) EngUnlockSurface(so_);
  if (h_) EngDeleteSurface(h_);
  h_ = nullptr;
  so_ = nullptr;
}

ULONG Bitmap::get(LONG x, LONG y) const { return detail::GetPixel(so_, x, y); }

// The stamp changes even if the pixel was outside and nothing was written.
void Bitmap::set(LONG x, LONG y, ULONG v) {
  detail::SetPixel(so_, x, y, v);
  detail::Touch(so_);
}

void Bitmap::setRow(LONG x, LONG y, std::span<const ULONG> values) {
  if (!so_ || values.empty()) return;
  detail::WriteRow(so_, x, y, static_cast<ULONG>(values.size()), values.data());
  detail::Touch(so_);
}

void Bitmap::fill(ULONG v) {
  if (!so_ || detail::IsRle(so_)) return;
  // One row of the value is built and written to every line.
  std::vector<ULONG> row(static_cast<size_t>(width()), v);
  for (LONG y = 0; y < height(); ++y) detail::WriteRow(so_, 0, y, static_cast<ULONG>(width()), row.data());
  detail::Touch(so_);
}

// Returns rows from the top down, whichever way the bitmap is stored. An empty bitmap or a
// run-length stream that fails to decode gives an empty vector, so check the size before indexing.
std::vector<ULONG> Bitmap::pixels() const {
  std::vector<ULONG> out;
  if (!so_) return out;
  if (detail::IsRle(so_)) {
    std::vector<uint8_t> defined;
    detail::DecodeRle(so_, out, defined);  // pixels the stream skips read as 0
    return out;
  }
  out.resize(static_cast<size_t>(width()) * static_cast<size_t>(height()));
  for (LONG y = 0; y < height(); ++y)
    detail::ReadRow(so_, 0, y, static_cast<ULONG>(width()), out.data() + static_cast<size_t>(y) * width());
  return out;
}

}  // namespace vx::eng
