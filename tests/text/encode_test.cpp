// The text encoders on their own: byte-exact packets for a few strings, the
// clip rectangle list at the edges of a 1280 x 1024 screen, and the glyph
// stream's whole-command framing.
#include "../replay_util.h"

#include <vxreplay/replay.h>
#include <vxgen/vxgen.h>
#include <vxtext/text.h>
#include <vxtx/transmit.h>
#include <vxclient/text.h>

#include <engine/text.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace vx::client {

using vx::replay::Replay;
using vx::replay::ReplayOptions;
namespace {

using Bytes = std::vector<BYTE>;

// A session at 640 x 480 in 16 colours, with a hand-made font.
class TextEncode : public ::testing::Test {
 protected:
  void SetUp() override {
    ReplayOptions o;
    o.name = vx::test::TestName();
    o.recordStreams = true;
    r_ = std::make_unique<Replay>(o);
    ASSERT_TRUE(r_->ok());
    ASSERT_EQ(r_->Connect(PrefsFor(false, {640, 480})), 0);
    ASSERT_TRUE(r_->Enable());
    auto src = std::make_unique<eng::HandGlyphs>(10, 3, false, 10);
    const char* const bar[] = {"#", "#", "#", "#"};
    const char* const nine[] = {"########.", "#.......", "########."};
    const char* const box[] = {"########", "#......#", "########"};
    src->Add(u'i', eng::HandGlyphs::FromRows(bar, 1, -6, 3));
    src->Add(u'n', eng::HandGlyphs::FromRows(nine, 0, -8, 10));
    src->Add(u'X', eng::HandGlyphs::FromRows(box, 0, -8, 10));
    font_ = eng::Font(std::move(src));
  }

  BOOL Text(eng::String& s, const RECTL* opaque = nullptr, std::vector<RECTL> extra = {},
            const eng::Clip& clip = eng::Clip::Trivial()) {
    eng::Brush fore = eng::Brush::Solid(1), back = eng::Brush::Solid(15);
    if (!extra.empty()) extra.push_back({0, 0, 0, 0});
    RECTL o = opaque ? *opaque : RECTL{};
    POINTL org{0, 0};
    return r_->device().TextOut(r_->surface(), s.get(), font_.get(), clip.get(),
                                extra.empty() ? nullptr : extra.data(), opaque ? &o : nullptr,
                                fore.get(), back.get(), &org, R2_COPYPEN | (R2_COPYPEN << 8));
  }

