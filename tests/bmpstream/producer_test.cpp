// The source blit producer on a whole driver instance (its paths, declines
// and the converted-bitmap slot shared between commands), and the BITBLT
// packets byte for byte as the client receives them.
#include "../replay_util.h"

#include <vxreplay/replay.h>

#include <vxbmp/bmp.h>
#include <vxinst/instance.h>
#include <vxgen/vxgen.h>

#include <engine/engine.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using vx::test::TestName;

using vx::client::PrefsFor;
using vx::replay::Replay;
using vx::replay::ReplayOptions;
using vx::eng::Bitmap;
using vx::eng::Clip;
using vx::eng::Xlate;
using Bytes = std::vector<BYTE>;

Bitmap Source(ULONG format, LONG cx, LONG cy, FLONG fl = 0, ULONG seed = 1) {
  Bitmap b = Bitmap::Create(cx, cy, format, true, fl);
  const ULONG mask = format == BMF_1BPP   ? 1
                     : format == BMF_4BPP ? 15
                     : format == BMF_8BPP ? 255
                                          : 0xFFFFFF;
  for (LONG y = 0; y < cy; ++y)
    for (LONG x = 0; x < cx; ++x) b.set(x, y, ((x / 3) * 37 + (y / 2) * 11 + seed * 101) & mask);
  return b;
}

class Session {
 public:
  explicit Session(bool is256, ULONG largeCache = 512 * 1024, USHORT tinyCache = 8192) {
    ReplayOptions o;
    o.name = TestName();
    o.recordStreams = true;
    r_ = std::make_unique<Replay>(o);
    EXPECT_TRUE(r_->ok());
    EXPECT_EQ(r_->Connect(PrefsFor(is256, {640, 480}, largeCache, tinyCache)), 0);
    EXPECT_TRUE(r_->Enable());
    r_->Drain();
    seen_ = r_->Stream(0).size();
  }

  VXINSTANCE* pvx() const { return r_->instance(); }
  BMPSTREAMSTATE& slot() const { return *pvx()->pBmpStream; }
  ULONG ScreenFormat() const {
    return pvx()->vColorCaps == Color_Cap_256 ? BMF_8BPP : BMF_4BPP;
  }

  // A BITBLT command with the source captured (nullptr: declined).
  VXCOMMAND* Capture(SURFOBJ* pso, XLATEOBJ* pxlo, RECTL trg, POINTL src,
                     CLIPOBJ* pco = nullptr, BOOL holdsQueueLock = FALSE) {
    VXCOMMAND* p = AllocVXCommand(pvx());
    EXPECT_NE(p, nullptr);
    p->CmdID = VXCOMMAND_BITBLT;
    if (StoreBitmapInfo(pvx(), pso, pxlo, &trg, &src, pco, p, holdsQueueLock)) return p;
    const BitBltData* d = VXOpData<BitBltData>(p);
    EXPECT_EQ(d->AllocType, BMALLOC_NONE);
    EXPECT_EQ(d->pvStuff1, nullptr);
    EXPECT_EQ(d->pvStuff2, nullptr);
    FreeVXCommand(pvx(), p);
    return nullptr;
  }

