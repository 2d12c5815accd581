// Host-side text API of the software graphics engine: glyph sources (real
// fonts through FreeType, or hand-made glyphs for tests), realized fonts that
// own their FONTOBJ and keep every glyph image once rasterised, and strings
// that own their STROBJ.
#pragma once

#include <engine/ddi.h>

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vx::eng {

// One glyph as a source renders it: a one-bit image (rows padded to bytes,
// most significant bit leftmost), its offset from the reference point and the
// advance to the next glyph.
struct GlyphImage {
  LONG originX = 0;  // bitmap left relative to the reference point
  LONG originY = 0;  // bitmap top relative to the reference point (baseline)
  ULONG cx = 0;
  ULONG cy = 0;
  std::vector<BYTE> bits;  // cy rows of (cx - 1) / 8 + 1 bytes (1 byte per row when cx = 0)
  LONG advance = 0;
};

// Bytes of one row of a one-bit glyph image (1 for cx = 0).
constexpr ULONG GlyphRowBytes(ULONG cx) { return cx == 0 ? 1 : (cx - 1) / 8 + 1; }

class GlyphSource {
 public:
  virtual ~GlyphSource() = default;
  virtual bool Render(WCHAR c, GlyphImage* out) = 0;
  virtual LONG ascent() const = 0;   // pixels above the baseline
  virtual LONG descent() const = 0;  // pixels below it
  virtual bool fixedPitch() const = 0;
  virtual ULONG pointSize() const = 0;
  virtual ULONG logPixels() const = 0;
};

// Glyphs given by hand; characters without a glyph render blank with the
// default advance.
class HandGlyphs : public GlyphSource {
 public:
  HandGlyphs(LONG ascent, LONG descent, bool fixedPitch, LONG defaultAdvance)
      : ascent_(ascent), descent_(descent), fixed_(fixedPitch), advance_(defaultAdvance) {}
  void Add(WCHAR c, GlyphImage g) { glyphs_[c] = std::move(g); }
  // A glyph from rows of '#' (set) and '.' (clear), all of one length.
  static GlyphImage FromRows(std::span<const char* const> rows, LONG originX, LONG originY,
                             LONG advance);

  bool Render(WCHAR c, GlyphImage* out) override;
  LONG ascent() const override { return ascent_; }
  LONG descent() const override { return descent_; }
  bool fixedPitch() const override { return fixed_; }
  ULONG pointSize() const override { return static_cast<ULONG>(ascent_ + descent_); }
  ULONG logPixels() const override { return 96; }

 private:
  LONG ascent_, descent_;
  bool fixed_;
  LONG advance_;
  std::map<WCHAR, GlyphImage> glyphs_;
};

// What a real font is asked for.
struct FontRequest {
  std::string family = "sans";  // sans, serif, mono (DejaVu Sans, Serif, Sans Mono)
  ULONG points = 10;            // 6..72
  bool bold = false;
  bool italic = false;
  ULONG logPixels = 96;         // the session's font resolution
  std::string fontDir;          // the only folder searched; empty: $VX_FONT_DIR, else the usual folders
};

// A FreeType face rendered into one-bit glyphs; nullptr with *error set when
// the request is out of range or the font file cannot be found or read.
std::unique_ptr<GlyphSource> OpenFreeTypeFont(const FontRequest& req, std::string* error);

// A realized font: owns its FONTOBJ (a fresh non-zero iUniq per font) and the
// image of every glyph it has rendered, kept for the font's lifetime.
class Font {
 public:
  Font();
  explicit Font(std::unique_ptr<GlyphSource> source);
  static Font Open(const FontRequest& req, std::string* error);

  Font(Font&&) noexcept;
  Font& operator=(Font&&) noexcept;
  ~Font();

  explicit operator bool() const { return r_ != nullptr; }
  FONTOBJ* get() const;
  LONG ascent() const;
  LONG descent() const;
  bool fixedPitch() const;
  // The glyph's image in the engine's layout, rasterised on first use.
  GLYPHBITS* Glyph(WCHAR c);
  LONG Advance(WCHAR c);
  // How many glyphs the source has rendered (each once).
  size_t rendered() const;

  struct Record;

 private:
  std::unique_ptr<Record> r_;
};

// How a string is laid out and delivered to the driver.
struct StringOptions {
  bool enumerate = false;   // pgp NULL: the glyphs come through STROBJ_bEnum
  ULONG batch = 0;          // glyphs per STROBJ_bEnum batch (0: the engine's choice)
  bool fixedPitch = true;   // a fixed-pitch font's strings carry ulCharInc
  FLONG extraAccel = 0;     // further flAccel bits (SO_REVERSED, SO_VERTICAL, ...)
  bool defaultPlacement = true;
};

// A horizontal string at a baseline origin; owns its STROBJ, positions and
// character codes. Glyph images belong to the font, which must outlive it.
class String {
 public:
  String();
  String(Font& font, std::u16string_view text, LONG x, LONG y, StringOptions opt = {});
  String(String&&) noexcept;
  String& operator=(String&&) noexcept;
  ~String();

  explicit operator bool() const { return r_ != nullptr; }
  STROBJ* get() const;
  // Places glyph i elsewhere (proportional strings without default placement).
  void Move(ULONG i, LONG x, LONG y);
  const std::vector<GLYPHPOS>& positions() const;

  struct Record;

 private:
  std::unique_ptr<Record> r_;
};

// UTF-8 to UTF-16 (invalid bytes become U+FFFD).
std::u16string Utf16(std::string_view s);

}  // namespace vx::eng
