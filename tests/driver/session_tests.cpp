// The driver frame seen from the host and the engine: enable and disable,
// connections, mode negotiation, INIT, and the entry gate.
#include <vxcache/cache.h>
#include <vxinst/device.h>
#include <vxdrv/session.h>
#include <vxgen/vxgen.h>
#include <vxtx/transmit.h>

#include <engine/engine.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Res = std::pair<USHORT, USHORT>;

// Holds one mode record on its way from a test to the session. A Client carries two of them, the
// preferred mode and the capabilities; Block turns both into bytes, and Host passes those to
// vx::Session and collects what the driver writes back. The defaults are accepted as they stand,
// so a test changes just the fields it is about. The odd values of byte1 and word14 come back
// unchanged in INIT, where they are easy to recognise.
struct Mode {
  BYTE version = 1;
  BYTE byte1 = 0x5A;
  USHORT tiny = 8192;
  ULONG large = 1024 * 1024;
  ULONG caps = VXGCAPS_COMPLEX_CURVES | VXGCAPS_SSB_1BYTEPP;
  USHORT color = CCAPS_4_BIT;
  USHORT word14 = 0x1234;
  std::vector<Res> res{{640, 480}};
};

// Describes a connecting client: the range of protocol versions it speaks, the host module it asks
// for, its two modes and the DIM fields. The default range of 0 to 1 is the one the driver
// supports.
struct Client {
  BYTE vl = 0, vh = 1;
  std::string name = "VDVX30";
  Mode pref;
  Mode cap{.color = CCAPS_4_BIT | CCAPS_8_BIT, .res = {{640, 480}, {800, 600}, {1024, 768}}};
  ULONG dimSize = 0, dimMin = 0, dimSig = 0, dimOver = 0;
};

// Stores the low 16 bits, low byte first, and drops the rest, which is why Put32 can pass its
// whole value for the lower half.
void Put16(std::vector<BYTE>& b, size_t at, ULONG v) {
  b[at] = static_cast<BYTE>(v);
  b[at + 1] = static_cast<BYTE>(v >> 8);
}
void Put32(std::vector<BYTE>& b, size_t at, ULONG v) {
  Put16(b, at, v);
  Put16(b, at + 2, v >> 16);
}

// The client-to-host block; both resolution lists follow the DIM fields.
std::vector<BYTE> Block(const Client& c) {
  // 164 fixed bytes and 4 for each resolution. The default client has 1 + 3 resolutions, which
  // makes 180 bytes.
  std::vector<BYTE> b(164 + 4 * (c.pref.res.size() + c.cap.res.size()), 0);
  Put32(b, 0, static_cast<ULONG>(b.size()));
  b[4] = c.vl;
  b[5] = c.vh;
  // The name field starts at 19 and takes at most 28 bytes, so byte 47 stays zero and ends the
  // string just before the preferred mode at 48.
  memcpy(&b[19], c.name.c_str(), std::min<size_t>(c.name.size(), 28));
  // Running write position for the resolutions: the capability list starts where the preferred
  // list ends.
  size_t list = 164;
  for (auto [at, m] : {std::pair<size_t, const Mode*>{48, &c.pref}, {72, &c.cap}}) {
    b[at] = m->version;
    b[at + 1] = m->byte1;
    Put16(b, at + 2, m->tiny);
    Put32(b, at + 4, m->large);
    Put32(b, at + 8, m->caps);
    Put16(b, at + 12, m->color);
    Put16(b, at + 14, m->word14);
    // The list offset counts from the start of its own mode record, not of the block: 164 - 48 =
    // 116 for the preferred mode, and with one preferred resolution 168 - 72 = 96 for the
    // capabilities.
    Put16(b, at + 16, static_cast<ULONG>(list - at));
    Put16(b, at + 18, static_cast<ULONG>(m->res.size()));
    for (auto [h, v] : m->res) {
      Put16(b, list, h);
      Put16(b, list + 2, v);
      list += 4;
    }
  }
  Put32(b, 148, c.dimSize);
  Put32(b, 152, c.dimMin);
  Put32(b, 156, c.dimSig);
  Put32(b, 160, c.dimOver);
  return b;
}

