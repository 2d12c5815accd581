// Saved screen areas end to end: menus save the screen under them in the
// client's cache and restore it with no pixels on the wire; restores whose
// client copy is gone fall back to the shadow screen. Both colour modes, and
// in 256 colours both ways the client stores a saved area.
#include "../replay_util.h"

#include <vxblit/blit.h>
#include <vxblit/savescreen.h>
#include <vxinst/device.h>
#include <vxinst/instance.h>
#include <vxgen/vxgen.h>
#include <vxreplay/replay.h>

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>
#include <string>

namespace vx::client {

using vx::replay::Replay;
using vx::replay::ReplayOptions;
namespace {

using vx::test::TestName;

struct Mode {
  bool is256;
  bool oneBytePP;  // 256 colours: the client stores 1 byte per pixel
};

class SaveScreenReplay : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override { Start(Prefs()); }

  ClientPrefs Prefs(ULONG largeCache = 1024 * 1024, Resolution res = {640, 480}) const {
    ClientPrefs p = PrefsFor(GetParam().is256, res, largeCache);
    if (!GetParam().oneBytePP) {
      p.preference.graphicsCaps &= ~caps::kSsb1BytePP;
      p.capability.graphicsCaps &= ~caps::kSsb1BytePP;
    }
    return p;
  }

  void Start(const ClientPrefs& prefs) {
    ReplayOptions o;
    o.name = TestName();
    r_ = std::make_unique<Replay>(o);
    ASSERT_TRUE(r_->ok());
    ASSERT_EQ(r_->Connect(prefs), 0);
    ASSERT_TRUE(r_->Enable());
    Fill({0, 0, r_->surface()->sizlBitmap.cx, r_->surface()->sizlBitmap.cy}, 1);
    for (LONG i = 0; i < 12; ++i) Fill({i * 37, i * 29, i * 37 + 90, i * 29 + 70}, Colour(i));
  }

  ULONG Colour(LONG i) const {
    return GetParam().is256 ? static_cast<ULONG>(20 + 17 * i) % 256 : static_cast<ULONG>(i % 16);
  }
  void Fill(const RECTL& rc, ULONG colour) {
    eng::Brush b = eng::Brush::Solid(colour);
    eng::Clip clip = eng::Clip::Rect(rc);
    POINTL org{0, 0};
    ASSERT_TRUE(r_->device().Paint(r_->surface(), clip.get(), b.get(), &org, 0x0D0D));
  }
  ULONG_PTR Ssb(ULONG mode, ULONG_PTR id, RECTL rc) {
    return r_->device().SaveScreenBits(mode, id, &rc);
  }
  void ExpectMatch() {
    std::string report;
    EXPECT_TRUE(r_->Compare(&report)) << report;
  }
  // A menu: save, draw over the area, restore.
  ULONG_PTR OpenMenu(const RECTL& rc) {
    const ULONG_PTR id = Ssb(SS_SAVE, 0, rc);
    EXPECT_NE(id, 0u);
    Fill(rc, Colour(5));
    Fill({rc.left + 2, rc.top + 2, rc.left + 20, rc.top + 8}, Colour(9));
    return id;
  }
  VXINSTANCE* pvx() { return r_->instance(); }
  SAVESCREENSTATE& state() { return pvx()->pBlit->SaveScreen; }
  bool ListEmpty() {
    r_->Drain();
    return pvx()->vpdsurf->pssbHead == nullptr && pvx()->ppdev->fSaveScreenBusy == 0;
  }

