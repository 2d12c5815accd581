// The persistent store end to end: a client with a store on disk, through
// the driver and the reference client, in both colour modes. Every screen
// must match the shadow screen; a reconnection with the store kept names
// the bitmaps by signature.
#include "../replay_util.h"

#include <vxreplay/replay.h>

#include <vxbmp/bmp.h>
#include <vxcache/cache.h>
#include <vxcache/dims.h>
#include <vxclient/dimstore.h>
#include <vxclient/protocol.h>
#include <vxinst/instance.h>

#include <engine/engine.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vx::client::ClientPrefs;
using vx::client::DimStore;
using vx::client::PrefsFor;
using vx::replay::Replay;
using vx::replay::ReplayOptions;
using vx::eng::Bitmap;
using vx::test::TestName;

constexpr uint64_t kStoreLimit = 8u << 20;

fs::path TestDir() {
  const char* env = std::getenv("VX_TEST_OUTPUT");
  fs::path base = env && *env ? fs::path(env) : fs::temp_directory_path();
  fs::path d = base / ("dim-" + TestName());
  fs::remove_all(d);
  return d;
}

ClientPrefs DimPrefs(bool is256, ULONG storeSize = 4u << 20) {
  ClientPrefs p = PrefsFor(is256, {640, 480});
  p.versionHigh = 3;
  p.preference.graphicsCaps |= vx::client::caps::kDimCache;
  p.dimCacheSize = storeSize;
  p.dimMinBitmapSize = 2048;
  p.dimFsOverhead = DimStore::kFileOverhead;
  return p;
}

std::shared_ptr<DimStore> OpenStore(const fs::path& dir) {
  auto s = std::make_shared<DimStore>(dir, kStoreLimit);
  EXPECT_TRUE(s->Open());
  return s;
}

// Bitmaps in the screen's format, busy enough that run-length coding leaves
// most of their bytes.
std::vector<Bitmap> Pictures(bool is256, int n) {
  std::vector<Bitmap> v;
  const ULONG fmt = is256 ? BMF_8BPP : BMF_4BPP;
  const ULONG mask = is256 ? 255 : 15;
  for (int i = 0; i < n; ++i) {
    Bitmap b = Bitmap::Create(120, 80, fmt);
    ULONG s = 12345u + static_cast<ULONG>(i) * 777u;
    for (LONG y = 0; y < 80; ++y)
      for (LONG x = 0; x < 120; ++x) {
        s = s * 1103515245u + 12345u;
        b.set(x, y, (s >> 16) & mask);
      }
    v.push_back(std::move(b));
  }
  return v;
}

class DimReplay : public ::testing::TestWithParam<bool> {
 protected:
  bool is256() const { return GetParam(); }

  std::unique_ptr<Replay> NewReplay() {
    ReplayOptions o;
    o.name = TestName();
    auto r = std::make_unique<Replay>(o);
    EXPECT_TRUE(r->ok());
    return r;
  }

  // A session whose first client keeps its persistent store in `store`.
  std::unique_ptr<Replay> ConnectedReplay(const std::shared_ptr<DimStore>& store) {
    auto r = NewReplay();
    EXPECT_EQ(r->Connect(DimPrefs(is256()), store), 0);
    EXPECT_TRUE(r->Enable());
    return r;
  }

  // Blits pics[from, to) side by side.
  static void Draw(Replay& r, const std::vector<Bitmap>& pics, size_t from = 0,
                   size_t to = SIZE_MAX) {
    LONG x = 0, y = 0;
    for (size_t i = from; i < std::min(to, pics.size()); ++i) {
      const Bitmap& b = pics[i];
      RECTL trg{x, y, x + 120, y + 80};
      POINTL ptl{0, 0};
      ASSERT_TRUE(r.device().BitBlt(r.surface(), b.so(), nullptr, nullptr, nullptr, &trg, &ptl,
                                    nullptr, nullptr, nullptr, 0xCCCC));
      x += 125;
      if (x + 120 > 640) x = 0, y += 85;
    }
  }

  static void ExpectMatch(Replay& r) {
    std::string report;
    EXPECT_TRUE(r.Compare(&report)) << report;
  }

  static uint64_t BlitBytes(Replay& r, int client) {
    return r.BytesSinceMark(client, BITBLT_SOURCE_ROP3_NOCLIP);
  }

  // A first session that leaves its bitmaps in the store; returns its bytes.
  uint64_t FirstSession(Replay& r, const std::shared_ptr<DimStore>& store,
                        const std::vector<Bitmap>& pics) {
    EXPECT_EQ(r.Connect(DimPrefs(is256()), store), 0);
    EXPECT_TRUE(r.Enable());
    EXPECT_TRUE(r.decoder(0).state().mode.dimCache());
    EXPECT_EQ(r.Bytes(0, 0x83), 29u);
    r.MarkCounts();
    Draw(r, pics);
    ExpectMatch(r);
    EXPECT_EQ(r.decoder(0).state().dimStored, pics.size());
    EXPECT_EQ(store->count(), pics.size());
    EXPECT_TRUE(r.Disconnect(0));
    return BlitBytes(r, 0);
  }
};