// One host with its session, transport and (optionally) the engine's device.
class Host {
 public:
  Host() {
    platform.EnableCapture(true);
    platform.TraceToNothing();
    platform.SetTraceFilter(0xFFFFFFFF, 0xFFFFFFFF);
    platform.SetClock(clock);
    // The driver may write from a thread of its own, so the bytes are appended under the mutex
    // that Take also holds.
    platform.SetWindowsWrite([this](const BYTE* p, ULONG cb, BOOLEAN) {
      std::lock_guard<std::mutex> lock(mutex);
      stream.insert(stream.end(), p, p + cb);
    });
    // Created last, when the platform already has its clock, filter and write callback.
    session = std::make_unique<vx::Session>(platform);
  }
  ~Host() {
    // Released by hand because members are destroyed in reverse order of declaration: stream and
    // mutex would go first, and a late write during teardown would use them after their end. The
    // device goes before the session whose driver handle it was given.
    device.reset();
    session.reset();
  }
  VXINSTANCE* pvx() const { return session->instance(); }
  // The first connection also hands over the cache statistics block. Shadows and reconnections go
  // through Join, without one.
  BOOL First(const std::vector<BYTE>& b) { return session->Connect(b.data(), Size(b), &stats); }
  BOOL Join(const std::vector<BYTE>& b) { return session->Connect(b.data(), Size(b)); }
  BOOL Leave(const std::vector<BYTE>& b) { return session->Disconnect(b.data()); }
  bool Enable() {
    device = std::make_unique<vx::eng::Device>(session->enableDriver(), session->driverHandle());
    return device->Enable();
  }
  std::vector<BYTE> Take() {
    // Empties the stream as well, so that each check sees just the bytes written since the
    // previous Take.
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(stream, {});
  }
  static ULONG Size(const std::vector<BYTE>& b) { return static_cast<ULONG>(b.size()); }
  // Null while there is no device surface or no shadow bitmap, as after the last client has left.
  SURFOBJ* Pvb() const { return pvx()->vpdsurf ? pvx()->vpdsurf->psoPVB : nullptr; }
  BOOL PaintRect(RECTL r, ULONG colour) {
    auto clip = vx::eng::Clip::Rect(r);
    auto brush = vx::eng::Brush::Solid(colour);
    // The mix holds one raster operation for the foreground in its low byte and one for the
    // background in the next; both are set to a plain copy.
    return device->Paint(device->Surface(), clip.get(), brush.get(), nullptr, R2_COPYPEN | (R2_COPYPEN << 8));
  }

  vx::Platform platform;
  std::shared_ptr<vx::ManualClock> clock = std::make_shared<vx::ManualClock>();
  VEXLANECACHESTATS stats{};
  std::unique_ptr<vx::Session> session;
  std::unique_ptr<vx::eng::Device> device;
  std::mutex mutex;
  std::vector<BYTE> stream;
};

// Builds the INIT expected for a mode: the byte 0x83, then the structure exactly as it lies in
// memory. Callers pass the session's current VexlaneCaps, so this ties the stream to the
// negotiated state.
std::vector<BYTE> Init(const VEXLANECAPS& m) {
  // Sized once and copied (g++ -O3 misreads an insert after a one-byte list).
  std::vector<BYTE> v(1 + sizeof m);
  v[0] = 0x83;
  std::memcpy(v.data() + 1, &m, sizeof m);
  return v;
}

// ---------------------------------------------------------------------------

TEST(Init, BodyIsTheNegotiatedModeAndTheDimLevelWhenGranted) {
  for (bool dim : {false, true}) {
    SCOPED_TRACE(dim ? "persistent cache" : "plain");
    Host h;
    Client c;
    c.pref.color = CCAPS_8_BIT;
    // 0x8000 is set on both sides and still must not come out: INIT carries 0x01, or 0x41 with the
    // persistent cache.
    c.pref.caps = VXGCAPS_COMPLEX_CURVES | 0x8000 | (dim ? VXGCAPS_DIM_CACHE : 0);
    c.cap.caps = 0xFFFF;
    c.vh = dim ? 3 : 1;
    // A size of 1 << 20 is granted, while the "dim denied" case of the next test asks for 1000 and
    // does not get it.
    c.dimSize = 1 << 20;
    c.dimMin = 100;
    auto b = Block(c);
    ASSERT_TRUE(h.First(b));
    // Low bytes first: 00 20 is 8192, 00 00 10 00 is 1 MB, 20 is the offset of the resolution list
    // within the mode and 80 02 E0 01 is 640x480. The whole is 25 bytes.
    std::vector<BYTE> expected{0x83, 1, 0x5A, 0x00, 0x20, 0x00, 0x00, 0x10, 0x00,
                               static_cast<BYTE>(dim ? 0x41 : 0x01), 0, 0, 0, 2, 0, 0x34, 0x12,
                               20, 0, 1, 0, 0x80, 0x02, 0xE0, 0x01};
    // A granted persistent cache lengthens INIT by four bytes, to 29.
    if (dim) expected.insert(expected.end(), {0, 0, 0, 0});
    EXPECT_EQ(h.Take(), expected);
    EXPECT_EQ(h.clock->TotalSlept(), dim ? 1000u : 0u);
    EXPECT_EQ(h.pvx()->vColorCaps, Color_Cap_256);
    // The client named a minimum of 100; the driver raises it to 2048.
    EXPECT_EQ(h.pvx()->Dim.ulMinBitmapSize, dim ? 2048u : 0u);
  }
}

// One row of the table below. A null trace means that no particular message is looked for.
struct FirstCase {
  const char* name;
  Client client;
  bool accepted;
  const char* trace;
};