  std::unique_ptr<Replay> r_;
};

TEST_P(SaveScreenReplay, MenusAtEverySizeRestoreWithNoPixelsOnTheWire) {
  Start(Prefs(4 * 1024 * 1024));  // room for the whole screen at 3 bytes per pixel
  const RECTL areas[] = {
      {10, 20, 210, 120},   // several chunks
      {0, 0, 1, 1},         // the smallest
      {3, 5, 45, 17},       // one chunk
      {631, 470, 640, 480}, // at the screen's corner
      {0, 0, 640, 480},     // the whole screen: a long chain
      {100, 50, 300, 460},
  };
  for (const RECTL& rc : areas) {
    SCOPED_TRACE(std::to_string(rc.left) + "," + std::to_string(rc.top));
    const ULONG_PTR id = OpenMenu(rc);
    r_->MarkCounts();
    ASSERT_EQ(Ssb(SS_RESTORE, id, rc), TRUE);
    r_->Drain();
    EXPECT_EQ(r_->BytesSinceMark(0, 0x08), 3u);
    EXPECT_EQ(r_->BytesSinceMark(0, 0x02), 0u);  // no fallback
    ExpectMatch();
  }
  EXPECT_TRUE(ListEmpty());
  EXPECT_EQ(state().cFallbacks, 0u);
}

TEST_P(SaveScreenReplay, SavePacketCarriesTheChunksTheAreaNeeds) {
  // 200 x 100 at (10, 20): 16 colours 6 chunks (5 more, in 8 bytes); 256
  // colours with 1 byte per pixel 11 chunks (count 10, 15 bytes); with 3
  // bytes per pixel R = 612, S = 61232, 30 chunks (count 29, 44 bytes).
  const RECTL rc{10, 20, 210, 120};
  r_->MarkCounts();
  const ULONG_PTR id = Ssb(SS_SAVE, 0, rc);
  ASSERT_NE(id, 0u);
  r_->Drain();
  const uint64_t expected = !GetParam().is256 ? 8 + 8 : GetParam().oneBytePP ? 10 + 15 : 10 + 44;
  EXPECT_EQ(r_->BytesSinceMark(0, 0x07), expected);
  ULONG row = 0, size = 0, chunks = 0;
  ASSERT_TRUE(SsbLayout(pvx(), rc, &row, &size, &chunks));
  const ULONG want[3][3] = {{104, 10432, 6}, {204, 20432, 11}, {612, 61232, 30}};
  const ULONG* w = want[!GetParam().is256 ? 0 : GetParam().oneBytePP ? 1 : 2];
  EXPECT_EQ(row, w[0]);
  EXPECT_EQ(size, w[1]);
  EXPECT_EQ(chunks, w[2]);
  Fill(rc, Colour(3));
  // Restored elsewhere: 6 bytes with bit 7.
  r_->MarkCounts();
  const RECTL moved{11, 20, 211, 120};
  ASSERT_EQ(Ssb(SS_RESTORE, id, moved), TRUE);
  r_->Drain();
  EXPECT_EQ(r_->BytesSinceMark(0, 0x08), 6u);
  ExpectMatch();
}

TEST_P(SaveScreenReplay, ChainedHandlesBeyondOneTransmitBuffer) {
  if (!GetParam().is256 || GetParam().oneBytePP) GTEST_SKIP() << "needs 3 bytes per pixel";
  // 1280 x 1024 at 3 bytes per pixel: 1927 chunks, 2.9 KB of handles.
  Start(Prefs(8 * 1024 * 1024, {1280, 1024}));
  const RECTL rc{0, 0, 1280, 1024};
  const ULONG_PTR id = OpenMenu(rc);
  r_->MarkCounts();
  ASSERT_EQ(Ssb(SS_RESTORE, id, rc), TRUE);
  r_->Drain();
  EXPECT_EQ(r_->BytesSinceMark(0, 0x02), 0u);
  ExpectMatch();
}

TEST_P(SaveScreenReplay, ACopyThatIsGoneFallsBackToTheShadowScreen) {
  const RECTL rc{40, 40, 240, 200};
  const ULONG_PTR id = OpenMenu(rc);
  // A reconnection empties the client's cache and the driver's model.
  ASSERT_TRUE(r_->Disconnect(0));
  ASSERT_EQ(r_->Connect(Prefs()), 1);
  Fill(rc, Colour(7));
  r_->MarkCounts();
  ASSERT_EQ(Ssb(SS_RESTORE, id, rc), TRUE);
  r_->Drain();
  EXPECT_EQ(r_->BytesSinceMark(1, 0x08), 0u);
  EXPECT_GT(r_->BytesSinceMark(1, 0x02), 0u);
  EXPECT_EQ(state().cFallbacks, 1u);
  ExpectMatch();
  EXPECT_TRUE(ListEmpty());
}

TEST_P(SaveScreenReplay, ACopyEvictedByLaterBitmapsFallsBack) {
  Start(Prefs(64 * 1024));
  const RECTL rc{40, 40, 140, 100};
  const ULONG_PTR id = OpenMenu(rc);
  r_->Drain();
  // Bitmaps of 2K chunks each until the saved area's chunks are reused.
  const ULONG fmt = GetParam().is256 ? BMF_8BPP : BMF_4BPP;
  eng::Xlate xlate = eng::Xlate::Identity();
  const LONG w = GetParam().is256 ? 40 : 64;  // one 2K chunk each
  std::vector<eng::Bitmap> bitmaps;  // kept alive: each a surface of its own
  for (ULONG i = 0; i < 60; ++i) {
    eng::Bitmap& b = bitmaps.emplace_back(eng::Bitmap::Create(w, 40, fmt));
    for (LONG y = 0; y < 40; ++y)
      for (LONG x = 0; x < w; ++x) b.set(x, y, ((i + 1) * 2654435761u >> ((x + 3 * y) % 24)) % (GetParam().is256 ? 256 : 16));
    for (LONG k = 0; k < 2; ++k) {  // a bitmap used again is stored in the cache
      RECTL trg{300 + 70 * k, 300, 300 + w + 70 * k, 340};
      POINTL ptl{0, 0};
      ASSERT_TRUE(r_->device().BitBlt(r_->surface(), b.so(), nullptr, nullptr, xlate.get(), &trg,
                                      &ptl, nullptr, nullptr, nullptr, 0xCCCC));
      r_->Drain();  // each blit is sent, none is painted over in the queue
    }
  }
  r_->MarkCounts();
  ASSERT_EQ(Ssb(SS_RESTORE, id, rc), TRUE);
  r_->Drain();
  EXPECT_EQ(r_->BytesSinceMark(0, 0x08), 0u);
  EXPECT_EQ(state().cFallbacks, 1u);
  ExpectMatch();
  EXPECT_TRUE(ListEmpty());
}

TEST_P(SaveScreenReplay, TossedAndDiscardedRestoresAndFreesGiveTheirRecordsBack) {
  const RECTL rc{40, 40, 240, 200};
  ULONG_PTR a = OpenMenu(rc), b = OpenMenu({300, 40, 400, 100});
  ULONG_PTR c = OpenMenu({300, 200, 400, 300});
  r_->Drain();
  {
    // The generator cannot take a command while the queue lock is held: a
    // restore painted over by a newer fill is tossed, a free is discarded.
    VXEnterQueueLock(pvx());
    EXPECT_EQ(Ssb(SS_RESTORE, a, rc), TRUE);
    Fill({0, 0, 320, 240}, Colour(2));
    EXPECT_EQ(Ssb(SS_FREE, b, {}), TRUE);
    EXPECT_EQ(Ssb(SS_RESTORE, c, {300, 200, 400, 300}), TRUE);
    DiscardQueuedCommands(pvx());
    VXLeaveQueueLock(pvx());
  }
  r_->Repaint();  // the discarded commands' areas
  ExpectMatch();
  EXPECT_TRUE(ListEmpty());
}

// A restore given up while its save is still queued (tossed under a newer
// fill) must not free the record the save reads; the save then is not sent,
// and the record goes back once the save's command is done.
TEST_P(SaveScreenReplay, RestoreTossedBeforeItsSaveIsSentKeepsTheRecordForTheSave) {
  const ULONG_PTR builtin = Ssb(SS_SAVE, 0, {300, 10, 308, 18});  // takes the built-in record
  ASSERT_NE(builtin, 0u);
  r_->Drain();
  const LONG before = pvx()->DbgAlloc.OutstandingAllocations;
  r_->MarkCounts();
  {
    // The generator cannot take the save while the queue lock is held.
    VXEnterQueueLock(pvx());
    const ULONG_PTR id = Ssb(SS_SAVE, 0, {100, 60, 102, 300});
    EXPECT_NE(id, 0u);
    EXPECT_EQ(Ssb(SS_RESTORE, id, {200, 100, 202, 340}), TRUE);
    Fill({60, 80, 500, 400}, Colour(3));  // covers the restore: it is tossed
    VXLeaveQueueLock(pvx());
  }
  r_->Drain();
  EXPECT_EQ(r_->BytesSinceMark(0, 0x07), 0u);
  EXPECT_EQ(r_->BytesSinceMark(0, 0x08), 0u);
  EXPECT_EQ(pvx()->DbgAlloc.OutstandingAllocations, before);
  ExpectMatch();
  Ssb(SS_FREE, builtin, {});
  EXPECT_TRUE(ListEmpty());
}

TEST_P(SaveScreenReplay, IdentifiersAreUniqueAndUnknownOnesAreRefused) {
  std::set<ULONG_PTR> ids;
  for (LONG i = 0; i < 4; ++i) {
    const ULONG_PTR id = Ssb(SS_SAVE, 0, {i * 10, 0, i * 10 + 8, 8});
    ASSERT_NE(id, 0u);
    EXPECT_LE(id, 0xFFFFFFFFu);
    EXPECT_TRUE(ids.insert(id).second);
  }
  EXPECT_EQ(Ssb(SS_FREE, *ids.begin(), {}), TRUE);
  EXPECT_TRUE(ids.insert(Ssb(SS_SAVE, 0, {0, 20, 8, 28})).second);
  EXPECT_EQ(Ssb(SS_RESTORE, 0x7777, {0, 0, 8, 8}), 0u);  // unknown
  EXPECT_EQ(Ssb(SS_FREE, 0x7777, {}), TRUE);             // only traced when generated
  EXPECT_EQ(Ssb(7, 0, {0, 0, 8, 8}), 0u);
  for (ULONG_PTR id : ids) Ssb(SS_FREE, id, {});
  ExpectMatch();
  EXPECT_TRUE(ListEmpty());
}

TEST_P(SaveScreenReplay, WithoutALargeCacheOnlySavesAreRefused) {
  const RECTL rc{40, 40, 240, 200};
  const ULONG_PTR id = OpenMenu(rc);
  // The new client has no large cache: the saved area stays, its restore
  // falls back.
  ASSERT_TRUE(r_->Disconnect(0));
  ASSERT_EQ(r_->Connect(Prefs(0)), 1);
  EXPECT_EQ(Ssb(SS_SAVE, 0, rc), 0u);
  EXPECT_EQ(Ssb(SS_RESTORE, id, rc), TRUE);
  ExpectMatch();
  EXPECT_TRUE(ListEmpty());
}

TEST_P(SaveScreenReplay, SurfaceDisableFreesTheList) {
  // The same session with and without saved areas left at surface disable
  // ends with the same outstanding allocations.
  auto outstanding = [&](bool save) {
    Start(Prefs());
    r_->Drain();
    const LONG before = pvx()->DbgAlloc.OutstandingAllocations;
    if (save) {
      OpenMenu({10, 10, 50, 50});
      OpenMenu({60, 10, 90, 50});  // a record of its own, the first is built in
    } else {
      Fill({10, 10, 50, 50}, Colour(5));
      Fill({60, 10, 90, 50}, Colour(5));
    }
    r_->Drain();
    if (save) {
      EXPECT_GT(pvx()->DbgAlloc.OutstandingAllocations, before);
    }
    r_->device().Disable();
    return pvx()->DbgAlloc.OutstandingAllocations;
  };
  const LONG with = outstanding(true);
  EXPECT_EQ(with, outstanding(false));
}

INSTANTIATE_TEST_SUITE_P(Modes, SaveScreenReplay,
                         ::testing::Values(Mode{false, true}, Mode{true, true}, Mode{true, false}),
                         [](const auto& info) {
                           return std::string(info.param.is256 ? "c256" : "c16") +
                                  (info.param.is256 ? (info.param.oneBytePP ? "_1bpp" : "_3bpp") : "");
                         });

}  // namespace
}  // namespace vx::client
