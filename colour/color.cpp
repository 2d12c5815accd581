// Colour dithering: the vertex decomposition among the 16 standard colours,
// the ordered-dither placement and the pattern layouts of both colour modes.
#include <vxcolour/brush.h>
#include <vxcolour/dither.h>
#include <vxinst/device.h>

#include <cstring>

namespace {

// The standard 8 x 8 ordered-dither matrix, rows top to bottom.
constexpr BYTE kBayer[8][8] = {
    {0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26},
    {12, 44, 4, 36, 14, 46, 6, 38}, {60, 28, 52, 20, 62, 30, 54, 22},
    {3, 35, 11, 43, 1, 33, 9, 41},  {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37}, {63, 31, 55, 23, 61, 29, 53, 21}};

// Inverts kBayer: the value in a cell becomes the index and the cell's position becomes the entry.
// The matrix holds 0 to 63 once each, so every entry gets written. Value 1 sits in row 4, column
// 4, so order[1] is 36.
constexpr std::array<BYTE, DITHER_PIXELS> MakeBayerOrder() {
  std::array<BYTE, DITHER_PIXELS> order{};
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) order[kBayer[y][x]] = static_cast<BYTE>(y * 8 + x);
  return order;
}

// The 16-colour index bits of red, green and blue at the half level.
constexpr ULONG kRedBit = 1, kGreenBit = 2, kBlueBit = 4, kBrightBit = 8;

}  // namespace

const std::array<BYTE, DITHER_PIXELS> BayerOrder = MakeBayerOrder();

// Ranks the components, scales them to quarters and picks one of four cases by their sums. In each
// case the four counts add up to 64 and none is negative, so DitherPixels covers the pattern
// exactly. pVertices needs room for DITHER_MAX_VERTICES entries.
ULONG DitherVertices(ULONG rgb, DITHERVERTEX* pVertices) {
  const LONG red = static_cast<LONG>(rgb & 0xFF);
  const LONG green = static_cast<LONG>((rgb >> 8) & 0xFF);
  const LONG blue = static_cast<LONG>((rgb >> 16) & 0xFF);

  // Sort into max, mid and min in this exact order, which fixes the ties.
  LONG a = red, c = blue;
  // The index bits are swapped along with the values, so that colour() can turn a rank (max, mid,
  // min) back into the component that holds it.
  ULONG ba = kRedBit, bc = kBlueBit;
  if (red < blue) {
    a = blue;
    ba = kBlueBit;
    c = red;
    bc = kRedBit;
  }
  LONG b = green;
  ULONG bb = kGreenBit;
  if (green < c) {
    b = c;
    bb = bc;
    c = green;
    bc = kGreenBit;
  }
  if (a < b) {
    const LONG t = a;
    a = b;
    b = t;
    const ULONG tb = ba;
    ba = bb;
    bb = tb;
  }
  const LONG max = a, mid = b, min = c;
  // Adding 1 before the division lets 255 reach the full 64, while 0 stays 0 and 128 gives 32.
  const LONG M = (max + 1) / 4, m = (mid + 1) / 4, n = (min + 1) / 4;

  // A corner code: bit 0 the max component, 1 mid, 2 min, 3 bright.
  auto colour = [&](ULONG code) {
    ULONG i = 0;
    if (code & 1) i |= ba;
    if (code & 2) i |= bb;
    if (code & 4) i |= bc;
    if (code & 8) i |= kBrightBit;
    return i;
  };

  struct Corner {
    LONG count;
    ULONG code;
  };
  Corner corners[4];
  if (max + mid <= 256 && max <= 128) {
    // With components 100, 60 and 20, M, m and n are 25, 15 and 5, and the counts are 14, 20, 20
    // and 10.
    corners[0] = {2 * (32 - M), 0};
    corners[1] = {2 * (M - m), 1};
    corners[2] = {2 * (m - n), 3};
    corners[3] = {2 * n, 7};
  } else if (max + mid <= 256) {
    corners[0] = {2 * (64 - m - M), 1};
    corners[1] = {2 * (m - n), 3};
    corners[2] = {2 * n, 7};
    corners[3] = {2 * M - 64, 9};
  } else if (max + min <= 256) {
    // With 200, 100 and 40 the counts are 8, 20, 25 and 11.
    corners[0] = {128 - 2 * M - 2 * n, 3};
    corners[1] = {2 * n, 7};
    corners[2] = {M - m, 9};
    corners[3] = {M + m - 64, 11};
  } else {
    corners[0] = {2 * (64 - M), 7};
    corners[1] = {M - m, 9};
    corners[2] = {m - n, 11};
    corners[3] = {n + M - 64, 15};
  }

  ULONG cVertices = 0;
  for (const Corner& k : corners) {
    // A corner without pixels is dropped. As the counts add up to 64, at least one corner remains.
    if (k.count <= 0) continue;
    pVertices[cVertices++] = {static_cast<ULONG>(k.count), colour(k.code)};
  }
  return cVertices;
}

ULONG DitherBackground(const DITHERVERTEX* pVertices, ULONG cVertices) {
  if (cVertices <= 1) return 0;
  if (cVertices == 2) return pVertices[1].cPixels > pVertices[0].cPixels ? 1 : 0;
  ULONG last = cVertices - 1;  // vertex 3 or 4
  // The largest count wins, and the order of the strict comparisons settles ties: vertex 2 beats
  // an equal vertex 3, but vertices 1 and 0 must exceed the choice so far. Counts 14, 20, 20, 10
  // give vertex 2.
  ULONG choice = pVertices[last].cPixels > pVertices[last - 1].cPixels ? last : last - 1;
  if (pVertices[1].cPixels > pVertices[choice].cPixels) choice = 1;
  if (pVertices[0].cPixels > pVertices[choice].cPixels) choice = 0;
  return choice;
}

