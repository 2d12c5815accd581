// The brush sub-stream against a real cache model: every first-byte form,
// the last-brush memory, handle definitions with and without pattern data,
// the uncached form, and the rollback of a failed command.
#include <vxblit/blit.h>
#include <vxblit/brush.h>
#include <vxcache/cache.h>
#include <vxcolour/brush.h>

#include <gtest/gtest.h>
#include <platform/platform.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

class BrushRig {
 public:
  BrushRig(bool is256, bool cacheOn = true) {
    platform_.TraceToNothing();
    platform_.EnableCapture(true);
    EXPECT_TRUE(VXInitInstance(&s_->vx, &platform_));
    VXINSTANCE* p = pvx();
    p->pCache = &s_->cache;
    p->pBlit = &s_->blit;
    p->pVexlaneCache = &s_->stats;
    p->vColorCaps = is256 ? Color_Cap_256 : Color_Cap_16;
    EXPECT_TRUE(CacheAttach(p));
    EXPECT_TRUE(VXRegisterReset(p, ResetBrushState));
    EXPECT_TRUE(VXRegisterCmdHook(p, &BrushCmdHook));
    if (cacheOn) {
      EXPECT_TRUE(InitOnce(p));
      p->VexlaneCaps.LargeCache = 1024 * 1024;
      p->VexlaneCaps.TinyCache = 8192;
      EXPECT_TRUE(AllocateDynamic(p));
      open_ = true;
    }
    VXRunResets(p);
  }
  ~BrushRig() {
    if (open_) {
      DeallocateDynamic(pvx());
      DestroyOnce(pvx());
    }
    VXTermInstance(pvx());
  }

  VXINSTANCE* pvx() { return &s_->vx; }

  // One sub-stream; checks that the count and the pointer moved together.
  Bytes Stream(CMDBRUSHOBJ bo, POINTL org = {0, 0}) {
    BYTE buf[BRUSHDATASTREAM_MAX + 8] = {};
    BYTE* pb = buf;
    ULONG count = 3;
    EXPECT_TRUE(BrushDataStream(pvx(), &bo, &org, &pb, &count));
    EXPECT_EQ(static_cast<ULONG>(pb - buf), count - 3);
    return Bytes(buf, pb);
  }
  Bytes Solid(ULONG c) { return Stream({c, nullptr}); }
  Bytes Pattern(RBRUSH& rb, POINTL org = {0, 0}) { return Stream({VX_SOLID_NONE, &rb}, org); }

  // The client object a pattern is stored under (without allocating).
  ULONG Object(const RBRUSH& rb, ULONG chunk) {
    ULONG o = 0xFFFF;
    EXPECT_EQ(Cache_FindObject(pvx(), rb.crc1, rb.crc2, chunk, FALSE, CACHE_LOCK_NONE, &o),
              RETURN_CACHE_MATCH);
    return o;
  }

 private:
  struct State {
    VXINSTANCE vx{};
    CACHESTATE cache{};
    BLITSTATE blit{};
    VEXLANECACHESTATS stats{};
  };
  vx::Platform platform_;
  std::unique_ptr<State> s_ = std::make_unique<State>();
  bool open_ = false;
};

void MakeMono(RBRUSH& rb, const std::array<BYTE, 8>& rows, BYTE fg, BYTE bk, ULONG crc1) {
  rb = RBRUSH{};
  std::memcpy(rb.ajMono, rows.data(), 8);
  rb.pjMono = rb.ajMono;
  rb.iBrushType = RB_TYPE_MONO;
  rb.jFgColor = fg;
  rb.jBkColor = bk;
  rb.crc1 = crc1;
  rb.crc2 = RB_CRC2_MONO;
}

void MakeColour(RBRUSH& rb, USHORT type, BYTE seed, ULONG crc1) {
  rb = RBRUSH{};
  for (int i = 0; i < 64; ++i) rb.ajPattern[i] = static_cast<BYTE>(seed + i * 7);
  rb.iBrushType = type;
  rb.crc1 = crc1;
  rb.crc2 = type == RB_TYPE_256COLOR ? RB_CRC2_256COLOR : RB_CRC2_16COLOR;
}

Bytes Cat(Bytes a, const BYTE* p, size_t n) {
  a.insert(a.end(), p, p + n);
  return a;
}

constexpr std::array<BYTE, 8> kRows = {0x80, 0x41, 0x22, 0x14, 0x08, 0x14, 0x22, 0x41};

TEST(BrushStream, SolidColourForms) {
  struct Case {
    bool is256;
    ULONG colour;
    Bytes bytes;
  };
  const Case cases[] = {
      {false, 0, {0x00}},        {false, 5, {0x05}},        {false, 15, {0x0F}},
      {true, 9, {0x09}},         {true, 10, {0x8D, 0x0A}},  {true, 245, {0x8D, 0xF5}},
      {true, 246, {0x80}},       {true, 255, {0x89}},       {true, 0, {0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.is256 ? "256" : "16") << " colours, colour " << c.colour);
    BrushRig rig(c.is256);
    EXPECT_EQ(rig.Solid(c.colour), c.bytes);
    EXPECT_EQ(rig.Solid(c.colour), Bytes{BRUSH_SAME});  // the same colour again
  }
}

