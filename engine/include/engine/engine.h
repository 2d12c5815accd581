// Host-side C++ API of the software graphics engine: RAII owners of the engine's
// objects (bitmaps, palettes, translations, clips, brushes) and the device layer
// that loads a display driver and calls it the way the platform's engine does.
//
// Conventions:
// - Colours are 0x00BBGGRR ULONGs (red in the low byte), see Rgb().
// - Pixel values are raw: an index for 1/4/8 bpp, the packed value for 16/24/32
//   bpp (24 bpp: byte 0 is the low byte). 1 bpp: leftmost pixel in bit 7;
//   4 bpp: left pixel in the high nibble.
// - Default layouts when no palette is given: 1 bpp black/white; 4 bpp the 16
//   standard colours (black, dark red, dark green, dark yellow, dark blue, dark
//   magenta, dark cyan, grey 128, grey 192, red, green, yellow, blue, magenta,
//   cyan, white); 8 bpp a 3-3-2 colour cube (red bits 5-7, green 2-4, blue 0-1);
//   16 bpp 5-5-5 (red 0x7C00, green 0x03E0, blue 0x001F); 24 and 32 bpp red
//   0xFF0000, green 0xFF00, blue 0xFF (blue first in memory).
// - Channels narrower than 8 bits widen by bit replication; wider narrow by
//   dropping low bits. RGB to an indexed format picks the nearest palette colour
//   (squared distance, lowest index on ties).
// - Monochrome: a translation from 1 bpp is a two-entry table, entry v for bit
//   value v. The usual choice for monochrome sources and patterns, Xlate::Mono,
//   gives bit value 0 the foreground (text) colour and 1 the background colour.
//   Hatch surfaces set 1 bits on the hatch lines, so a hatch brush's translation
//   is { background, foreground }: pulXlate[0] the gaps, pulXlate[1] the lines.
#pragma once

#include <engine/ddi.h>

#include <array>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace vx::eng {

constexpr ULONG Rgb(BYTE r, BYTE g, BYTE b) {
  return static_cast<ULONG>(r) | (static_cast<ULONG>(g) << 8) | (static_cast<ULONG>(b) << 16);
}

// The six standard hatch patterns, 8 rows of one byte (leftmost pixel in bit 7),
// 1 bits on the hatch lines, indexed by HS_HORIZONTAL .. HS_DIAGCROSS.
extern const std::array<std::array<BYTE, 8>, HS_DDI_MAX> kHatchRows;
// The 16 standard colours (the 4 bpp default palette).
extern const std::array<ULONG, 16> kStandard16;

namespace detail {
struct XlateRecord;
struct ClipRecord;
struct BrushRecord;
struct DeviceRecord;
struct XlateDeleter { void operator()(XlateRecord*) const; };
struct ClipDeleter { void operator()(ClipRecord*) const; };
struct BrushDeleter { void operator()(BrushRecord*) const; };
struct DeviceDeleter { void operator()(DeviceRecord*) const; };
}  // namespace detail

// ---------------------------------------------------------------------------
// An engine palette (EngCreatePalette / EngDeletePalette).
class Palette {
 public:
  Palette() = default;
  static Palette Indexed(std::span<const ULONG> colors);           // PAL_INDEXED
  static Palette BitFields(FLONG flRed, FLONG flGreen, FLONG flBlue);  // PAL_BITFIELDS
  static Palette Standard16() { return Indexed(kStandard16); }

  Palette(Palette&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  Palette& operator=(Palette&& o) noexcept;
  Palette(const Palette&) = delete;
  Palette& operator=(const Palette&) = delete;
  ~Palette();

  explicit operator bool() const { return h_ != nullptr; }
  HPALETTE handle() const { return h_; }
  PALOBJ* palobj() const;                 // what DrvSetPalette receives
  std::vector<ULONG> colors() const;      // the entries of an indexed palette
  // Replaces entries from iStart (the engine's palette changes before DrvSetPalette).
  bool set(ULONG iStart, std::span<const ULONG> colors);

 private:
  explicit Palette(HPALETTE h) : h_(h) {}
  HPALETTE h_ = nullptr;
};

// The entries of an indexed engine palette (empty for NULL or a bit-field palette).
std::vector<ULONG> PaletteColors(HPALETTE hpal);

// ---------------------------------------------------------------------------
// An engine bitmap (EngCreateBitmap / EngLockSurface / EngDeleteSurface).
class Bitmap {
 public:
  Bitmap() = default;
  // A cx x cy bitmap in engine memory, zero-filled, scan lines of whole 32-bit words.
  static Bitmap Create(LONG cx, LONG cy, ULONG iFormat, bool topDown = true, FLONG fl = 0);
  // A bitmap over the caller's memory (lWidth bytes per scan line, 0: 32-bit aligned).
  static Bitmap Over(LONG cx, LONG cy, ULONG iFormat, LONG lWidth, void* pvBits,
                     bool topDown = true, FLONG fl = 0);
  // A BMF_4RLE or BMF_8RLE bitmap holding a copy of the code stream. Bottom-up
  // (the stream's first line is the bottom row) unless topDown.
  static Bitmap FromRle(LONG cx, LONG cy, ULONG iFormat, std::span<const BYTE> data,
                        bool topDown = false);