  // Blits through the engine's entry point and returns the bytes the client
  // received for it.
  Bytes Blit(const Bitmap& src, XLATEOBJ* pxlo, RECTL trg, POINTL ptl, CLIPOBJ* pco = nullptr,
             ROP4 rop = 0xCCCC, BRUSHOBJ* pbo = nullptr) {
    POINTL org{0, 0};
    EXPECT_TRUE(r_->device().BitBlt(r_->surface(), src.so(), nullptr, pco, pxlo, &trg, &ptl,
                                    nullptr, pbo, &org, rop));
    r_->Drain();
    Bytes all = r_->Stream(0);
    Bytes b(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return b;
  }

  void ExpectMatch() {
    std::string report;
    EXPECT_TRUE(r_->Compare(&report)) << report;
  }

 private:
  std::unique_ptr<Replay> r_;
  size_t seen_ = 0;
};

// ---------------------------------------------------------------------------
// The producer.

TEST(StoreBitmapInfo, DeclinesOversizeTinyTargetsAndVolatileClipLists) {
  Session s(false);
  struct Case {
    const char* what;
    ULONG format;
    LONG cx, cy;
    RECTL trg;
    FLONG fl;
    bool complexClip;
    bool accepted;
  };
  const Case cases[] = {
      {"1 bpp 2049 wide", BMF_1BPP, 2049, 10, {0, 0, 100, 10}, 0, false, false},
      {"1 bpp 1025 high", BMF_1BPP, 64, 1025, {0, 0, 64, 400}, 0, false, false},
      {"4 bpp 4081 wide", BMF_4BPP, 4081, 10, {0, 0, 600, 10}, 0, false, false},
      {"4 bpp 4080 wide", BMF_4BPP, 4080, 10, {0, 0, 600, 10}, 0, false, true},
      {"10 x 10 of 256 x 256", BMF_4BPP, 256, 256, {0, 0, 10, 10}, 0, false, false},
      {"32 x 32 icon of a strip", BMF_4BPP, 2048, 32, {0, 0, 32, 32}, 0, false, true},
      {"volatile through a clip list", BMF_4BPP, 64, 48, {0, 0, 64, 48}, BMF_DONTCACHE, true,
       false},
      {"volatile without a clip", BMF_4BPP, 64, 48, {0, 0, 64, 48}, BMF_DONTCACHE, false, true},
  };
  const RECTL parts[] = {{0, 0, 10, 10}, {20, 5, 30, 40}, {5, 40, 60, 48}};
  Clip region = Clip::Region(parts);
  // Every surface stays alive so that no handle is reused: the history
  // would take a new surface with an old handle for the old one, changed.
  std::vector<Bitmap> keep;
  for (const Case& c : cases) {
    keep.push_back(Bitmap::Create(c.cx, c.cy, c.format, true, c.fl));
    const Bitmap& src = keep.back();
    Xlate x = c.format == BMF_1BPP ? Xlate::Mono(12, 3) : Xlate();
    VXCOMMAND* p = s.Capture(src.so(), x ? x.get() : nullptr, c.trg, {0, 0},
                             c.complexClip ? region.get() : nullptr);
    EXPECT_EQ(p != nullptr, c.accepted) << c.what;
    if (p != nullptr) FreeVXCommand(s.pvx(), p);
  }
  // A small part of a large source is taken once the history has seen the
  // source unchanged.
  Bitmap big = Source(BMF_4BPP, 256, 256);
  VXCOMMAND* whole = s.Capture(big.so(), nullptr, {0, 0, 256, 256}, {0, 0});
  ASSERT_NE(whole, nullptr);
  FreeVXCommand(s.pvx(), whole);
  VXCOMMAND* part = s.Capture(big.so(), nullptr, {0, 0, 10, 10}, {40, 40});
  EXPECT_NE(part, nullptr);
  if (part) FreeVXCommand(s.pvx(), part);
  // Once drawn into, only the whole of it is taken.
  big.set(0, 0, 3);
  EXPECT_EQ(s.Capture(big.so(), nullptr, {0, 0, 100, 100}, {0, 0}), nullptr);
  whole = s.Capture(big.so(), nullptr, {0, 0, 256, 256}, {0, 0});
  EXPECT_NE(whole, nullptr);
  if (whole) FreeVXCommand(s.pvx(), whole);
}

// How the pixels are held: a plain copy in the slot (shared while the
// surface is unchanged), a private copy for a volatile source, a converted
// copy in the slot shared by every command with the same translation.
TEST(StoreBitmapInfo, SlotIsSharedByCommandsOfTheSameSource) {
  for (bool is256 : {false, true}) {
    Session s(is256);
    BMPSTREAMSTATE& slot = s.slot();
    const ULONG native = is256 ? BMF_8BPP : BMF_4BPP;

    Bitmap plain = Source(native, 40, 30);
    VXCOMMAND* a = s.Capture(plain.so(), nullptr, {0, 0, 40, 30}, {0, 0});
    VXCOMMAND* b = s.Capture(plain.so(), nullptr, {50, 0, 90, 30}, {0, 0});
    ASSERT_TRUE(a && b);
    EXPECT_EQ(VXOpData<BitBltData>(a)->AllocType, BMALLOC_SLOT);
    EXPECT_EQ(VXOpData<BitBltData>(b)->AllocType, BMALLOC_SLOT);
    EXPECT_EQ(VXOpData<BitBltData>(a)->pvScan0, VXOpData<BitBltData>(b)->pvScan0);
    EXPECT_NE(slot.pConvertedBitmapBits, nullptr);
    EXPECT_EQ(slot.ConvertedBitmapReferenceCount, 2);
    FreeVXCommand(s.pvx(), a);
    EXPECT_EQ(slot.ConvertedBitmapReferenceCount, 1);
    FreeVXCommand(s.pvx(), b);
    EXPECT_EQ(slot.ConvertedBitmapReferenceCount, 0);

    Bitmap vol = Source(native, 40, 30, BMF_DONTCACHE);
    VXCOMMAND* c = s.Capture(vol.so(), nullptr, {0, 0, 40, 30}, {0, 0});
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(VXOpData<BitBltData>(c)->AllocType, BMALLOC_COPY);
    EXPECT_EQ(slot.ConvertedBitmapReferenceCount, 0);
    FreeVXCommand(s.pvx(), c);

    // 16 bpp is converted to the screen's format through its translation.
    Bitmap deep = Source(BMF_16BPP, 40, 30);
    Xlate x = Xlate::Between(BMF_16BPP, nullptr, s.ScreenFormat(), nullptr);
    ASSERT_TRUE(x);
    a = s.Capture(deep.so(), x.get(), {0, 0, 40, 30}, {0, 0});
    b = s.Capture(deep.so(), x.get(), {50, 0, 90, 30}, {0, 0});
    ASSERT_TRUE(a && b);
    const BitBltData* da = VXOpData<BitBltData>(a);
    EXPECT_EQ(da->AllocType, BMALLOC_SLOT);
    EXPECT_EQ(da->ulBPP, is256 ? BMF_DS_8BPP : BMF_DS_4BPP);
    EXPECT_EQ(da->PaletteCount, 0u);
    EXPECT_EQ(VXOpData<BitBltData>(b)->AllocType, BMALLOC_SLOT);
    EXPECT_EQ(VXOpData<BitBltData>(b)->pvScan0, da->pvScan0);
    EXPECT_EQ(slot.ConvertedBitmapReferenceCount, 2);
    EXPECT_EQ(slot.bConvertedTranslated, 1u);
    EXPECT_EQ(slot.iXlateUniqConverted, x.get()->iUniq);

    // Another source while the slot is referenced: a holder of the queue
    // lock never waits, it keeps its own converted copy.
    Bitmap other = Source(BMF_16BPP, 20, 20, 0, 7);
    VXCOMMAND* c2 = s.Capture(other.so(), x.get(), {0, 40, 20, 60}, {0, 0}, nullptr, TRUE);
    ASSERT_NE(c2, nullptr);
    EXPECT_EQ(VXOpData<BitBltData>(c2)->AllocType, BMALLOC_SURFACE);
    EXPECT_EQ(slot.hsurfConverted, deep.so()->hsurf);
    FreeVXCommand(s.pvx(), c2);
    FreeVXCommand(s.pvx(), a);
    FreeVXCommand(s.pvx(), b);
    EXPECT_EQ(slot.ConvertedBitmapReferenceCount, 0);
  }
}

// A producer without the queue lock waits until the last reference to the
// slot is gone, then takes the slot over.
TEST(StoreBitmapInfo, ProducerWaitsForTheSlotToBeReleased) {
  Session s(true);
  BMPSTREAMSTATE& slot = s.slot();
  Xlate x = Xlate::Between(BMF_24BPP, nullptr, BMF_8BPP, nullptr);
  Bitmap first = Source(BMF_24BPP, 30, 20);
  Bitmap second = Source(BMF_24BPP, 30, 20, 0, 5);
  for (int round = 0; round < 20; ++round) {
    Bitmap& held = round % 2 ? second : first;
    Bitmap& next = round % 2 ? first : second;
    VXCOMMAND* a = s.Capture(held.so(), x.get(), {0, 0, 30, 20}, {0, 0});
    ASSERT_NE(a, nullptr);
    std::atomic<bool> done{false};
    VXCOMMAND* b = nullptr;
    std::thread t([&] {
      b = s.Capture(next.so(), x.get(), {40, 0, 70, 20}, {0, 0});
      done = true;
    });
    if (round == 0) {
      // The producer must block on the slot's event before the slot is freed.
      while (!done.load() && EventWaiters(slot.ConversionNoLongerReferenced) == 0) {
        std::this_thread::yield();
      }
      EXPECT_FALSE(done.load()) << "the producer did not wait for the slot";
    }
    FreeVXCommand(s.pvx(), a);
    t.join();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(VXOpData<BitBltData>(b)->AllocType, BMALLOC_SLOT);
    EXPECT_EQ(slot.hsurfConverted, next.so()->hsurf);
    EXPECT_EQ(slot.ConvertedBitmapReferenceCount, 1);
    FreeVXCommand(s.pvx(), b);
  }
  EXPECT_EQ(slot.ConvertedBitmapReferenceCount, 0);
}

// ---------------------------------------------------------------------------
// The packets.

// A 100 x 50 4-bpp source whole, then through clips that leave its lower
// right corner and a part starting at (37, 0).
TEST(BitBltPacket, WholeSourceAndCornerCases) {
  Session s(false);
  Bitmap src = Source(BMF_4BPP, 100, 50);
  Bytes b = s.Blit(src, nullptr, {10, 20, 110, 70}, {0, 0});
  ASSERT_GE(b.size(), 5u);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 4), (Bytes{0x02, 10, 20, 0x00}));
  EXPECT_EQ(b[4], 0x50);  // 4 bpp, stored

  Clip lowerRight = Clip::Rect({70, 40, 110, 70});
  b = s.Blit(src, nullptr, {10, 20, 110, 70}, {0, 0}, lowerRight.get());
  ASSERT_GE(b.size(), 9u);
  // Size 40 x 30 with case 4 (bit 7 of the third byte), no origin, the
  // visible top-left, then a reference to the cached bitmap.
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 7), (Bytes{0x09, 39, 29, 0x80, 70, 40, 0x00}));
  EXPECT_EQ(b[7] & 0xC0, 0x80);
  EXPECT_EQ(b.size(), 9u);

  Clip inner = Clip::Rect({47, 20, 57, 70});
  b = s.Blit(src, nullptr, {10, 20, 110, 70}, {0, 0}, inner.get());
  // Case 1: the left edge as 16 bits.
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 9), (Bytes{0x09, 9, 49, 0x04, 37, 0, 47, 20, 0x00}));
  s.ExpectMatch();
}