  // What client 0 receives while `draw` runs.
  template <typename F>
  Bytes Sent(F&& draw) {
    r_->Drain();
    const size_t before = r_->Stream(0).size();
    draw();
    r_->Drain();
    const Bytes all = r_->Stream(0);
    return Bytes(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  }

  void ExpectMatch() {
    std::string report;
    EXPECT_TRUE(r_->Compare(&report)) << report;
  }

  eng::StringOptions Proportional() {
    eng::StringOptions o;
    o.defaultPlacement = false;
    return o;
  }

  std::unique_ptr<Replay> r_;
  eng::Font font_;
};

TEST_F(TextEncode, OneGlyphStringsByteExact) {
  eng::String first(font_, u"i", 100, 50, Proportional());
  const Bytes a = Sent([&] { ASSERT_TRUE(Text(first)); });
  // The object number of the tiny chunk the glyph went to, from the header.
  ASSERT_GE(a.size(), 11u);
  const ULONG hdr = a[8] | a[9] << 8 | a[10] << 16;
  const ULONG obj = (hdr >> 9) & 0xFFF;
  const ULONG expectHdr = 0x10 | 0x80 | obj << 9 | 3u << 21 | 1u << 23;  // Lst, P, tiny
  const Bytes expectA = {0x82, 0x00, 0x01,             // command, flags, colours
                         0x22, 0x03, 0x0A, 0x02, 0x60,  // background 100,40 code 2: W 2, H 12
                         static_cast<BYTE>(expectHdr), static_cast<BYTE>(expectHdr >> 8),
                         static_cast<BYTE>(expectHdr >> 16),
                         0xC8, 0x40, 0x06,                    // FPos 100,50
                         0x01, 0x20, 0x40, 0xFF, 0x02, 0x00,  // 1x4, dy -6, dx 1
                         0x80, 0x80, 0x80, 0x80};
  EXPECT_EQ(a, expectA);

  // The same glyph elsewhere, colours unchanged: 11 bytes, the glyph named by its object.
  eng::String second(font_, u"i", 200, 80, Proportional());
  const Bytes b = Sent([&] { ASSERT_TRUE(Text(second)); });
  const ULONG hdrB = 0x10 | 0x40 | obj << 9 | 3u << 21 | 1u << 23;  // Lst, G
  const Bytes expectB = {0x82, 0x01, 0x40, 0x86, 0x11,  // background 200,70 code 0
                         static_cast<BYTE>(hdrB), static_cast<BYTE>(hdrB >> 8),
                         static_cast<BYTE>(hdrB >> 16), 0x90, 0x01, 0x0A};
  EXPECT_EQ(b, expectB);

  // Once more at the same place: position mode 1, no position at all.
  const Bytes c = Sent([&] { ASSERT_TRUE(Text(second)); });
  ASSERT_GE(c.size(), 2u);
  EXPECT_EQ(c[1] >> 6, 1);
  EXPECT_EQ(c.size(), 1u + 1 + 1 + 3);  // command, flags, background step, header
  ExpectMatch();
}

TEST_F(TextEncode, DroppedColumnOnTheLastGlyphEndsTheCommandOnce) {
  // The glyph stream's parts as the transmit path holds them, from inside the generator.
  static std::vector<TXHELDPART> parts;
  parts.clear();
  auto spy = +[](VXINSTANCE* pvx, VXCOMMAND* pCmd) -> BOOL {
    const BOOL ok = pgDrvTextOut(pvx, pCmd);
    const TRANSMITSTATE* tx = pvx->pTransmit;
    parts.assign(tx->pHeldParts, tx->pHeldParts + tx->cHeldParts);
    return ok;
  };
  ASSERT_TRUE(VXGenRegister(r_->instance(), VXCOMMAND_TEXTOUT, spy, TextOutCleanup));
  eng::String s(font_, u"in", 100, 50, Proportional());
  const Bytes b = Sent([&] { ASSERT_TRUE(Text(s)); });
  ASSERT_FALSE(parts.empty());
  size_t ends = 0;
  for (const TXHELDPART& p : parts) ends += p.fEnd ? 1 : 0;
  EXPECT_EQ(ends, 1u);
  EXPECT_TRUE(parts.back().fEnd);
  // The 9-pixel glyph went 8 wide, one byte per row, with its dropped-column bit.
  TextPacket p;
  WireError err;
  ByteReader in(std::span<const BYTE>(b).subspan(1));
  ASSERT_EQ(ParseText(in, b[0], false, p, err), Wire::kOk) << err.what;
  ASSERT_EQ(p.glyphs.size(), 2u);
  EXPECT_EQ(p.glyphs[1].dims.cx, 8u);
  EXPECT_TRUE(p.glyphs[1].dims.dropped);
  EXPECT_EQ(p.glyphs[1].bitmap.size(), 3u);
  ExpectMatch();
}

TEST_F(TextEncode, GlyphBlockLaidOutFromTheRealRecords) {
  static bool checked = false;
  checked = false;
  auto spy = +[](VXINSTANCE* pvx, VXCOMMAND* pCmd) -> BOOL {
    const TextOutData* d = VXOpData<TextOutData>(pCmd);
    const BYTE* block = reinterpret_cast<const BYTE*>(d->pgp);
    const ULONG n = d->cGlyphs;
    bool ok = true;
    const BYTE* bits = block + n * (sizeof(GLYPHPOS) + sizeof(GLYPHDEF));
    for (ULONG i = 0; i < n; ++i) {
      ok &= reinterpret_cast<const BYTE*>(d->pgp[i].pgdf) == block + n * sizeof(GLYPHPOS) + i * sizeof(GLYPHDEF);
      ok &= reinterpret_cast<const BYTE*>(d->pgp[i].pgdf->pgb) == bits;
      const GLYPHBITS* g = d->pgp[i].pgdf->pgb;
      const size_t cb = GLYPHBITS_HEADER + eng::GlyphRowBytes(ULONG(g->sizlBitmap.cx)) * ULONG(g->sizlBitmap.cy);
      bits += (cb + alignof(GLYPHBITS) - 1) & ~(alignof(GLYPHBITS) - 1);
    }
    checked = ok;
    return pgDrvTextOut(pvx, pCmd);
  };
  ASSERT_TRUE(VXGenRegister(r_->instance(), VXCOMMAND_TEXTOUT, spy, TextOutCleanup));
  eng::StringOptions o;
  o.enumerate = true;
  o.batch = 2;
  eng::String s(font_, u"ninXi", 100, 50, o);
  ASSERT_TRUE(Text(s));
  r_->Drain();
  EXPECT_TRUE(checked);
  ExpectMatch();
}

TEST_F(TextEncode, PositionModeDecidedOnTheFirstGlyphSent) {
  eng::String a(font_, u"iX", 100, 50, Proportional());
  ASSERT_TRUE(Text(a));
  // Its first glyph is blank and never sent; the next one stands where the
  // last string's first glyph stood.
  eng::String b(font_, u" iX", 90, 50, Proportional());
  const Bytes s = Sent([&] { ASSERT_TRUE(Text(b)); });
  ASSERT_GE(s.size(), 2u);
  EXPECT_EQ(s[1] >> 6, 1) << "position mode";
  ExpectMatch();
}

// In default placement a glyph after the first sent one carries no position:
// the client adds the previous glyph's advance. A glyph whose ink lies outside
// the clip between two visible ones therefore goes out whole (a one-byte
// clipped record carries no advance); one after the last visible glyph is cut.
TEST_F(TextEncode, DefaultPlacementSendsNoPositionAfterAClippedGlyph) {
  // Its ink lies 60 pixels left of its position, outside the clip.
  const char* const far[] = {"########", "########"};
  auto src = std::make_unique<eng::HandGlyphs>(10, 3, false, 10);
  const char* const box[] = {"########", "#......#", "########"};
  src->Add(u'X', eng::HandGlyphs::FromRows(box, 0, -8, 10));
  src->Add(u'L', eng::HandGlyphs::FromRows(far, -60, -8, 10));
  font_ = eng::Font(std::move(src));
  struct Case {
    const char16_t* text;
    bool lastCut;
  } const cases[] = {{u"XLX", false}, {u"XLLX", false}, {u"XXL", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lastCut ? "cut at the end" : "cut in the middle");
    eng::String s(font_, c.text, 100, 50);
    const Bytes b = Sent([&] { ASSERT_TRUE(Text(s, nullptr, {}, eng::Clip::Rect({95, 0, 640, 480}))); });
    ASSERT_FALSE(b.empty());
    ASSERT_EQ(b[0], 0x84);
    TextPacket p;
    WireError err;
    ByteReader in(std::span<const BYTE>(b).subspan(1));
    ASSERT_EQ(ParseText(in, b[0], false, p, err), Wire::kOk) << err.what;
    ASSERT_EQ(p.glyphs.size(), std::u16string(c.text).size());
    for (size_t i = 0; i + 1 < p.glyphs.size(); ++i)
      EXPECT_NE(p.glyphs[i].kind, GlyphRecord::Kind::kClipped) << "glyph " << i;
    EXPECT_EQ(p.glyphs.back().kind == GlyphRecord::Kind::kClipped, c.lastCut);
    for (size_t i = 1; i < p.glyphs.size(); ++i)
      EXPECT_EQ(p.glyphs[i].pos, GlyphRecord::Pos::kNone) << "glyph " << i;
    ExpectMatch();
  }
}

// A string that starts with a blank glyph leaves no vertical step behind:
// a reader that takes the step from the block's first glyph has none, so the
// next line below sends its position instead of using mode 3.
TEST_F(TextEncode, NoVerticalStepAfterAStringStartingWithABlank) {
  eng::String a(font_, u"iX", 100, 50, Proportional());
  eng::String b(font_, u" iX", 90, 62, Proportional());
  eng::String c(font_, u"iX", 100, 74, Proportional());
  eng::String d(font_, u"iX", 100, 86, Proportional());
  ASSERT_TRUE(Text(a));
  ASSERT_TRUE(Text(b));
  const Bytes sc = Sent([&] { ASSERT_TRUE(Text(c)); });
  ASSERT_GE(sc.size(), 2u);
  EXPECT_EQ(sc[1] >> 6, 0) << "position mode after a blank-led string";
  // From a string that starts with its first glyph the step is remembered.
  const Bytes sd = Sent([&] { ASSERT_TRUE(Text(d)); });
  ASSERT_GE(sd.size(), 2u);
  EXPECT_EQ(sd[1] >> 6, 3) << "position mode one line further down";
  ExpectMatch();
}

TEST_F(TextEncode, ExtraRecordsSayMoreOnlyWhenOneFollows) {
  eng::String s(font_, u"XXXX", 100, 50);
  const RECTL opaque{100, 40, 140, 53};
  // The second and third rectangles lie outside the background rectangle.
  const Bytes b = Sent([&] {
    ASSERT_TRUE(Text(s, &opaque, {{100, 51, 140, 52}, {150, 45, 160, 46}, {170, 45, 180, 46}},
                     eng::Clip::Rect({0, 0, 145, 480})));
  });
  // The extra-rectangle packet is the last: one record, bMore clear.
  ASSERT_GE(b.size(), 5u);
  size_t at = b.size() - 4;  // 3-byte pt1RclE and a 1-byte size (code 1)
  while (at > 0 && b[at] != 0x86) --at;
  ASSERT_EQ(b[at], 0x86);
  std::vector<ExtraRect> rects;
  WireError err;
  ByteReader in(std::span<const BYTE>(b).subspan(at + 1));
  ASSERT_EQ(ParseTextRects(in, rects, err), Wire::kOk);
  ASSERT_EQ(rects.size(), 1u);
  EXPECT_FALSE(rects[0].more);
  EXPECT_EQ(at + 1 + in.pos(), b.size());
  ExpectMatch();
}

TEST_F(TextEncode, OpaqueFlagOnlyWhereTheTextCoversItsArea) {
  static std::vector<ULONG> flags;
  flags.clear();
  auto spy = +[](VXINSTANCE* pvx, VXCOMMAND* pCmd) -> BOOL {
    flags.push_back(pCmd->Flags);
    return pgDrvTextOut(pvx, pCmd);
  };
  ASSERT_TRUE(VXGenRegister(r_->instance(), VXCOMMAND_TEXTOUT, spy, TextOutCleanup));
  const RECTL opaque{100, 40, 200, 53};
  struct Case {
    bool opaque;
    std::vector<RECTL> extra;
    eng::Clip clip;
    bool expect;
  };
  std::vector<Case> cases;
  cases.push_back({true, {}, eng::Clip::Rect({0, 0, 150, 480}), true});
  cases.push_back({true, {}, eng::Clip::Trivial(), true});
  cases.push_back({true, {{100, 51, 140, 52}}, eng::Clip::Trivial(), false});
  cases.push_back({true, {}, eng::Clip::Region(std::vector<RECTL>{{0, 0, 120, 480}, {130, 0, 640, 480}}), false});
  cases.push_back({false, {}, eng::Clip::Rect({0, 0, 150, 480}), false});
  for (const Case& c : cases) {
    eng::String s(font_, u"XnX", 100, 50);
    ASSERT_TRUE(Text(s, c.opaque ? &opaque : nullptr, c.extra, c.clip));
    r_->Drain();
  }
  ASSERT_EQ(flags.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ((flags[i] & VXG_OPAQUE) != 0, cases[i].expect) << i;
  ExpectMatch();
}

// Glyphs past the screen's edge add nothing to the area an opaque string
// changes: the queue takes an opaque command's area as painted over, so an
// area spanning the gap between the ink and the opaque box would drop older
// commands the string never covers.
TEST_F(TextEncode, GlyphsOffTheScreenLeaveTheOpaqueAreaAlone) {
  struct Seen {
    ULONG flags;
    RECTL affects;
  };
  static std::vector<Seen> seen;
  seen.clear();
  auto spy = +[](VXINSTANCE* pvx, VXCOMMAND* pCmd) -> BOOL {
    seen.push_back({pCmd->Flags, pCmd->AffectsRect});
    return pgDrvTextOut(pvx, pCmd);
  };
  ASSERT_TRUE(VXGenRegister(r_->instance(), VXCOMMAND_TEXTOUT, spy, TextOutCleanup));
  const RECTL opaque{100, 400, 200, 413};
  const POINTL origins[] = {{650, 50}, {-40, 50}, {300, 520}, {660, 500}};
  for (const POINTL& at : origins) {
    eng::String s(font_, u"X", at.x, at.y);
    ASSERT_TRUE(Text(s, &opaque));
    r_->Drain();
  }
  ASSERT_EQ(seen.size(), std::size(origins));
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(seen[i].flags & VXG_OPAQUE, 0u);
    EXPECT_EQ(seen[i].affects.left, opaque.left);
    EXPECT_EQ(seen[i].affects.top, opaque.top);
    EXPECT_EQ(seen[i].affects.right, opaque.right);
    EXPECT_EQ(seen[i].affects.bottom, opaque.bottom);
  }
  ExpectMatch();
}

// A fill still queued when opaque text arrives whose ink lies below the
// screen: only the box is painted over, the rows under it must stay.
TEST_F(TextEncode, InkOffTheScreenWidensNothing) {
  eng::Brush grey = eng::Brush::Solid(7);
  const eng::Clip fillArea = eng::Clip::Rect({100, 440, 160, 470});
  const RECTL box{100, 440, 200, 446};
  VXEnterQueueLock(r_->instance());
  EXPECT_TRUE(r_->device().Paint(r_->surface(), fillArea.get(), grey.get(), nullptr,
                                 R2_COPYPEN | (R2_COPYPEN << 8)));
  eng::String s(font_, u"XnX", 100, 490);  // ink on rows 482 to 484
  EXPECT_TRUE(Text(s, &box));
  VXLeaveQueueLock(r_->instance());
  r_->Drain();
  ExpectMatch();
}

// The record kinds of a packet, in order.
std::vector<GlyphRecord::Kind> Kinds(const Bytes& b) {
  std::vector<GlyphRecord::Kind> out;
  TextPacket p;
  WireError err;
  if (b.empty()) return out;
  ByteReader in(std::span<const BYTE>(b).subspan(1));
  if (ParseText(in, b[0], false, p, err) != Wire::kOk) return out;
  for (const GlyphRecord& g : p.glyphs) out.push_back(g.kind);
  return out;
}

TEST_F(TextEncode, EveryHeaderKind) {
  using K = GlyphRecord::Kind;
  // Proportional without default placement, held glyphs: medium headers, the last one normal.
  eng::String moved(font_, u"XnX", 100, 50, Proportional());
  ASSERT_TRUE(Text(moved));
  EXPECT_EQ(Kinds(Sent([&] { ASSERT_TRUE(Text(moved)); })),
            (std::vector<K>{K::kMedium, K::kMedium, K::kNormal}));
  // Default placement: handles bound first, then truncated (positioned) and short headers.
  eng::String placed(font_, u"XnXn", 100, 80);
  EXPECT_EQ(Kinds(Sent([&] { ASSERT_TRUE(Text(placed)); })),
            (std::vector<K>{K::kNormal, K::kNormal, K::kShort, K::kTruncated}));
  EXPECT_EQ(Kinds(Sent([&] { ASSERT_TRUE(Text(placed)); })),
            (std::vector<K>{K::kTruncated, K::kShort, K::kShort, K::kTruncated}));
  // Fixed pitch: a run of blanks, and glyphs cut off by the clip.
  auto src = std::make_unique<eng::HandGlyphs>(10, 3, true, 8);
  const char* const cell[] = {"########", "#......#", "########"};
  src->Add(u'o', eng::HandGlyphs::FromRows(cell, 0, -8, 8));
  src->Add(u' ', eng::GlyphImage{0, -8, 8, 3, std::vector<BYTE>(3, 0), 8});
  eng::Font mono(std::move(src));
  eng::String fixed(mono, u"o   oooo", 100, 120);
  ASSERT_NE(fixed.get()->ulCharInc, 0u);
  const RECTL opaque{100, 110, 180, 124};
  eng::Brush fore = eng::Brush::Solid(1), back = eng::Brush::Solid(15);
  eng::Clip clip = eng::Clip::Rect({0, 0, 140, 480});
  POINTL org{0, 0};
  RECTL o = opaque;
  const Bytes f = Sent([&] {
    ASSERT_TRUE(r_->device().TextOut(r_->surface(), fixed.get(), mono.get(), clip.get(), nullptr, &o,
                                     fore.get(), back.get(), &org, R2_COPYPEN | (R2_COPYPEN << 8)));
  });
  EXPECT_EQ(Kinds(f), (std::vector<K>{K::kNormal, K::kRun, K::kShort, K::kClipped, K::kClipped,
                                      K::kClipped}));
  ExpectMatch();
}

// The clip list: the first rectangle's fields are its absolute coordinates in
// the signed fields of a difference; every record fits its field.
TEST(CompressClipRcls, FieldsAtTheEdgesOfA1280x1024Screen) {
  struct Case {
    std::vector<RECTL> rects;
    std::vector<size_t> sizes;  // bytes per record
  } cases[] = {
      {{{3, 2, 7, 3}}, {2}},
      {{{3, 2, 15, 3}}, {3}},  // absolute values in signed fields: 15 needs the 6-bit field
      {{{100, 50, 300, 60}}, {6}},
      {{{0, 1000, 1280, 1023}}, {6}},
      {{{0, 0, 1, 1}, {1279, 1023, 1280, 1024}}, {2, 6}},
      {{{0, 1000, 600, 1023}, {700, 1000, 1280, 1023}}, {6, 3}},
      {{{10, 10, 20, 20}, {25, 10, 55, 20}}, {6, 3}},  // the second: gap 5, width 30
      {{{1200, 0, 1280, 1}, {0, 1023, 1280, 1024}}, {6, 6}},
  };
  for (const Case& c : cases) {
    std::vector<BYTE> buf(4 + 16 * c.rects.size());
    auto* list = reinterpret_cast<ENUMRECTS*>(buf.data());
    list->c = static_cast<ULONG>(c.rects.size());
    std::memcpy(list->arcl, c.rects.data(), c.rects.size() * sizeof(RECTL));
    ULONG cb = 0;
    ASSERT_TRUE(CompressClipRcls(nullptr, list, &cb));
    size_t total = 1;
    for (size_t n : c.sizes) total += n;
    EXPECT_EQ(cb, total) << c.rects[0].left << "," << c.rects[0].top;
    // The client reads the same rectangles back.
    Bytes packet = {0x85, 0x21, 0x00};  // colours kept, a background step of 0
    packet.insert(packet.end(), buf.begin(), buf.begin() + cb);
    packet.push_back(0x08 | 0x10);  // one totally clipped last glyph
    TextPacket p;
    WireError err;
    ByteReader in(std::span<const BYTE>(packet).subspan(1));
    ASSERT_EQ(ParseText(in, 0x85, false, p, err), Wire::kOk) << err.what;
    ASSERT_EQ(p.clip.size(), c.rects.size());
    for (size_t i = 0; i < c.rects.size(); ++i) {
      EXPECT_EQ(p.clip[i].left, c.rects[i].left);
      EXPECT_EQ(p.clip[i].top, c.rects[i].top);
      EXPECT_EQ(p.clip[i].right, c.rects[i].right);
      EXPECT_EQ(p.clip[i].bottom, c.rects[i].bottom);
    }
  }
}

}  // namespace
}  // namespace vx::client