  Bitmap(Bitmap&& o) noexcept : h_(o.h_), so_(o.so_) { o.h_ = nullptr; o.so_ = nullptr; }
  Bitmap& operator=(Bitmap&& o) noexcept;
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;
  ~Bitmap();

  explicit operator bool() const { return so_ != nullptr; }
  SURFOBJ* so() const { return so_; }
  HSURF handle() const { return h_; }
  LONG width() const { return so_ ? so_->sizlBitmap.cx : 0; }
  LONG height() const { return so_ ? so_->sizlBitmap.cy : 0; }
  ULONG format() const { return so_ ? so_->iBitmapFormat : 0; }

  // Raw pixel access for tests and hosts; set() and fill() give a new iUniq.
  ULONG get(LONG x, LONG y) const;
  void set(LONG x, LONG y, ULONG v);
  // Pixels x.. of row y (those inside the bitmap), with one new iUniq.
  void setRow(LONG x, LONG y, std::span<const ULONG> values);
  void fill(ULONG v);
  // All pixels, top row first (width() * height() values); a run-length coded
  // bitmap decoded (skipped pixels 0; empty when the stream is malformed).
  std::vector<ULONG> pixels() const;

 private:
  HSURF h_ = nullptr;
  SURFOBJ* so_ = nullptr;
};

// ---------------------------------------------------------------------------
// A colour translation (XLATEOBJ).
class Xlate {
 public:
  Xlate() = default;
  static Xlate Identity();                               // XO_TRIVIAL
  static Xlate Table(std::span<const ULONG> values);     // XO_TABLE, indexed source
  static Xlate Mono(ULONG foreground, ULONG background)  // from 1 bpp: { foreground, background }
  {
    const ULONG v[2] = {foreground, background};
    return Table(v);
  }
  // From pixels of srcFormat with palette srcPal to dstFormat with dstPal (either
  // palette may be NULL: the format's default layout). Indexed sources get a table;
  // identical layouts give XO_TRIVIAL. Invalid formats give an empty Xlate.
  static Xlate Between(ULONG srcFormat, HPALETTE srcPal, ULONG dstFormat, HPALETTE dstPal);

  Xlate(Xlate&&) noexcept = default;
  Xlate& operator=(Xlate&&) noexcept = default;
  ~Xlate();

  explicit operator bool() const { return r_ != nullptr; }
  XLATEOBJ* get() const;
  void setUniq(ULONG iUniq);  // iUniq 0 marks a translation that must not be cached

 private:
  std::unique_ptr<detail::XlateRecord, detail::XlateDeleter> r_;
};

// While a GenericConversion scope lives, blits on this thread convert sources
// of another format the generic way, every pixel read, translated (RGB to an
// indexed format by a search of the whole palette) and packed, instead of
// through the converter chosen per format pair and the translation's inverse
// colour map. For benchmarks and tests that compare the two.
class GenericConversion {
 public:
  GenericConversion();
  ~GenericConversion();
  GenericConversion(const GenericConversion&) = delete;
  GenericConversion& operator=(const GenericConversion&) = delete;
  static bool active();  // on this thread

 private:
  bool was_;
};

// ---------------------------------------------------------------------------
// A clip object over a rectangle region (CLIPOBJ).
class Clip {
 public:
  Clip() = default;
  static Clip Trivial(const RECTL& bounds = {-0x8000000, -0x8000000, 0x8000000, 0x8000000});
  static Clip Rect(const RECTL& rcl);                   // DC_RECT
  // DC_COMPLEX over the union of the rectangles (they may overlap), kept as
  // non-overlapping rectangles in y-x bands; empty rectangles are dropped.
  static Clip Region(std::span<const RECTL> rects);

  Clip(Clip&&) noexcept = default;
  Clip& operator=(Clip&&) noexcept = default;
  ~Clip();

  explicit operator bool() const { return r_ != nullptr; }
  CLIPOBJ* get() const;
  const std::vector<RECTL>& rects() const;  // the region's rectangles, bands top to bottom

 private:
  std::unique_ptr<detail::ClipRecord, detail::ClipDeleter> r_;
};

// ---------------------------------------------------------------------------
// A brush (BRUSHOBJ). Pattern, hatch and dither brushes are realized by the
// driver of the device they are used on, on first use (BRUSHOBJ_pvGetRbrush).
class Brush {
 public:
  Brush() = default;
  static Brush Solid(ULONG iSolidColor);
  // A pattern brush over a copy of the pattern surface (any size and format);
  // xlate translates the pattern to the target's format.
  static Brush Pattern(const SURFOBJ* pattern, Xlate xlate);
  static Brush Pattern(const Bitmap& pattern, Xlate xlate) { return Pattern(pattern.so(), std::move(xlate)); }
  // A hatch brush (HS_HORIZONTAL .. HS_DIAGCROSS): foreground on the hatch lines.
  static Brush Hatch(ULONG iHatch, ULONG foreground, ULONG background);
  // A solid RGB colour the driver realizes with RB_DITHERCOLOR.
  static Brush Dither(ULONG rgb);

