// Real fonts: DejaVu faces rendered by FreeType into one-bit glyphs at the
// session's font resolution. The font files are looked up in a given folder,
// then $VX_FONT_DIR, then the usual system folders; fontconfig is not needed.
#include <engine/text.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace vx::eng {
namespace {

// Turns a font request into a glyph source that draws characters as one-bit images through
// FreeType. OpenFreeTypeFont checks the request, then Open finds the file, loads the face, sets
// its size and stores the metrics. Render needs a successful Open first, since it loads from that
// face and places fixed-pitch glyphs by the stored ascent, descent and cell width. Each load
// overwrites the face's one glyph slot, so Render copies the pixels out before it returns.
constexpr const char* kFontDirs[] = {
    "/usr/share/fonts/truetype/dejavu", "/usr/share/fonts/dejavu", "/usr/share/fonts/TTF",
    "/usr/local/share/fonts", "/usr/share/fonts/truetype"};

std::string FileName(const FontRequest& req) {
  const bool b = req.bold, i = req.italic;
  // The serif faces name their slanted style Italic, the others Oblique; mono with bold gives
  // DejaVuSansMono-Bold.ttf.
  if (req.family == "serif")
    return std::string("DejaVuSerif") + (b && i ? "-BoldItalic" : b ? "-Bold" : i ? "-Italic" : "") + ".ttf";
  const std::string base = req.family == "mono" ? "DejaVuSansMono" : "DejaVuSans";
  return base + (b && i ? "-BoldOblique" : b ? "-Bold" : i ? "-Oblique" : "") + ".ttf";
}

std::string FindFile(const FontRequest& req) {
  const std::string name = FileName(req);
  // A folder given by the request or by $VX_FONT_DIR is the only one searched.
  std::vector<std::string> dirs;
  // An empty $VX_FONT_DIR counts as unset and leaves the system folders in use.
  if (!req.fontDir.empty()) dirs.push_back(req.fontDir);
  else if (const char* env = std::getenv("VX_FONT_DIR"); env != nullptr && *env) dirs.emplace_back(env);
  else dirs.assign(std::begin(kFontDirs), std::end(kFontDirs));
  std::error_code ec;
  for (const std::string& d : dirs) {
    const std::filesystem::path p = std::filesystem::path(d) / name;
    // The first match wins. The error_code overload reports a missing or unreadable folder as
    // false instead of throwing, so the search goes on.
    if (std::filesystem::is_regular_file(p, ec)) return p.string();
  }
  return {};
}

class FreeTypeGlyphs : public GlyphSource {
 public:
  ~FreeTypeGlyphs() override {
    // The face goes first: FT_Done_FreeType also destroys the library's remaining faces, which
    // would leave face_ dangling.
    if (face_) FT_Done_Face(face_);
    if (lib_) FT_Done_FreeType(lib_);
  }

  bool Open(const FontRequest& req, std::string* error) {
    points_ = req.points;
    dpi_ = req.logPixels;
    const std::string path = FindFile(req);
    if (path.empty()) {
      *error = "font file " + FileName(req) + " not found (set VX_FONT_DIR to its folder)";
      return false;
    }
    if (FT_Init_FreeType(&lib_) != 0) {
      *error = "FreeType cannot start";
      return false;
    }
    if (FT_New_Face(lib_, path.c_str(), 0, &face_) != 0) {
      *error = "cannot read font file " + path;
      return false;
    }
    // The size is in 1/64 point, and width 0 means the same as the height. 10 pt at 96 dpi passes
    // 640 and gives an em of about 13.3 pixels.
    if (FT_Set_Char_Size(face_, 0, static_cast<FT_F26Dot6>(points_) * 64, dpi_, dpi_) != 0) {
      *error = "cannot size font " + path;
      return false;
    }
    // Rounds 1/64 pixels up so that no part row is lost: 833 becomes 14. The descender is negative
    // below the baseline, hence the sign change before rounding.
    ascent_ = static_cast<LONG>((face_->size->metrics.ascender + 63) >> 6);
    descent_ = static_cast<LONG>((-face_->size->metrics.descender + 63) >> 6);
    fixed_ = FT_IS_FIXED_WIDTH(face_) != 0;
    if (fixed_) {
      if (FT_Load_Char(face_, 'M', FT_LOAD_DEFAULT | FT_LOAD_TARGET_MONO) != 0) return false;
      cell_ = static_cast<LONG>((face_->glyph->advance.x + 32) >> 6);
    }
    return true;
  }