TEST(BrushStream, LastBrushFollowsEveryForm) {
  BrushRig rig(false);
  EXPECT_EQ(rig.Solid(5), Bytes{0x05});
  EXPECT_EQ(rig.Solid(5), Bytes{0x8E});
  EXPECT_EQ(rig.Solid(6), Bytes{0x06});
  EXPECT_EQ(rig.Solid(5), Bytes{0x05});
  // A solid found by realization is written in full and leaves no memory.
  RBRUSH solid{};
  solid.iBrushType = RB_TYPE_SOLID;
  solid.jFgColor = solid.jBkColor = 5;
  EXPECT_EQ(rig.Pattern(solid), Bytes{0x05});
  EXPECT_EQ(rig.Solid(5), Bytes{0x05});
  // A reset (every connection) forgets the last brush.
  VXRunResets(rig.pvx());
  EXPECT_EQ(rig.Solid(5), Bytes{0x05});
}

TEST(BrushStream, RealizedSolidIn256Colours) {
  BrushRig rig(true);
  RBRUSH rb{};
  rb.iBrushType = RB_TYPE_SOLID;
  for (auto [c, bytes] : {std::pair{BYTE{3}, Bytes{0x03}}, std::pair{BYTE{100}, Bytes{0x8D, 100}},
                          std::pair{BYTE{250}, Bytes{0x84}}}) {
    rb.jFgColor = rb.jBkColor = c;
    EXPECT_EQ(rig.Pattern(rb), bytes);
    EXPECT_EQ(rig.Pattern(rb), bytes);  // never 0x8E for a realized solid
  }
}

// The example of the two-colour pattern: definition with data, repeats,
// another handle for other colours and for another rotation.
TEST(BrushStream, TwoColourPatternHandles) {
  BrushRig rig(false);
  RBRUSH rb;
  MakeMono(rb, kRows, 12, 7, 0x1234);
  const Bytes first = rig.Pattern(rb, {3, 2});
  const ULONG o = rig.Object(rb, _TINY);
  const BYTE head[] = {0x90, static_cast<BYTE>(0xB0 | (o >> 8)), static_cast<BYTE>(o), 0xC7,
                       0x13};
  EXPECT_EQ(first, Cat(Bytes(head, head + 5), kRows.data(), 8));
  EXPECT_EQ(first.size(), 13u);

  EXPECT_EQ(rig.Pattern(rb, {3, 2}), Bytes{0x8E});
  EXPECT_EQ(rig.Pattern(rb, {11, -6}), Bytes{0x8E});  // the same origin modulo 8
  rig.Solid(1);
  EXPECT_EQ(rig.Pattern(rb, {3, 2}), Bytes{0x10});

  // Other colours: a new handle for the same object, no pattern data.
  RBRUSH other;
  MakeMono(other, kRows, 2, 9, 0x1234);
  const Bytes def = rig.Pattern(other, {3, 2});
  EXPECT_EQ(def, (Bytes{0x91, static_cast<BYTE>(0x30 | (o >> 8)), static_cast<BYTE>(o), 0x29,
                        0x13}));
  // Another rotation: a third handle, without the rotation byte at 0.
  EXPECT_EQ(rig.Pattern(rb, {0, 0}),
            (Bytes{0x92, static_cast<BYTE>(0x10 | (o >> 8)), static_cast<BYTE>(o), 0xC7}));
  EXPECT_EQ(rig.Pattern(other, {3, 2}), Bytes{0x11});
}

TEST(BrushStream, ColourPatternsIn256Colours) {
  BrushRig rig(true);
  RBRUSH p256, p16, mono;
  MakeColour(p256, RB_TYPE_256COLOR, 3, 0xAAAA);
  MakeColour(p16, RB_TYPE_16COLOR, 5, 0xBBBB);
  MakeMono(mono, kRows, 200, 17, 0xCCCC);

  const Bytes a = rig.Pattern(p256, {1, 1});
  const ULONG oa = rig.Object(p256, _128B);
  const BYTE ha[] = {0x90, static_cast<BYTE>(0xE0 | (oa >> 8)), static_cast<BYTE>(oa), 0x09};
  EXPECT_EQ(a, Cat(Bytes(ha, ha + 4), p256.ajPattern, 64));

  const Bytes b = rig.Pattern(p16);
  const ULONG ob = rig.Object(p16, _TINY);
  const BYTE hb[] = {0x91, static_cast<BYTE>(0x80 | (ob >> 8)), static_cast<BYTE>(ob)};
  EXPECT_EQ(b, Cat(Bytes(hb, hb + 3), p16.ajPattern, 32));

  // 256 colours: the pair is two bytes, foreground first.
  const Bytes c = rig.Pattern(mono, {7, 7});
  const ULONG oc = rig.Object(mono, _TINY);
  const BYTE hc[] = {0x92, static_cast<BYTE>(0xB0 | (oc >> 8)), static_cast<BYTE>(oc), 200, 17,
                     0x3F};
  EXPECT_EQ(c, Cat(Bytes(hc, hc + 6), kRows.data(), 8));
  EXPECT_EQ(rig.Pattern(p256, {1, 1}), Bytes{0x10});
}