namespace vx::client {
namespace {

// The background rectangle field: the size code chosen and the bytes it costs.
TEST(TextBackground, SizeCodesAndSteps) {
  TEXTMEMORY m{};
  m.usLastWidth = 275;
  m.usLastHeight = 16;
  struct Case {
    RECTS16 r;
    bool stateValid, posValid;
    ULONG bytes;
    int code;  // -1: the one-byte step
  } cases[] = {
      {{10, 10, 310, 30}, false, false, 5, 2},    // 300 x 20 after another height: code 2
      {{50, 200, 350, 220}, true, false, 3, 0},   // the same size elsewhere: code 0
      {{50, 230, 150, 250}, true, false, 4, 1},   // same height, width <= 255: code 1
      {{50, 260, 650, 280}, true, false, 5, 4},   // same height, wider: code 4
      // Without a valid size memory the height chooses.
      {{0, 0, 800, 40}, false, false, 6, 3},      // H 39 with W 799: code 3, not 5
      {{0, 0, 700, 40}, false, false, 5, 5},
      {{0, 0, 400, 100}, false, false, 5, 6},
      {{0, 0, 200, 200}, false, false, 5, 7},
      {{0, 0, 1280, 1024}, false, false, 6, 3},
      {{0, 0, 1240, 1024}, true, true, 1, -1},    // right edge 40 to the left: one byte
      {{0, 0, 1000, 1024}, false, true, 6, 3},    // a step beyond -127: the whole field
  };
  for (const Case& c : cases) {
    m.fTextStateValid = c.stateValid;
    m.fPosValid = c.posValid;
    const USHORT w = m.usLastWidth, h = m.usLastHeight;
    BYTE flags = 0, out[8];
    const ULONG n = EncodeTextBackground(&m, c.r, &flags, out);
    EXPECT_EQ(n, c.bytes) << c.r.left << "," << c.r.top << "," << c.r.right << "," << c.r.bottom;
    if (c.code < 0) {
      EXPECT_TRUE(flags & TXF_DELTARCL);
      EXPECT_EQ(out[0], 0xD8);  // -40
      EXPECT_EQ(m.usLastWidth, w);
      EXPECT_EQ(m.usLastHeight, h);
    } else {
      EXPECT_FALSE(flags & TXF_DELTARCL);
      EXPECT_EQ(out[0] & 7, c.code) << c.r.right;
    }
    EXPECT_EQ(m.rclLastBackground.right, c.r.right);
  }
}

}  // namespace
}  // namespace vx::client
