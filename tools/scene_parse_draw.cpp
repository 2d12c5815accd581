// Scene lines that draw: palettes set, fills, blits, copies, strings and
// strokes.
#include "scene_parser.h"

namespace vx::tool::sceneparse {

Op Parser::SetPalette(Args& a) {
  a.Positional(1, 1, "setpalette PALETTE [start=N] [count=N]");
  NeedDevice();
  SetPaletteStmt s;
  s.palette = Use(a.at(0), Kind::kPalette);
  const ULONG size = static_cast<ULONG>(palettes_.at(s.palette).size());
  if (auto v = a.Take("start")) s.start = Unsigned(*v, "start", 255);
  // The default runs to the end of the palette: 16 entries with start=10 gives 6. A start at or
  // past the end gives 0, not a wrapped unsigned value, and the check below then reports it.
  s.count = size > s.start ? size - s.start : 0;
  if (auto v = a.Take("count")) s.count = Unsigned(*v, "count", 256);
  a.Done("start, count");
  // Start is at most 255 and count at most 256, so the sum cannot overflow.
  if (s.count == 0 || s.start + s.count > size)
    Fail("expected start and count within the palette's " + std::to_string(size) + " entries");
  return s;
}

Op Parser::Paint(Args& a) {
  a.Positional(0, 0, "paint clip=RECT|CLIP brush=BRUSH [mix=MIX] [org=X,Y]");
  NeedDevice();
  PaintStmt s;
  s.clip = TakeClip(a);
  // Nothing else in this statement gives an area, so clip= is required here, whereas blits and
  // copies have dst= and may omit it.
  if (!s.clip) Fail("expected clip=RECT or clip=CLIP: the area to paint");
  s.brush = UseBrush(a.Require("brush", "brush=BRUSH"));
  if (auto v = a.Take("mix")) s.mix = Mix(*v);
  if (auto v = a.Take("org")) s.org = Point(*v);
  a.Done("clip, brush, mix, org");
  return s;
}

// The order matters: the destination is needed to check the source and mask areas, and the source
// and brush must be known before a default raster operation can be chosen.
Op Parser::BitBlt(Args& a) {
  a.Positional(0, 0, "bitblt dst=RECT [rop=ROP] [src=IMAGE|screen at=X,Y] [mask=IMAGE maskat=X,Y] [brush=BRUSH org=X,Y] [clip=RECT|CLIP]");
  NeedDevice();
  BitBltStmt s;
  s.dst = Rect(a.Require("dst", "dst=RECT"));
  InScreen(s.dst, "the destination");
  BitBltSourceAndMask(a, &s);
  // An explicit rop= wins. Without one, a source takes precedence over a brush when both are
  // given. Both defaults have equal halves, so neither calls for a mask.
  if (auto v = a.Take("rop")) s.rop4 = Rop(*v);
  else if (s.source) s.rop4 = 0xCCCC;
  else if (s.brush) s.rop4 = 0xF0F0;
  else Fail("expected rop=ROP (or src= or brush=)");
  s.clip = TakeClip(a);
  a.Done("dst, rop, src, at, mask, maskat, brush, org, clip");
  // The low byte applies to the foreground and the high byte to the background. For example,
  // 0xCCF0 gives fore 0xF0, which uses the pattern, and back 0xCC, which uses the source, so
  // brush=, src= and mask= are all required.
  const BYTE fore = static_cast<BYTE>(s.rop4), back = static_cast<BYTE>(s.rop4 >> 8);
  if ((UsesSource(fore) || UsesSource(back)) && !s.source)
    Fail("expected src=: the raster operation uses a source");
  if ((UsesPattern(fore) || UsesPattern(back)) && !s.brush)
    Fail("expected brush=: the raster operation uses a pattern");
  if (fore != back && !s.mask) Fail("expected mask=: the ROP4's two halves differ");
  return s;
}

// src= with at=, brush= with org=, mask= with maskat=: each area checked
// against the destination's size.
void Parser::BitBltSourceAndMask(Args& a, BitBltStmt* s) {
  // The destination must already be set in s, because SourceFits compares against it.
  if (auto v = a.Take("src")) {
    s->source = TakeSource(a, *v);
    SourceFits(*s->source, s->dst);
  } else if (a.Take("at")) {
    Fail("expected at= only with src=");
  }
  if (auto v = a.Take("brush")) {
    s->brush = UseBrush(*v);
    // Taken only together with brush=, just as maskat= is taken only with mask=.
    if (auto o = a.Take("org")) s->org = Point(*o);
  }
  if (auto v = a.Take("mask")) {
    s->mask = Use(*v, Kind::kImage);
    // One bit per pixel is what chooses between the two halves of the ROP4.
    if (images_.at(*s->mask).format != BMF_1BPP) Fail("expected a 1 bpp image as the mask");
    if (auto m = a.Take("maskat")) s->maskAt = Point(*m);
    // Wrapping the mask as a source lets the same SourceFits check cover it. Without maskat= the
    // default position is used.
    SourceSpec m;
    m.image = *s->mask;
    m.at = s->maskAt;
    SourceFits(m, s->dst);
  }
}

Op Parser::CopyBits(Args& a) {
  a.Positional(0, 0, "copybits dst=RECT src=IMAGE|screen [at=X,Y] [clip=RECT|CLIP]");
  NeedDevice();
  CopyBitsStmt s;
  s.dst = Rect(a.Require("dst", "dst=RECT"));
  InScreen(s.dst, "the destination");
  // The argument list goes along with the value because at= belongs to the source; it is not taken
  // separately here.
  s.source = TakeSource(a, a.Require("src", "src=IMAGE or src=screen"));
  SourceFits(s.source, s.dst);
  s.clip = TakeClip(a);
  a.Done("dst, src, at, clip");
  return s;
}

// Unlike the other statements parsed here, this one does not call NeedDevice, so it does not ask
// for a device.
Op Parser::Replace(Args& a) {
  a.Positional(2, 2, "replace IMAGE FILE.png [at=X,Y]");
  ReplaceStmt s;
  s.image = Use(a.at(0), Kind::kImage);
  if (auto v = a.Take("at")) s.at = Point(*v);
  a.Done("at");
  s.picture = ReadPicture(a.at(1));
  const ImageInfo& info = images_.at(s.image);
  // The far edge may touch the image's edge: a picture 32 wide at x=32 fits an image 64 wide, but
  // at x=33 it fails.
  if (s.at.x < 0 || s.at.y < 0 || s.at.x + s.picture.width > info.width ||
      s.at.y + s.picture.height > info.height)
    Fail("expected the picture (" + std::to_string(s.picture.width) + "x" +
         std::to_string(s.picture.height) + ") at " + std::to_string(s.at.x) + "," +
         std::to_string(s.at.y) + " inside image '" + s.image + "' (" + std::to_string(info.width) +
         "x" + std::to_string(info.height) + ")");
  return s;
}

Op Parser::Text(Args& a, bool typed) {
  const char* usage = "text FONT X,Y \"STRING\" [fore=COLOR] [back=COLOR] [opaque|opaque=RECT] "
                      "[clip=RECT|CLIP] [underline] [strikeout] [extra=RECT] [batch=N]";
  NeedDevice();
  TextStmt s;
  s.typed = typed;
  // The string may come as s= instead of as the third word. The required word count and the start
  // of the flag loop both shift from 3 to 2 in that case.
  auto str = a.Take("s");
  a.Positional(str ? 2 : 3, 6, usage);
  s.font = Use(a.at(0), Kind::kFont);
  s.at = Point(a.at(1));
  s.text = str ? *str : a.at(2);
  if (s.text.empty()) Fail("expected a string of at least one character");
  // The bare word opaque sets a flag here, while opaque=RECT is a key handled further down; a line
  // may use both.
  for (size_t i = str ? 2 : 3; i < a.count(); ++i) {
    const std::string w = Lower(a.at(i));
    if (w == "opaque") s.opaque = true;
    else if (w == "underline") s.underline = true;
    else if (w == "strikeout") s.strikeout = true;
    else Fail("expected opaque, underline or strikeout, not '" + a.at(i) + "'");
  }
  if (auto v = a.Take("fore")) {
    const ColorSpec c = Color(*v);
    s.foreRgb = c.rgb;
    s.fore = c.value;
  }
  if (auto v = a.Take("back")) {
    const ColorSpec c = Color(*v);
    s.back = std::make_pair(c.rgb, c.value);
  }
  if (auto v = a.Take("opaque")) {
    s.opaqueRect = Rect(*v);
    InScreen(*s.opaqueRect, "the opaque rectangle");
  }
  // Opaque and typed text need a background, so white is filled in when back= is absent. For other
  // text the background stays unset.
  if ((s.opaque || s.opaqueRect || typed) && !s.back) s.back = std::make_pair(true, eng::Rgb(255, 255, 255));
  s.clip = TakeClip(a);
  if (auto v = a.Take("extra")) s.extra.push_back(Rect(*v));
  if (auto v = a.Take("batch")) s.batch = Unsigned(*v, "a batch size", 1000);
  a.Done("s, fore, back, opaque, clip, extra, batch");
  return s;
}

Op Parser::Stroke(Args& a) {
  a.Positional(1, 1, "stroke PATH color=COLOUR [mix=MIX] [style=alternate|D,G,...] [startgap=1] [state=N] [clip=RECT|CLIP]");
  NeedDevice();
  StrokeStmt s;
  s.path = Use(a.at(0), Kind::kPath);
  s.color = Color(a.Require("color", "color=COLOUR"));
  if (auto v = a.Take("mix")) s.mix = Mix(*v);
  // Three outcomes: "alternate" sets a flag and leaves the list empty, "solid" changes nothing,
  // and "3,1" stores the elements 3 and 1.
  if (auto v = a.Take("style")) {
    if (Lower(*v) == "alternate") {
      s.fl |= LA_ALTERNATE;
    } else if (Lower(*v) != "solid") {
      for (const auto& e : Split(*v, ',')) {
        const ULONG n = Unsigned(e, "a style element", STYLE_MAX_VALUE);
        // Unsigned is given only an upper limit, so zero has to be refused separately.
        if (n == 0) Fail("expected a style element from 1 to " + std::to_string(STYLE_MAX_VALUE) + ", not 0");
        s.style.push_back(static_cast<FLOAT_LONG>(n));
      }
      if (s.style.empty()) Fail("expected style=alternate, solid or dash,gap,...");
    }
  }
  // startgap=0 is accepted and leaves the flag clear.
  if (auto v = a.Take("startgap"))
    if (Unsigned(*v, "startgap=0 or 1", 1)) s.fl |= LA_STARTGAP;
  if (auto v = a.Take("state")) s.state = static_cast<FLOAT_LONG>(Unsigned(*v, "a style state"));
  s.clip = TakeClip(a);
  a.Done("color, mix, style, startgap, state, clip");
  return s;
}

}  // namespace vx::tool::sceneparse
