// Long seeded random sessions through the whole driver and the reference
// client: fills with every kind of brush and mix, source blits from bitmaps
// of several formats and from the screen, masks, scrolls and moves, palette
// changes, pointer shapes and moves, saved screen areas, under trivial,
// rectangle and region clips, while a shadow joins
// and leaves and the client reconnects. Every client screen must match the
// shadow screen at each check and at the end. A failure names the seed and
// the call, so that a run can be repeated alone.
#include "../replay_util.h"

#include <vxreplay/replay.h>

#include <vxcache/dims.h>
#include <vxclient/dimstore.h>

#include <engine/engine.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace vx::client {

using vx::replay::Replay;
using vx::replay::ReplayOptions;
namespace {

using vx::test::Visible;

constexpr LONG kWidth = 640, kHeight = 480;
// Best kept a multiple of 4, since Run joins the shadow, drops it and reconnects the first client
// at calls 75, 150 and 225.
constexpr int kCalls = 300;       // drawing calls per session
constexpr int kCheckEvery = 50;   // calls between two screen comparisons

struct Soak {
  bool is256;
  bool toss;
  unsigned seed;
  bool dim = false;  // the client keeps a persistent store (the shadow does not)
};

// Names the replay, the store folder and the test case, so two entries of Sessions must never give
// the same text. gtest accepts only letters, digits and underscores here.
std::string Name(const Soak& s) {
  return std::string(s.is256 ? "c256" : "c16") + (s.toss ? "_toss" : "_direct") + "_seed" +
         std::to_string(s.seed) + (s.dim ? "_dim" : "");
}

class SoakReplay : public ::testing::TestWithParam<Soak> {
 protected:
  void SetUp() override {
    // An ASSERT that fails in here keeps gtest from running the test body, so Run can rely on a
    // connected client and an enabled surface.
    ReplayOptions o;
    o.name = "SoakReplay." + Name(GetParam());
    r_ = std::make_unique<Replay>(o);
    ASSERT_TRUE(r_->ok());
    vx::test::SetToss(r_->platform(), GetParam().toss);
    if (GetParam().dim) {
      const char* env = std::getenv("VX_TEST_OUTPUT");
      storeDir_ = std::filesystem::path(env && *env ? env : std::filesystem::temp_directory_path().c_str()) /
                  ("soak-store-" + Name(GetParam()));
      // What an earlier run left behind would change which bitmaps the store already holds, so the
      // session starts with an empty folder.
      std::filesystem::remove_all(storeDir_);
      store_ = std::make_shared<DimStore>(storeDir_, 8u << 20);
      ASSERT_TRUE(store_->Open());
    }
    // Outside the dim sessions store_ is still null. The index must be 0 because Run starts with
    // primary = 0.
    ASSERT_EQ(r_->Connect(PrimaryPrefs(), store_), 0);
    ASSERT_TRUE(r_->Enable());
    // Colour depth and tossing take the two low bits, so sessions of one seed draw differently:
    // seed 1 gives 4 to 7, and the dim sessions of seed 2 give 9 and 11. The dim flag is not mixed
    // in.
    rng_.seed(GetParam().seed * 4 + (is256() ? 2 : 0) + (GetParam().toss ? 1 : 0));
  }

  bool is256() const { return GetParam().is256; }
  ClientPrefs Prefs() const { return PrefsFor(is256(), {kWidth, kHeight}, 512 * 1024); }
  // The session's own client: with a persistent cache in the dim sessions.
  ClientPrefs PrimaryPrefs() const {
    ClientPrefs p = Prefs();
    if (GetParam().dim) {
      p.versionHigh = 3;
      p.preference.graphicsCaps |= caps::kDimCache;
      p.dimCacheSize = 256 * 1024;  // small: the store fills and evicts
      p.dimMinBitmapSize = 2048;
      p.dimFsOverhead = DimStore::kFileOverhead;
    }
    return p;
  }
  Replay& r() { return *r_; }
  SURFOBJ* screen() { return r_->surface(); }
  ULONG ScreenFormat() const { return is256() ? BMF_8BPP : BMF_4BPP; }

  // Both ends are included, and lo must not exceed hi. The random choices all come from rng_, so
  // one draw added or removed anywhere changes every later call of the session. The distribution's
  // algorithm is left to the standard library, so a seed repeats a run only with the same library.
  LONG Uni(LONG lo, LONG hi) { return std::uniform_int_distribution<LONG>(lo, hi)(rng_); }
  bool Chance(int percent) { return Uni(0, 99) < percent; }
  ULONG Colour() { return static_cast<ULONG>(Uni(0, is256() ? 255 : 15)); }