// The store kept: the second session draws the same screen from a few
// bytes per bitmap; emptied: the pixels travel again and are stored again.
TEST_P(DimReplay, ReconnectionWithTheStoreKeptOrEmptied) {
  const fs::path dir = TestDir();
  const std::vector<Bitmap> pics = Pictures(is256(), 6);
  for (bool kept : {true, false}) {
    SCOPED_TRACE(kept ? "store kept" : "store emptied");
    fs::remove_all(dir);
    auto r = NewReplay();
    const uint64_t first = FirstSession(*r, OpenStore(dir), pics);
    if (!kept) fs::remove_all(dir);
    auto store = OpenStore(dir);  // a new viewer process reads the same folder
    EXPECT_EQ(store->count(), kept ? pics.size() : 0u);
    ASSERT_EQ(r->Connect(DimPrefs(is256()), store), 1);
    EXPECT_EQ(Cache_DimObjectCount(r->instance()), kept ? pics.size() : 0u);
    r->MarkCounts();
    Draw(*r, pics);
    ExpectMatch(*r);
    const auto& st = r->decoder(1).state();
    EXPECT_EQ(st.dimHits, kept ? pics.size() : 0u);
    EXPECT_EQ(st.dimStored, kept ? 0u : pics.size());
    if (kept) {
      EXPECT_LE(BlitBytes(*r, 1) * 10, first * 3) << BlitBytes(*r, 1) << " of " << first;
    }
    std::string why;
    EXPECT_TRUE(Cache_CheckDim(r->instance(), &why)) << why;
  }
}

// A client returns to the screen it left, as a network host's viewer does:
// the repaint's tiles go into its store on the first return (the empty part
// of the screen as fills) and are named by signature on the next one.
TEST_P(DimReplay, ReturningClientIsRepaintedFromItsStore) {
  const fs::path dir = TestDir();
  const std::vector<Bitmap> pics = Pictures(is256(), 6);
  auto store = OpenStore(dir);
  auto r = ConnectedReplay(store);
  ASSERT_FALSE(::testing::Test::HasFailure());
  Draw(*r, pics);
  ExpectMatch(*r);
  auto streamBytes = [&](int client) {
    uint64_t n = 0;
    for (int code = 0; code < 256; ++code) n += r->Bytes(client, static_cast<BYTE>(code));
    return n;
  };
  const int first = r->Return(0, DimPrefs(is256()), store);
  ASSERT_GE(first, 0);
  ExpectMatch(*r);
  const uint64_t stored = r->decoder(first).state().dimStored;
  EXPECT_GT(stored, 0u);
  EXPECT_EQ(r->decoder(first).state().dimHits, 0u);
  EXPECT_GT(r->Bytes(first, vx::client::cmd::kPatBlt), 0u);
  const int later = r->Return(first, DimPrefs(is256()), store);
  ASSERT_GE(later, 0);
  ExpectMatch(*r);
  EXPECT_EQ(r->decoder(later).state().dimHits, stored);
  EXPECT_EQ(r->decoder(later).state().dimStored, 0u);
  EXPECT_LE(streamBytes(later) * 10, streamBytes(first)) << streamBytes(later) << " of " << streamBytes(first);
  std::string why;
  EXPECT_TRUE(Cache_CheckDim(r->instance(), &why)) << why;
}

// Damaged and foreign files found when the store is opened are dropped and
// never reported; one damaged after it was reported is reported back with a
// type-1 message, drawn from nothing, and sent as pixels from then on.
TEST_P(DimReplay, DamagedFiles) {
  const fs::path dir = TestDir();
  const std::vector<Bitmap> pics = Pictures(is256(), 4);
  auto r = NewReplay();
  FirstSession(*r, OpenStore(dir), pics);
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 4u);
  std::sort(files.begin(), files.end());
  {
    // A flipped byte, a short file, another bitmap's contents under this
    // name; the fourth stays sound.
    std::fstream f(files[0], std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    f.put('\x5A');
  }
  fs::resize_file(files[1], 30);
  fs::copy_file(files[3], files[2], fs::copy_options::overwrite_existing);
  auto store = OpenStore(dir);
  EXPECT_EQ(store->damagedFound(), 3u);
  EXPECT_EQ(store->count(), 1u);
  ASSERT_EQ(r->Connect(DimPrefs(is256()), store), 1);
  Draw(*r, pics);
  ExpectMatch(*r);
  EXPECT_EQ(r->decoder(1).state().dimHits, 1u);
  EXPECT_EQ(r->decoder(1).state().dimStored, 3u);

  // Damage after the listing: the reference cannot be served.
  std::vector<fs::path> now;
  for (const auto& e : fs::directory_iterator(dir)) now.push_back(e.path());
  for (const fs::path& p : now) fs::resize_file(p, 10);
  const uint64_t refused = r->clientMessagesRefused();
  Draw(*r, pics);
  r->Drain();
  EXPECT_EQ(r->decoder(1).state().dimMisses, 4u);
  EXPECT_EQ(r->clientMessagesRefused(), refused);  // every type-1 named a held signature
  r->Repaint();  // the window system repaints what the client could not draw
  ExpectMatch(*r);
  r->MarkCounts();
  Draw(*r, pics);  // reported signatures are never named again
  ExpectMatch(*r);
  EXPECT_EQ(r->decoder(1).state().dimMisses, 4u);
  EXPECT_FALSE(r->decoder(1).failed());
}