TEST(Negotiation, FirstClient) {
  Client base;
  // Edits a copy, so every row starts from the same acceptable client and differs in the named
  // point.
  auto with = [&](auto f) {
    Client c = base;
    f(c);
    return c;
  };
  // The rows sit on both sides of each limit. Version ranges must overlap 0-1, and the highest
  // common version is spoken: 0-5 gives 1, while 2-3 has nothing in common. 1280 and 1024 are
  // still accepted, one more in either direction is not. The module name is compared without
  // regard to case.
  const FirstCase cases[] = {
      {"version 0 speaks 0", with([](Client& c) { c.vh = 0; }), true, nullptr},
      {"version 5 speaks 1", with([](Client& c) { c.vh = 5; }), true, nullptr},
      {"version 2-3", with([](Client& c) { c.vl = 2, c.vh = 3; }), false,
       "DrvConnect: Client version(2-3) outside of supported range(0-1)"},
      {"two preferred", with([](Client& c) { c.pref.res = {{640, 480}, {800, 600}}; }), false,
       "ValidMode: Mode preference can only contain one resolution"},
      {"1280x1024", with([](Client& c) { c.pref.res = {{1280, 1024}}; }), true, nullptr},
      {"1281x1024", with([](Client& c) { c.pref.res = {{1281, 1024}}; }), false,
       "ValidMode: No valid mode for preferred mode (1281, 1024)"},
      {"1280x1025", with([](Client& c) { c.pref.res = {{1280, 1025}}; }), false,
       "ValidMode: No valid mode for preferred mode (1280, 1025)"},
      {"no pixels", with([](Client& c) { c.pref.res = {{0, 2}}; }), false,
       "ValidMode: No valid mode for preferred mode (0, 2)"},
      {"no capability modes", with([](Client& c) { c.cap.res = {{2000, 2000}}; }), false,
       "ValidMode: No valid mode available for capability mode"},
      {"no resolutions", with([](Client& c) { c.cap.res = {}; }), false,
       "ValidMode: No supported resolutions specified"},
      {"host module", with([](Client& c) { c.name = "VDVX20"; }), false,
       "AddToConnectionList: Error - client needs 'VDVX20' not 'VDVX30'"},
      {"host module case", with([](Client& c) { c.name = "vdvx30"; }), true, nullptr},
      {"no colour depth", with([](Client& c) { c.pref.color = 0, c.cap.color = 0; }), false,
       nullptr},
      {"dim denied",
       with([](Client& c) {
         // Both sides name the persistent cache, yet the size is not accepted. That is no reason
         // to turn the client away: it connects without the cache.
         c.vh = 3, c.pref.caps |= VXGCAPS_DIM_CACHE, c.cap.caps |= VXGCAPS_DIM_CACHE;
         c.dimMin = 100, c.dimSize = 1000;
       }),
       true, "FindAppropriateMode: DimCache - enable persistent cache request denied"},
  };
  for (const FirstCase& fc : cases) {
    SCOPED_TRACE(fc.name);
    // A new host for every row, so that a message captured for one row cannot satisfy the next.
    Host h;
    auto b = Block(fc.client);
    EXPECT_EQ(h.First(b), fc.accepted ? TRUE : FALSE);
    if (fc.trace) {
      EXPECT_TRUE(h.platform.Captured(fc.trace));
    }
    auto out = h.Take();
    if (fc.accepted) {
      ASSERT_EQ(out.size(), 25u);  // denied DIM: INIT stays 24 bytes
      EXPECT_EQ(out[1], std::min<BYTE>(fc.client.vh, 1));
      EXPECT_EQ(out[10] & 0x40, 0);
    } else {
      // A refused first client must leave nothing behind: no bytes sent, no pointer into the
      // host's statistics, no open transport and no heap block, even though the session itself
      // lives on.
      EXPECT_TRUE(out.empty());
      EXPECT_EQ(h.pvx()->pVexlaneCache, nullptr);  // the host may free it now
      EXPECT_FALSE(TransmitIsOpen(h.pvx()));
      EXPECT_EQ(h.platform.OutstandingHeapBlocks(), 0u);
    }
  }
}

TEST(Negotiation, BlocksThatDoNotHoldWhatTheyNameAreRefused) {
  Client c;
  auto good = Block(c);
  std::vector<std::pair<const char*, std::vector<BYTE>>> bad;
  // Ends inside the capability record, which starts at 72, while the length stored in the block
  // still says 180.
  bad.push_back({"short", std::vector<BYTE>(good.begin(), good.begin() + 80)});
  auto noNul = good;
  // The name starts at 19 and its six letters end at 24. The X bytes cover 25 to 29, so the block
  // ends without a terminating zero.
  noNul.resize(30);
  memset(&noNul[25], 'X', 5);
  bad.push_back({"unterminated name", noNul});
  auto prefOut = good;
  Put16(prefOut, 48 + 16, 0xFFF0);
  bad.push_back({"preference list outside", prefOut});
  auto capCount = good;
  // 65535 resolutions would need 262140 bytes; the block has 180.
  Put16(capCount, 72 + 18, 0xFFFF);
  bad.push_back({"capability count", capCount});
  Client dim = c;
  dim.vh = 3;
  dim.pref.caps |= VXGCAPS_DIM_CACHE;
  auto dimShort = Block(dim);
  // Moves each list directly behind its own 20-byte record, to 68 and 92. Everything but the DIM
  // fields at 148 to 163 then fits into the 120 bytes kept, so those are the only thing this block
  // lacks.
  Put16(dimShort, 48 + 16, 20);
  Put16(dimShort, 48 + 20, 640);
  Put16(dimShort, 48 + 22, 480);
  Put16(dimShort, 72 + 16, 20);
  Put16(dimShort, 72 + 18, 1);
  Put16(dimShort, 92, 640);
  Put16(dimShort, 94, 480);
  dimShort.resize(120);
  bad.push_back({"dim fields missing", dimShort});

  // Alone, and as a shadow of a working session that stays untouched.
  for (bool shadow : {false, true}) {
    for (auto& [name, block] : bad) {
      SCOPED_TRACE(std::string(name) + (shadow ? " shadow" : " first"));
      Host h;
      if (shadow) {
        ASSERT_TRUE(h.First(good));
        ASSERT_TRUE(h.Enable());
        h.Take();
      }
      // Remembered so that a shadow screen rebuilt by the refused connection would show as a
      // different address.
      void* pvb = h.Pvb() ? h.Pvb()->pvBits : nullptr;
      EXPECT_FALSE(shadow ? h.Join(block) : h.First(block));
      EXPECT_TRUE(h.platform.Captured("AddToConnectionList: Error - client"));
      EXPECT_TRUE(h.Take().empty());
      EXPECT_EQ(TransmitIsOpen(h.pvx()), shadow ? TRUE : FALSE);
      if (shadow) {
        EXPECT_EQ(h.Pvb()->pvBits, pvb);
      }
    }
  }
}

