// Scene statements for the engine's objects (images, brushes, palettes,
// paths, fonts) and the drawing calls they are used in.
#include "scene_run.h"

namespace vx::tool {

// ---- objects ------------------------------------------------------------------
bool SceneRun::Do(const ImageStmt& s, std::string* error) {
  // The object is built aside and stored only once the conversion has succeeded, so a failure
  // leaves images_ as it was. Storing under a name already in use replaces the bitmap, the palette
  // and the cached device translation together.
  ImageObj obj;
  // The palette has to exist before the conversion, which takes its handle.
  if (s.palette) obj.palette = eng::Palette::Indexed(*s.palette);
  obj.bitmap = ConvertPicture(s.picture, s.format, obj.palette.handle());
  if (!obj.bitmap) {
    *error = "the engine could not convert image '" + s.name + "'";
    return false;
  }
  images_[s.name] = std::move(obj);
  return true;
}

// The picture drawn into the image's own bitmap: its handle stays, its
// pixels (and so its iUniq) change.
bool SceneRun::Do(const ReplaceStmt& s, std::string* error) {
  ImageObj& img = images_.at(s.image);
  // The picture is converted to the format and palette the image already has. Its pixel values
  // then mean the same in both bitmaps, which is why an identity translation is enough for the
  // copy.
  eng::Bitmap pixels = ConvertPicture(s.picture, img.bitmap.format(), img.palette.handle());
  eng::Xlate identity = eng::Xlate::Identity();
  // Right and bottom are exclusive: a 10x5 picture at 3,4 gives 3,4,13,9.
  RECTL dst{s.at.x, s.at.y, s.at.x + s.picture.width, s.at.y + s.picture.height};
  POINTL src{0, 0};
  // The order of the tests matters: EngCopyBits is reached only when both the converted pixels and
  // the translation exist.
  if (!pixels || !identity ||
      !EngCopyBits(img.bitmap.so(), pixels.so(), nullptr, identity.get(), &dst, &src)) {
    *error = "the engine could not draw into image '" + s.image + "'";
    return false;
  }
  return true;
}

bool SceneRun::Do(const BrushStmt& s, std::string*) {
  // Only the statement's address is kept, so the parsed scene must outlive the run's use of it.
  // Brush() makes the engine object later, when a drawing call first names it.
  brushDecls_[s.name] = &s;
  return true;
}

bool SceneRun::Do(const PaletteStmt& s, std::string*) {
  std::vector<ULONG> colors = s.colors;
  if (s.device) {
    // Stops at the shorter of the two lists. With 16 device colours and 256 declared ones, entries
    // 0 to 15 come from the device and the rest keep the declared colours.
    for (size_t i = 0; i < colors.size() && i < deviceColors_.size(); ++i) colors[i] = deviceColors_[i];
    // Applied after the device colours so that an override wins over them. Each index must lie
    // inside the declared list, since the vector is not grown here.
    for (const auto& [i, c] : s.overrides) colors[i] = c;
  }
  palettes_[s.name] = std::move(colors);
  return true;
}

bool SceneRun::Do(const PathStmt& s, std::string*) {
  // As with brushes, the address of the statement is stored and the statement must stay alive.
  // MakePath builds an engine path from it for each stroke.
  pathDecls_[s.name] = &s;
  return true;
}

// ---- fonts and strings ----------------------------------------------------
bool SceneRun::Do(const FontStmt& s, std::string* error) {
  eng::FontRequest req;
  req.family = s.family;
  req.points = s.points;
  req.bold = s.bold;
  req.italic = s.italic;
  // Point sizes are scaled with the device's own vertical resolution once it is enabled; a font
  // opened before that uses 96.
  req.logPixels = replay_.device().enabled() ? replay_.device().gdiInfo().ulLogPixelsY : 96;
  eng::Font f = eng::Font::Open(req, error);
  if (!f) return false;
  fonts_[s.name] = std::make_unique<eng::Font>(std::move(f));
  return true;
}

// ---- drawing calls ------------------------------------------------------------
bool SceneRun::Do(const SetPaletteStmt& s, std::string* error) {
  const std::vector<ULONG>& colors = palettes_.at(s.palette);
  // The list only grows. With 16 colours, start 10 and count 20 it becomes 30 long, and the loop
  // below fills entries 10 to 29.
  if (deviceColors_.size() < s.start + s.count) deviceColors_.resize(s.start + s.count);
  // The start index applies to both lists: start 10 and count 3 copy entries 10, 11 and 12 of the
  // named palette to the same places, so that palette must reach at least to start + count.
  for (ULONG i = 0; i < s.count; ++i) deviceColors_[s.start + i] = colors[s.start + i];
  // The engine palette is updated before the call because the driver is handed this very object.
  devicePalette_.set(s.start, std::span<const ULONG>(&colors[s.start], s.count));
  ++devicePaletteVersion_;  // translations to the device are made anew
  Before();
  const BOOL ok = replay_.device().SetPalette(devicePalette_, 0, s.start, s.count);
  ++stats_.setPaletteCalls;
  return After(ok, "DrvSetPalette", error);
}

bool SceneRun::Do(const PaintStmt& s, std::string* error) {
  // A paint needs a clip: the optional is dereferenced without a test, unlike in the blits below.
  eng::Clip clip = MakeClip(*s.clip);
  BRUSHOBJ* pbo = Brush(s.brush);
  POINTL org = s.org;
  // Before and After bracket the driver call as closely as possible, so the pixels counted as
  // changed are those of this call and not of the preparation above.
  Before();
  const BOOL ok = replay_.device().Paint(replay_.surface(), clip.get(), pbo, &org, s.mix);
  // Counted before After looks at the result, so a call that returned FALSE is in the number too.
  ++stats_.paintCalls;
  return After(ok, "DrvPaint", error);
}

bool SceneRun::Do(const BitBltStmt& s, std::string* error) {
  // An empty Clip stands for no clipping and reaches the driver as a null pointer further down.
  eng::Clip clip = s.clip ? MakeClip(*s.clip) : eng::Clip();
  XLATEOBJ* pxlo = nullptr;
  SURFOBJ* psoSrc = nullptr;
  POINTL srcAt{0, 0};
  // Without a source, the surface and the translation both stay null, as for a pattern-only
  // operation.
  if (s.source) {
    psoSrc = Source(*s.source, &pxlo);
    srcAt = s.source->at;
  }
  SURFOBJ* psoMask = s.mask ? images_.at(*s.mask).bitmap.so() : nullptr;
  POINTL maskAt = s.maskAt;
  BRUSHOBJ* pbo = s.brush ? Brush(*s.brush) : nullptr;
  POINTL org = s.org;
  RECTL dst = s.dst;
  Before();
  // Each optional point goes with its object: no source, no source point; no mask, no mask point;
  // no brush, no brush origin.
  const BOOL ok = replay_.device().BitBlt(replay_.surface(), psoSrc, psoMask,
                                          clip ? clip.get() : nullptr,
                                          pxlo, &dst,
                                          s.source ? &srcAt : nullptr,
                                          psoMask ? &maskAt : nullptr, pbo,
                                          pbo ? &org : nullptr, s.rop4);
  ++stats_.bitBltCalls;
  return After(ok, "DrvBitBlt", error);
}

bool SceneRun::Do(const CopyBitsStmt& s, std::string* error) {
  eng::Clip clip = s.clip ? MakeClip(*s.clip) : eng::Clip();
  XLATEOBJ* pxlo = nullptr;
  // Source lends a surface owned by images_ or by the replay, and fills in the matching
  // translation. Neither is released here.
  SURFOBJ* psoSrc = Source(s.source, &pxlo);
  POINTL srcAt = s.source.at;
  RECTL dst = s.dst;
  Before();
  const BOOL ok = replay_.device().CopyBits(replay_.surface(), psoSrc, clip ? clip.get() : nullptr,
                                            pxlo, &dst, &srcAt);
  ++stats_.copyBitsCalls;
  return After(ok, "DrvCopyBits", error);
}

bool SceneRun::Do(const StrokeStmt& s, std::string* error) {
  eng::Path path = MakePath(*pathDecls_.at(s.path));
  // A stroke gets a clip object in every case; without one in the statement it is a rectangle over
  // the whole surface.
  eng::Clip clip = s.clip ? MakeClip(*s.clip)
                          : eng::Clip::Trivial({0, 0, replay_.surface()->sizlBitmap.cx,
                                                replay_.surface()->sizlBitmap.cy});
  // Made for this stroke alone, so its colour is matched to the device palette as it is now,
  // whereas a named brush keeps the match of its first use.
  eng::Brush brush = eng::Brush::Solid(DeviceColor(s.color));
  // LINEATTRS refers to its style array by pointer, so this copy has to live until the driver
  // returns.
  std::vector<FLOAT_LONG> style = s.style;
  LINEATTRS la = eng::LineAttrs(s.fl, style, s.state);
  POINTL org{0, 0};
  Before();
  const BOOL ok = replay_.device().StrokePath(replay_.surface(), path.get(), clip.get(),
                                              brush.get(), &org, &la, s.mix);
  ++stats_.strokePathCalls;
  return After(ok, "DrvStrokePath", error);
}

bool SceneRun::Do(const TextStmt& s, std::string* error) {
  eng::Font& font = *fonts_.at(s.font);
  const std::u16string text = eng::Utf16(s.text);
  eng::Brush fore = eng::Brush::Solid(DeviceColor(ColorSpec{s.foreRgb, s.fore}));
  // Without a background colour the brush is made for pixel value 0.
  eng::Brush back = eng::Brush::Solid(s.back ? DeviceColor(ColorSpec{s.back->first, s.back->second}) : 0);
  eng::Clip clip = s.clip ? MakeClip(*s.clip) : eng::Clip::Trivial();
  // Typed text arrives one character at a time, each at the pen position.
  std::vector<std::u16string> parts;
  // An empty string differs by mode: typed, it yields no parts and no driver call; otherwise it is
  // one empty part and still one call.
  if (s.typed) for (char16_t c : text) parts.emplace_back(1, c);
  else parts.push_back(text);
  LONG x = s.at.x;
  for (const std::u16string& part : parts) {
    // The first part to fail ends the statement; the parts before it stay drawn.
    if (!TextPart(s, font, part, x, fore.get(), back.get(), clip.get(), error)) return false;
    // The pen moves by the advances of the characters just drawn: from x 10 with advances of 6,
    // typed characters land at 10, 16 and 22.
    for (char16_t c : part) x += font.Advance(c);
  }
  return true;
}

// One DrvTextOut: the part of the string at x, with its underline and
// strikeout as extra rectangles.
bool SceneRun::TextPart(const TextStmt& s, eng::Font& font, const std::u16string& part, LONG x,
                        BRUSHOBJ* fore, BRUSHOBJ* back, CLIPOBJ* clip, std::string* error) {
  eng::StringOptions opt;
  opt.enumerate = s.batch != 0;
  opt.batch = s.batch;
  eng::String str(font, part, x, s.at.y, opt);
  STROBJ* pstro = str.get();
  std::vector<RECTL> extra = s.extra;
  // The string's background rectangle gives the lines below their right end and is also the
  // default opaque rectangle.
  const RECTL bk = pstro->rclBkGround;
  const LONG right = bk.right;
  // One pixel high, just below the baseline: with the baseline at y 20 it covers row 21.
  if (s.underline) extra.push_back({x, s.at.y + 1, right, s.at.y + 2});
  // One pixel high, a third of the ascent above the baseline: y 20 and an ascent of 12 give row
  // 16.
  if (s.strikeout) extra.push_back({x, s.at.y - font.ascent() / 3, right, s.at.y - font.ascent() / 3 + 1});
  // DrvTextOut reads the extra rectangles up to an empty one, so a list with entries needs this
  // terminator. An empty list is passed as null instead.
  if (!extra.empty()) extra.push_back({0, 0, 0, 0});
  RECTL opaque = s.opaqueRect.value_or(bk);
  // Typed text is opaque whatever the statement says, so each character also paints its
  // background.
  const bool isOpaque = s.opaque || s.opaqueRect || s.typed;
  POINTL org{0, 0};
  Before();
  const BOOL ok = replay_.device().TextOut(replay_.surface(), pstro, font.get(), clip,
                                           extra.empty() ? nullptr : extra.data(),
                                           isOpaque ? &opaque : nullptr, fore, back,
                                           &org, R2_COPYPEN | (R2_COPYPEN << 8));
  ++stats_.textOutCalls;
  return After(ok, "DrvTextOut", error);
}

// ---- engine objects -----------------------------------------------------------
// ---- engine objects ------------------------------------------------------
eng::Clip SceneRun::MakeClip(const std::vector<RECTL>& rects) {
  // A list of exactly one becomes a rectangle clip; any other length goes to Region.
  return rects.size() == 1 ? eng::Clip::Rect(rects[0]) : eng::Clip::Region(rects);
}

ULONG SceneRun::DeviceColor(const ColorSpec& c) const {
  // An RGB colour becomes the index of a near match in the device palette; a plain value is
  // already a pixel value and passes through unchanged.
  return c.rgb ? NearestIndex(deviceColors_, c.value) : c.value;
}

// The source surface and its translation to the device. As an engine
// does, one translation object (and its iUniq) serves an image while its
// palette and the device palette stay the same.
SURFOBJ* SceneRun::Source(const SourceSpec& src, XLATEOBJ** pxlo) {
  if (src.screen) {
    // Screen to screen needs no colour change, so one identity translation is made on demand and
    // shared by later calls.
    if (!identity_) identity_ = eng::Xlate::Identity();
    *pxlo = identity_ ? identity_.get() : nullptr;
    return replay_.surface();
  }
  ImageObj& img = images_.at(src.image);
  // SetPalette raises the version, which makes an image's translation stale; it is remade here at
  // the next use, not at the palette change.
  if (!img.toDevice || img.devicePaletteVersion != devicePaletteVersion_) {
    img.toDevice = eng::Xlate::Between(img.bitmap.format(), img.palette.handle(), deviceFormat_,
                                       devicePalette_.handle());
    img.devicePaletteVersion = devicePaletteVersion_;
  }
  *pxlo = img.toDevice ? img.toDevice.get() : nullptr;
  return img.bitmap.so();
}

// The brush's engine object, made on first use (colours matched to the
// device palette of that moment) and kept, so that the driver's
// realization is reused as the engine would reuse it.
BRUSHOBJ* SceneRun::Brush(const std::string& name) {
  auto it = brushes_.find(name);
  if (it != brushes_.end()) return it->second.get();
  const BrushStmt& s = *brushDecls_.at(name);
  eng::Brush b;
  switch (s.kind) {
    case BrushStmt::kSolid: b = eng::Brush::Solid(DeviceColor(s.color)); break;
    // A dithered brush takes the colour value as written, while the other kinds match it to a
    // device pixel first.
    case BrushStmt::kDither: b = eng::Brush::Dither(s.color.value); break;
    case BrushStmt::kHatch:
      b = eng::Brush::Hatch(s.hatch, DeviceColor(s.color), DeviceColor(s.background));
      break;
    case BrushStmt::kPattern: {
      const ImageObj& img = images_.at(s.pattern);
      // A monochrome pattern without a palette has no colours of its own, so its two pixel values
      // take the statement's colour and background. Other patterns are translated from their own
      // palette.
      eng::Xlate x = img.bitmap.format() == BMF_1BPP && !img.palette
                         ? eng::Xlate::Mono(DeviceColor(s.color), DeviceColor(s.background))
                         : eng::Xlate::Between(img.bitmap.format(), img.palette.handle(),
                                               deviceFormat_, devicePalette_.handle());
      b = eng::Brush::Pattern(img.bitmap, std::move(x));
      break;
    }
  }
  // The pointer is taken from the stored brush, because the local one has been moved from.
  return brushes_.emplace(name, std::move(b)).first->second.get();
}

}  // namespace vx::tool
