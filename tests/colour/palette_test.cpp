// The palette end to end: DrvSetPalette on the engine's thread, the
// SETPALETTE packets on the wire (uncached, stored and named from the client
// cache), the refusals, and the reference client's palette kept equal to the
// driver's across a reconnection.
#include <vxcolour/brush.h>
#include <vxcolour/palette.h>

#include <vxcache/cache.h>
#include <vxclient/c2h.h>
#include <vxclient/decoder.h>
#include <vxreplay/replay.h>
#include <vxinst/gate.h>
#include <vxdrv/session.h>
#include <vxgen/vxgen.h>

#include <engine/engine.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using vx::client::PrefsFor;
using vx::eng::Palette;

// A session host with one 256-colour client whose bytes are kept and decoded.
class Host {
 public:
  explicit Host(ULONG largeCache = 1024 * 1024) {
    platform.TraceToNothing();
    platform.EnableCapture(true);
    platform.SetClock(std::make_shared<vx::ManualClock>());
    platform.SetWindowsWrite([this](const BYTE* p, ULONG cb, BOOLEAN) {
      std::lock_guard<std::mutex> lock(mutex);
      stream.insert(stream.end(), p, p + cb);
      decoder.Feed(std::span<const BYTE>(p, cb));
    });
    session = std::make_unique<vx::Session>(platform);
    block = vx::client::BuildClientBlock(PrefsFor(true, {640, 480}, largeCache));
    connected = session->Connect(block.data(), static_cast<ULONG>(block.size()), &stats);
    device = std::make_unique<vx::eng::Device>(session->enableDriver(), session->driverHandle());
    enabled = connected && device->Enable();
    Drain();
    Take();
  }
  ~Host() {
    device.reset();
    session.reset();
  }
  VXINSTANCE* pvx() const { return session->instance(); }
  void Drain() {
    VXGate gate(pvx());
    if (gate) WaitForNoOutstandingCommands(pvx());
  }
  std::vector<BYTE> Take() {
    Drain();
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(stream, {});
  }
  BOOL Set(const Palette& pal, ULONG iStart, ULONG cColors) {
    return device->SetPalette(pal, 0, iStart, cColors);
  }
  const vx::client::ClientState& client() const { return decoder.state(); }

  vx::Platform platform;
  VEXLANECACHESTATS stats{};
  std::unique_ptr<vx::Session> session;
  std::unique_ptr<vx::eng::Device> device;
  std::vector<BYTE> block;
  BOOL connected = FALSE;
  bool enabled = false;
  std::mutex mutex;
  std::vector<BYTE> stream;
  vx::client::Decoder decoder;
};

// A full palette whose entries all differ from the default one.
std::vector<ULONG> Colours(ULONG seed) {
  std::vector<ULONG> c(256);
  for (ULONG i = 0; i < 256; ++i) c[i] = ((i * 37 + seed * 101) & 0xFF) | ((i ^ seed) & 0xFF) << 8 | (seed & 0xFF) << 16 | 0x01000000u * (i & 1);
  return c;
}

std::vector<BYTE> Rgb(const std::vector<ULONG>& c, ULONG from, ULONG n) {
  std::vector<BYTE> b;
  for (ULONG i = from; i < from + n; ++i) {
    b.push_back(static_cast<BYTE>(c[i]));
    b.push_back(static_cast<BYTE>(c[i] >> 8));
    b.push_back(static_cast<BYTE>(c[i] >> 16));
  }
  return b;
}

std::vector<BYTE> Uncached(ULONG iStart, const std::vector<BYTE>& rgb) {
  std::vector<BYTE> p(4 + rgb.size());
  p[0] = 0x87;
  p[1] = static_cast<BYTE>(iStart);
  p[2] = 0x00;
  p[3] = static_cast<BYTE>(rgb.size() / 3 - 1);
  std::copy(rgb.begin(), rgb.end(), p.begin() + 4);
  return p;
}