// While a shadow is attached nobody gets persistent-store records, and the
// cache stays off for the session's client after the shadow left.
TEST_P(DimReplay, ShadowJoining) {
  const fs::path dir = TestDir();
  const std::vector<Bitmap> pics = Pictures(is256(), 6);
  auto store = OpenStore(dir);
  auto r = ConnectedReplay(store);
  ASSERT_FALSE(::testing::Test::HasFailure());
  Draw(*r, pics, 0, 2);
  ExpectMatch(*r);
  EXPECT_EQ(r->decoder(0).state().dimStored, 2u);

  ASSERT_EQ(r->Connect(PrefsFor(is256(), {640, 480})), 1);
  EXPECT_FALSE(r->decoder(0).state().mode.dimCache());
  // A type-6 message cannot switch it back on.
  const BYTE enable[] = {6};
  EXPECT_EQ(r->ClientData(enable), 0u);
  Draw(*r, pics, 2);
  ExpectMatch(*r);
  ASSERT_TRUE(r->Disconnect(1));
  Draw(*r, pics);
  ExpectMatch(*r);
  EXPECT_EQ(r->decoder(0).state().dimStored, 2u);
  EXPECT_EQ(r->decoder(0).state().dimHits, 0u);
  EXPECT_EQ(r->decoder(1).state().dimStored + r->decoder(1).state().dimHits, 0u);

  // Everyone leaves and the client comes back alone: negotiated again.
  ASSERT_TRUE(r->Disconnect(0));
  ASSERT_EQ(r->Connect(DimPrefs(is256()), store), 2);
  EXPECT_TRUE(r->decoder(2).state().mode.dimCache());
  Draw(*r, pics);
  ExpectMatch(*r);
  EXPECT_EQ(r->decoder(2).state().dimHits, 2u);
  EXPECT_EQ(r->decoder(2).state().dimStored, 4u);
}

INSTANTIATE_TEST_SUITE_P(Modes, DimReplay, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "c256" : "c16"; });

// 32 delete records, a palette record, the signature and a row of 2040
// bytes before the first section's data: more than the transmit buffer
// holds at once. The stream hands its bytes over in time and the client
// decodes it.
TEST(DimStream, DeleteRecordsPaletteAndAWideRowFit) {
  constexpr ULONG kEntry = 2048 + DimStore::kFileOverhead;
  const fs::path dir = TestDir();
  ReplayOptions o;
  o.name = TestName();
  Replay r(o);
  ASSERT_TRUE(r.ok());
  auto store = OpenStore(dir);
  ASSERT_EQ(r.Connect(DimPrefs(true, 64 * kEntry), store), 0);
  ASSERT_TRUE(r.Enable());
  // The client reports 64 bitmaps of the smallest size a store holds (one
  // chunk and the overhead): the store is full, and 32 of them make just room
  // for the wide bitmap (32 chunks and the overhead).
  for (int m = 0; m < 2; ++m) {
    std::vector<BYTE> msg{4, 32};
    for (ULONG i = 0; i < 32; ++i) {
      const ULONG crc1 = 0x1000 + m * 32 + i, crc2 = 0x20000000u | (99u << 18) | (99u << 6) | 2;
      for (ULONG v : {crc1, crc2, kEntry})
        for (int k = 0; k < 4; ++k) msg.push_back(static_cast<BYTE>(v >> (8 * k)));
      msg.push_back(0);
      msg.push_back(0);
    }
    EXPECT_EQ(r.ClientData(msg), 1u);
  }
  EXPECT_EQ(Cache_DimObjectCount(r.instance()), 64u);
  Bitmap wide = Bitmap::Create(2040, 32, BMF_8BPP);
  for (LONG y = 0; y < 32; ++y)
    for (LONG x = 0; x < 2040; ++x) wide.set(x, y, static_cast<ULONG>((x * 7 + y * 13) ^ (x >> 3)) & 255);
  std::vector<ULONG> table(256);
  for (ULONG i = 0; i < 256; ++i) table[i] = (i * 5 + 3) & 255;
  vx::eng::Xlate xlate = vx::eng::Xlate::Table(table);
  RECTL trg{0, 0, 640, 32};
  POINTL ptl{0, 0};
  ASSERT_TRUE(r.device().BitBlt(r.surface(), wide.so(), nullptr, nullptr, xlate.get(), &trg, &ptl,
                                nullptr, nullptr, nullptr, 0xCCCC));
  std::string report;
  EXPECT_TRUE(r.Compare(&report)) << report;
  EXPECT_EQ(r.decoder(0).state().dimStored, 1u);
  EXPECT_EQ(Cache_DimObjectCount(r.instance()), 33u);
  std::string why;
  EXPECT_TRUE(Cache_CheckDim(r.instance(), &why)) << why;
}

}  // namespace