TEST(Negotiation, ShadowsReconnectionsAndDepartures) {
  Host h;
  Client first;
  first.cap.caps |= VXGCAPS_DIM_CACHE;
  auto a = Block(first);
  ASSERT_TRUE(h.First(a));
  ASSERT_TRUE(h.Enable());
  h.Take();

  // A shadow must show the current mode.
  Client big;
  // The session runs at 640x480. With this flag, 800x600 is enough to show it; exact has neither
  // the flag nor that size in its list and is refused.
  big.cap.caps |= VXGCAPS_ANY_RESOLUTION;
  big.cap.res = {{800, 600}};
  auto b = Block(big);
  Client exact;
  exact.cap.res = {{1024, 768}};
  auto x = Block(exact);
  EXPECT_FALSE(h.Join(x));
  EXPECT_TRUE(h.platform.Captured("AdjustMode: New connection doesn't support existing mode"));
  Client mono;
  // Offers 8-bit colour alone, while the session runs with 4-bit colour.
  mono.cap.color = CCAPS_8_BIT;
  auto m = Block(mono);
  EXPECT_FALSE(h.Join(m));
  EXPECT_TRUE(h.platform.Captured("AdjustMode: ColorCaps(0002) not compatible with existing (0001)"));
  EXPECT_TRUE(h.Take().empty());

  // A smaller large cache lowers it for everybody and rebuilds the buffers.
  big.cap.large = 512 * 1024;
  // The block is a copy made from the fields, so it has to be built again after a change to big.
  b = Block(big);
  // Leaves a mark in the shadow screen; finding zero there after the connection proves that the
  // screen was made anew.
  memset(h.Pvb()->pvBits, 0x77, 16);
  EXPECT_TRUE(h.Join(b));
  EXPECT_EQ(h.pvx()->VexlaneCaps.LargeCache, 512u * 1024);
  EXPECT_EQ(static_cast<BYTE*>(h.Pvb()->pvBits)[0], 0);  // a blank shadow screen
  auto init = h.Take();
  ASSERT_EQ(init.size(), 25u);
  EXPECT_EQ(init[10] & 0x40, 0);  // two clients: no persistent cache

  // When it leaves, the value stays lowered.
  EXPECT_TRUE(h.Leave(b));
  EXPECT_EQ(h.pvx()->VexlaneCaps.LargeCache, 512u * 1024);
  EXPECT_EQ(h.Take(), Init(h.pvx()->VexlaneCaps));
  // A second departure of the same client still reports success and is merely traced.
  EXPECT_TRUE(h.Leave(b));
  EXPECT_TRUE(h.platform.Captured("DrvDisconnect: DrvDisconnect called twice or on bogus connection"));

  // The last departure closes the transport; a reconnection adjusts the old mode.
  EXPECT_TRUE(h.Leave(a));
  EXPECT_FALSE(TransmitIsOpen(h.pvx()));
  // All ones is the neutral value for an AND, so the reconnection below ends up with just the bits
  // its own two modes share, within 0x341.
  EXPECT_EQ(h.pvx()->VexlaneCaps.flGraphicsCaps, 0xFFFFFFFFu);
  EXPECT_TRUE(h.Join(a));
  EXPECT_EQ(h.pvx()->VexlaneCaps.flGraphicsCaps, first.pref.caps & first.cap.caps & 0x341u);
  EXPECT_EQ(h.Take(), Init(h.pvx()->VexlaneCaps));
  EXPECT_TRUE(h.pvx()->vfDynamicAlloc);
}