void ExpectClientHolds(const Host& h, const std::vector<ULONG>& c, ULONG from, ULONG to) {
  for (ULONG i = from; i <= to; ++i) {
    const auto& e = h.client().palette[i];
    ASSERT_EQ((vx::client::Rgb{static_cast<BYTE>(c[i]), static_cast<BYTE>(c[i] >> 8),
                               static_cast<BYTE>(c[i] >> 16)}),
              e)
        << "entry " << i;
  }
}

// The default 256-colour palette: the ramp between the static colours, the
// engine palette made from it, the client's copy at enable, and the palette
// the reference client starts from.
TEST(DefaultPalette, RampStaticColoursAndShadowCopy) {
  Host h;
  ASSERT_TRUE(h.enabled);
  const PDEV* ppdev = h.pvx()->ppdev;
  ASSERT_NE(ppdev, nullptr);
  const auto colours = vx::eng::PaletteColors(ppdev->hpalDefault);
  ASSERT_EQ(colours.size(), 256u);
  auto rgb = [](ULONG r, ULONG g, ULONG b) { return r | g << 8 | b << 16; };
  struct Entry {
    ULONG index, value;
  };
  const Entry samples[] = {
      {0, rgb(0, 0, 0)},          {7, rgb(192, 192, 192)},  {9, rgb(166, 202, 240)},
      {10, rgb(80, 8, 0)},        {31, rgb(248, 24, 0)},    {32, rgb(0, 32, 0)},
      {100, rgb(32, 96, 16)},     {245, rgb(168, 240, 48)}, {246, rgb(255, 251, 240)},
      {247, rgb(160, 160, 164)},  {248, rgb(128, 128, 128)}, {249, rgb(255, 0, 0)},
      {255, rgb(255, 255, 255)},
  };
  for (const Entry& e : samples) EXPECT_EQ(colours[e.index], e.value) << "entry " << e.index;
  for (ULONG i = 10; i < 246; ++i)
    ASSERT_EQ(colours[i], rgb(8 * i % 256, 8 * (i / 8) % 256, 16 * (i / 64))) << "entry " << i;

  const auto start = vx::client::DefaultPalette(true);
  for (ULONG i = 0; i < 256; ++i) {
    const PALETTEENTRY_VX& s = h.pvx()->pColour->ShadowPalette[i];
    ASSERT_EQ(s.peRed | s.peGreen << 8 | s.peBlue << 16, colours[i]) << "entry " << i;
    ASSERT_EQ(s.peFlags, 0) << "entry " << i;
    ASSERT_EQ((vx::client::Rgb{s.peRed, s.peGreen, s.peBlue}), start[i]) << "entry " << i;
    ASSERT_EQ(h.client().palette[i], start[i]) << "entry " << i;
  }
}

TEST(DefaultPalette, AllocationFailureAndRelease) {
  vx::Platform platform;
  platform.TraceToNothing();
  platform.EnableCapture(true);
  VXINSTANCE vxi{};
  vxi.pPlatform = &platform;
  PDEV pdev{};
  DEVINFO di{};

  platform.FailNth(vx::Fault::Heap, 1);
  EXPECT_FALSE(bInitPaletteInfo(&vxi, &pdev, &di));
  EXPECT_TRUE(platform.Captured("Couldn't allocate default palette"));
  EXPECT_EQ(platform.DebugBreakCount(), 1u);
  EXPECT_EQ(pdev.hpalDefault, nullptr);
  EXPECT_EQ(di.hpalDefault, nullptr);
  EXPECT_EQ(vxi.DbgAlloc.OutstandingAllocations, 0);

  ASSERT_TRUE(bInitPaletteInfo(&vxi, &pdev, &di));
  EXPECT_NE(pdev.hpalDefault, nullptr);
  EXPECT_EQ(di.hpalDefault, pdev.hpalDefault);
  EXPECT_EQ(vxi.DbgAlloc.OutstandingAllocations, 1);
  EXPECT_TRUE(bDisablePalette(&vxi, &pdev));
  EXPECT_EQ(pdev.hpalDefault, nullptr);
  EXPECT_EQ(pdev.pPalEntries, nullptr);
  EXPECT_EQ(vxi.DbgAlloc.OutstandingAllocations, 0);
  EXPECT_TRUE(bDisablePalette(&vxi, &pdev));  // twice: nothing left to release
}