  // A rectangle of at most maxW x maxH inside the screen.
  RECTL Rect(LONG maxW, LONG maxH) {
    // The size is drawn first so that the position can be limited by it: with w = 300, x is at
    // most 340 and the exclusive right edge at most 640. maxW and maxH must not exceed the screen.
    const LONG w = Uni(1, maxW), h = Uni(1, maxH);
    const LONG x = Uni(0, kWidth - w), y = Uni(0, kHeight - h);
    return {x, y, x + w, y + h};
  }
  // A source point that keeps a w x h copy inside the screen.
  POINTL ScreenPoint(const RECTL& dst) {
    // Braces fix the order of evaluation, x before y, which keeps the random sequence the same
    // with every compiler.
    return {Uni(0, kWidth - (dst.right - dst.left)), Uni(0, kHeight - (dst.bottom - dst.top))};
  }

  // A trivial, a rectangle or a region clip around the target.
  eng::Clip MakeClip(const RECTL& around) {
    const int kind = Uni(0, 2);
    if (kind == 0) return eng::Clip::Trivial();
    const LONG w = around.right - around.left, h = around.bottom - around.top;
    // The clip may overhang the target, cut it or miss it. For a target from 100 to 140, l lies
    // between 90 and 120 and the right edge 1 to 60 further on.
    const LONG l = around.left + Uni(-10, w / 2), t = around.top + Uni(-10, h / 2);
    RECTL rc{std::max<LONG>(l, 0), std::max<LONG>(t, 0),
             std::min<LONG>(l + Uni(1, w + 20), kWidth), std::min<LONG>(t + Uni(1, h + 20), kHeight)};
    // Clamping to the screen can leave nothing: l = -10 with a width of 5 becomes left 0, right
    // -5. The target itself then serves as the clip.
    if (rc.left >= rc.right || rc.top >= rc.bottom) rc = around;
    if (kind == 1) return eng::Clip::Rect(rc);
    std::vector<RECTL> covers;
    for (int k = Uni(1, 4); k > 0; --k) {
      // A cover may start on the right or bottom edge, where it hides nothing, so a region can
      // also come out as one whole rectangle.
      const LONG cl = Uni(rc.left, rc.right), ct = Uni(rc.top, rc.bottom);
      covers.push_back({cl, ct, cl + Uni(1, 90), ct + Uni(1, 70)});
    }
    std::vector<RECTL> parts = Visible(rc, covers);
    if (parts.empty()) return eng::Clip::Rect(around);  // fully covered: the engine calls nothing
    return eng::Clip::Region(parts);
  }

  // A source bitmap with a busy picture.
  static eng::Bitmap Source(ULONG format, LONG cx, LONG cy, ULONG seed) {
    eng::Bitmap b = eng::Bitmap::Create(cx, cy, format);
    const ULONG mask = format == BMF_1BPP   ? 1
                       : format == BMF_4BPP ? 15
                       : format == BMF_8BPP ? 255
                                            : 0xFFFFFF;
    for (LONG y = 0; y < cy; ++y)
      for (LONG x = 0; x < cx; ++x)
        b.set(x, y, ((x / 3) * 37 + (y / 2) * 11 + seed * 101 + ((x ^ y) & 4) * 29) & mask);
    return b;
  }

  // The translation the engine would give a source of this format.
  eng::Xlate XlateFor(ULONG format) const {
    if (format == BMF_1BPP) return eng::Xlate::Mono(is256() ? 249 : 12, 3);
    if (format == BMF_4BPP && is256()) {
      std::vector<ULONG> v(16);
      // Gives 16 different screen colours; the last wraps round, as 15 * 17 + 5 = 260 becomes 4.
      for (ULONG i = 0; i < 16; ++i) v[i] = (i * 17 + 5) & 0xFF;
      return eng::Xlate::Table(v);
    }
    if (format == BMF_8BPP && !is256()) {
      std::vector<ULONG> v(256);
      // 7 is odd, so any 16 neighbouring indexes reach all 16 colours; index 3, for one, becomes
      // 21 & 15 = 5.
      for (ULONG i = 0; i < 256; ++i) v[i] = (i * 7) & 15;
      return eng::Xlate::Table(v);
    }
    return eng::Xlate::Between(format, nullptr, ScreenFormat(), nullptr);
  }

