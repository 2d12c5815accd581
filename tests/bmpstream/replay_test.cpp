// Source blits and the shadow-buffer fallback through the whole driver and
// the reference client: every client screen must match the shadow screen.
#include "../replay_util.h"

#include <vxreplay/replay.h>

#include <vxbmp/bmp.h>
#include <vxinst/instance.h>

#include <engine/engine.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vx::test::TestName;

using vx::client::PrefsFor;
using vx::replay::Replay;
using vx::replay::ReplayOptions;
using vx::eng::Bitmap;
using vx::eng::Clip;
using vx::eng::Xlate;

using vx::test::Mode;

class SourceBlit : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    ReplayOptions o;
    o.name = TestName();
    r_ = std::make_unique<Replay>(o);
    ASSERT_TRUE(r_->ok());
    vx::test::SetToss(r_->platform(), GetParam().toss);
    ASSERT_EQ(r_->Connect(PrefsFor(GetParam().is256, {640, 480}, 512 * 1024)), 0);
    ASSERT_TRUE(r_->Enable());
  }

  ULONG ScreenFormat() const { return GetParam().is256 ? BMF_8BPP : BMF_4BPP; }

  // A source of the given format with a busy picture.
  static Bitmap Source(ULONG format, LONG cx, LONG cy, ULONG seed = 1) {
    Bitmap b = Bitmap::Create(cx, cy, format);
    const ULONG mask = format == BMF_1BPP ? 1 : format == BMF_4BPP ? 15
                       : format == BMF_8BPP ? 255 : 0xFFFFFF;
    for (LONG y = 0; y < cy; ++y)
      for (LONG x = 0; x < cx; ++x)
        b.set(x, y, ((x / 3) * 37 + (y / 2) * 11 + seed * 101 + ((x ^ y) & 4) * 29) & mask);
    return b;
  }

  // The translation the engine would give for a source of this format.
  Xlate XlateFor(ULONG format) const {
    if (format == BMF_1BPP) return Xlate::Mono(GetParam().is256 ? 249 : 12, 3);
    if (format == BMF_4BPP && GetParam().is256) {
      std::vector<ULONG> v(16);
      for (ULONG i = 0; i < 16; ++i) v[i] = (i * 17 + 5) & 0xFF;
      return Xlate::Table(v);
    }
    if (format == BMF_8BPP && !GetParam().is256) {
      std::vector<ULONG> v(256);
      for (ULONG i = 0; i < 256; ++i) v[i] = (i * 7) & 15;
      return Xlate::Table(v);
    }
    return Xlate::Between(format, nullptr, ScreenFormat(), nullptr);
  }

  void Blit(const Bitmap& src, XLATEOBJ* pxlo, RECTL trg, POINTL ptl, CLIPOBJ* pco = nullptr,
            ROP4 rop = 0xCCCC) {
    ASSERT_TRUE(r_->device().BitBlt(r_->surface(), src.so(), nullptr, pco, pxlo, &trg, &ptl,
                                    nullptr, nullptr, nullptr, rop));
  }

  void ExpectMatch() {
    std::string report;
    EXPECT_TRUE(r_->Compare(&report)) << report;
  }

  std::unique_ptr<Replay> r_;
};

// Every source format, with and without its translation, whole and through
// clips that leave each kind of corner; the second blit of an unchanged
// source costs a cache reference.
TEST_P(SourceBlit, FormatsClipsAndRepeats) {
  const ULONG formats[] = {BMF_1BPP, BMF_4BPP, BMF_8BPP, BMF_16BPP, BMF_24BPP, BMF_32BPP};
  LONG y = 0;
  for (ULONG f : formats) {
    Bitmap src = Source(f, 60, 40, f);
    Xlate x = XlateFor(f);
    XLATEOBJ* pxlo = x ? x.get() : nullptr;
    r_->MarkCounts();
    Blit(src, pxlo, {0, y, 60, y + 40}, {0, 0});
    r_->Drain();
    const uint64_t first = r_->TotalBytesSinceMark(0);
    ExpectMatch();
    r_->MarkCounts();
    Blit(src, pxlo, {70, y, 130, y + 40}, {0, 0});
    r_->Drain();
    EXPECT_LT(r_->TotalBytesSinceMark(0), first / 4) << "format " << f;
    ExpectMatch();
    // Corner cases: lower right, upper left, lower left, upper right, a top
    // strip, a left strip and an inner part.
    const RECTL clips[] = {{160, y + 15, 200, y + 40}, {140, y, 170, y + 20},
                           {140, y + 25, 160, y + 40}, {185, y, 200, y + 10},
                           {150, y, 190, y + 5},       {140, y + 10, 150, y + 30},
                           {150, y + 10, 180, y + 30}};
    for (const RECTL& c : clips) {
      Clip clip = Clip::Rect(c);
      Blit(src, pxlo, {140, y, 200, y + 40}, {0, 0}, clip.get());
    }
    ExpectMatch();
    // A clip list.
    const RECTL parts[] = {{210, y, 230, y + 10}, {240, y + 5, 260, y + 30}, {215, y + 30, 270, y + 40}};
    Clip region = Clip::Region(parts);
    Blit(src, pxlo, {210, y, 270, y + 40}, {0, 0}, region.get());
    ExpectMatch();
    y += 45;
  }
  // The sub-rectangle and clip-list packets were used, not only fallbacks.
  EXPECT_GT(r_->Bytes(0, BITBLT_SOURCE_ROP3_SIMPLECLIP), 0u);
  EXPECT_GT(r_->Bytes(0, BITBLT_SOURCE_ROP3_CMPLXCLIP), 0u);
}

