// The bitmap record byte for byte, the attribute keys, the look-aside table
// and the source surface history.
#include "rig.h"

#include <vxcache/crc32.h>
#include <vxinst/device.h>
#include <vxblit/bbtrick.h>

#include <engine/engine.h>

#include <algorithm>
#include <numeric>

namespace bmstest {
namespace {

struct AttrCase {
  ULONG bpp, offset, cx, cy, controlinfo;
  ULONG chunkType, chunks;
};

TEST(BitmapAttributes, ChunkNeedsAndKey) {
  const AttrCase cases[] = {
      {1, 0, 32, 32, 0, _512B, 0},     // 16 bytes a row, exactly 512
      {1, 0, 32, 32, 8, _2K, 1},       // the control bytes tip it over
      {2, 0, 100, 100, 8, _2K, 5},     // 20 rows in each chunk
      {2, 0, 2048, 3, 8, _2K, 4},      // the first chunk holds no row
      {0, 7, 2041, 1024, 8, _2K, 129}, // 256 bytes a row: 7 rows, then 8 per chunk
      {2, 0, 10, 1, 8, _512B, 0},
      {1, 1, 4095, 2, 8, _2K, 3},      // a 4-bpp row of 2048 bytes: one row per chunk
      {0, 0, 4096, 4, 8, _2K, 2},      // 512 bytes a row
  };
  StreamRig rig;
  for (const AttrCase& c : cases) {
    const BITMAPATTRIN in{c.bpp, c.offset, c.cx, c.cy};
    ULONG crc2 = 0, chunks = 99, type = 99;
    ASSERT_TRUE(Cache_BitmapAttributes(rig.pvx(), &in, c.controlinfo, &crc2, &chunks, &type))
        << c.cx << "x" << c.cy;
    EXPECT_EQ(type, c.chunkType) << c.cx << "x" << c.cy;
    EXPECT_EQ(chunks, c.chunks) << c.cx << "x" << c.cy;
    EXPECT_EQ(crc2, c.bpp | (c.offset << 3) | ((c.cx - 1) << 6) | ((c.cy - 1) << 18) | (1u << 29));
  }
  const BITMAPATTRIN bad[] = {{0, 8, 8, 8}, {1, 2, 8, 8}, {2, 1, 8, 8}, {2, 0, 4097, 1},
                              {2, 0, 1, 2049}, {2, 0, 2049, 1}, {2, 0, 4096, 2}};
  for (const BITMAPATTRIN& in : bad) {
    ULONG crc2, chunks, type;
    EXPECT_FALSE(Cache_BitmapAttributes(rig.pvx(), &in, 8, &crc2, &chunks, &type));
  }
  const BITMAPATTRIN ok{2, 0, 8, 8};
  ULONG crc2, chunks, type;
  EXPECT_FALSE(Cache_BitmapAttributes(rig.pvx(), &ok, 1025, &crc2, &chunks, &type));
}

CHECKSURFTLB Req(ULONG_PTR h, ULONG uniq, ULONG xuniq = 0) {
  return CHECKSURFTLB{CHECKSURFTLB_CONSULT, reinterpret_cast<HSURF>(h), uniq, xuniq};
}

TEST(SurfTlb, HitRefillTranslationsAndEviction) {
  for (bool is256 : {false, true}) {
    StreamRig rig({.is256 = is256});
    VXINSTANCE* pvx = rig.pvx();
    SURFTLB* e = nullptr;
    BOOL conv = FALSE;
    CHECKSURFTLB r = Req(0x10, 5, 7);
    ASSERT_FALSE(SurfTlb_Lookup(pvx, &r, 1, 9, 9, 16, &e, &conv));
    ASSERT_NE(e, nullptr);
    SurfTlb_Fill(pvx, e, &r, 0x1234, BITMAP_CRC2_ATTRIBUTES(1, 0, 9, 9), 8, 0, _512B);
    SURFTLB* hit = nullptr;
    EXPECT_TRUE(SurfTlb_Lookup(pvx, &r, 1, 9, 9, 16, &hit, &conv));
    EXPECT_EQ(hit, e);
    EXPECT_EQ(hit->crc1, 0x1234u);
    // Another size from the same surface is no match.
    EXPECT_FALSE(SurfTlb_Lookup(pvx, &r, 1, 10, 9, 16, &hit, &conv));
    // A translation with another identity is another entry, in both modes:
    // the pixels captured through it differ.
    CHECKSURFTLB r2 = Req(0x10, 5, 8);
    EXPECT_FALSE(SurfTlb_Lookup(pvx, &r2, 1, 9, 9, 16, &hit, &conv));
    EXPECT_NE(hit, e);
    // The surface changed: its entry is refilled in place.
    CHECKSURFTLB r3 = Req(0x10, 6, 7);
    EXPECT_FALSE(SurfTlb_Lookup(pvx, &r3, 1, 9, 9, 16, &hit, &conv));
    EXPECT_EQ(hit, e);
  }
  // An 8-bpp source that converted to 4 bpp before matches its 4-bpp entry.
  StreamRig rig({.is256 = true});
  SURFTLB* e = nullptr;
  BOOL conv = FALSE;
  CHECKSURFTLB r = Req(0x20, 1);
  SurfTlb_Lookup(rig.pvx(), &r, 2, 9, 9, 0, &e, &conv);
  SurfTlb_Fill(rig.pvx(), e, &r, 1, BITMAP_CRC2_ATTRIBUTES(1, 0, 9, 9), 8, 0, _512B);
  EXPECT_TRUE(SurfTlb_Lookup(rig.pvx(), &r, 2, 9, 9, 0, &e, &conv));
  EXPECT_TRUE(conv);
  // Seventeen surfaces evict the least recently used one (0x100).
  for (ULONG_PTR h = 0x100; h < 0x100 + 17; ++h) {
    CHECKSURFTLB q = Req(h, 1);
    SURFTLB* f = nullptr;
    ASSERT_FALSE(SurfTlb_Lookup(rig.pvx(), &q, 1, 0, 0, 0, &f, &conv));
    SurfTlb_Fill(rig.pvx(), f, &q, 1, BITMAP_CRC2_ATTRIBUTES(1, 0, 0, 0), 8, 0, _512B);
  }
  CHECKSURFTLB first = Req(0x100, 1), last = Req(0x110, 1);
  EXPECT_FALSE(SurfTlb_Lookup(rig.pvx(), &first, 1, 0, 0, 0, &e, &conv));
  EXPECT_TRUE(SurfTlb_Lookup(rig.pvx(), &last, 1, 0, 0, 0, &e, &conv));
}

TEST(SurfHist, NotePredicatesAndNewFrame) {
  StreamRig rig;
  VXINSTANCE* pvx = rig.pvx();
  SURFOBJ so{};
  so.hsurf = reinterpret_cast<HSURF>(0x31);
  so.iUniq = 4;
  so.sizlBitmap = {200, 20};
  so.iBitmapFormat = BMF_8BPP;
  EXPECT_FALSE(SurfHist_IsUnchanged(pvx, &so));
  EXPECT_TRUE(SurfHist_IsNewFrame(pvx, &so, nullptr, nullptr, 5, 6) == FALSE);
  SurfHist_Note(pvx, &so, nullptr, 5, 6);
  EXPECT_TRUE(SurfHist_IsUnchanged(pvx, &so));
  EXPECT_TRUE(SurfHist_IsUnchangedTrivial(pvx, &so));
  EXPECT_FALSE(SurfHist_HasChanged(pvx, &so));
  so.iUniq = 5;
  EXPECT_TRUE(SurfHist_HasChanged(pvx, &so));
  EXPECT_TRUE(SurfHist_IsChangedSameXlate(pvx, &so, 0));
  EXPECT_FALSE(SurfHist_IsChangedSameXlate(pvx, &so, 9));  // 16 colours: the translation counts
  SurfHist_Note(pvx, &so, nullptr, 5, 6);
  so.iUniq = 4;
  EXPECT_TRUE(SurfHist_HasChanged(pvx, &so));  // the changed flag stays
  so.fjBitmap = BMF_DONTCACHE;
  EXPECT_FALSE(SurfHist_IsUnchanged(pvx, &so));
  // A new surface of the same wide strip drawn at the same place.
  SURFOBJ next = so;
  next.fjBitmap = 0;
  next.hsurf = reinterpret_cast<HSURF>(0x38);
  EXPECT_TRUE(SurfHist_IsNewFrame(pvx, &next, nullptr, nullptr, 5, 6));
  EXPECT_FALSE(SurfHist_IsNewFrame(pvx, &next, nullptr, nullptr, 5, 7));
  next.sizlBitmap = {150, 20};  // 150 / 8 = 18 is not above 20
  EXPECT_FALSE(SurfHist_IsNewFrame(pvx, &next, nullptr, nullptr, 5, 6));
  // Eight surfaces in one bucket: the least recently used one is forgotten.
  for (ULONG_PTR h = 7; h <= 7 * 8; h += 7) {
    SURFOBJ s = so;
    s.fjBitmap = 0;
    s.hsurf = reinterpret_cast<HSURF>(h);
    SurfHist_Note(pvx, &s, nullptr, 0, 0);
  }
  EXPECT_EQ(SurfHist_Lookup(pvx, reinterpret_cast<HSURF>(7), FALSE), nullptr);
  EXPECT_NE(SurfHist_Lookup(pvx, reinterpret_cast<HSURF>(14), FALSE), nullptr);
  EXPECT_NE(SurfHist_Lookup(pvx, reinterpret_cast<HSURF>(0x31), FALSE), nullptr);
}

// The client's screen pixel (x, y).
ULONG ClientPixel(StreamRig& rig, LONG x, LONG y) {
  return rig.client().state().screen.bitmap().get(x, y);
}

TEST(DataStreamBitmap, Created4bppThenReferenced) {
  StreamRig rig;  // 16 colours
  Bytes px(16 * 32);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<BYTE>(i * 7);
  DSBITMAP d = Descriptor(BMF_DS_4BPP, 32, 32, px, 16);
  ASSERT_TRUE(rig.Send(&d, 0, nullptr, 10, 20));
  Bytes b = rig.Take();
  ASSERT_GE(b.size(), 4u + 4 + 2 + 2 + 512);
  EXPECT_EQ(Bytes(b.begin() + 4, b.begin() + 8), (Bytes{0x50, 0x00, 0x1F, 0x1F}));
  const ULONG number = b[8] | (b[9] << 8);
  EXPECT_EQ(Bytes(b.begin() + 10, b.begin() + 12), (Bytes{0x00, 0x02}));  // 512 raw bytes
  EXPECT_EQ(b.size(), 12u + 512);
  EXPECT_EQ(rig.cache().gcache.p_2KLock, nullptr);
  EXPECT_EQ(ClientPixel(rig, 10, 20), 0u);
  EXPECT_EQ(ClientPixel(rig, 11, 20), 0u);
  EXPECT_EQ(ClientPixel(rig, 13, 20), 7u);  // byte 1 is 0x07

  ASSERT_TRUE(rig.Send(&d, 0, nullptr, 100, 20));
  b = rig.Take();
  EXPECT_EQ(Bytes(b.begin() + 4, b.end()),
            (Bytes{static_cast<BYTE>(0x80 | 0x20 | 0x10 | (number >> 8)),
                   static_cast<BYTE>(number)}));
  EXPECT_EQ(ClientPixel(rig, 103, 20), 7u);
  EXPECT_EQ(ClientPixel(rig, 131, 51), ClientPixel(rig, 41, 51));
}

TEST(DataStreamBitmap, Chained8bppInFiveSectionsAndReference) {
  StreamRig rig({.is256 = true});
  Bytes px = [] {
    Bytes v(100 * 100);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<BYTE>((i * 31) ^ (i >> 7));
    return v;
  }();
  DSBITMAP d = Descriptor(BMF_DS_8BPP, 100, 100, px, 100);
  ASSERT_TRUE(rig.Send(&d, 0));
  Bytes b = rig.Take();
  // Form C stored, 8 bpp without translation; then the first section's number.
  EXPECT_EQ(b[4], 0x60);
  EXPECT_EQ(rig.cache().gcache.p_2KLock, nullptr);
  const auto& chains = rig.client().state().bitmapChains;
  ASSERT_EQ(chains.size(), 1u);
  EXPECT_EQ(chains.begin()->second.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(chains.begin()->second[i], rig.stream().ChainHandles[i]);
  for (LONG y : {0, 19, 20, 99})
    for (LONG x : {0, 57, 99}) EXPECT_EQ(ClientPixel(rig, x, y), px[y * 100 + x]) << x << "," << y;

  // Again at another place: a two-byte reference and the colour trailer.
  DSBITMAP again = Descriptor(BMF_DS_8BPP, 100, 100, px, 100);
  ASSERT_TRUE(rig.Send(&again, 0, nullptr, 300, 200));
  b = rig.Take();
  EXPECT_EQ(b.size(), 4u + 2 + 1);
  EXPECT_EQ(b[4] & 0xF0, 0x80);
  EXPECT_EQ(b[6], 0x01);  // no translation
  EXPECT_EQ(ClientPixel(rig, 300 + 57, 200 + 99), px[99 * 100 + 57]);
}

TEST(DataStreamBitmap, RowsLongerThanTheFirstChunk) {
  StreamRig rig({.is256 = true, .largeCache = 2 * 1024 * 1024, .hRes = 1280, .vRes = 1024});
  Bytes px(2048 * 2);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<BYTE>(i % 251);
  DSBITMAP d = Descriptor(BMF_DS_8BPP, 2048, 2, px, 2048);
  ASSERT_TRUE(rig.Send(&d, 0));
  Bytes b = rig.Take(false);  // wider than any screen: only a part of it is ever drawn
  // Header, then two object numbers before the first section's header.
  const USHORT first = static_cast<USHORT>(b[8] | (b[9] << 8));
  const USHORT second = static_cast<USHORT>(b[10] | (b[11] << 8));
  EXPECT_EQ(second, rig.stream().ChainHandles[0]);
  EXPECT_NE(first, second);
  // Each further chunk holds one row.
  const USHORT third = static_cast<USHORT>(b[12 + 2 + 2048] | (b[12 + 2 + 2048 + 1] << 8));
  EXPECT_EQ(third, rig.stream().ChainHandles[1]);
  EXPECT_EQ(b.size(), 4u + 4 + 2 * 2 + 2 * (2 + 2048) + 2);
}

TEST(DataStreamBitmap, EightZeroBytesAreRunLengthCoded) {
  StreamRig rig;
  Bytes px(8, 0);
  DSBITMAP d = Descriptor(BMF_DS_4BPP, 16, 1, px, 8);
  ASSERT_TRUE(rig.Send(&d, CTXDS_BM_NOCONVERT | CTXDS_BM_NOCACHE | CTXDS_BM_NOALLOC));
  EXPECT_EQ(rig.Take(), (Bytes{0x02, 0, 0, 0, 0x10, 0x00, 0x0F, 0x00, 0x02, 0x80, 0x82, 0x46}));
}

// A raw section handed over with the bytes before it: in one piece up to
// 2047 bytes, else in two (through the first 100 data bytes, then the rest);
// the client sees the same stream either way.
TEST(DataStreamBitmap, LongRawSectionIsHandedOverInTwoPieces) {
  struct Case {
    ULONG cx;
    std::vector<ULONG> writes;
  };
  const Case cases[] = {
      {62, {4 + 4 + 2 + 64 * 31}},           // 1994 bytes: one hand-over
      {64, {4 + 4 + 2 + 100, 2048 - 100}},   // 2058 bytes: two
  };
  for (const Case& c : cases) {
    StreamRig rig;  // 16 colours: sections are not packed
    const ULONG dib = (c.cx + 1) / 2;
    Bytes px(dib * 64);
    ULONG v = 12345;
    for (BYTE& b : px) {  // no runs: run-length code is never shorter
      v = v * 1103515245 + 12345;
      b = static_cast<BYTE>(v >> 16);
      if (b == 0x82) b = 0x83;
    }
    DSBITMAP d = Descriptor(BMF_DS_4BPP, c.cx, 64, px, static_cast<LONG>(dib));
    ASSERT_TRUE(rig.Send(&d, CTXDS_BM_NOCONVERT | CTXDS_BM_NOCACHE | CTXDS_BM_NOALLOC, nullptr,
                         5, 7));
    EXPECT_EQ(rig.TakeWrites(), c.writes) << c.cx;
    Bytes b = rig.Take();
    ASSERT_EQ(b.size(), 4u + 4 + 2 + dib * 64);
    EXPECT_EQ(b[8] | (b[9] << 8), static_cast<int>(dib * 64));  // raw, unpacked
    EXPECT_TRUE(std::equal(px.begin(), px.end(), b.begin() + 10));
    for (LONG y : {0, 31, 63})
      for (LONG x : {0, 1, static_cast<LONG>(c.cx) - 1}) {
        const BYTE byte = px[y * dib + x / 2];
        EXPECT_EQ(ClientPixel(rig, 5 + x, 7 + y), (x & 1) ? byte & 0xFu : byte >> 4u)
            << c.cx << ": " << x << "," << y;
      }
  }
}

// A bitmap the client does not keep reserves no control bytes, whichever
// way the lookup declined it: with rows of 16 bytes the first section holds
// 128 rows, not 127, and the client cuts the packed sections the same way.
TEST(DataStreamBitmap, UncachedSectionsReserveNoControlBytes) {
  StreamRig rig({.is256 = true, .largeCache = 0});
  Bytes px(16 * 300);
  for (size_t i = 0; i < px.size(); ++i) px[i] = ((i / 16 + i % 16) % 3) ? 0x05 : 0xF9;
  DSBITMAP d = Descriptor(BMF_DS_8BPP, 16, 300, px, 16);
  const CHECKSURFTLB chk = Req(0x99, 3);
  ASSERT_TRUE(rig.Send(&d, CTXDS_BM_NOCONVERT, &chk));
  Bytes b = rig.Take();
  EXPECT_EQ(b[4], 0x20);  // 8 bpp, not stored
  const USHORT header = static_cast<USHORT>(b[8] | (b[9] << 8));
  EXPECT_EQ(header >> 12, PACKED_PIXEL_1BPP);
  EXPECT_EQ(header & 0xFFF, 2u + 128 * 16 / 8);
  for (LONG y : {0, 127, 128, 255, 256, 299})
    for (LONG x : {0, 7, 15}) EXPECT_EQ(ClientPixel(rig, x, y), px[y * 16 + x]) << x << "," << y;
}

TEST(DataStreamBitmap, MustCacheWithoutCacheSendsNothing) {
  StreamRig rig({.largeCache = 0});
  Bytes px(8, 0x11);
  DSBITMAP d = Descriptor(BMF_DS_4BPP, 16, 1, px, 8);
  EXPECT_FALSE(rig.Send(&d, CTXDS_BM_MUSTCACHE));
  EXPECT_TRUE(rig.Take().empty());
}

TEST(DataStreamBitmap, ColourMapCodes) {
  StreamRig rig({.is256 = true});
  Bytes px(4 * 2, 0x12);
  ULONG defaultMap[16];
  std::copy(std::begin(DefaultColorMap16), std::end(DefaultColorMap16), defaultMap);
  ULONG custom[8] = {9, 8, 7, 6, 5, 4, 3, 2};
  auto send = [&](ULONG* v, ULONG n) {
    DSBITMAP d = Descriptor(BMF_DS_4BPP, 8, 2, px, 4);
    d.PaletteCount = n;
    d.pulXlatVector = v;
    EXPECT_TRUE(rig.Send(&d, CTXDS_BM_NOCACHE));
    return rig.Take();
  };
  EXPECT_EQ(send(defaultMap, 16)[4], 0x10);  // COLORMAP_DEFAULT
  Bytes b = send(custom, 8);
  EXPECT_EQ(b[4], 0x11);  // COLORMAP_NEW and its map: 8 entries, 8 zeros
  EXPECT_EQ(Bytes(b.begin() + 8, b.begin() + 24),
            (Bytes{9, 8, 7, 6, 5, 4, 3, 2, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(send(custom, 8)[4], 0x12);   // COLORMAP_SAME
  EXPECT_EQ(send(nullptr, 0)[4], 0x11);  // the identity is new
  EXPECT_EQ(send(nullptr, 0)[4], 0x12);
  EXPECT_EQ(ClientPixel(rig, 1, 0), 2u);  // pixel 2 drawn through the identity
  VXRunResets(rig.pvx());                 // a connection: 16 zeros again
  ULONG zeros[16] = {};
  EXPECT_EQ(send(zeros, 16)[4], 0x12);
}

// The fallback reads the shadow screen: 16-colour rectangles at odd and
// even edges, 256-colour ones byte for byte.
TEST(BitBltTrick, ShadowScreenRectangles) {
  for (bool is256 : {false, true}) {
    StreamRig rig({.is256 = is256});
    vx::eng::Bitmap pvb =
        vx::eng::Bitmap::Create(640, 480, is256 ? BMF_8BPP : BMF_4BPP);
    for (LONG y = 0; y < 16; ++y)
      for (LONG x = 0; x < 16; ++x) pvb.set(x, y, static_cast<ULONG>((x * 3 + y) % (is256 ? 256 : 16)));
    DEVSURF ds{};
    ds.psoPVB = pvb.so();
    rig.pvx()->vpdsurf = &ds;
    const RECTL rects[] = {{3, 10, 8, 12}, {4, 0, 9, 1}, {7, 5, 8, 6}, {0, 0, 16, 16}};
    for (const RECTL& r : rects) {
      ASSERT_TRUE(BitBltTrick(rig.pvx(), &r));
      Bytes b = rig.Take();
      EXPECT_EQ(b[0], 0x02);
      EXPECT_EQ(b[1], r.left);
      EXPECT_EQ(b[2], r.top);
      EXPECT_EQ(b[4] & 0x40, 0);  // never stored
      if (!is256) {
        EXPECT_EQ(b[5] >> 7, r.left & 1);
      }
      for (LONG y = r.top; y < r.bottom; ++y)
        for (LONG x = r.left; x < r.right; ++x)
          EXPECT_EQ(ClientPixel(rig, x, y), pvb.get(x, y)) << x << "," << y;
    }
    rig.pvx()->vpdsurf = nullptr;
  }
}

}  // namespace
}  // namespace bmstest