  void MakeBrushes() {
    for (ULONG s = 0; s < HS_DDI_MAX; ++s) brushes_.push_back(eng::Brush::Hatch(s, Colour(), Colour()));
    for (int i = 0; i < 4; ++i) brushes_.push_back(eng::Brush::Solid(Colour()));
    brushes_.push_back(eng::Brush::Dither(0x3080C0));
    // Mono and colour patterns of the brush size, and one the driver cannot
    // realize as a protocol brush.
    eng::Bitmap mono = Source(BMF_1BPP, 8, 8, 3);
    const ULONG table[2] = {Colour(), Colour()};
    brushes_.push_back(eng::Brush::Pattern(mono, eng::Xlate::Table(table)));
    brushes_.push_back(eng::Brush::Pattern(Source(ScreenFormat(), 8, 8, 5), eng::Xlate::Identity()));
    brushes_.push_back(eng::Brush::Pattern(Source(ScreenFormat(), 8, 8, 9), eng::Xlate::Identity()));
    brushes_.push_back(eng::Brush::Pattern(Source(ScreenFormat(), 16, 16, 2), eng::Xlate::Identity()));
  }

  void MakeSources() {
    const ULONG formats[] = {BMF_1BPP, BMF_4BPP, BMF_8BPP, BMF_16BPP, BMF_24BPP, BMF_32BPP};
    ULONG seed = 1;
    for (ULONG f : formats) {
      sources_.push_back({Source(f, 48, 32, seed++), XlateFor(f)});
      sources_.push_back({Source(f, 160, 24, seed++), XlateFor(f)});
    }
    // Must stay the last entry: DoCopyBits takes sources_.back() as a bitmap that needs no
    // translation. Its empty Xlate makes DoSourceBlit pass a null translation.
    sources_.push_back({Source(ScreenFormat(), 300, 120, seed++), eng::Xlate()});
  }

  BRUSHOBJ* AnyBrush() {
    // Needs MakeBrushes to have run, as an empty list would give Uni an upper end of -1.
    return brushes_[static_cast<size_t>(Uni(0, static_cast<LONG>(brushes_.size()) - 1))].get();
  }

  BOOL DoPaint() {
    const RECTL rc = Rect(300, 220);
    const eng::Clip clip = Chance(20) ? eng::Clip::Trivial() : MakeClip(rc);
    const eng::Clip rect = eng::Clip::Rect(rc);
    // A trivial clip sets no bounds of its own, so most are swapped for the rectangle to keep
    // paints of the whole screen rare. pco points into clip or rect, which is why both live until
    // the call returns.
    CLIPOBJ* pco = clip.get()->iDComplexity == DC_TRIVIAL && Chance(80) ? rect.get() : clip.get();
    POINTL org{Uni(-8, 8), Uni(-8, 8)};
    const ULONG rop2 = static_cast<ULONG>(Uni(R2_BLACK, R2_WHITE));
    // The low byte of a mix is for the foreground and the high byte for the background; both get
    // the same ROP2, as in 0x0D0D for R2_COPYPEN.
    return r_->device().Paint(screen(), pco, AnyBrush(), &org, rop2 | (rop2 << 8));
  }