TEST(BrushStream, UncachedPatternsWhenTheCacheIsOff) {
  for (bool is256 : {false, true}) {
    SCOPED_TRACE(is256 ? "256 colours" : "16 colours");
    BrushRig rig(is256, false);
    RBRUSH mono, colour;
    MakeMono(mono, kRows, 12, 7, 0x1234);
    MakeColour(colour, is256 ? RB_TYPE_256COLOR : RB_TYPE_16COLOR, 1, 0x5678);
    EXPECT_EQ(rig.Solid(5), Bytes{0x05});
    const Bytes pair = is256 ? Bytes{12, 7} : Bytes{0xC7};
    Bytes m = {0x8F, 0x30};
    m.insert(m.end(), pair.begin(), pair.end());
    m.push_back(0x13);
    m = Cat(m, kRows.data(), 8);
    EXPECT_EQ(rig.Pattern(mono, {3, 2}), m);
    EXPECT_EQ(rig.Pattern(mono, {3, 2}), m);  // never 0x8E
    const Bytes c = rig.Pattern(colour);
    EXPECT_EQ(c, Cat(Bytes{0x8F, static_cast<BYTE>(is256 ? 0x40 : 0x00)}, colour.ajPattern,
                     is256 ? 64 : 32));
    // The solid before the patterns is not remembered any more.
    EXPECT_EQ(rig.Solid(5), Bytes{0x05});
  }
  // The longest sub-stream: uncached 256-colour pattern with a rotation.
  BrushRig rig(true, false);
  RBRUSH colour;
  MakeColour(colour, RB_TYPE_256COLOR, 1, 0x5678);
  EXPECT_EQ(rig.Pattern(colour, {1, 0}).size(), BRUSHDATASTREAM_MAX - 1);
}

TEST(BrushStream, UnrealizableBrushWritesNothing) {
  BrushRig rig(false);
  EXPECT_EQ(rig.Solid(4), Bytes{0x04});
  RBRUSH p256;
  MakeColour(p256, RB_TYPE_256COLOR, 1, 0x9999);  // no such pattern in 16 colours
  for (CMDBRUSHOBJ bo : {CMDBRUSHOBJ{VX_SOLID_NONE, nullptr}, CMDBRUSHOBJ{VX_SOLID_NONE, &p256}}) {
    BYTE buf[BRUSHDATASTREAM_MAX] = {};
    BYTE* pb = buf;
    ULONG count = 0;
    const POINTL org{0, 0};
    EXPECT_FALSE(BrushDataStream(rig.pvx(), &bo, &org, &pb, &count));
    EXPECT_EQ(pb, buf);
    EXPECT_EQ(count, 0u);
  }
  EXPECT_EQ(rig.Solid(4), Bytes{0x8E});  // the memory is untouched
}

// A command that fails after its brush went into the model leaves the model
// as before: the memory, the handle and the cached object.
TEST(BrushStream, FailedCommandIsRolledBack) {
  BrushRig rig(false);
  RBRUSH rb;
  MakeMono(rb, kRows, 12, 7, 0x4321);
  EXPECT_EQ(rig.Solid(3), Bytes{0x03});
  VXCmdBegin(rig.pvx());
  const Bytes first = rig.Pattern(rb);
  VXCmdAbort(rig.pvx());
  EXPECT_EQ(rig.Solid(3), Bytes{0x8E});
  VXCmdBegin(rig.pvx());
  const Bytes again = rig.Pattern(rb);  // defined again, with its data
  ASSERT_EQ(again.size(), first.size());
  EXPECT_EQ(again[0], 0x90);
  EXPECT_EQ(again[1] & 0xF0, 0x90);
  VXCmdCommit(rig.pvx());
  EXPECT_EQ(rig.Pattern(rb), Bytes{0x8E});
}

TEST(BrushStream, CopyRebasesOwnRowsOnly) {
  RBRUSH own;
  MakeMono(own, kRows, 1, 2, 7);
  BRUSHOBJ bo{};
  bo.iSolidColor = VX_SOLID_NONE;
  bo.pvRbrush = &own;
  CMDBRUSHOBJ copy{};
  RBRUSH store{};
  CopyBrushToCommand(&bo, &copy, &store);
  EXPECT_EQ(copy.pvRbrush, &store);
  EXPECT_EQ(store.pjMono, store.ajMono);
  EXPECT_EQ(std::memcmp(store.ajMono, kRows.data(), 8), 0);

  own.pjMono = kRows.data();  // rows outside the record (a hatch table)
  CopyBrushToCommand(&bo, &copy, &store);
  EXPECT_EQ(store.pjMono, kRows.data());

  bo.iSolidColor = 9;
  bo.pvRbrush = nullptr;
  CopyBrushToCommand(&bo, &copy, &store);
  EXPECT_EQ(copy.iSolidColor, 9u);
  EXPECT_EQ(copy.pvRbrush, nullptr);
}

}  // namespace