void DitherPixels(const DITHERVERTEX* pVertices, ULONG cVertices, BYTE* pjPixels) {
  const ULONG bg = DitherBackground(pVertices, cVertices);
  memset(pjPixels, static_cast<int>(pVertices[bg].iColor), DITHER_PIXELS);
  ULONG pos = 0;
  for (ULONG v = 0; v < cVertices && pos < DITHER_PIXELS; ++v) {
    const ULONG end = pos + pVertices[v].cPixels > DITHER_PIXELS ? DITHER_PIXELS
                                                                  : pos + pVertices[v].cPixels;
    if (v != bg) {
      for (ULONG k = pos; k < end; ++k) pjPixels[BayerOrder[k]] = static_cast<BYTE>(pVertices[v].iColor);
    }
    // The background's share of the order is skipped, not handed to the next vertex, so the
    // position ranges don't depend on which vertex is the background.
    pos = end;
  }
}

void DrvDitherColor_16(ULONG iMode, ULONG rgb, ULONG* pul) {
  BYTE* pj = reinterpret_cast<BYTE*>(pul);
  if (iMode == DM_MONOCHROME) {
    const ULONG red = rgb & 0xFF, green = (rgb >> 8) & 0xFF, blue = (rgb >> 16) & 0xFF;
    // The weights add up to 256, so white gives 255 and then 64 lit pixels, and black gives none.
    const ULONG grey = ((77 * red + 151 * green + 28 * blue) / 256 + 1) / 4;
    ULONG rows[8] = {};
    for (ULONG k = 0; k < grey && k < DITHER_PIXELS; ++k) {
      const ULONG p = BayerOrder[k];
      rows[p / 8] |= 0x80u >> (p % 8);
    }
    memcpy(pul, rows, sizeof rows);
    return;
  }
  DITHERVERTEX v[DITHER_MAX_VERTICES];
  const ULONG cv = DitherVertices(rgb, v);
  BYTE px[DITHER_PIXELS];
  DitherPixels(v, cv, px);
  for (ULONG i = 0; i < 32; ++i) pj[i] = static_cast<BYTE>((px[2 * i] << 4) | (px[2 * i + 1] & 0x0F));
}

void DrvDitherColor_256(ULONG rgb, PVOID pvOut, BOOL bRealize, ULONG* pcVertices, BYTE* pjColor1,
                        BYTE* pjColor2) {
  BYTE* pj = static_cast<BYTE*>(pvOut);
  DITHERVERTEX v[DITHER_MAX_VERTICES];
  const ULONG cv = DitherVertices(rgb, v);
  const ULONG bg = DitherBackground(v, cv);
  const BYTE jBack = Xlate16To256[v[bg].iColor & 0x0F];
  // With a single vertex the loop finds no other colour and both outputs are the same.
  BYTE jOther = jBack;
  for (ULONG i = 0; i < cv; ++i) {
    if (i != bg) {
      jOther = Xlate16To256[v[i].iColor & 0x0F];
      break;
    }
  }
  if (pcVertices) *pcVertices = cv;
  if (pjColor1) *pjColor1 = jOther;
  if (pjColor2) *pjColor2 = jBack;

  if (bRealize && cv == 1) return;
  if (bRealize && cv == 2) {
    // The minority's positions as one-bit rows.
    memset(pj, 0, 8);
    const ULONG minority = 1 - bg;
    // The minority keeps the range of BayerOrder that DitherPixels would give it. Grey 192 splits
    // into 32 and 32, the tie makes vertex 0 the background, and the 1 bits take entries 32 to 63.
    const ULONG first = minority == 0 ? 0 : v[0].cPixels;
    for (ULONG k = first; k < first + v[minority].cPixels && k < DITHER_PIXELS; ++k) {
      const ULONG p = BayerOrder[k];
      pj[p / 8] = static_cast<BYTE>(pj[p / 8] | (0x80u >> (p % 8)));
    }
    return;
  }
  BYTE px[DITHER_PIXELS];
  DitherPixels(v, cv, px);
  for (ULONG i = 0; i < DITHER_PIXELS; ++i) pj[i] = Xlate16To256[px[i] & 0x0F];
}

ULONG DrvDitherColor(DHPDEV dhpdev, ULONG iMode, ULONG rgb, ULONG* pul) {
  const VXINSTANCE* pvx = VXInstanceFromPdev(dhpdev);
  if (pul == nullptr) return DCR_DRIVER;
  // Monochrome requests take the 16-colour routine even on a 256-colour device, since only that
  // routine handles DM_MONOCHROME. The 256-colour call passes FALSE for bRealize, so pul must hold
  // 64 bytes whatever the number of vertices; the other path writes 32.
  if (pvx != nullptr && pvx->vColorCaps == Color_Cap_256 && iMode != DM_MONOCHROME) {
    DrvDitherColor_256(rgb, pul, FALSE, nullptr, nullptr, nullptr);
  } else {
    DrvDitherColor_16(iMode, rgb, pul);
  }
  return DCR_DRIVER;
}