  BOOL DoSourceBlit() {
    Source_& s = sources_[static_cast<size_t>(Uni(0, static_cast<LONG>(sources_.size()) - 1))];
    const LONG cx = s.bm.width(), cy = s.bm.height();
    // Starting in the first half leaves at least half the bitmap to copy: with cx = 48, src.x is
    // at most 24 and w can still reach 24.
    POINTL src{Uni(0, cx / 2), Uni(0, cy / 2)};
    const LONG w = Uni(1, cx - src.x), h = Uni(1, cy - src.y);
    const LONG x = Uni(0, kWidth - w), y = Uni(0, kHeight - h);
    RECTL dst{x, y, x + w, y + h};
    // The change stays in the source for later calls. A copy cached from an earlier blit is then
    // out of date, and drawing from it would show up in the next comparison.
    if (Chance(30)) s.bm.set(Uni(0, cx - 1), Uni(0, cy - 1), static_cast<ULONG>(Uni(0, 0xFFFFFF)));
    const eng::Clip clip = MakeClip(dst);
    CLIPOBJ* pco = clip.get()->iDComplexity == DC_TRIVIAL ? nullptr : clip.get();
    XLATEOBJ* pxlo = s.xlate ? s.xlate.get() : nullptr;
    POINTL org{Uni(0, 7), Uni(0, 7)};
    const int kind = Uni(0, 9);
    if (kind < 4) {
      return r_->device().BitBlt(screen(), s.bm.so(), nullptr, pco, pxlo, &dst, &src, nullptr,
                                 nullptr, nullptr, 0xCCCC);
    }
    if (kind < 6) {  // a masked copy, or a true ROP4 through a mask
      // The mask is 8 larger each way because its origin may be moved by up to 8; w + 8 still
      // covers ptlMask.x + w.
      eng::Bitmap mask = Source(BMF_1BPP, w + 8, h + 8, static_cast<ULONG>(Uni(0, 50)));
      POINTL ptlMask{Uni(0, 8), Uni(0, 8)};
      // In 0xCCAA the byte 0xCC copies the source and 0xAA leaves the destination as it is, the
      // mask choosing between them for each pixel.
      const ROP4 rop4 = Chance(60) ? 0xCCAA : static_cast<ROP4>(Uni(0, 0xFFFF));
      return r_->device().BitBlt(screen(), s.bm.so(), mask.so(), pco, pxlo, &dst, &src, &ptlMask,
                                 AnyBrush(), &org, rop4);
    }
    // Any ROP3 that reads the source, with a pattern when it needs one.
    ULONG rop = static_cast<ULONG>(Uni(0, 255));
    rop = (rop & 0x33) | ((rop & 0x33) << 2);  // reads the source, maybe not the pattern
    if (Chance(50)) rop = static_cast<ULONG>(Uni(0, 255));
    // In a ROP3 the result bits 2, 3, 6 and 7 are for a source bit of 1, and bits 0, 1, 4 and 5
    // for the same cases with 0. Any difference means the source matters: 0xCC gives 0x33 here,
    // while 0xF0, a pattern copy, gives 0.
    if (((rop >> 2) ^ rop) & 0x33) {  // reads the source
      // Equal bytes make the ROP4 the same on both sides of a mask, so none is passed.
      return r_->device().BitBlt(screen(), s.bm.so(), nullptr, pco, pxlo, &dst, &src, nullptr,
                                 AnyBrush(), &org, rop | (rop << 8));
    }
    return r_->device().BitBlt(screen(), nullptr, nullptr, pco, nullptr, &dst, nullptr, nullptr,
                               AnyBrush(), &org, rop | (rop << 8));
  }

  BOOL DoScreenBlit() {
    RECTL dst = Rect(300, 200);
    // Drawn independently of dst, so the two areas may overlap and the copy then has to read
    // pixels before it overwrites them.
    POINTL src = ScreenPoint(dst);
    const eng::Clip clip = MakeClip(dst);
    CLIPOBJ* pco = clip.get()->iDComplexity == DC_TRIVIAL ? nullptr : clip.get();
    POINTL org{Uni(0, 7), Uni(0, 7)};
    if (Chance(20)) {  // a true ROP4 from the screen through a mask
      const LONG w = dst.right - dst.left, h = dst.bottom - dst.top;
      eng::Bitmap mask = Source(BMF_1BPP, w, h, static_cast<ULONG>(Uni(0, 50)));
      POINTL ptlMask{0, 0};
      return r_->device().BitBlt(screen(), screen(), mask.so(), pco, nullptr, &dst, &src, &ptlMask,
                                 AnyBrush(), &org, static_cast<ROP4>(Uni(0, 0xFFFF)));
    }
    const ULONG rop = Chance(50) ? 0xCC : static_cast<ULONG>(Uni(0, 255));
    return r_->device().BitBlt(screen(), screen(), nullptr, pco, nullptr, &dst, &src, nullptr,
                               AnyBrush(), &org, rop | (rop << 8));
  }