  bool Render(WCHAR c, GlyphImage* out) override {
    // '?' is tried only when loading or rendering c returns an error.
    if (FT_Load_Char(face_, c, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO | FT_LOAD_MONOCHROME) != 0 &&
        FT_Load_Char(face_, '?', FT_LOAD_RENDER | FT_LOAD_TARGET_MONO | FT_LOAD_MONOCHROME) != 0)
      return false;
    const FT_GlyphSlot g = face_->glyph;
    const FT_Bitmap& bm = g->bitmap;
    GlyphImage img;
    if (fixed_) {
      // Fixed pitch: every glyph is a whole cell, so strings carry their advance alone.
      img.cx = static_cast<ULONG>(cell_);
      img.cy = static_cast<ULONG>(ascent_ + descent_);
      img.originX = 0;
      img.originY = -ascent_;
      img.advance = cell_;
      // Row ascent_ of the cell is the baseline and bitmap_top counts upwards from it: with ascent
      // 14 and top 10 the glyph starts at row 4.
      Place(img, bm, g->bitmap_left, ascent_ - g->bitmap_top);
    } else {
      img.advance = static_cast<LONG>((g->advance.x + 32) >> 6);
      // A glyph without pixels, such as a space, becomes one clear pixel but keeps its advance.
      if (bm.width == 0 || bm.rows == 0) {
        img.cx = 1;
        img.cy = 1;
        img.originY = -1;
        img.bits.assign(1, 0);
      } else {
        img.cx = bm.width;
        img.cy = bm.rows;
        img.originX = g->bitmap_left;
        img.originY = -g->bitmap_top;
        Place(img, bm, 0, 0);
      }
    }
    *out = std::move(img);
    return true;
  }

  LONG ascent() const override { return ascent_; }
  LONG descent() const override { return descent_; }
  bool fixedPitch() const override { return fixed_; }
  ULONG pointSize() const override { return points_; }
  ULONG logPixels() const override { return dpi_; }

 private:
  // Copies a FreeType mono bitmap into img at (x0, y0), clipped to the image.
  static void Place(GlyphImage& img, const FT_Bitmap& bm, LONG x0, LONG y0) {
    const ULONG rb = GlyphRowBytes(img.cx);
    img.bits.assign(size_t(rb) * img.cy, 0);
    if (bm.pixel_mode != FT_PIXEL_MODE_MONO) return;
    for (unsigned y = 0; y < bm.rows; ++y) {
      const LONG dy = y0 + static_cast<LONG>(y);
      if (dy < 0 || dy >= static_cast<LONG>(img.cy)) continue;
      // The pitch is signed, so the offset is computed in ptrdiff_t; unsigned arithmetic would
      // break a negative pitch.
      const unsigned char* src = bm.buffer + static_cast<ptrdiff_t>(y) * bm.pitch;
      for (unsigned x = 0; x < bm.width; ++x) {
        if (!(src[x >> 3] & (0x80 >> (x & 7)))) continue;
        const LONG dx = x0 + static_cast<LONG>(x);
        if (dx < 0 || dx >= static_cast<LONG>(img.cx)) continue;
        // The leftmost pixel is the highest bit: dx 10 sets 0x20 in byte 1.
        img.bits[size_t(dy) * rb + size_t(dx) / 8] |= static_cast<BYTE>(0x80 >> (dx % 8));
      }
    }
  }

  FT_Library lib_ = nullptr;
  FT_Face face_ = nullptr;
  ULONG points_ = 10, dpi_ = 96;
  LONG ascent_ = 0, descent_ = 0, cell_ = 0;
  bool fixed_ = false;
};

}  // namespace

std::unique_ptr<GlyphSource> OpenFreeTypeFont(const FontRequest& req, std::string* error) {
  std::string scratch;
  // Lets the code below and Open write a message without testing for null.
  if (error == nullptr) error = &scratch;
  if (req.points < 6 || req.points > 72) {
    *error = "font size " + std::to_string(req.points) + " pt outside 6..72";
    return nullptr;
  }
  if (req.family != "sans" && req.family != "serif" && req.family != "mono") {
    *error = "font family '" + req.family + "' is not sans, serif or mono";
    return nullptr;
  }
  if (req.logPixels < 48 || req.logPixels > 480) {
    *error = "font resolution " + std::to_string(req.logPixels) + " outside 48..480";
    return nullptr;
  }
  auto src = std::make_unique<FreeTypeGlyphs>();
  // On failure the destructor releases whatever Open had acquired, which is why it tests both
  // handles.
  if (!src->Open(req, error)) return nullptr;
  return src;
}

}  // namespace vx::eng
