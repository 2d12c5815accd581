// The engine's own records behind the handles and public objects.
#pragma once
#include <engine/engine.h>

#include "internal.h"
#include "inverse.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace vx::eng::detail {

// A fresh non-zero stamp for iUniq fields (surfaces, translations, clips).
ULONG NextUniq();

constexpr ULONG kSurfaceMagic = 0x46525356;  // "VSRF"
constexpr ULONG kPaletteMagic = 0x4C415056;  // "VPAL"
constexpr ULONG kXlateMagic = 0x544C5856;    // "VXLT"
constexpr ULONG kClipMagic = 0x50494C56;     // "VLIP"
constexpr ULONG kBrushMagic = 0x48525256;    // "VRRH"
constexpr ULONG kDeviceMagic = 0x56454456;   // "VDEV"
constexpr ULONG kDeadMagic = 0xDEADDEAD;

struct SurfaceRecord {
  SURFOBJ so{};
  ULONG magic = kSurfaceMagic;
  std::unique_ptr<uint64_t[]> own;  // engine-owned pixel memory
  ULONG cLocks = 0;
  FLONG flHooks = 0;  // from EngAssociateSurface, for the device in so.hdev
};
SurfaceRecord* SurfaceFromHandle(HSURF hsurf);
SurfaceRecord* SurfaceFromObj(const SURFOBJ* pso);  // NULL for records the engine did not make

// How pixel values of one format map to colours.
struct Layout {
  ULONG bpp = 0;
  bool indexed = false;
  std::vector<ULONG> colors;  // indexed
  FLONG masks[3] = {0, 0, 0};  // red, green, blue of a bit-field layout
};
bool MakeLayout(ULONG iFormat, HPALETTE hpal, Layout* out);
ULONG LayoutToColor(const Layout& l, ULONG v);    // pixel value -> 0x00BBGGRR
ULONG LayoutFromColor(const Layout& l, ULONG c);  // 0x00BBGGRR -> pixel value

struct PaletteRecord {
  PALOBJ po{};
  ULONG magic = kPaletteMagic;
  ULONG iMode = 0;
  std::vector<ULONG> colors;
  FLONG masks[3] = {0, 0, 0};
};
PaletteRecord* PaletteFromHandle(HPALETTE hpal);

struct XlateRecord {
  XLATEOBJ xo{};
  ULONG magic = kXlateMagic;
  std::vector<ULONG> table;
  bool computed = false;  // RGB source: each value goes through src and dst layouts
  Layout src, dst;
  // A computed translation to an indexed destination: the nearest-entry map,
  // built on first use (from any thread) and kept with the translation.
  std::once_flag inverseOnce;
  InverseColorMap inverse;
  InverseColorMap& Inverse();
  ULONG ToIndexed(ULONG v) { return Inverse().Nearest(LayoutToColor(src, v)); }
};

struct ClipRecord {
  CLIPOBJ co{};
  ULONG magic = kClipMagic;
  std::vector<RECTL> rects;  // y-x banded, top band first, left to right
  std::vector<RECTL> order;  // the current enumeration
  size_t pos = 0;
};

// What the device layer tells a brush before it is used on a device surface.
struct BrushBinding {
  PFN_DrvRealizeBrush pfnRealize = nullptr;
  PFN_DrvDitherColor pfnDither = nullptr;
  DHPDEV dhpdev = nullptr;
  SURFOBJ* psoTarget = nullptr;
  std::array<HSURF, HS_DDI_MAX> ahsurfPat{};
};

enum class BrushKind { Solid, Pattern, Hatch, Dither };

struct BrushRecord {
  BRUSHOBJ bo{};
  ULONG magic = kBrushMagic;
  BrushKind kind = BrushKind::Solid;
  Bitmap pattern;     // pattern brush: copy of the pattern; hatch: the standard hatch
  Xlate xlate;        // pattern and hatch brushes
  ULONG iHatch = HS_DDI_MAX;
  ULONG rgb = 0;      // dither brush
  BrushBinding bind;
  bool bound = false;
  bool tried = false;  // DrvRealizeBrush was called for the current binding
  std::vector<std::max_align_t> rbrush;
  ULONG cRealize = 0;
};
void BindBrush(BRUSHOBJ* pbo, const BrushBinding& b);

struct DeviceRecord {
  ULONG magic = kDeviceMagic;
  DriverEnableFn enable;
  HANDLE hDriver = nullptr;
  bool loaded = false;
  bool pdevEnabled = false;
  std::array<PFN, INDEX_LAST + 1> fn{};
  DHPDEV dhpdev = nullptr;
  HSURF hsurf = nullptr;
  SURFOBJ* pso = nullptr;
  GDIINFO gdi{};
  DEVINFO devinfo{};
  std::array<HSURF, HS_DDI_MAX> ahsurfPat{};
  // The device palette as realized through DrvSetPalette since enable:
  // entries [paletteLo, paletteHi) have been set.
  std::array<ULONG, 256> palette{};
  ULONG paletteLo = 256, paletteHi = 0;
};

}  // namespace vx::eng::detail
