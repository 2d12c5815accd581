// The host's session calls: client data messages checked against their
// length, the DIM switches, DrvInvalidateRect, DrvResolution and
// DrvComplexCurves.
#include "../replay_util.h"

#include <vxreplay/replay.h>

#include <vxcache/dims.h>
#include <vxclient/dimstore.h>
#include <vxinst/device.h>
#include <vxdrv/session.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

namespace {

using vx::client::ClientPrefs;
using vx::client::PrefsFor;
using vx::replay::Replay;
using vx::replay::ReplayOptions;

// Asks for the persistent cache on top of the plain preferences. The 1 MB size must agree with the
// capacity of the DimStore that Control::SetUp opens, and the overhead is the store's own
// constant, so host and client count a bitmap's cost alike.
ClientPrefs DimPrefs(bool is256) {
  ClientPrefs p = PrefsFor(is256, {640, 480});
  p.versionHigh = 3;
  p.preference.graphicsCaps |= vx::client::caps::kDimCache;
  p.dimCacheSize = 1u << 20;
  p.dimFsOverhead = vx::client::DimStore::kFileOverhead;
  return p;
}

// Appends each value lowest byte first to a copy of v, so calls can be nested or chained:
// Le32({3}, {1}) gives 3, 1, 0, 0, 0.
std::vector<BYTE> Le32(std::vector<BYTE> v, std::initializer_list<ULONG> values) {
  for (ULONG x : values)
    for (int k = 0; k < 4; ++k) v.push_back(static_cast<BYTE>(x >> (8 * k)));
  return v;
}

// crc2 of an 8-bpp 100 x 100 bitmap.
constexpr ULONG kCrc2 = 0x20000000u | (99u << 18) | (99u << 6) | 2;

// Builds a type 4 message: the type, a one-byte count, then 14 bytes per entry, so n entries take
// 2 + 14n bytes. The count is cut to a byte, which limits a message to 255 entries.
std::vector<BYTE> Handles(std::initializer_list<ULONG> crc1s) {
  std::vector<BYTE> m{4, static_cast<BYTE>(crc1s.size())};
  for (ULONG c : crc1s) {
    m = Le32(m, {c, kCrc2, 10240});
    // Two single bytes complete the 14-byte entry; without them the next entry would be read from
    // the wrong offset.
    m.push_back(0);
    m.push_back(0);
  }
  return m;
}

// Connects a replay with a granted cache and a disk store in a directory named after the test, so
// tests don't share stored bitmaps. The directory is left in place afterwards and emptied by the
// next run.
class Control : public ::testing::Test {
 protected:
  void SetUp() override {
    ReplayOptions o;
    o.name = vx::test::TestName();
    r_ = std::make_unique<Replay>(o);
    const char* env = std::getenv("VX_TEST_OUTPUT");
    // An empty VX_TEST_OUTPUT counts as unset. The temporary path behind c_str() lives until the
    // end of this statement, long enough to be copied into dir_.
    dir_ = std::filesystem::path(env && *env ? env : std::filesystem::temp_directory_path().c_str()) /
           ("control-" + o.name);
    // Must come before Open, or bitmaps stored by an earlier run would still be there.
    std::filesystem::remove_all(dir_);
    auto store = std::make_shared<vx::client::DimStore>(dir_, 1u << 20);
    ASSERT_TRUE(store->Open());
    ASSERT_EQ(r_->Connect(DimPrefs(true), store), 0);
    ASSERT_TRUE(r_->Enable());
  }
  VXINSTANCE* pvx() { return r_->instance(); }
  std::filesystem::path dir_;
  std::unique_ptr<Replay> r_;
};

// Every message is checked against its length: short, long and unknown ones
// are refused with a trace and change nothing.
TEST_F(Control, MessagesAreCheckedAgainstTheirLength) {
  // Two known entries go in first, so a refused message that still added or removed something
  // would show in the count below.
  ASSERT_EQ(r_->ClientData(Handles({1, 2})), 1u);
  struct Case {
    const char* what;
    std::vector<BYTE> msg;
  };
  std::vector<BYTE> longHandles = Handles({3});
  longHandles.push_back(0);
  // 29 bytes instead of 30: the first entry is complete, so a count still at 2 shows the message
  // is refused as a whole and not read up to the cut.
  std::vector<BYTE> shortHandles = Handles({3, 4});
  shortHandles.pop_back();
  // Sound lengths are 9 bytes for error (1) and remove (3), 5 for resize (2) and 1 for the
  // switches (5 and 6). The count of 200 would need 2802 bytes.
  const Case cases[] = {
      {"handles, one byte short", shortHandles},
      {"handles, one byte long", longHandles},
      {"handles, count without entries", {4, 200}},
      {"handles, no count", {4}},
      {"remove, short", Le32({3}, {1})},
      {"remove, long", Le32({3}, {1, kCrc2, 0})},
      {"error, short", {1, 1, 0, 0, 0}},
      {"resize, short", {2, 0, 0}},
      {"resize, long", Le32({2}, {5, 6})},
      {"disable with a body", {5, 0}},
      {"enable with a body", {6, 1, 2}},
      {"unknown type 0", {0}},
      {"unknown type 7", Le32({7}, {1, 2})},
      {"unknown type 0xFF", {0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, the trace of the previous case would satisfy the check below.
    r_->platform().ClearCapture();
    EXPECT_EQ(r_->ClientData(c.msg), 0u);
    EXPECT_TRUE(r_->platform().Captured("DrvDisplayIOCtl: "));
    EXPECT_EQ(Cache_DimObjectCount(pvx()), 2u);
    EXPECT_TRUE(pvx()->Dim.fDimEnabled);
    std::string why;
    EXPECT_TRUE(Cache_CheckDim(pvx(), &why)) << why;
  }
  EXPECT_EQ(DrvDisplayIOCtl(pvx(), nullptr, 4), 0u);
  // The sound forms do what they say: three entries read at 2, 16 and 30.
  EXPECT_EQ(r_->ClientData(Handles({7, 8, 9})), 1u);
  ULONG flags = 0;
  for (ULONG c : {7u, 8u, 9u}) EXPECT_TRUE(Cache_DimHolds(pvx(), c, kCrc2, &flags));
  EXPECT_EQ(r_->ClientData(Le32({3}, {7, kCrc2})), 1u);
  // Unlike a removal, an error report keeps the entry and marks it invalid, so it is still held
  // afterwards.
  EXPECT_EQ(r_->ClientData(Le32({1}, {8, kCrc2})), 1u);
  EXPECT_TRUE(Cache_DimHolds(pvx(), 8, kCrc2, &flags));
  EXPECT_EQ(flags, FLAGS_DIM_INVALID);
  // A size below a single 10240-byte entry is still a valid message.
  EXPECT_EQ(r_->ClientData(Le32({2}, {4096})), 1u);
  // Zero entries are valid too: the message is just its type and count.
  EXPECT_EQ(r_->ClientData(Handles({})), 1u);
  const BYTE off[] = {5}, on[] = {6};
  EXPECT_EQ(r_->ClientData(off), 1u);
  EXPECT_FALSE(pvx()->Dim.fDimEnabled);
  EXPECT_EQ(r_->ClientData(on), 1u);
  EXPECT_TRUE(pvx()->Dim.fDimEnabled);
}

// A client that did not ask for the cache cannot switch it on or fill it.
TEST(ControlNoDim, SwitchesNeedANegotiatedCache) {
  Replay r;
  ASSERT_EQ(r.Connect(PrefsFor(false, {640, 480})), 0);
  const BYTE on[] = {6};
  EXPECT_EQ(r.ClientData(on), 0u);
  EXPECT_FALSE(r.instance()->Dim.fDimEnabled);
  r.ClientData(Handles({1}));
  EXPECT_EQ(Cache_DimObjectCount(r.instance()), 0u);
}

TEST(ControlNoDim, ResolutionAndComplexCurves) {
  Replay r;
  EXPECT_EQ(DrvComplexCurves(r.instance()), 1u);  // no client: all caps
  ClientPrefs p = PrefsFor(true, {800, 600});
  p.preference.graphicsCaps &= ~vx::client::caps::kComplexCurves;
  ASSERT_EQ(r.Connect(p), 0);
  EXPECT_EQ(DrvComplexCurves(r.instance()), 0u);
  ULONG out[6] = {};
  DrvResolution(r.instance(), out);
  EXPECT_EQ(std::memcmp(out, &r.instance()->VexlaneCaps, 24), 0);
  // The last word packs the width in the low half and the height in the high half.
  EXPECT_EQ(out[5], 800u | (600u << 16));
}

// The rectangle is cut to the screen first; what is empty is ignored. A
// 16-colour pixel at an even x is the high nibble.
TEST(Invalidate, InvertsTheShadowScreenCutToTheScreen) {
  struct Case {
    const char* what;
    bool is256;
    RECTL rcl;
    std::vector<BYTE> row0;  // the first bytes of row 0 after inverting zeros
  };
  // In the third case pixel 3 is the low nibble of byte 1, and pixels 4 and 5 fill byte 2.
  const Case cases[] = {
      {"one pixel, 256 colours", true, {0, 0, 1, 1}, {0xFF, 0x00}},
      {"one pixel, 16 colours", false, {0, 0, 1, 1}, {0xF0, 0x00}},
      {"3 to 6, 16 colours", false, {3, 0, 6, 1}, {0x00, 0x0F, 0xFF, 0x00}},
      {"negative left and top", true, {-5, -3, 2, 1}, {0xFF, 0xFF, 0x00}},
      {"beyond the right edge", false, {638, 0, 5000, 1}, {0x00}},
      {"left above right", true, {4, 0, 1, 1}, {0x00, 0x00, 0x00, 0x00, 0x00}},
      {"top equal to bottom", true, {0, 1, 4, 1}, {0x00}},
      {"wholly outside", true, {700, 0, 800, 10}, {0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Replay r;
    ASSERT_EQ(r.Connect(PrefsFor(c.is256, {640, 480})), 0);
    ASSERT_TRUE(r.Enable());
    SURFOBJ* pvb = r.instance()->vpdsurf->psoPVB;
    std::memset(pvb->pvBits, 0, pvb->cjBits);
    r.InvalidateRect(c.rcl);
    const BYTE* row = static_cast<const BYTE*>(pvb->pvScan0);
    for (size_t i = 0; i < c.row0.size(); ++i) EXPECT_EQ(row[i], c.row0[i]) << "byte " << i;
    // Pixels 638 and 639 share byte 319, the last of the row, too far along to list in row0.
    if (std::string(c.what) == "beyond the right edge") {
      EXPECT_EQ(row[319], 0xFF);
    }
    // Counts changed bytes, not pixels, over the whole bitmap, so an inversion that strays outside
    // the rectangle is caught.
    size_t changed = 0;
    for (ULONG i = 0; i < pvb->cjBits; ++i) changed += static_cast<const BYTE*>(pvb->pvBits)[i] != 0;
    // Indexed by the case's position, so a new case needs its count at the same place here.
    const size_t expected[] = {1, 1, 2, 2, 1, 0, 0, 0};
    EXPECT_EQ(changed, expected[&c - cases]);
  }
}

// An overhead per bitmap beyond any file system's is refused at
// negotiation: the cache is denied and INIT stays 24 bytes.
TEST(ControlNoDim, AbsurdOverheadDeniesTheCache) {
  Replay r;
  ClientPrefs p = DimPrefs(false);
  p.dimFsOverhead = 0x80000000u;
  // Denying the cache does not fail the connection.
  ASSERT_EQ(r.Connect(p), 0);
  EXPECT_EQ(r.Bytes(0, 0x83), 25u);
  EXPECT_FALSE(r.instance()->Dim.fDimAllowed);
  EXPECT_TRUE(r.platform().Captured("request denied"));
}

// The host's thread delivers messages while the engine draws and the
// generator encodes: the model stays sound and the client matches.
TEST_F(Control, MessagesWhileDrawing) {
  std::vector<vx::eng::Bitmap> pics;
  for (int i = 0; i < 8; ++i) {
    vx::eng::Bitmap b = vx::eng::Bitmap::Create(80, 60, BMF_8BPP);
    // The i * 29 term gives each picture different pixels, hence its own signature.
    for (LONG y = 0; y < 60; ++y)
      for (LONG x = 0; x < 80; ++x) b.set(x, y, static_cast<ULONG>(x * 3 + y * 7 + i * 29) & 255);
    pics.push_back(std::move(b));
  }
  std::thread host([&] {
    for (ULONG k = 0; k < 200; ++k) {
      r_->ClientData(Handles({0x5000 + k}));
      // Removal trails the additions at half speed, so each handle is asked for twice and the
      // second request finds nothing. The results are ignored for that reason.
      r_->ClientData(Le32({3}, {0x5000 + k / 2, kCrc2}));
      // Shrinks the store by 50000 bytes at k = 50, 100 and 150, while lookups may be running.
      if (k % 50 == 0) r_->ClientData(Le32({2}, {(1u << 20) - k * 1000}));
    }
  });
  // Each round draws the same eight pictures one row lower, so later rounds can find bitmaps
  // created in the first.
  for (int round = 0; round < 4; ++round)
    for (int i = 0; i < 8; ++i) {
      RECTL trg{i * 80, round * 60, i * 80 + 80, round * 60 + 60};
      POINTL src{0, 0};
      ASSERT_TRUE(r_->device().BitBlt(r_->surface(), pics[static_cast<size_t>(i)].so(), nullptr,
                                      nullptr, nullptr, &trg, &src, nullptr, nullptr, nullptr, 0xCCCC));
    }
  // Joined before the checks, so no message changes the model while it is being examined.
  host.join();
  std::string why;
  EXPECT_TRUE(Cache_CheckDim(pvx(), &why)) << why;
  std::string report;
  EXPECT_TRUE(r_->Compare(&report)) << report;
}

}  // namespace