TEST(Sessions, TwoInstancesInOneProcessKeepTheirOwnStreams) {
  Host h1, h2;
  Client c1, c2;
  c2.pref.color = CCAPS_8_BIT;
  c2.pref.res = {{800, 600}};
  auto b1 = Block(c1), b2 = Block(c2);
  ASSERT_TRUE(h1.First(b1));
  ASSERT_TRUE(h2.First(b2));
  ASSERT_TRUE(h1.Enable());
  ASSERT_TRUE(h2.Enable());
  EXPECT_EQ(h1.Take(), Init(h1.pvx()->VexlaneCaps));
  EXPECT_EQ(h2.Take(), Init(h2.pvx()->VexlaneCaps));
  EXPECT_EQ(h1.pvx()->VexlaneCaps.hRes, 640);
  EXPECT_EQ(h2.pvx()->VexlaneCaps.hRes, 800);
  // The two sessions differ in colour depth and size, so state shared between the instances would
  // show up as a wrong format or resolution.
  EXPECT_EQ(h2.Pvb()->iBitmapFormat, BMF_8BPP);
  EXPECT_EQ(h1.Pvb()->iBitmapFormat, BMF_4BPP);
  EXPECT_TRUE(h1.Leave(b1));
  EXPECT_TRUE(h2.Take().empty());
}

// A generator held until the test opens its gate, so that commands are
// still queued when a shadow connects; each command goes out in two parts.
struct GeneratorGate {
  std::mutex m;
  std::condition_variable cv;
  // Guarded by m. The generator waits for it and the test's opener thread sets it.
  bool open = false;
};
// The generator callback receives no pointer to test data, so it finds the gate here. It must be
// set before the first command is submitted.
GeneratorGate* g_gate = nullptr;

BOOL GatedGenerate(VXINSTANCE* pvx, VXCOMMAND* pCmd) {
  {
    std::unique_lock<std::mutex> l(g_gate->m);
    g_gate->cv.wait(l, [] { return g_gate->open; });
  }
  BYTE body[3] = {0xC0, pCmd->OpData.ab[0], 0xC1};
  // The first part is sent off at once and the second one completes the command, so the stream
  // would show anything that slipped in between. Command i comes out as 03 C0 i C1.
  SubmitVXPacket(pvx, body, 1, VX_PACKET_START | VX_PACKET_SEND, 0x03);
  SubmitVXPacket(pvx, body + 1, 2, VX_PACKET_END, 0x03);
  return TRUE;
}

TEST(Concurrency, ShadowWithEqualCachesWaitsForTheBacklog) {
  Host h;
  Client c;
  // Identical clients, so the shadow lowers no cache size; the wait has to happen even when
  // nothing needs to be resized.
  auto a = Block(c), b = Block(c);
  ASSERT_TRUE(h.First(a));
  ASSERT_TRUE(h.Enable());
  GeneratorGate gate;
  g_gate = &gate;
  ASSERT_TRUE(VXGenRegister(h.pvx(), VXCOMMAND_PATBLT, GatedGenerate, nullptr));
  // Discards the first INIT, so that the stream holds the commands and the shadow's INIT alone.
  h.Take();
  // All of them must fit into the queue at once, since nothing drains while the gate is closed.
  // The index is below 256 and fits the one byte that marks each command.
  constexpr int kCommands = 60;
  for (int i = 0; i < kCommands; ++i) {
    VXCOMMAND* cmd = AllocVXCommand(h.pvx());
    ASSERT_NE(cmd, nullptr);
    cmd->CmdID = VXCOMMAND_PATBLT;
    cmd->Flags = VXG_NOTVISIBLE;
    cmd->AffectsRect = {0, 0, 8, 8};
    cmd->OpData.ab[0] = static_cast<BYTE>(i);
    ASSERT_TRUE(SubmitVXCommand(h.pvx(), cmd));
  }
  // The backlog goes out once the shadow's connection waits for it (or has
  // returned without waiting, which the order of the bytes then shows).
  std::atomic<bool> joined{false};
  std::thread opener([&] {
    // Ends either when Join is seen waiting on the event or when it has already returned; without
    // the second condition, a Join that never waits would leave this thread spinning and the test
    // hanging in opener.join().
    while (!joined.load() && EventWaiters(h.pvx()->pGen->VXCNoOutstandingCommandsEvent) == 0) {
      std::this_thread::yield();
    }
    std::lock_guard<std::mutex> g(gate.m);
    gate.open = true;
    gate.cv.notify_all();
  });
  const bool ok = h.Join(b);
  joined = true;
  opener.join();
  g_gate = nullptr;
  ASSERT_TRUE(ok);
  auto out = h.Take();
  // Every queued command went out whole before INIT, and INIT is the end.
  auto init = Init(h.pvx()->VexlaneCaps);
  // 60 commands of 4 bytes and 25 bytes of INIT: 265.
  ASSERT_EQ(out.size(), kCommands * 4 + init.size());
  for (int i = 0; i < kCommands; ++i) {
    EXPECT_EQ(std::vector<BYTE>(out.begin() + 4 * i, out.begin() + 4 * i + 4),
              (std::vector<BYTE>{0x03, 0xC0, static_cast<BYTE>(i), 0xC1}));
  }
  EXPECT_EQ(std::vector<BYTE>(out.end() - static_cast<long>(init.size()), out.end()), init);
}