// A two-colour source sends its colours once; a packet that fails leaves
// the memory as it was, so the next packet still carries them.
TEST(BitBltPacket, TwoColourPairOnlyWhenItChanges) {
  Session s(false, 0, 0);  // no cache: a sub-rectangle cannot be sent
  Bitmap src = Source(BMF_1BPP, 40, 8);
  Xlate x = Xlate::Mono(12, 3);
  Clip part = Clip::Rect({5, 0, 20, 8});
  Bytes b = s.Blit(src, x.get(), {0, 0, 40, 8}, {0, 0}, part.get());
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(b[0], 0x02);                         // the fallback from the shadow screen
  EXPECT_EQ(b[4] & 0x30, 0x10);                  // 4 bpp
  b = s.Blit(src, x.get(), {0, 20, 40, 28}, {0, 0});
  ASSERT_GE(b.size(), 6u);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 5), (Bytes{0x02, 0, 20, 0x08, 0xC3}));
  EXPECT_EQ(b[5] & 0x30, 0x00);                  // 1 bpp
  b = s.Blit(src, x.get(), {0, 40, 40, 48}, {0, 0});
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 4), (Bytes{0x02, 0, 40, 0x00}));
  Xlate y = Xlate::Mono(12, 4);
  b = s.Blit(src, y.get(), {0, 60, 40, 68}, {0, 0});
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 5), (Bytes{0x02, 0, 60, 0x08, 0xC4}));
  s.ExpectMatch();
}

