/*
 * Turns one scene line, already split into words, into an Op: Line looks up the first word in
 * kLineKinds and calls the member listed for it. The line parsers share the tables of declared
 * names and the session state that Connect sets, so lines have to be parsed in scene order, with a
 * name declared before its use and a client connected before drawing. The helpers below check
 * names, colours, rectangles and pictures against that state. A failed check ends in Fail, and the
 * code after it relies on Fail not returning.
 */
#include "scene_parser.h"

namespace vx::tool::sceneparse {

// These words go into the messages of Declare and Use. A new Kind needs its own case, or its name
// comes out empty there.
const char* KindName(Kind k) {
  switch (k) {
    case Kind::kClient: return "client";
    case Kind::kImage: return "image";
    case Kind::kBrush: return "brush";
    case Kind::kClip: return "clip";
    case Kind::kPalette: return "palette";
    case Kind::kPath: return "path";
    case Kind::kFont: return "font";
    case Kind::kPointer: return "pointer";
    case Kind::kSaved: return "saved area";
  }
  return "";
}

// In the order the error for an unknown line kind lists them.
const Parser::LineKind Parser::kLineKinds[] = {
    {"setting", &Parser::Setting},
    {"connect", &Parser::Connect},
    {"disconnect", &Parser::Disconnect},
    {"image", &Parser::Image},
    {"pattern", &Parser::Pattern},
    {"brush", &Parser::Brush},
    {"clip", &Parser::ClipDecl},
    {"palette", &Parser::Palette},
    {"setpalette", &Parser::SetPalette},
    {"paint", &Parser::Paint},
    {"bitblt", &Parser::BitBlt},
    {"copybits", &Parser::CopyBits},
    {"replace", &Parser::Replace},
    {"path", &Parser::PathDecl},
    {"stroke", &Parser::Stroke},
    {"font", &Parser::Font},
    {"text", &Parser::TextLine},
    {"type", &Parser::TypeLine},
    {"pointer", &Parser::Pointer},
    {"setpointer", &Parser::SetPointer},
    {"movepointer", &Parser::MovePointer},
    {"hidepointer", &Parser::HidePointer},
    {"pointerthread", &Parser::PointerThread},
    {"savescreen", &Parser::SaveScreen},
    {"restorescreen", &Parser::RestoreScreen},
    {"freescreen", &Parser::FreeScreen},
    {"check", &Parser::Check},
    {"wait", &Parser::Wait},
    {"clientdata", &Parser::ClientData},
    {"invalidate", &Parser::Invalidate},
    {"resolution", &Parser::ResolutionLine},
};

// Needs at least one word, because tokens[0] is read without a check; blank lines have to be
// dropped by the caller.
Op Parser::Line(const std::vector<std::string>& tokens) {
  const std::string kind = Lower(tokens[0]);
  Args a(tokens);
  // The word was lower-cased, so names in the table must be lower case to be found.
  for (const LineKind& k : kLineKinds)
    if (kind == k.name) return (this->*k.parse)(a);
  // Built from the same table as the search, so a line kind added there shows up in the message
  // too.
  std::string kinds;
  for (const LineKind& k : kLineKinds) kinds += (kinds.empty() ? "" : ", ") + std::string(k.name);
  Fail("expected a line kind (" + kinds + "), not '" + tokens[0] + "'");
}

// ---- names ------------------------------------------------------------------
void Parser::Declare(const std::string& name, Kind kind) {
  // All kinds share one set of names: with an image called a, a brush called a is refused. The
  // name is stored only after both checks have passed.
  if (!IsName(name))
    Fail("expected a name (a letter, then letters, digits, '_', '-' or '.'), not '" + name + "'");
  auto it = names_.find(name);
  if (it != names_.end())
    Fail("expected a new name, '" + name + "' is already declared as " + KindName(it->second));
  names_[name] = kind;
}

// Returns the caller's own string, not the key in the map, so the reference lives only as long as
// the argument does.
const std::string& Parser::Use(const std::string& name, Kind kind) {
  auto it = names_.find(name);
  if (it == names_.end())
    Fail("expected the name of a declared " + std::string(KindName(kind)) + ", '" + name +
         "' is not declared");
  if (it->second != kind)
    Fail("expected the name of a " + std::string(KindName(kind)) + ", '" + name + "' is " +
         KindName(it->second));
  return name;
}

// Brushes declared before the session's colour mode was known are checked
// where they are used.
const std::string& Parser::UseBrush(const std::string& name) {
  const std::string& n = Use(name, Kind::kBrush);
  // A brush must be entered in names_ and in brushes_ alike, since at() throws when the second
  // entry is missing.
  BrushColoursInRange(brushes_.at(n));
  return n;
}

// ---- what a line must fit: the device, its colours, its screen ------------
void Parser::NeedDevice() const {
  if (!enabled_) Fail("expected a connect line before the first drawing call");
}

// A device colour (a pixel value) must exist in the session's colour mode.
void Parser::DeviceColourInRange(const ColorSpec& c, const std::string& what) const {
  // With 16 colours 15 is the highest pixel value and 16 fails. Until the first client connects
  // the limit is 256, as screen256_ starts out true. RGB colours are not pixel values and pass.
  const ULONG colours = screen256_ ? 256 : 16;
  if (!c.rgb && c.value >= colours)
    Fail("expected " + what + " below " + std::to_string(colours) + " (the session has " +
         std::to_string(colours) + " colours), not " + std::to_string(c.value));
}

void Parser::BrushColoursInRange(const BrushStmt& b) const {
  // A dither brush passes in both colour modes, without a look at its colours.
  if (b.kind == BrushStmt::kDither) return;
  const std::string of = "brush '" + b.name + "'";
  DeviceColourInRange(b.color, "the device colour of " + of);
  // The background of a solid brush is not looked at, so a value left there cannot fail the line.
  if (b.kind != BrushStmt::kSolid) DeviceColourInRange(b.background, "the background of " + of);
}

void Parser::InScreen(const RECTL& r, const std::string& what) const {
  // Right and bottom are exclusive: on a 640x480 screen 0,0,640,480 is the whole screen and
  // passes, while a right edge of 641 fails.
  if (r.left < 0 || r.top < 0 || r.right > screen_.hRes || r.bottom > screen_.vRes)
    Fail("expected " + what + " inside the screen (0,0," + std::to_string(screen_.hRes) + "," +
         std::to_string(screen_.vRes) + ")");
}

// Gives nullopt without clip=, one rectangle for a literal, or a copy of the list stored under a
// clip's name.
ClipSpec Parser::TakeClip(Args& a) {
  auto v = a.Take("clip");
  if (!v) return std::nullopt;
  if (v->empty()) Fail("expected clip=RECT or clip=CLIP, not an empty value");
  std::vector<RECTL> rects;
  // What is not a name is read as a rectangle, so that its error says what is wrong.
  if (!IsName(*v)) rects.push_back(Rect(*v));
  else rects = clips_.at(Use(*v, Kind::kClip));
  // Named clips are measured here too, against the screen as it is known where they are used.
  for (const RECTL& c : rects) InScreen(c, "the clip rectangles");
  return rects;
}

// Checks that a source area of the destination's size lies in the source.
void Parser::SourceFits(const SourceSpec& src, const RECTL& dst) {
  // Starts from the screen's size and swaps in the image's own size if the source is an image. The
  // name must have passed Use, as TakeSource sees to, or at() throws.
  LONG w = screen_.hRes, h = screen_.vRes;
  std::string what = "the screen";
  if (!src.screen) {
    const ImageInfo& info = images_.at(src.image);
    w = info.width;
    h = info.height;
    what = "image '" + src.image + "' (" + std::to_string(w) + "x" + std::to_string(h) + ")";
  }
  // Only the width and height of dst count, not its position. For a 50 pixel wide destination and
  // a 640 pixel wide source, x=590 just fits (640) and x=591 fails.
  if (src.at.x < 0 || src.at.y < 0 || src.at.x + (dst.right - dst.left) > w ||
      src.at.y + (dst.bottom - dst.top) > h)
    Fail("expected the source area at " + std::to_string(src.at.x) + "," +
         std::to_string(src.at.y) + " of the destination's size inside " + what);
}

SourceSpec Parser::TakeSource(Args& a, const std::string& value) {
  SourceSpec s;
  // The word is tested before the names, so an image declared as screen cannot be picked as a
  // source.
  if (Lower(value) == "screen") s.screen = true;
  else s.image = Use(value, Kind::kImage);
  if (auto v = a.Take("at")) s.at = Point(*v);
  return s;
}

// ---- pictures ---------------------------------------------------------------
Picture Parser::ReadPicture(const std::string& file) {
  std::vector<BYTE> bytes;
  // A parser given an empty reader reports the file as unreadable instead of calling it.
  if (!reader_ || !reader_(file, &bytes)) Fail("expected a readable PNG file, cannot read '" + file + "'");
  Picture picture;
  std::string error;
  if (!DecodePng(bytes, &picture, &error)) Fail("expected a PNG file: '" + file + "' is " + error);
  return picture;
}

// A picture of exactly w x h pixels (pointer shapes).
Picture Parser::Png(const std::string& file, LONG w, LONG h) {
  Picture p = ReadPicture(file);
  // There is no scaling or cropping: a 32x32 picture given as a pointer's 32x64 mask fails.
  if (p.width != w || p.height != h)
    Fail("expected a " + std::to_string(w) + "x" + std::to_string(h) + " picture, '" + file +
         "' is " + std::to_string(p.width) + "x" + std::to_string(p.height));
  return p;
}

}  // namespace vx::tool::sceneparse