  BOOL DoCopyBits() {
    RECTL dst;
    POINTL src;
    if (Chance(50)) {  // a scroll of a window by a few lines or columns
      const RECTL win = Rect(640, 480);
      const LONG dy = Uni(-40, 40), dx = Chance(20) ? Uni(-40, 40) : 0;
      // Only the part whose source also lies in the window is copied: rows 100 to 200 with dy =
      // -10 give dst 100 to 190, read from row 110 on.
      dst = {std::max(win.left, win.left + dx), std::max(win.top, win.top + dy),
             std::min(win.right, win.right + dx), std::min(win.bottom, win.bottom + dy)};
      // The shift was larger than the window, so there is nothing to copy; TRUE keeps Run from
      // counting it as a failed call.
      if (dst.left >= dst.right || dst.top >= dst.bottom) return TRUE;
      src = {dst.left - dx, dst.top - dy};
    } else {  // a window moved elsewhere
      dst = Rect(300, 250);
      src = ScreenPoint(dst);
    }
    const eng::Clip clip = MakeClip(dst);
    CLIPOBJ* pco = clip.get()->iDComplexity == DC_TRIVIAL ? nullptr : clip.get();
    if (Chance(15)) {  // from a bitmap of the screen's format
      Source_& s = sources_.back();
      // The target is cut to the bitmap so that no pixel outside it is read. The clip was made for
      // the uncut target, which does no harm as it only limits the drawing.
      const LONG w = std::min<LONG>(dst.right - dst.left, s.bm.width());
      const LONG h = std::min<LONG>(dst.bottom - dst.top, s.bm.height());
      dst.right = dst.left + w;
      dst.bottom = dst.top + h;
      POINTL at{0, 0};
      return r_->device().CopyBits(screen(), s.bm.so(), pco, nullptr, &dst, &at);
    }
    return r_->device().CopyBits(screen(), screen(), pco, nullptr, &dst, &src);
  }

  BOOL DoSetPalette() {
    const LONG from = Uni(0, 255), n = Uni(1, 256 - from);
    for (LONG i = from; i < from + n; ++i) colours_[static_cast<size_t>(i)] = static_cast<ULONG>(Uni(0, 0xFFFFFF));
    // The whole table is set in the palette, but the driver is told only of the changed range.
    // from + n is at most 256.
    EXPECT_TRUE(palette_.set(0, colours_));
    return r_->device().SetPalette(palette_, 0, static_cast<ULONG>(from), static_cast<ULONG>(n));
  }

  // Pointer shapes and moves, and saved screen areas (saved, restored where
  // they were or elsewhere, freed), between the drawing calls.
  void DoPointerOrSavedArea() {
    // Making these on first use does not disturb the random sequence, since Source draws nothing
    // from rng_. The masks are 64 rows high for a pointer of 32: the AND mask above the XOR mask.
    if (pointers_.empty()) {
      for (ULONG i = 0; i < 4; ++i) pointers_.push_back(Source(BMF_1BPP, 32, 64, 60 + i));
      for (ULONG i = 0; i < 2; ++i) pointerImages_.push_back(Source(ScreenFormat(), 32, 32, 70 + i));
    }
    const int kind = Uni(0, 5);
    if (kind == 0) {
      const size_t m = static_cast<size_t>(Uni(0, 3));
      const eng::Bitmap* colour = Chance(40) ? &pointerImages_[static_cast<size_t>(Uni(0, 1))] : nullptr;
      r_->SetPointerShape(pointers_[m].so(), colour ? colour->so() : nullptr, nullptr, Uni(0, 31),
                          Uni(0, 31), Uni(0, kWidth - 1), Uni(0, kHeight - 1));
    } else if (kind == 1) {
      // An x of -1 hides the pointer.
      r_->MovePointer(Chance(30) ? -1 : Uni(0, kWidth - 1), Uni(0, kHeight - 1));
    } else if (savedId_ == 0) {
      savedRect_ = Rect(300, 250);
      // One area is held at a time. A refused save returns 0, which leaves savedId_ at "none", and
      // a later turn tries again.
      savedId_ = r_->device().SaveScreenBits(SS_SAVE, 0, &savedRect_);
    } else {
      RECTL rc = savedRect_;
      if (Chance(30)) {
        const LONG x = Uni(0, kWidth - 1), y = Uni(0, kHeight - 1);
        // Keeps the saved size but may reach past the right or bottom edge, as x can be 639.
        rc = {x, y, x + savedRect_.right - savedRect_.left, y + savedRect_.bottom - savedRect_.top};
      }
      const ULONG mode = Chance(75) ? SS_RESTORE : SS_FREE;
      EXPECT_EQ(r_->device().SaveScreenBits(mode, savedId_, &rc), TRUE);
      // Both modes end the identifier's life, so it must not be used again.
      savedId_ = 0;
    }
  }

  // Adds its own failure text with the session and the call; the result lets Run stop at the first
  // mismatch.
  bool Check(int call) {
    std::string report;
    const bool same = r_->Compare(&report);
    EXPECT_TRUE(same) << Name(GetParam()) << ", after call " << call << ": " << report;
    return same;
  }