// ROP 0xCC carries neither ROP byte nor brush; 0x88 the ROP byte only; 0xB8
// the ROP byte and a brush sub-stream before the bitmap.
TEST(BitBltPacket, RopByteAndBrush) {
  Session s(false);
  Bitmap src = Source(BMF_4BPP, 32, 24);
  s.Blit(src, nullptr, {0, 0, 32, 24}, {0, 0});  // cache it
  vx::eng::Brush brush = vx::eng::Brush::Hatch(HS_CROSS, 9, 2);
  const Bytes copy = s.Blit(src, nullptr, {50, 50, 82, 74}, {0, 0});
  const Bytes and_ = s.Blit(src, nullptr, {50, 50, 82, 74}, {0, 0}, nullptr, 0x8888);
  const Bytes pat = s.Blit(src, nullptr, {50, 50, 82, 74}, {0, 0}, nullptr, 0xB8B8, brush.get());
  ASSERT_EQ(copy.size(), 4u + 2);  // code, destination, reference
  EXPECT_EQ(Bytes(copy.begin(), copy.begin() + 4), (Bytes{0x02, 50, 50, 0x00}));
  EXPECT_EQ(and_, (Bytes{0x02, 50, 50, 0x04, 0x88, copy[4], copy[5]}));
  ASSERT_GT(pat.size(), and_.size());
  EXPECT_EQ(Bytes(pat.begin(), pat.begin() + 5), (Bytes{0x02, 50, 50, 0x04, 0xB8}));
  EXPECT_EQ(Bytes(pat.end() - 2, pat.end()), (Bytes{copy[4], copy[5]}));
  s.ExpectMatch();
}

}  // namespace
