// Strings, realized fonts and EngTextOut.
#include <platform/platform.h>

#include <engine/engine.h>
#include <engine/text.h>

#include "objects.h"

#include <algorithm>
#include <cstring>

namespace vx::eng {

constexpr ULONG kStringMagic = 0x52545356;  // "VSTR"
constexpr ULONG kDefaultBatch = 10;         // glyphs per STROBJ_bEnum batch

// Lives on the heap behind r_, so the FONTOBJ and its pvEngine link stay valid when the Font is
// moved. Glyph images are held as ULONG_PTR words to align the GLYPHBITS header, and adding glyphs
// to the map does not move those already there.
struct Font::Record {
  FONTOBJ fo{};
  std::unique_ptr<GlyphSource> source;
  // Each glyph's GLYPHBITS, header and rows, kept for the font's lifetime.
  std::map<WCHAR, std::vector<ULONG_PTR>> images;
  // Filled by Glyph() together with images, so a character is in both or in neither.
  std::map<WCHAR, LONG> advances;
};

// The parts point at each other: so at pos and text, each pos entry at its defs entry. The vectors
// must therefore not be resized after construction. The defs entries point into the Font's images,
// so the Font must outlive the String.
struct String::Record {
  STROBJ so{};
  ULONG magic = kStringMagic;
  std::vector<GLYPHPOS> pos;
  std::vector<GLYPHDEF> defs;
  std::u16string text;
  ULONG batch = kDefaultBatch;
  ULONG next = 0;  // enumeration cursor
};

namespace {

// Returns nullptr for a null object, an unset pvEngine or a wrong magic.
String::Record* StringFromObj(STROBJ* pstro) {
  auto* r = pstro ? static_cast<String::Record*>(pstro->pvEngine) : nullptr;
  return r && r->magic == kStringMagic ? r : nullptr;
}

// Sets the glyph's 1 bits in a 1 bpp mask with its top left at (x0, y0), which may be negative.
// Using OR lets overlapping glyphs merge instead of erasing each other. Every bit is clipped on
// its own: mx = 10 sets 0x20 in byte 1.
void OrBits(SURFOBJ* mask, LONG x0, LONG y0, const GLYPHBITS* pgb) {
  const LONG cx = pgb->sizlBitmap.cx, cy = pgb->sizlBitmap.cy;
  if (cx <= 0 || cy <= 0) return;
  const ULONG row = GlyphRowBytes(static_cast<ULONG>(cx));
  auto* scan0 = static_cast<BYTE*>(mask->pvScan0);
  for (LONG y = 0; y < cy; ++y) {
    const LONG my = y0 + y;
    if (my < 0 || my >= mask->sizlBitmap.cy) continue;
    BYTE* d = scan0 + static_cast<ptrdiff_t>(my) * mask->lDelta;
    const BYTE* s = GlyphRows(pgb) + static_cast<size_t>(y) * row;
    for (LONG x = 0; x < cx; ++x) {
      if (!(s[x >> 3] & (0x80 >> (x & 7)))) continue;
      const LONG mx = x0 + x;
      if (mx >= 0 && mx < mask->sizlBitmap.cx) d[mx >> 3] |= static_cast<BYTE>(0x80 >> (mx & 7));
    }
  }
}

// Collects the whole string whether its positions are directly available or must be enumerated.
// Enumeration starts over from the first glyph, so it disturbs any that the caller had under way
// on the same string.
std::vector<GLYPHPOS> AllGlyphs(STROBJ* pstro) {
  std::vector<GLYPHPOS> all;
  if (pstro->pgp != nullptr) {
    all.assign(pstro->pgp, pstro->pgp + pstro->cGlyphs);
    return all;
  }
  STROBJ_vEnumStart(pstro);
  BOOL more = TRUE;
  while (more) {
    ULONG c = 0;
    GLYPHPOS* p = nullptr;
    more = STROBJ_bEnum(pstro, &c, &p);
    // The batch is added before more is looked at, because the last batch arrives together with
    // FALSE. With 25 glyphs in batches of 10, the calls give 10, 10 and 5, and return TRUE, TRUE
    // and FALSE.
    if (p != nullptr) all.insert(all.end(), p, p + c);
    // An empty batch ends the loop even if more is TRUE, so it cannot spin forever.
    if (c == 0) break;
  }
  return all;
}

bool IsTerminator(const RECTL& r) { return r.left == 0 && r.top == 0 && r.right == 0 && r.bottom == 0; }

}  // namespace

// ---------------------------------------------------------------------------
bool HandGlyphs::Render(WCHAR c, GlyphImage* out) {
  // A character without a drawing becomes one blank pixel with the default advance, so rendering
  // succeeds for every character.
  auto it = glyphs_.find(c);
  if (it != glyphs_.end()) {
    *out = it->second;
    return true;
  }
  *out = GlyphImage{0, -1, 1, 1, {0}, advance_};
  return true;
}

// Builds a glyph from text rows in which '#' is a set pixel. The first row fixes the width:
// shorter rows are padded with blanks and longer ones cut. Bits run from the high end, so x = 9
// sets 0x40 in the row's second byte.
GlyphImage HandGlyphs::FromRows(std::span<const char* const> rows, LONG originX, LONG originY,
                                LONG advance) {
  GlyphImage g;
  g.originX = originX;
  g.originY = originY;
  g.advance = advance;
  g.cy = static_cast<ULONG>(rows.size());
  g.cx = rows.empty() ? 0 : static_cast<ULONG>(std::strlen(rows[0]));
  const ULONG rb = GlyphRowBytes(g.cx);
  g.bits.assign(rb * g.cy, 0);
  for (ULONG y = 0; y < g.cy; ++y)
    for (ULONG x = 0; x < g.cx && rows[y][x] != '\0'; ++x)
      if (rows[y][x] == '#') g.bits[y * rb + x / 8] |= static_cast<BYTE>(0x80 >> (x % 8));
  return g;
}

// ---------------------------------------------------------------------------
Font::Font(std::unique_ptr<GlyphSource> source) {
  // A null source leaves the Font empty, and the accessors then return null, 0 or false.
  if (!source) return;
  r_ = std::make_unique<Record>();
  r_->source = std::move(source);
  FONTOBJ& fo = r_->fo;
  fo.iUniq = detail::NextUniq();
  fo.flFontType = FO_TYPE_TRUETYPE;
  fo.ulStyleSize = r_->source->pointSize();
  fo.sizLogResPpi = {static_cast<LONG>(r_->source->logPixels()),
                     static_cast<LONG>(r_->source->logPixels())};
  fo.pvEngine = r_.get();
}

// On failure the result is an empty Font.
Font Font::Open(const FontRequest& req, std::string* error) {
  auto src = OpenFreeTypeFont(req, error);
  return src ? Font(std::move(src)) : Font();
}

Font::Font() = default;
// The special members are defaulted here because the unique_ptr must see the complete Record to
// destroy it.
Font::~Font() = default;
Font::Font(Font&&) noexcept = default;
Font& Font::operator=(Font&&) noexcept = default;

FONTOBJ* Font::get() const { return r_ ? &r_->fo : nullptr; }
LONG Font::ascent() const { return r_ ? r_->source->ascent() : 0; }
LONG Font::descent() const { return r_ ? r_->source->descent() : 0; }
bool Font::fixedPitch() const { return r_ && r_->source->fixedPitch(); }
size_t Font::rendered() const { return r_ ? r_->images.size() : 0; }

// Renders a character on first use and afterwards returns the stored image, which remains valid
// for the font's lifetime. A null result means the Font is empty.
GLYPHBITS* Font::Glyph(WCHAR c) {
  if (!r_) return nullptr;
  auto it = r_->images.find(c);
  if (it == r_->images.end()) {
    GlyphImage g;
    // A failed render is stored too, as one blank pixel with advance 0, so it is not tried again
    // and callers still get an image.
    if (!r_->source->Render(c, &g)) g = GlyphImage{0, -1, 1, 1, {0}, 0};
    const size_t cb = GLYPHBITS_HEADER + size_t(GlyphRowBytes(g.cx)) * g.cy;
    // The byte size is rounded up to whole words, plus one spare word, all zero.
    std::vector<ULONG_PTR> mem((cb + sizeof(ULONG_PTR) - 1) / sizeof(ULONG_PTR) + 1, 0);
    auto* pgb = reinterpret_cast<GLYPHBITS*>(mem.data());
    pgb->ptlOrigin = {g.originX, g.originY};
    pgb->sizlBitmap = {static_cast<LONG>(g.cx), static_cast<LONG>(g.cy)};
    // The smaller size wins: missing source bytes stay zero and surplus ones are not copied.
    std::memcpy(GlyphRows(pgb), g.bits.data(), std::min(g.bits.size(), cb - GLYPHBITS_HEADER));
    it = r_->images.emplace(c, std::move(mem)).first;
    r_->advances[c] = g.advance;
    // Grows as glyphs are rendered, so it covers only the characters used so far.
    r_->fo.cxMax = std::max<ULONG>(r_->fo.cxMax, g.cx);
  }
  return reinterpret_cast<GLYPHBITS*>(it->second.data());
}

LONG Font::Advance(WCHAR c) {
  // Glyph() must run first, because it is what stores the advance.
  if (!Glyph(c)) return 0;
  return r_->advances[c];
}

// ---------------------------------------------------------------------------
String::String(Font& font, std::u16string_view text, LONG x, LONG y, StringOptions opt) {
  // An empty font or text leaves the String empty, and get() returns null.
  if (!font || text.empty()) return;
  r_ = std::make_unique<Record>();
  Record& r = *r_;
  r.text.assign(text);
  const size_t n = text.size();
  r.pos.resize(n);
  r.defs.resize(n);
  r.batch = opt.batch ? opt.batch : kDefaultBatch;
  // A constant advance needs both the option and a font that really is fixed pitch. The first
  // character's advance then serves for all: with x = 100 and inc = 8, the glyphs stand at 100,
  // 108 and 116.
  const bool fixed = opt.fixedPitch && font.fixedPitch();
  const LONG inc = fixed ? font.Advance(text[0]) : 0;
  LONG px = x;
  bool equalBase = fixed;
  for (size_t i = 0; i < n; ++i) {
    GLYPHBITS* pgb = font.Glyph(text[i]);
    r.defs[i].pgb = pgb;
    r.pos[i].hg = text[i];
    r.pos[i].pgdf = &r.defs[i];
    r.pos[i].ptl = {px, y};
    // The accelerator flag holds only if each bitmap starts at its pen position and is exactly one
    // advance wide; a single exception clears it.
    if (pgb->ptlOrigin.x != 0 || pgb->sizlBitmap.cx != inc) equalBase = false;
    px += fixed ? inc : font.Advance(text[i]);
  }
  STROBJ& so = r.so;
  so.cGlyphs = static_cast<ULONG>(n);
  so.flAccel = SO_HORIZONTAL | opt.extraAccel;
  if (opt.defaultPlacement) so.flAccel |= SO_FLAG_DEFAULT_PLACEMENT;
  if (equalBase) so.flAccel |= SO_CHAR_INC_EQUAL_BM_BASE;
  so.ulCharInc = static_cast<ULONG>(inc);
  // The background box covers the advances and every glyph's ink.
  RECTL bk{x, y - font.ascent(), std::max(px, x + 1), y + font.descent()};
  for (size_t i = 0; i < n; ++i) {
    const GLYPHBITS* g = r.defs[i].pgb;
    // Glyphs with an empty bitmap have no ink and must not stretch the box.
    if (g->sizlBitmap.cx <= 0 || g->sizlBitmap.cy <= 0) continue;
    const LONG gx = r.pos[i].ptl.x + g->ptlOrigin.x, gy = y + g->ptlOrigin.y;
    bk = {std::min(bk.left, gx), std::min(bk.top, gy), std::max(bk.right, gx + g->sizlBitmap.cx),
          std::max(bk.bottom, gy + g->sizlBitmap.cy)};
  }
  so.rclBkGround = bk;
  // A null pgp is the signal that positions must be fetched through STROBJ_bEnum().
  so.pgp = opt.enumerate ? nullptr : r.pos.data();
  so.pwszOrg = r.text.data();
  // Points at the heap record, so it still holds after the String is moved.
  so.pvEngine = &r;
}

String::String() = default;
String::~String() = default;
String::String(String&&) noexcept = default;
String& String::operator=(String&&) noexcept = default;

STROBJ* String::get() const { return r_ ? &r_->so : nullptr; }
const std::vector<GLYPHPOS>& String::positions() const { return r_->pos; }

// Moves one glyph, ignoring an index out of range. The background box only grows, so it also
// covers the glyph's former place, and the default placement flag is dropped because the positions
// are no longer the computed ones.
void String::Move(ULONG i, LONG x, LONG y) {
  if (!r_ || i >= r_->pos.size()) return;
  r_->pos[i].ptl = {x, y};
  r_->so.flAccel &= ~SO_FLAG_DEFAULT_PLACEMENT;
  RECTL& bk = r_->so.rclBkGround;
  const GLYPHBITS* g = r_->defs[i].pgb;
  bk.left = std::min(bk.left, x + g->ptlOrigin.x);
  bk.top = std::min(bk.top, y + g->ptlOrigin.y);
  bk.right = std::max(bk.right, x + g->ptlOrigin.x + g->sizlBitmap.cx);
  bk.bottom = std::max(bk.bottom, y + g->ptlOrigin.y + g->sizlBitmap.cy);
}

// Each one-, two- or three-byte sequence gives one UTF-16 unit: C3 A9 becomes (3 << 6) | 0x29 =
// 0xE9. A stray byte, or a two- or three-byte sequence cut off by the end, gives U+FFFD and moves
// on by one byte.
std::u16string Utf16(std::string_view s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    unsigned cp = 0xFFFD;
    size_t len = 1;
    if (b < 0x80) {
      cp = b;
    } else if ((b & 0xE0) == 0xC0 && i + 1 < s.size()) {
      cp = ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      len = 2;
    } else if ((b & 0xF0) == 0xE0 && i + 2 < s.size()) {
      cp = ((b & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
      len = 3;
    } else if ((b & 0xF8) == 0xF0) {
      // Characters beyond 16 bits become a single U+FFFD instead of a surrogate pair. The index
      // may pass the end here, which simply ends the loop.
      len = 4;
    }
    out.push_back(static_cast<char16_t>(cp > 0xFFFF ? 0xFFFD : cp));
    i += len;
  }
  return out;
}

}  // namespace vx::eng

using namespace vx::eng;

// Only the cursor is reset; the batch size stays as it was set.
void STROBJ_vEnumStart(STROBJ* pstro) {
  const vx::NewFaultScope engine(nullptr);  // the engine's memory, not the driver's
  if (auto* r = StringFromObj(pstro)) r->next = 0;
}

// Hands out the next batch as a pointer into the string's own positions, without copying. TRUE
// means more will follow, so FALSE can come with glyphs, and the count decides whether there are
// any. Both outputs are cleared first, so they are defined on failure too.
BOOL STROBJ_bEnum(STROBJ* pstro, ULONG* pc, GLYPHPOS** ppgpos) {
  const vx::NewFaultScope engine(nullptr);  // the engine's memory, not the driver's
  if (pc) *pc = 0;
  if (ppgpos) *ppgpos = nullptr;
  if (pstro == nullptr || pc == nullptr || ppgpos == nullptr) return FALSE;
  if (pstro->pgp != nullptr) {
    *pc = pstro->cGlyphs;
    *ppgpos = pstro->pgp;
    // The whole string is given at once, so nothing remains, and the cursor is not used.
    return FALSE;
  }
  String::Record* r = StringFromObj(pstro);
  if (r == nullptr || r->next >= r->pos.size()) return FALSE;
  const ULONG c = std::min<ULONG>(r->batch, static_cast<ULONG>(r->pos.size()) - r->next);
  *pc = c;
  *ppgpos = r->pos.data() + r->next;
  r->next += c;
  return r->next < r->pos.size() ? TRUE : FALSE;
}

BOOL EngTextOut(SURFOBJ* pso, STROBJ* pstro, FONTOBJ*, CLIPOBJ* pco, RECTL* prclExtra,
                RECTL* prclOpaque, BRUSHOBJ* pboFore, BRUSHOBJ* pboOpaque, POINTL* pptlOrg,
                MIX mix) {
  const vx::NewFaultScope engine(nullptr);  // the engine's memory, not the driver's
  const ULONG rop2 = mix & 0xFF;
  if (pso == nullptr || pstro == nullptr || rop2 < R2_BLACK || rop2 > R2_WHITE) return FALSE;
  const ULONG k = rop2 - 1;
  // Widens the two-operand code to a ROP3 that ignores the source by repeating each 2-bit half
  // across both source values. R2_COPYPEN is 13, so k = 12 and the result is 3 * 0x50 = 0xF0;
  // R2_XORPEN gives 0x50 + 0x0A = 0x5A.
  const ULONG rop3 = (k / 4) * 0x50 + (k % 4) * 0x05;
  POINTL org = pptlOrg ? *pptlOrg : POINTL{0, 0};
  BOOL ok = TRUE;

  if (prclOpaque != nullptr) {
    if (pboOpaque == nullptr) return FALSE;
    // The background is painted before the glyphs so they end up on top. It is always a plain
    // pattern copy, whatever mix was asked for.
    ok &= EngBitBlt(pso, nullptr, nullptr, pco, nullptr, prclOpaque, nullptr, nullptr, pboOpaque,
                    &org, 0xF0F0);
  }

  // Every glyph goes into one mask over the drawn part of the string, which
  // is then painted with the foreground brush where its bits are set.
  const std::vector<GLYPHPOS> glyphs = AllGlyphs(pstro);
  // Tells whether box holds a real rectangle yet; without it the zero initial value would pull the
  // union toward the origin.
  bool any = false;
  RECTL box{};
  for (const GLYPHPOS& g : glyphs) {
    if (g.pgdf == nullptr || g.pgdf->pgb == nullptr) return FALSE;
    const GLYPHBITS* b = g.pgdf->pgb;
    if (b->sizlBitmap.cx <= 0 || b->sizlBitmap.cy <= 0) continue;
    const RECTL r{g.ptl.x + b->ptlOrigin.x, g.ptl.y + b->ptlOrigin.y,
                  g.ptl.x + b->ptlOrigin.x + b->sizlBitmap.cx,
                  g.ptl.y + b->ptlOrigin.y + b->sizlBitmap.cy};
    box = any ? RECTL{std::min(box.left, r.left), std::min(box.top, r.top),
                      std::max(box.right, r.right), std::max(box.bottom, r.bottom)}
              : r;
    any = true;
  }
  // The box is cut to the surface and the clip bounds before the mask is made, so a long string
  // that is mostly hidden needs only a small mask. Finer clipping is left to EngBitBlt, which gets
  // pco.
  RECTL area{0, 0, pso->sizlBitmap.cx, pso->sizlBitmap.cy};
  if (pco != nullptr && pco->iDComplexity != DC_TRIVIAL) {
    area = {std::max(area.left, pco->rclBounds.left), std::max(area.top, pco->rclBounds.top),
            std::min(area.right, pco->rclBounds.right),
            std::min(area.bottom, pco->rclBounds.bottom)};
  }
  box = {std::max(box.left, area.left), std::max(box.top, area.top),
         std::min(box.right, area.right), std::min(box.bottom, area.bottom)};
  // 0xAA leaves the destination unchanged, so the mask would be built for nothing.
  if (any && box.right > box.left && box.bottom > box.top && rop3 != 0xAA) {
    Bitmap mask = Bitmap::Create(box.right - box.left, box.bottom - box.top, BMF_1BPP);
    if (!mask) return FALSE;
    for (const GLYPHPOS& g : glyphs) {
      const GLYPHBITS* b = g.pgdf->pgb;
      // Subtracting the corner of box turns surface coordinates into mask coordinates. Glyph parts
      // outside the mask are clipped by OrBits().
      OrBits(mask.so(), g.ptl.x + b->ptlOrigin.x - box.left, g.ptl.y + b->ptlOrigin.y - box.top, b);
    }
    POINTL zero{0, 0};
    if (pboFore == nullptr) return FALSE;
    // In a ROP4 the low byte applies where the mask bit is 1 and the high byte where it is 0, so
    // 0xAA in the high byte keeps the destination between the strokes. Since all glyphs share one
    // mask, overlapping ink is mixed only once, which matters for XOR.
    ok &= EngBitBlt(pso, nullptr, mask.so(), pco, nullptr, &box, nullptr, &zero, pboFore, &org,
                    0xAA00 | rop3);
  }

  if (prclExtra != nullptr) {
    if (pboFore == nullptr) return FALSE;
    // The list ends at an all-zero rectangle, which the caller must supply. Other empty rectangles
    // are skipped without ending it.
    for (RECTL* p = prclExtra; !IsTerminator(*p); ++p) {
      if (p->right <= p->left || p->bottom <= p->top) continue;
      // There is no mask here, so both bytes carry the same ROP3.
      ok &= EngBitBlt(pso, nullptr, nullptr, pco, nullptr, p, nullptr, nullptr, pboFore, &org,
                      rop3 | (rop3 << 8));
    }
  }
  // Becomes FALSE if any blit failed, though the later ones were still attempted.
  return ok;
}