TEST(SetPalette, WholePaletteAfterConnectionSkipsTheReservedEntries) {
  Host h(0);  // no large cache: the palette travels uncached
  ASSERT_TRUE(h.enabled);
  const auto c = Colours(1);
  Palette pal = Palette::Indexed(c);
  ASSERT_TRUE(h.Set(pal, 0, 256));
  const auto bytes = h.Take();
  EXPECT_EQ(bytes, Uncached(1, Rgb(c, 1, 254)));
  EXPECT_EQ(bytes.size(), 4u + 762u);
  ExpectClientHolds(h, c, 1, 254);
  // The reserved entries stay the client's own.
  EXPECT_EQ(h.client().palette[0], (vx::client::Rgb{0, 0, 0}));
  EXPECT_EQ(h.client().palette[255], (vx::client::Rgb{255, 255, 255}));
  // ShadowPalette follows what was sent, flags bytes aside.
  for (ULONG i = 1; i < 255; ++i) {
    const PALETTEENTRY_VX& e = h.pvx()->pColour->ShadowPalette[i];
    ASSERT_EQ(e.peRed | e.peGreen << 8 | e.peBlue << 16, c[i] & 0xFFFFFF) << i;
  }
}

TEST(SetPalette, OnlyTheChangedRunIsSent) {
  Host h(0);
  ASSERT_TRUE(h.enabled);
  auto c = Colours(2);
  Palette pal = Palette::Indexed(c);
  ASSERT_TRUE(h.Set(pal, 0, 256));
  h.Take();

  // The same values again: a command with nothing to send.
  ASSERT_TRUE(h.Set(pal, 10, 11));
  EXPECT_TRUE(h.Take().empty());

  // Entries 10 and 20 change: 10..20 travel, the equal ones between too.
  c[10] ^= 0x000080;
  c[20] ^= 0x800000;
  ASSERT_TRUE(pal.set(0, c));
  ASSERT_TRUE(h.Set(pal, 5, 40));
  EXPECT_EQ(h.Take(), Uncached(10, Rgb(c, 10, 11)));

  // A change of the flags byte alone is no change.
  c[30] ^= 0x01000000;
  ASSERT_TRUE(pal.set(0, c));
  ASSERT_TRUE(h.Set(pal, 30, 1));
  EXPECT_TRUE(h.Take().empty());
  ExpectClientHolds(h, c, 1, 254);
}

TEST(SetPalette, PaletteComingBackIsNamedFromTheCache) {
  Host h;  // 1 MB large cache
  ASSERT_TRUE(h.enabled);
  const auto a = Colours(3), b = Colours(4);
  Palette pa = Palette::Indexed(a), pb = Palette::Indexed(b);
  // Establish a with the whole first change, then switch 12 entries.
  ASSERT_TRUE(h.Set(pa, 0, 256));
  h.Take();

  ASSERT_TRUE(h.Set(pb, 40, 12));
  const auto created = h.Take();
  ASSERT_EQ(created.size(), 6u + 36u);
  EXPECT_EQ(created[0], 0x87);
  EXPECT_EQ(created[1], 40);
  EXPECT_EQ(created[2], 0x40);  // stored in the cache, entries follow
  EXPECT_EQ(created[3] & 0x0F, 2);  // a 2K chunk
  EXPECT_EQ(created[5], 11);
  EXPECT_EQ(std::vector<BYTE>(created.begin() + 6, created.end()), Rgb(b, 40, 12));
  const BYTE handleLo = created[3], handleHi = created[4];

  ASSERT_TRUE(h.Set(pa, 40, 12));  // back to a: another object
  EXPECT_EQ(h.Take().size(), 6u + 36u);
  ASSERT_TRUE(h.Set(pb, 40, 12));  // b again: five bytes
  EXPECT_EQ(h.Take(), (std::vector<BYTE>{0x87, 40, 0x80, handleLo, handleHi}));
  ExpectClientHolds(h, b, 40, 51);
  ExpectClientHolds(h, a, 1, 39);

  // Five entries always travel uncached, even when they come back.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(h.Set(pb, 100, 5));
    ASSERT_TRUE(h.Set(pa, 100, 5));
  }
  const auto small = h.Take();
  EXPECT_EQ(small.size(), 4u * 19u);
  for (size_t at = 0; at < small.size(); at += 19) EXPECT_EQ(small[at + 2], 0x00) << at;
  EXPECT_FALSE(h.decoder.failed()) << h.decoder.error()->message();
}