  Brush(Brush&&) noexcept = default;
  Brush& operator=(Brush&&) noexcept = default;
  ~Brush();

  explicit operator bool() const { return r_ != nullptr; }
  BRUSHOBJ* get() const;
  ULONG realizeCalls() const;  // how often DrvRealizeBrush was called for it

 private:
  std::unique_ptr<detail::BrushRecord, detail::BrushDeleter> r_;
};

// ---------------------------------------------------------------------------
// The device layer: loads a display driver through its DrvEnableDriver, enables
// the device (DrvEnablePDEV with 6 hatch slots and the GDIINFO / DEVINFO blocks,
// DrvCompletePDEV, DrvEnableSurface) and sends drawing calls on the device
// surface to the driver's hooked entry points. A call that needs an entry point
// the driver does not export, or a device surface the driver did not hook for
// the operation, fails (FALSE / 0). Calls between engine bitmaps go to the
// engine's own renderers. DrvEnableDriver receives DDI_ENGINE_VERSION and
// cj = sizeof(DRVENABLEDATA) (16 bytes in a 64-bit build: the whole record).
using DriverEnableFn = std::function<BOOL(ULONG iEngineVersion, ULONG cj, DRVENABLEDATA* pded)>;

class Device {
 public:
  // hDriver is handed to DrvEnablePDEV (the driver finds its instance with it).
  Device(DriverEnableFn enable, HANDLE hDriver);
  Device(Device&&) noexcept = default;
  Device& operator=(Device&& o) noexcept;  // disables the device it replaces
  ~Device();  // disables the device if it is enabled

  bool Load();     // DrvEnableDriver and the function table; Enable() loads if needed
  bool Enable();   // the enable sequence; false (nothing left enabled) on any failure
  void Disable();  // DrvDisableSurface, DrvDisablePDEV
  bool enabled() const;

  PFN function(ULONG iFunc) const;  // the driver's entry point, or NULL
  HDEV hdev() const;
  DHPDEV dhpdev() const;
  HSURF hsurf() const;
  SURFOBJ* Surface() const;  // the device surface (its dhpdev filled), NULL while not enabled
  FLONG hooks() const;       // the hooks the driver associated with its surface
  const GDIINFO& gdiInfo() const;
  const DEVINFO& devInfo() const;
  const std::array<HSURF, HS_DDI_MAX>& hatchSurfaces() const;

  // Drawing calls, with the engine's signatures.
  BOOL BitBlt(SURFOBJ* psoTrg, SURFOBJ* psoSrc, SURFOBJ* psoMask, CLIPOBJ* pco, XLATEOBJ* pxlo,
              RECTL* prclTrg, POINTL* pptlSrc, POINTL* pptlMask, BRUSHOBJ* pbo, POINTL* pptlBrush,
              ROP4 rop4);
  BOOL CopyBits(SURFOBJ* psoDest, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclDest,
                POINTL* pptlSrc);
  BOOL Paint(SURFOBJ* pso, CLIPOBJ* pco, BRUSHOBJ* pbo, POINTL* pptlBrushOrg, MIX mix);
  BOOL StrokePath(SURFOBJ* pso, PATHOBJ* ppo, CLIPOBJ* pco, BRUSHOBJ* pbo, POINTL* pptlBrushOrg,
                  LINEATTRS* pla, MIX mix);
  BOOL TextOut(SURFOBJ* pso, STROBJ* pstro, FONTOBJ* pfo, CLIPOBJ* pco, RECTL* prclExtra,
               RECTL* prclOpaque, BRUSHOBJ* pboFore, BRUSHOBJ* pboOpaque, POINTL* pptlOrg, MIX mix);
  BOOL SetPalette(const Palette& pal, FLONG fl, ULONG iStart, ULONG cColors);
  BOOL SetPalette(PALOBJ* ppalo, FLONG fl, ULONG iStart, ULONG cColors);
  // The window system's realization of the device palette after the
  // session's clients changed: DrvSetPalette again for every entry set since
  // the device was enabled (TRUE when none was).
  BOOL RealizePalette();
  // An entry of the device palette as last realized (0x00BBGGRR); false
  // when it was never set since enable.
  bool PaletteEntry(ULONG i, ULONG* color) const;
  // The driver's realization of the brush for the device surface (first use realizes).
  PVOID RealizeBrush(BRUSHOBJ* pbo);
  ULONG DitherColor(ULONG iMode, ULONG rgb, ULONG* pul);
  ULONG_PTR SaveScreenBits(ULONG iMode, ULONG_PTR ident, RECTL* prcl);
  ULONG SetPointerShape(SURFOBJ* psoMask, SURFOBJ* psoColor, XLATEOBJ* pxlo, LONG xHot, LONG yHot,
                        LONG x, LONG y, RECTL* prcl, FLONG fl);
  void MovePointer(LONG x, LONG y, RECTL* prcl);
  void AssertMode(BOOL bEnable);

 private:
  std::unique_ptr<detail::DeviceRecord, detail::DeviceDeleter> r_;
};

}  // namespace vx::eng
