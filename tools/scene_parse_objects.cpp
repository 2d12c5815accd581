// Scene lines that declare objects: images and patterns, brushes, clips,
// palettes, fonts and paths.
#include "scene_parser.h"

namespace vx::tool::sceneparse {

namespace {

// Every move and line step has its points, every Bezier step three per curve.
void CheckPathSteps(const std::vector<PathStep>& steps) {
  // Called once the whole path has been read, since a step keeps gathering points until the next
  // keyword. Six Bezier points make two curves and four are refused. The empty case needs its own
  // test because 0 % 3 is 0.
  for (const PathStep& st : steps) {
    if ((st.kind == PathStep::kMove || st.kind == PathStep::kLine) && st.points.empty())
      Fail("expected points after 'move' and 'line'");
    if (st.kind == PathStep::kBezier && (st.points.empty() || st.points.size() % 3 != 0))
      Fail("expected three points (two control points and the end) per Bezier curve");
  }
}

}  // namespace

// Gives nothing when palette= is absent, which callers store as is. Otherwise it returns a copy,
// so shortening it leaves the declared palette unchanged.
std::optional<std::vector<ULONG>> Parser::ImagePalette(Args& a, ULONG format) {
  auto v = a.Take("palette");
  if (!v) return std::nullopt;
  if (format != BMF_1BPP && format != BMF_4BPP && format != BMF_8BPP)
    Fail("expected palette= only for 1, 4 or 8 bpp");
  std::vector<ULONG> colors = palettes_.at(Use(*v, Kind::kPalette));
  const size_t max = format == BMF_1BPP ? 2 : format == BMF_4BPP ? 16 : 256;
  // A 256-entry palette used with a 4 bpp image keeps its first 16 colours; a palette with fewer
  // entries than the limit is not filled up.
  if (colors.size() > max) colors.resize(max);
  return colors;
}

// The default is a number of bits, but the result is a BMF format value. Image passes 8 and
// Pattern passes 1.
ULONG Parser::Bpp(Args& a, ULONG def) {
  auto v = a.Take("bpp");
  if (!v) return FormatForBpp(def);
  // The limit of 64 only bounds the number. A value within it that has no format comes back as 0
  // and is refused on the next line.
  const ULONG f = FormatForBpp(Unsigned(*v, "bpp=1, 4, 8, 16, 24 or 32", 64));
  if (f == 0) Fail("expected bpp=1, 4, 8, 16, 24 or 32, not '" + *v + "'");
  return f;
}

Op Parser::Image(Args& a) {
  a.Positional(2, 2, "image NAME FILE.png [bpp=N] [palette=NAME]");
  ImageStmt s;
  s.name = a.at(0);
  s.format = Bpp(a, 8);
  s.palette = ImagePalette(a, s.format);
  a.Done("bpp, palette");
  s.picture = ReadPicture(a.at(1));
  Declare(s.name, Kind::kImage);
  // Replace and the blit mask check look up the size and format recorded here.
  images_[s.name] = {s.picture.width, s.picture.height, s.format};
  return s;
}

Op Parser::Pattern(Args& a) {
  if (a.count() < 2) Fail("expected pattern NAME ROW ROW ... (rows of hex digits, 1 bits white)");
  ImageStmt s;
  s.name = a.at(0);
  s.format = Bpp(a, 1);
  s.palette = ImagePalette(a, s.format);
  a.Done("bpp, palette");
  // The first row fixes the width, and every later row must have the same number of digits.
  const size_t digits = a.at(1).size();
  if (digits > 16) Fail("expected rows of at most 16 hex digits");
  // Each hex digit covers four pixels, so "AA55" is 16 wide and the 16-digit limit allows 64.
  s.picture.width = static_cast<LONG>(digits * 4);
  s.picture.height = static_cast<LONG>(a.count() - 1);
  if (s.picture.height > 64) Fail("expected at most 64 rows");
  for (size_t r = 1; r < a.count(); ++r) {
    const std::string& row = a.at(r);
    if (!IsHex(row) || row.size() != digits)
      Fail("expected a row of " + std::to_string(digits) + " hex digits, not '" + row + "'");
    for (char c : row) {
      const int v = std::stoi(std::string(1, c), nullptr, 16);
      // Bits go from high to low so that the leftmost pixel comes first: the digit A, 1010 in
      // binary, gives white, black, white, black.
      for (int b = 3; b >= 0; --b)
        s.picture.pixels.push_back((v >> b) & 1 ? eng::Rgb(255, 255, 255) : eng::Rgb(0, 0, 0));
    }
  }
  Declare(s.name, Kind::kImage);
  // Patterns share the image table, so a later line can use one wherever it names an image, for
  // example as a brush pattern or a blit mask.
  images_[s.name] = {s.picture.width, s.picture.height, s.format};
  return s;
}

Op Parser::Brush(Args& a) {
  if (a.count() < 2) Fail("expected brush NAME solid|hatch|pattern|dither ...");
  BrushStmt s;
  s.name = a.at(0);
  const std::string kind = Lower(a.at(1));
  if (kind == "solid" || kind == "dither") {
    a.Positional(3, 3, "brush NAME " + kind + " COLOUR");
    s.kind = kind == "solid" ? BrushStmt::kSolid : BrushStmt::kDither;
    // A solid brush takes whatever form Color accepts, while a dither brush is always stored as an
    // RGB value.
    s.color = kind == "solid" ? Color(a.at(2)) : ColorSpec{true, Rgb(a.at(2))};
    a.Done("");
  } else if (kind == "hatch" || kind == "pattern") {
    a.Positional(3, 3, "brush NAME " + kind + (kind == "hatch" ? " STYLE" : " IMAGE") + " [fg=COLOUR] [bg=COLOUR]");
    if (kind == "hatch") {
      s.kind = BrushStmt::kHatch;
      auto h = Hatch(a.at(2));
      if (!h) Fail("expected a hatch style (horizontal, vertical, fdiagonal, bdiagonal, cross, diagcross), not '" + a.at(2) + "'");
      s.hatch = *h;
    } else {
      s.kind = BrushStmt::kPattern;
      s.pattern = Use(a.at(2), Kind::kImage);
    }
    // Black on white is set first, so fg= and bg= each replace only their own default.
    s.color = ColorSpec{true, eng::Rgb(0, 0, 0)};
    s.background = ColorSpec{true, eng::Rgb(255, 255, 255)};
    if (auto v = a.Take("fg")) s.color = Color(*v);
    if (auto v = a.Take("bg")) s.background = Color(*v);
    a.Done("fg, bg");
  } else {
    Fail("expected a brush kind (solid, hatch, pattern, dither), not '" + a.at(1) + "'");
  }
  // The colour range is checked here only while enabled_ is set; a brush declared before that is
  // stored without this check.
  if (enabled_) BrushColoursInRange(s);
  Declare(s.name, Kind::kBrush);
  brushes_[s.name] = s;
  return s;
}

Op Parser::ClipDecl(Args& a) {
  if (a.count() < 2) Fail("expected clip NAME RECT [RECT ...]");
  a.Done("");
  ClipStmt s;
  s.name = a.at(0);
  // Word 0 is the name, so the rectangles start at 1; the count check above ensures at least one.
  for (size_t i = 1; i < a.count(); ++i) s.rects.push_back(Rect(a.at(i)));
  Declare(s.name, Kind::kClip);
  clips_[s.name] = s.rects;
  return s;
}

Op Parser::Palette(Args& a) {
  if (a.count() < 2) Fail("expected palette NAME colors|ramp|cube|standard16|device|halftone ...");
  PaletteStmt s;
  s.name = a.at(0);
  const std::string kind = Lower(a.at(1));
  // The base colours must be in place first, because the loop below overwrites or extends them by
  // index.
  PaletteColours(a, kind, &s);
  for (auto& [k, v] : a.TakeNumericKeys()) {
    const ULONG i = Unsigned(k, "a palette index", 255);
    if (s.device && i >= s.colors.size())
      Fail("expected an index below the device palette's " + std::to_string(s.colors.size()) + " entries");
    // Palettes other than device ones grow to reach the index: 20=#RRGGBB on 16 entries gives 21,
    // with 16 to 19 black.
    if (i >= s.colors.size()) s.colors.resize(i + 1, eng::Rgb(0, 0, 0));
    s.colors[i] = Rgb(v);
    // Overrides are kept apart from the colours as well, so the entries set explicitly can still
    // be told from the rest of the palette.
    s.overrides.emplace_back(i, s.colors[i]);
  }
  a.Done(kind == "ramp" ? "count, INDEX" : "INDEX");
  Declare(s.name, Kind::kPalette);
  palettes_[s.name] = s.colors;
  return s;
}

// The palette's colours by its kind, before any INDEX=#RRGGBB override.
void Parser::PaletteColours(Args& a, const std::string& kind, PaletteStmt* s) {
  if (kind == "colors") {
    // The limit of 258 words is 256 colours plus the name and the kind.
    if (a.count() < 3 || a.count() > 258) Fail("expected palette NAME colors #RRGGBB ... (1 to 256 colours)");
    for (size_t i = 2; i < a.count(); ++i) s->colors.push_back(Rgb(a.at(i)));
  } else if (kind == "ramp") {
    a.Positional(4, 4, "palette NAME ramp #FROM #TO [count=N]");
    const ULONG from = Rgb(a.at(2)), to = Rgb(a.at(3));
    ULONG n = 256;
    if (auto v = a.Take("count")) n = Unsigned(*v, "count=2 to 256", 256);
    // Also keeps the divisor n - 1 in the interpolation below from being zero.
    if (n < 2) Fail("expected count=2 to 256");
    for (ULONG i = 0; i < n; ++i) {
      // Interpolates one 8-bit channel. From 0 to 255 with count=4 the steps are 0, 85, 170 and
      // 255, so both ends are exact. Signed arithmetic lets a channel fall as well as rise.
      auto ch = [&](int shift) {
        const long f = static_cast<long>((from >> shift) & 0xFF), t = static_cast<long>((to >> shift) & 0xFF);
        return static_cast<BYTE>(f + (t - f) * static_cast<long>(i) / static_cast<long>(n - 1));
      };
      s->colors.push_back(eng::Rgb(ch(0), ch(8), ch(16)));
    }
  } else if (kind == "cube") {
    a.Positional(2, 2, "palette NAME cube");
    s->colors = CubePalette();
  } else if (kind == "halftone") {
    a.Positional(2, 2, "palette NAME halftone");
    NeedDevice();
    if (!screen256_) Fail("expected a 256-colour session for a halftone palette");
    s->device = true;
    // All 256 entries start at 0 and only those from HalftoneEntries are filled. They enter the
    // override list before any INDEX= keys of the same line.
    s->colors.assign(256, 0);
    for (const auto& [i, c] : HalftoneEntries()) {
      s->colors[i] = c;
      s->overrides.emplace_back(i, c);
    }
  } else if (kind == "standard16") {
    a.Positional(2, 2, "palette NAME standard16");
    s->colors.assign(eng::kStandard16.begin(), eng::kStandard16.end());
  } else if (kind == "device") {
    a.Positional(2, 2, "palette NAME device");
    NeedDevice();
    s->device = true;
    // The colours are placeholders, but the size counts: it bounds the INDEX= keys in Palette and
    // the start and count in SetPalette.
    s->colors.assign(screen256_ ? 256 : 16, 0);
  } else {
    Fail("expected a palette kind (colors, ramp, cube, standard16, device, halftone), not '" + a.at(1) + "'");
  }
}

// ---- fonts and strings ----------------------------------------------------
Op Parser::Font(Args& a) {
  // Up to five words: name, family, size and at most two style words, which may come in either
  // order.
  a.Positional(3, 5, "font NAME FAMILY SIZE [bold] [italic]");
  FontStmt s;
  s.name = a.at(0);
  if (!IsName(s.name)) Fail("expected a font name, not '" + s.name + "'");
  s.family = Lower(a.at(1));
  if (s.family != "sans" && s.family != "serif" && s.family != "mono")
    Fail("expected the family sans, serif or mono, not '" + a.at(1) + "'");
  s.points = Unsigned(a.at(2), "a size in points", 72);
  // The upper limit of 72 was passed to Unsigned, so only the lower one is left to check.
  if (s.points < 6) Fail("expected a size of 6 to 72 points");
  for (size_t i = 3; i < a.count(); ++i) {
    const std::string w = Lower(a.at(i));
    if (w == "bold") s.bold = true;
    else if (w == "italic") s.italic = true;
    else Fail("expected bold or italic, not '" + a.at(i) + "'");
  }
  a.Done("");
  Declare(s.name, Kind::kFont);
  return s;
}

Op Parser::PathDecl(Args& a) {
  if (a.count() < 3) Fail("expected path NAME move X,Y line X,Y ... (or ellipse L,T,R,B)");
  PathStmt s;
  s.name = a.at(0);
  PathStep* cur = nullptr;
  bool figure = false;
  for (size_t i = 1; i < a.count(); ++i) {
    const std::string w = Lower(a.at(i));
    if (w == "move" || w == "line" || w == "bezier") {
      if (w != "move" && !figure) Fail("expected 'move X,Y' before '" + w + "'");
      s.steps.push_back({w == "move" ? PathStep::kMove : w == "line" ? PathStep::kLine : PathStep::kBezier, {}});
      // Adding a step can reallocate the vector and leave the old pointer dangling, so it is taken
      // afresh after this push_back and set to null after the others.
      cur = &s.steps.back();
      figure = true;
    } else if (w == "close") {
      if (!figure) Fail("expected a figure before 'close'");
      s.steps.push_back({PathStep::kClose, {}});
      cur = nullptr;
      figure = false;
    } else if (w == "ellipse") {
      // Checked before ++i consumes the next word, which holds the bounds.
      if (i + 1 >= a.count()) Fail("expected ellipse L,T,R,B");
      const auto p = Split(a.at(++i), ',');
      if (p.size() != 4) Fail("expected ellipse L,T,R,B, not '" + a.at(i) + "'");
      // Stored as two corner points, left-top and right-bottom. An ellipse needs no move before it
      // and ends any open figure, so a line after it needs a new move.
      s.steps.push_back({PathStep::kEllipse,
                         {POINTFIX{PixelFix(p[0], "left"), PixelFix(p[1], "top")},
                          POINTFIX{PixelFix(p[2], "right"), PixelFix(p[3], "bottom")}}});
      cur = nullptr;
      figure = false;
    } else if (cur != nullptr) {
      cur->points.push_back(FixPoint(a.at(i)));
      // A move takes a single point; further points need their own line or bezier keyword.
      if (cur->kind == PathStep::kMove && cur->points.size() > 1)
        Fail("expected one point after 'move', then 'line' or 'bezier'");
    } else {
      Fail("expected move, line, bezier, close or ellipse, not '" + a.at(i) + "'");
    }
  }
  CheckPathSteps(s.steps);
  a.Done("");
  Declare(s.name, Kind::kPath);
  return s;
}

}  // namespace vx::tool::sceneparse