TEST(Gate, DrawingWithoutAClientDoesNothingUntilOneReconnects) {
  for (bool is256 : {false, true}) {
    SCOPED_TRACE(is256 ? "256 colours" : "16 colours");
    Host h;
    Client c;
    c.pref.color = is256 ? CCAPS_8_BIT : CCAPS_4_BIT;
    auto a = Block(c);
    ASSERT_TRUE(h.First(a));
    ASSERT_TRUE(h.Enable());
    ASSERT_TRUE(h.PaintRect({0, 0, 16, 16}, 9));
    ASSERT_TRUE(h.Leave(a));
    // With the last client gone, the shadow screen is released although the surface is still
    // enabled.
    EXPECT_EQ(h.Pvb(), nullptr);
    // Drops what painting and leaving wrote, so that the empty check below speaks for the calls
    // without a client.
    h.Take();

    // No shadow screen and no queue: every entry point does nothing and
    // reports success, saved screen areas are refused.
    SURFOBJ* screen = h.device->Surface();
    auto clip = vx::eng::Clip::Rect({0, 0, 16, 16});
    auto brush = vx::eng::Brush::Solid(3);
    RECTL dst{0, 0, 16, 16};
    POINTL src{16, 16};
    EXPECT_TRUE(h.PaintRect({0, 0, 16, 16}, 9));
    EXPECT_TRUE(h.device->BitBlt(screen, nullptr, nullptr, clip.get(), nullptr, &dst, nullptr,
                                 nullptr, brush.get(), nullptr, 0xF0F0));
    EXPECT_TRUE(h.device->CopyBits(screen, screen, clip.get(), nullptr, &dst, &src));
    EXPECT_TRUE(h.device->SetPalette(vx::eng::Palette::Standard16(), 0, 0, 16));
    EXPECT_EQ(h.device->SaveScreenBits(SS_SAVE, 0, &dst), 0u);
    h.device->MovePointer(5, 5, nullptr);
    EXPECT_TRUE(h.Take().empty());

    ASSERT_TRUE(h.Join(a));
    EXPECT_EQ(h.Take(), Init(h.pvx()->VexlaneCaps));
    EXPECT_TRUE(h.PaintRect({0, 0, 16, 16}, 9));
    // The reconnection brings the shadow screen back in the session's colour depth.
    EXPECT_EQ(h.Pvb()->iBitmapFormat, is256 ? BMF_8BPP : BMF_4BPP);
  }
}

TEST(Teardown, SurfaceDisabledWhileAClientIsConnected) {
  Host h;
  Client c;
  auto a = Block(c);
  ASSERT_TRUE(h.First(a));
  ASSERT_TRUE(h.Enable());
  ASSERT_TRUE(h.PaintRect({0, 0, 32, 32}, 3));
  h.device->Disable();
  EXPECT_FALSE(h.pvx()->vfDynamicAlloc);
  EXPECT_FALSE(h.pvx()->pGen->fStarted);
  // The client stays; its departure and the session's end find nothing stale.
  Client s;
  auto b = Block(s);
  // Clients can still join and leave with the surface disabled, so neither path may rely on a
  // device surface.
  EXPECT_TRUE(h.Join(b));
  EXPECT_TRUE(h.Leave(b));
  EXPECT_TRUE(h.Leave(a));
  // The device goes first while the session stays: the counter checked next is part of the
  // session's instance.
  h.device.reset();
  EXPECT_EQ(h.pvx()->DbgAlloc.OutstandingAllocations, 0);
}

// The engine disables and enables the surface again while a client stays:
// the state is reset at enable, so the client must be told to start over.
TEST(Teardown, SurfaceEnabledAgainStartsTheClientsOverWithInit) {
  Host h;
  Client c;
  auto a = Block(c);
  ASSERT_TRUE(h.First(a));
  ASSERT_TRUE(h.Enable());
  const auto init = h.Take();
  ASSERT_EQ(init, Init(h.pvx()->VexlaneCaps));
  ASSERT_TRUE(h.PaintRect({0, 0, 32, 32}, 3));
  // Drawing is queued, so its bytes are complete only once no command is outstanding; Take before
  // that could return part of them.
  WaitForNoOutstandingCommands(h.pvx());
  const auto paint = h.Take();
  ASSERT_FALSE(paint.empty());

  h.device->Disable();
  EXPECT_TRUE(h.Take().empty());
  ASSERT_TRUE(h.device->Enable());
  EXPECT_EQ(h.Take(), init);
  // Both sides start from the same memories again: the same call, the same bytes.
  ASSERT_TRUE(h.PaintRect({0, 0, 32, 32}, 3));
  WaitForNoOutstandingCommands(h.pvx());
  // The second paint must not refer to anything cached before the surface was disabled, or its
  // bytes would differ from the first.
  EXPECT_EQ(h.Take(), paint);

  // A reconnection while the surface is away gets its INIT then, and only then.
  h.device->Disable();
  ASSERT_TRUE(h.Leave(a));
  ASSERT_TRUE(h.Join(a));
  EXPECT_EQ(h.Take(), init);
  ASSERT_TRUE(h.device->Enable());
  // The reconnection was already given its INIT while the surface was away, so enabling has
  // nothing to repeat.
  EXPECT_TRUE(h.Take().empty());
}