  void Run() {
    MakeBrushes();
    MakeSources();
    if (is256()) {
      colours_.resize(256);
      for (ULONG i = 0; i < 256; ++i) colours_[i] = (i * 0x010305u * 7) & 0xFFFFFF;
      palette_ = eng::Palette::Indexed(colours_);
      ASSERT_TRUE(r_->device().SetPalette(palette_, 0, 0, 256));
    }
    int primary = 0, shadow = -1;
    for (int call = 1; call <= kCalls; ++call) {
      if (call == kCalls / 4) {
        shadow = r_->Connect(Prefs());
        ASSERT_GE(shadow, 0) << "the shadow joins";
        // Compared before anything more is drawn, so the joining client must already have received
        // the whole current screen.
        ASSERT_TRUE(Check(call));
      } else if (call == kCalls / 2) {
        ASSERT_TRUE(r_->Disconnect(shadow)) << "the shadow leaves";
        ASSERT_TRUE(Check(call));
      } else if (call == 3 * kCalls / 4) {
        ASSERT_TRUE(r_->Disconnect(primary));
        // The same store is handed over again, so the returning client can find bitmaps kept from
        // its first connection. An area saved before this point may be restored after it.
        primary = r_->Connect(PrimaryPrefs(), store_);
        ASSERT_GE(primary, 0) << "the reconnection";
        ASSERT_TRUE(Check(call));
      }
      if (Chance(10)) DoPointerOrSavedArea();
      const int op = Uni(0, 99);
      const char* what = "";
      BOOL ok = TRUE;
      if (op < 30) {
        what = "DrvPaint";
        ok = DoPaint();
      } else if (op < 55) {
        what = "DrvBitBlt from a bitmap";
        ok = DoSourceBlit();
      } else if (op < 70) {
        what = "DrvBitBlt from the screen";
        // In 16 colours there is no palette to change, so the last 5 percent become copies too.
        ok = DoScreenBlit();
      } else if (op < 95 || !is256()) {
        what = "DrvCopyBits";
        ok = DoCopyBits();
      } else {
        what = "DrvSetPalette";
        ok = DoSetPalette();
      }
      ASSERT_TRUE(ok) << Name(GetParam()) << ", call " << call << ": " << what;
      if (call % kCheckEvery == 0) {
        ASSERT_TRUE(Check(call)) << "last call: " << what;
      }
    }
    // With 300 calls and a check every 50 the loop has just compared; this one covers the end when
    // the constants no longer divide evenly.
    ASSERT_TRUE(Check(kCalls));
    for (size_t c = 0; c < r_->clientCount(); ++c) {
      EXPECT_FALSE(r_->decoder(static_cast<int>(c)).failed()) << "client " << c;
    }
    if (GetParam().dim) {
      std::string why;
      EXPECT_TRUE(Cache_CheckDim(r_->instance(), &why)) << why;
      uint64_t used = 0;
      for (size_t c = 0; c < r_->clientCount(); ++c) {
        const ClientState& st = r_->decoder(static_cast<int>(c)).state();
        used += st.dimStored + st.dimHits;
        EXPECT_EQ(st.dimMisses, 0u) << "client " << c;
      }
      // Without this the session could pass although no bitmap ever went through the persistent
      // store.
      EXPECT_GT(used, 0u);
    }
  }

 private:
  struct Source_ {
    eng::Bitmap bm;
    eng::Xlate xlate;
  };

  std::unique_ptr<Replay> r_;
  std::filesystem::path storeDir_;
  std::shared_ptr<DimStore> store_;
  std::mt19937 rng_;
  std::vector<eng::Brush> brushes_;
  std::vector<Source_> sources_;
  std::vector<ULONG> colours_;
  eng::Palette palette_;
  std::vector<eng::Bitmap> pointers_, pointerImages_;
  ULONG_PTR savedId_ = 0;
  RECTL savedRect_{};
};

TEST_P(SoakReplay, RandomSession) { Run(); }

std::vector<Soak> Sessions() {
  std::vector<Soak> out;
  // Further seeds go in this list; each adds four sessions, one for every mix of colour depth and
  // tossing.
  for (unsigned seed : {1u}) {
    for (bool is256 : {false, true})
      for (bool toss : {true, false}) out.push_back({is256, toss, seed});
  }
  for (bool is256 : {false, true}) out.push_back({is256, true, 2, true});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Seeds, SoakReplay, ::testing::ValuesIn(Sessions()),
                         [](const auto& info) { return Name(info.param); });

}  // namespace
}  // namespace vx::client