// An 8-bpp source that holds only the 16 standard colours goes out at 4 bpp
// in a 256-colour session; the conversion buffer is allocated for it, as
// large as it needs, and grows for a larger source.
TEST_P(SourceBlit, SixteenColourSourceIsConvertedWithABufferMadeOnNeed) {
  if (!GetParam().is256) GTEST_SKIP() << "256-colour sessions only";
  VXINSTANCE* pvx = r_->instance();
  EXPECT_EQ(pvx->p256to16Buffer, nullptr);  // nothing converted yet
  ULONG last = 0;
  for (LONG cx : {40, 120}) {
    Bitmap src = Bitmap::Create(cx, 30, BMF_8BPP);
    const ULONG standard[] = {0, 1, 2, 3, 4, 5, 6, 248, 7, 249, 250, 251, 252, 253, 254, 255};
    for (LONG y = 0; y < 30; ++y)
      for (LONG x = 0; x < cx; ++x) src.set(x, y, standard[(x / 3 + y) % 16]);
    Blit(src, nullptr, {10, 10 + cx, 10 + cx, 40 + cx}, {0, 0});
    r_->Drain();
    ExpectMatch();
    ASSERT_NE(pvx->p256to16Buffer, nullptr);
    EXPECT_GE(pvx->cb256to16Buffer, static_cast<ULONG>((cx + 1) / 2 * 30));
    EXPECT_GT(pvx->cb256to16Buffer, last);
    EXPECT_LT(pvx->cb256to16Buffer, 640u * 480u / 2);
    last = pvx->cb256to16Buffer;
  }
}

// A 24-bpp source blitted before and after its translation changes (a new
// palette): the second blit must show the new colours, not the cached ones.
TEST_P(SourceBlit, TranslatedSourceAfterTranslationChange) {
  Bitmap src = Source(BMF_24BPP, 40, 30);
  std::vector<ULONG> a(1), b(1);
  Xlate x1 = Xlate::Between(BMF_24BPP, nullptr, ScreenFormat(), nullptr);
  Blit(src, x1.get(), {10, 10, 50, 40}, {0, 0});
  ExpectMatch();
  // Another translation of the same unchanged surface: the engine gives it
  // its own identity.
  vx::eng::Palette pal = vx::eng::Palette::BitFields(0x0000FF, 0x00FF00, 0xFF0000);
  Xlate x2 = Xlate::Between(BMF_24BPP, pal.handle(), ScreenFormat(), nullptr);
  ASSERT_TRUE(x2);
  ASSERT_NE(x1.get()->iUniq, x2.get()->iUniq);
  Blit(src, x2.get(), {60, 10, 100, 40}, {0, 0});
  ExpectMatch();
}

// Bitmaps large enough to chain, and enough of them to evict.
TEST_P(SourceBlit, ChainsAndEviction) {
  for (ULONG i = 0; i < 12; ++i) {
    Bitmap src = Source(GetParam().is256 ? BMF_8BPP : BMF_4BPP, 300, 200, i + 3);
    Blit(src, nullptr, {static_cast<LONG>(i * 20), static_cast<LONG>(i * 20),
                        static_cast<LONG>(i * 20 + 300), static_cast<LONG>(i * 20 + 200)},
         {0, 0});
  }
  ExpectMatch();
}