// A shadow must show the session's resolution: a listed one exactly, or up
// to the first one of a capability block that accepts any resolution.
TEST(Negotiation, ShadowResolutionRules) {
  struct Case {
    Res session;
    bool any;
    std::vector<Res> offered;
    bool accepted;
  };
  // With the flag, the first offer must be at least as large in both directions: 1024x599 fails
  // for 800x600 by a single row. Without it, any entry may match but must match exactly, so
  // 1024x768 in the list does not help an 800x600 session.
  const Case cases[] = {
      {{640, 480}, true, {{800, 600}}, true},
      {{1024, 768}, true, {{800, 600}}, false},
      {{800, 600}, true, {{800, 600}}, true},
      {{800, 600}, true, {{1024, 599}}, false},
      {{1024, 768}, false, {{640, 480}, {1024, 768}}, true},
      {{800, 600}, false, {{640, 480}, {1024, 768}}, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.session.first << "x" << tc.session.second << " any "
                                    << tc.any << " first offer " << tc.offered[0].first);
    Host h;
    Client first;
    // Preference and capability name the same size, which fixes the session's resolution for the
    // case.
    first.pref.res = {tc.session};
    first.cap.res = {tc.session};
    auto a = Block(first);
    ASSERT_TRUE(h.First(a));
    ASSERT_TRUE(h.Enable());
    h.Take();
    Client shadow;
    shadow.cap.caps |= tc.any ? VXGCAPS_ANY_RESOLUTION : 0;
    shadow.cap.res = tc.offered;
    auto b = Block(shadow);
    EXPECT_EQ(h.Join(b), tc.accepted ? TRUE : FALSE);
    // An accepted shadow brings an INIT, a refused one no bytes at all.
    EXPECT_EQ(h.Take().empty(), !tc.accepted);
  }
}

// ---------------------------------------------------------------------------
// Enable

TEST(Enable, DriverTableFollowsTheCountOfBytes) {
  vx::Platform platform;
  vx::Session s(platform);
  // Its address fills pdrvfn beforehand, so that a call which must not touch the pointer can be
  // told from one that does.
  DRVFN marker{};
  DRVENABLEDATA ded{0, 0, &marker};
  // 8 bytes cover the version and the count; the table pointer behind them must stay as it was.
  EXPECT_TRUE(DrvEnableDriver(s.instance(), DDI_ENGINE_VERSION, 8, &ded));
  EXPECT_EQ(ded.c, 18u);
  EXPECT_EQ(ded.iDriverVersion, 0x10002u);
  EXPECT_EQ(ded.pdrvfn, &marker);
  DRVENABLEDATA one{0, 0, &marker};
  DrvEnableDriver(s.instance(), DDI_ENGINE_VERSION, 4, &one);
  EXPECT_EQ(one.iDriverVersion, 0x10002u);
  EXPECT_EQ(one.c, 0u);
  // 12 bytes are three 32-bit fields. The pointer must then be usable as a whole, since the loop
  // below reads the table through it.
  DrvEnableDriver(s.instance(), DDI_ENGINE_VERSION, 12, &ded);
  const ULONG order[18] = {0, 1, 2, 3, 4, 12, 18, 23, 29, 30, 14, 19, 13, 5, 22, 40, 41, 17};
  for (ULONG i = 0; i < 18; ++i) {
    EXPECT_EQ(ded.pdrvfn[i].iFunc, order[i]);
    EXPECT_NE(ded.pdrvfn[i].pfn, nullptr);
  }
}