TEST(SetPalette, RefusalsReleaseTheColourBuffer) {
  Host h;
  ASSERT_TRUE(h.enabled);
  const auto c = Colours(5);
  Palette pal = Palette::Indexed(c);
  Palette shortPal = Palette::Indexed(std::vector<ULONG>(c.begin(), c.begin() + 16));
  ASSERT_TRUE(h.Set(pal, 0, 256));
  h.Take();
  const LONG before = h.pvx()->DbgAlloc.OutstandingAllocations;

  struct Case {
    const char* name;
    const Palette* pal;
    ULONG iStart, cColors;
    BOOL want;
    const char* trace;
  };
  const Case cases[] = {
      {"no colours", &pal, 10, 0, FALSE, "invalid palette index"},
      {"beyond 256", &pal, 250, 7, FALSE, "invalid palette index"},
      {"start overflows", &pal, 0xFFFFFFFF, 2, FALSE, "invalid palette index"},
      {"PALOBJ_cGetColors short", &shortPal, 10, 20, FALSE, "failed PALOBJ_cGetColors"},
      {"entry 0 alone", &pal, 0, 1, TRUE, "reserved entry"},
      {"entry 255 alone", &pal, 255, 1, TRUE, "reserved entry"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    h.platform.ClearCapture();
    EXPECT_EQ(h.Set(*k.pal, k.iStart, k.cColors), k.want);
    EXPECT_TRUE(h.platform.Captured(k.trace));
    EXPECT_EQ(h.pvx()->DbgAlloc.OutstandingAllocations, before);
    EXPECT_TRUE(h.Take().empty());
  }

  // No colour buffer: nothing goes now, the engine is told it worked.
  h.platform.ClearCapture();
  auto lost = c;
  for (ULONG i = 10; i < 30; ++i) lost[i] ^= 0x00FF00;
  Palette pl = Palette::Indexed(lost);
  h.platform.FailNth(vx::Fault::Heap, 1);
  EXPECT_TRUE(h.Set(pl, 10, 20));
  EXPECT_TRUE(h.platform.Captured("Allocation failed in DrvSetPalette() - Telling GDI it worked"));
  EXPECT_TRUE(h.Take().empty());
  EXPECT_EQ(h.pvx()->DbgAlloc.OutstandingAllocations, before);

  // The next change that is sent brings the lost entries after it, and
  // frees its buffers too.
  auto d = lost;
  d[50] ^= 0xFF;
  Palette pd = Palette::Indexed(d);
  EXPECT_TRUE(h.Set(pd, 50, 1));
  const std::vector<BYTE> sent = h.Take();
  ASSERT_GE(sent.size(), 4u + 3u + 6u + 60u);
  EXPECT_EQ(sent[0], 0x87);
  EXPECT_EQ(sent[1], 50);
  EXPECT_EQ(sent[7], 0x87);
  EXPECT_EQ(sent[8], 10);  // the lost run: entries 10 to 29
  EXPECT_EQ(sent.size(), 4u + 3u + 6u + 60u);
  EXPECT_EQ(h.pvx()->DbgAlloc.OutstandingAllocations, before);
}

// The engine realizes its brushes through the driver's entry point.
TEST(RealizeBrush, DeviceUsesTheDriversRealization) {
  Host h;
  ASSERT_TRUE(h.enabled);
  vx::eng::Brush hatch = vx::eng::Brush::Hatch(HS_FDIAGONAL, 9, 4);
  const auto* rb = static_cast<const RBRUSH*>(h.device->RealizeBrush(hatch.get()));
  ASSERT_NE(rb, nullptr);
  EXPECT_EQ(rb->iBrushType, RB_TYPE_MONO);
  EXPECT_EQ(rb->jFgColor, 9);
  EXPECT_EQ(rb->jBkColor, 4);
  EXPECT_EQ(rb->pjMono, HatchPatterns[HS_FDIAGONAL].data());
  ULONG pat[16] = {};
  EXPECT_EQ(h.device->DitherColor(DM_DEFAULT, 0x404040, pat), DCR_DRIVER);
}

// After palette changes, a shadow joining and a reconnection, every client
// holds the driver's palette (ShadowPalette) and the engine's.
TEST(SetPalette, ReplayClientFollowsTheDriversPalette) {
  vx::replay::ReplayOptions o;
  o.name = "SetPalette.Replay";
  o.repaintOnConnectionChange = false;  // nothing is drawn: the screens stay blank
  vx::replay::Replay r(o);
  ASSERT_TRUE(r.ok());
  const int a = r.Connect(PrefsFor(true, {640, 480}));
  ASSERT_GE(a, 0);
  ASSERT_TRUE(r.Enable());
  VXINSTANCE* pvx = r.instance();

  auto expectClient = [&](int client, const std::vector<ULONG>& c) {
    r.Drain();
    const auto& pal = r.decoder(client).state().palette;
    for (ULONG i = 1; i < 255; ++i) {
      const PALETTEENTRY_VX& s = pvx->pColour->ShadowPalette[i];
      ASSERT_EQ((vx::client::Rgb{s.peRed, s.peGreen, s.peBlue}), pal[i]) << "entry " << i;
      ASSERT_EQ(s.peRed | s.peGreen << 8 | s.peBlue << 16, c[i] & 0xFFFFFF) << "entry " << i;
    }
  };

  auto c = Colours(6);
  Palette pal = Palette::Indexed(c);
  ASSERT_TRUE(r.device().SetPalette(pal, 0, 0, 256));
  for (ULONG step = 0; step < 6; ++step) {
    const ULONG from = 10 + step * 30, n = 9 + step * 7;
    for (ULONG i = from; i < from + n; ++i) c[i] = Colours(7 + step)[i];
    ASSERT_TRUE(pal.set(0, c));
    ASSERT_TRUE(r.device().SetPalette(pal, 0, from, n));
  }
  expectClient(a, c);

  // A shadow joins: the next change is sent whole, so both clients hold it.
  const int b = r.Connect(PrefsFor(true, {640, 480}));
  ASSERT_GE(b, 0);
  ASSERT_TRUE(r.device().SetPalette(pal, 0, 0, 256));
  expectClient(a, c);
  expectClient(b, c);

  // Both leave; a new client comes; palettes come back from its cache.
  ASSERT_TRUE(r.Disconnect(b));
  ASSERT_TRUE(r.Disconnect(a));
  const int d = r.Connect(PrefsFor(true, {640, 480}));
  ASSERT_GE(d, 0);
  ASSERT_TRUE(r.device().SetPalette(pal, 0, 0, 256));
  const auto other = Colours(20);
  Palette po = Palette::Indexed(other);
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(r.device().SetPalette(po, 0, 60, 40));
    ASSERT_TRUE(r.device().SetPalette(pal, 0, 60, 40));
  }
  expectClient(d, c);
  std::string report;
  EXPECT_TRUE(r.Compare(&report)) << report;
  EXPECT_FALSE(r.decoder(d).failed());
}

}  // namespace