// Two-colour sources: the pair travels once, and again after a reconnection.
TEST_P(SourceBlit, TwoColourPairIsRemembered) {
  Bitmap src = Source(BMF_1BPP, 40, 8);
  Xlate x = XlateFor(BMF_1BPP);
  Blit(src, x.get(), {0, 0, 40, 8}, {0, 0});
  Blit(src, x.get(), {0, 20, 40, 28}, {0, 0});
  ExpectMatch();
  EXPECT_TRUE(r_->decoder(0).state().memories.lastSrcColorsValid);
  ASSERT_TRUE(r_->Disconnect(0));
  ASSERT_EQ(r_->Connect(PrefsFor(GetParam().is256, {640, 480}, 512 * 1024)), 1);
  Blit(src, x.get(), {0, 40, 40, 48}, {0, 0});
  ExpectMatch();
}

// Raster operations with and without the destination and the pattern.
TEST_P(SourceBlit, RopsAndBrushes) {
  Bitmap src = Source(BMF_4BPP, 32, 24);
  Xlate x = XlateFor(BMF_4BPP);
  XLATEOBJ* pxlo = x ? x.get() : nullptr;
  vx::eng::Brush brush = vx::eng::Brush::Hatch(HS_CROSS, 9, 2);
  POINTL org{0, 0};
  for (ROP4 rop : {0x8888u, 0x6666u, 0xB8B8u, 0xCACAu}) {
    RECTL trg{50, 50, 82, 74};
    POINTL ptl{0, 0};
    ASSERT_TRUE(r_->device().BitBlt(r_->surface(), src.so(), nullptr, nullptr, pxlo, &trg, &ptl,
                                    nullptr, brush.get(), &org, rop));
  }
  ExpectMatch();
}

// What the protocol cannot carry reaches the client from the shadow screen:
// a sub-rectangle that must be cached for a client without a cache (the
// generator fails), a source not to be cached through a clip list (the
// producer declines), and a source larger than any bitmap the client takes.
TEST_P(SourceBlit, ShadowScreenFallbacks) {
  ReplayOptions o;
  o.name = TestName() + ".nocache";
  Replay r(o);
  ASSERT_TRUE(r.ok());
  vx::test::SetToss(r.platform(), GetParam().toss);
  ASSERT_EQ(r.Connect(PrefsFor(GetParam().is256, {640, 480}, 0, 0)), 0);
  ASSERT_TRUE(r.Enable());
  Bitmap src = Source(BMF_4BPP, 64, 48);
  Xlate x = XlateFor(BMF_4BPP);
  XLATEOBJ* pxlo = x ? x.get() : nullptr;
  Clip clip = Clip::Rect({20, 20, 50, 50});
  RECTL trg{10, 10, 74, 58};
  POINTL ptl{0, 0};
  ASSERT_TRUE(r.device().BitBlt(r.surface(), src.so(), nullptr, clip.get(), pxlo, &trg, &ptl,
                                nullptr, nullptr, nullptr, 0xCCCC));
  std::string report;
  EXPECT_TRUE(r.Compare(&report)) << report;
  EXPECT_EQ(r.Bytes(0, BITBLT_SOURCE_ROP3_SIMPLECLIP), 0u);

  Bitmap volatileSrc = Bitmap::Create(64, 48, BMF_4BPP, true, BMF_DONTCACHE);
  for (LONG yy = 0; yy < 48; ++yy)
    for (LONG xx = 0; xx < 64; ++xx) volatileSrc.set(xx, yy, (xx + yy) & 15);
  const RECTL parts[] = {{100, 10, 120, 20}, {130, 15, 150, 40}, {105, 45, 160, 58}};
  Clip region = Clip::Region(parts);
  RECTL trg2{100, 10, 164, 58};
  ASSERT_TRUE(r.device().BitBlt(r.surface(), volatileSrc.so(), nullptr, region.get(), pxlo, &trg2,
                                &ptl, nullptr, nullptr, nullptr, 0xCCCC));
  Bitmap huge = Source(BMF_8BPP, 2100, 20);
  RECTL trg3{200, 100, 640, 120};
  POINTL ptl3{1500, 0};
  Xlate x8 = XlateFor(BMF_8BPP);
  ASSERT_TRUE(r.device().BitBlt(r.surface(), huge.so(), nullptr, nullptr, x8 ? x8.get() : nullptr,
                                &trg3, &ptl3, nullptr, nullptr, nullptr, 0xCCCC));
  EXPECT_TRUE(r.Compare(&report)) << report;
  EXPECT_EQ(r.Bytes(0, BITBLT_SOURCE_ROP3_CMPLXCLIP), 0u);
  EXPECT_FALSE(r.decoder(0).failed());
}

INSTANTIATE_TEST_SUITE_P(Modes, SourceBlit, vx::test::AllModes(), vx::test::ModeName);

}  // namespace