TEST(Enable, DeviceBlocksCopiesAndPatterns) {
  for (bool is256 : {false, true}) {
    SCOPED_TRACE(is256 ? "256 colours" : "16 colours");
    Host h;
    Client c;
    c.pref.color = is256 ? CCAPS_8_BIT : CCAPS_4_BIT;
    // One pixel over a round width, so that the rounding of scan lines checked at the end becomes
    // visible.
    c.pref.res = {{641, 480}};
    h.platform.SetDword("HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\FontDPI",
                        "LogPixels", 120);
    auto b = Block(c);
    ASSERT_TRUE(h.First(b));
    HSURF pat[10] = {};
    ULONG caps[80];
    // A pattern to recognise untouched words by: 100 bytes fill caps[0] to caps[24], and caps[25]
    // must keep it.
    memset(caps, 0xCC, sizeof caps);
    DEVINFO di{};
    DHPDEV d = DrvEnablePDEV(nullptr, nullptr, 3, pat, 100, caps, sizeof di, &di, nullptr, nullptr,
                             h.pvx());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(DrvEnablePDEV(nullptr, nullptr, 3, pat, 100, caps, sizeof di, &di, nullptr, nullptr,
                            h.pvx()),
              nullptr);  // one device per instance
    EXPECT_NE(pat[2], nullptr);
    EXPECT_EQ(pat[3], nullptr);
    EXPECT_EQ(caps[25], 0xCCCCCCCCu);  // 100 bytes copied
    const auto* g = reinterpret_cast<const GDIINFO*>(caps);
    EXPECT_EQ(g->ulHorzRes, 641u);
    EXPECT_EQ(g->cBitsPixel, is256 ? 8u : 4u);
    // With 256 colours the device reports 20, not 256.
    EXPECT_EQ(g->ulNumColors, is256 ? 20u : 16u);
    EXPECT_EQ(g->ulLogPixelsX, 120u);
    EXPECT_EQ(g->ulAspectXY, 51u);
    // The two values differ in the single bit 0x80000, which is set for 256 colours.
    EXPECT_EQ(di.flGraphicsCaps, is256 ? 0x281D61u : 0x201D61u);
    EXPECT_EQ(di.iDitherFormat, is256 ? BMF_8BPP : BMF_4BPP);
    EXPECT_EQ(di.lfAnsiFixFont.lfPitchAndFamily, 1);
    ASSERT_NE(di.hpalDefault, nullptr);
    if (!is256) {
      auto colours = vx::eng::PaletteColors(di.hpalDefault);
      ASSERT_EQ(colours.size(), 16u);
      EXPECT_EQ(colours[1], vx::eng::Rgb(128, 0, 0));
      EXPECT_EQ(colours[12], vx::eng::Rgb(0, 0, 255));
    }
    HSURF all[10] = {};
    GDIINFO full{};
    // The instance takes one device at a time, so the first has to go before the next can be
    // enabled.
    DrvDisablePDEV(d);
    // Room for ten patterns this time, but there are six: entries 0 to 5 are filled and the rest
    // stay null.
    d = DrvEnablePDEV(nullptr, nullptr, 10, all, 400, reinterpret_cast<ULONG*>(&full), sizeof di,
                      &di, nullptr, nullptr, h.pvx());
    ASSERT_NE(d, nullptr);
    EXPECT_NE(all[5], nullptr);
    EXPECT_EQ(all[6], nullptr);
    EXPECT_EQ(full.ulBltAlignment, 8u);
    EXPECT_EQ(full.ulDesktopHorzRes, 641u);
    // The cross hatch: row 3 full, the others one vertical line.
    SURFOBJ* cross = EngLockSurface(all[HS_CROSS]);
    ASSERT_NE(cross, nullptr);
    // Rows are reached through lDelta, whatever the length of a scan line. 0xFF is the full row,
    // 0x08 the one pixel of the vertical line.
    EXPECT_EQ(static_cast<BYTE*>(cross->pvScan0)[3 * cross->lDelta], 0xFF);
    EXPECT_EQ(static_cast<BYTE*>(cross->pvScan0)[0], 0x08);
    EngUnlockSurface(cross);
    DrvCompletePDEV(d, nullptr);
    DrvDisablePDEV(d);

    // A 641-pixel screen: scan lines of whole 32-bit words.
    ASSERT_TRUE(h.Enable());
    // 641 pixels take 641 bytes with 8 bits each and 321 with 4 bits; rounded up to a multiple of
    // 4, that is 644 and 324.
    EXPECT_EQ(h.pvx()->vpdsurf->lNextScan, is256 ? 644 : 324);
    // The stride may be negative for a bottom-up bitmap, so its size alone is compared.
    EXPECT_EQ(std::abs(h.Pvb()->lDelta), is256 ? 644 : 324);
  }
}

// Every allocation, event, lock and thread of connect and enable may fail:
// the failing call reports it, and nothing leaks.
TEST(Enable, EveryFailurePathUnwinds) {
  for (bool is256 : {false, true}) {
    for (vx::Fault kind : {vx::Fault::Heap, vx::Fault::Event, vx::Fault::CriticalSection,
                           vx::Fault::Thread}) {
      unsigned calls = 0;
      // calls is 0 at first, so the loop starts with the faultless run n = 0, which sets the real
      // bound; after it, each single call fails once.
      for (unsigned n = 0; n <= calls; ++n) {
        SCOPED_TRACE(testing::Message() << "colours " << (is256 ? 256 : 16) << " fault "
                                        << static_cast<int>(kind) << " call " << n);
        Host h;
        Client c;
        c.pref.color = is256 ? CCAPS_8_BIT : CCAPS_4_BIT;
        auto b = Block(c);
        // Creating the host may already have made such calls, so the count is taken as a
        // difference.
        const unsigned before = h.platform.CallCount(kind);
        h.platform.FailNth(kind, n);  // n = 0: the run without faults counts the calls
        bool ok = h.First(b) && h.Enable();
        // Disarmed before the cleanup, so that the fault cannot strike there if it was not reached
        // above.
        h.platform.FailNth(kind, 0);
        if (n == 0) {
          ASSERT_TRUE(ok);
          calls = h.platform.CallCount(kind) - before;
          EXPECT_GT(calls, 0u);
        }
        // An injected fault need not make the connection fail, but whatever reports success has to
        // be able to draw.
        if (ok) {
          EXPECT_TRUE(h.PaintRect({0, 0, 4, 4}, 1));
        }
        h.device.reset();
        h.Leave(b);
        // Read before the session is reset, because the instance belongs to it. The platform's own
        // counts follow afterwards, when everything must have been given back.
        EXPECT_EQ(h.pvx()->DbgAlloc.OutstandingAllocations, 0);
        h.session.reset();
        EXPECT_EQ(h.platform.OutstandingHeapBlocks(), 0u);
        EXPECT_EQ(h.platform.OutstandingHandles(), 0u);
        EXPECT_EQ(h.platform.OutstandingCriticalSections(), 0u);
      }
    }
  }
}

}  // namespace
