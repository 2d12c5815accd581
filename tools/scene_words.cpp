/*
 * Turns the text of a scene into typed values and throws ParseFailure at a word that does not fit.
 * SplitLines cuts the text into lines, Tokenize cuts a line into words, and Args sorts the words
 * after the first into positional ones and key=value pairs. The value parsers for numbers, points,
 * colours and raster operations build on ParseLong, Split and Named. Keys leave Args as they are
 * taken, so Done has to come last: whatever is still there counts as unknown.
 */
#include "scene_words.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace vx::tool::sceneparse {

// Sets only the message of the failure; Args::Positional throws its own when it also needs the
// flag. Being noreturn, it lets the parsers use a value right after the check that guards it.
[[noreturn]] void Fail(std::string what) { throw ParseFailure{std::move(what)}; }

std::string Lower(std::string s) {
  // The cast matters because tolower is undefined for negative values, which a plain char can
  // hold.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool IsHex(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
  });
}

// Exactly # and six hex digits. Tokenize relies on this to tell a colour from the start of a
// comment.
bool IsColourToken(std::string_view t) { return t.size() == 7 && t[0] == '#' && IsHex(t.substr(1)); }

namespace {

// One token from line[*i] on: blanks end it, "..." quotes (with \" and \\)
// may appear anywhere in it; *quoted says whether one did.
std::string ReadToken(const std::string& line, size_t* i, bool* quoted) {
  std::string tok;
  while (*i < line.size() && !std::isspace(static_cast<unsigned char>(line[*i]))) {
    // Quoted and bare stretches join into one token: a"b c"d gives ab cd.
    if (line[*i] != '"') {
      tok += line[(*i)++];
      continue;
    }
    *quoted = true;
    ++*i;
    while (*i < line.size() && line[*i] != '"') {
      // A backslash escapes only a quote or another backslash; before anything else it is an
      // ordinary character and stays in the token.
      if (line[*i] == '\\' && *i + 1 < line.size() && (line[*i + 1] == '"' || line[*i + 1] == '\\'))
        ++*i;
      tok += line[(*i)++];
    }
    if (*i >= line.size()) Fail("expected a closing '\"'");
    ++*i;
  }
  return tok;
}

std::string Trimmed(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t lead = 0;
  while (lead < s.size() && std::isspace(static_cast<unsigned char>(s[lead]))) ++lead;
  return s.erase(0, lead);
}

}  // namespace

std::vector<std::string> Tokenize(const std::string& line, std::string* code, std::string* comment) {
  std::vector<std::string> tokens;
  size_t i = 0;
  size_t end = line.size();
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i >= line.size()) break;
    const size_t start = i;
    bool quoted = false;
    std::string tok = ReadToken(line, &i, &quoted);
    // A # opens a comment only at the start of an unquoted token that is no colour: #FF0000 stays
    // a token, #note ends the line. The token cannot be empty here unless it was quoted, so its
    // first character can be read.
    if (!quoted && tok[0] == '#' && !IsColourToken(tok)) {
      // The code part ends before the comment, of which only the first word is handed back.
      end = start;
      *comment = tok;
      break;
    }
    tokens.push_back(std::move(tok));
  }
  *code = Trimmed(line.substr(0, end));
  return tokens;
}

bool ParseLong(std::string_view s, long long* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // The sign is already gone, so -0x10 reads as -16. A bare 0x is too short for this branch and
  // fails below, at the x.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return false;
  unsigned long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // The whole text must be used up and the magnitude must fit 32 bits, for either sign. A second
  // sign is refused too, since from_chars accepts none for an unsigned type. On failure *out is
  // not written.
  if (ec != std::errc() || p != s.data() + s.size() || v > 0xFFFFFFFFull) return false;
  *out = neg ? -static_cast<long long>(v) : static_cast<long long>(v);
  return true;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Runs one step past the end to emit the last part, so a,,b gives three parts and an empty text
  // gives one empty part. The parts are views into s, which must outlive them.
  for (size_t i = 0; i <= s.size(); ++i)
    if (i == s.size() || s[i] == sep) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  return parts;
}

namespace {
constexpr long long kCoordLimit = 32768;
}  // namespace

LONG Coord(std::string_view s, const std::string& what) {
  long long v = 0;
  if (!ParseLong(s, &v) || v < -kCoordLimit || v > kCoordLimit)
    Fail("expected " + what + " (a number from -32768 to 32768), not '" + std::string(s) + "'");
  return static_cast<LONG>(v);
}

ULONG Unsigned(std::string_view s, const std::string& what, ULONG max) {
  long long v = 0;
  // Negative numbers are refused before the cast, which would turn them into large ones.
  if (!ParseLong(s, &v) || v < 0 || v > static_cast<long long>(max))
    Fail("expected " + what + " (a number from 0 to " + std::to_string(max) + "), not '" +
         std::string(s) + "'");
  return static_cast<ULONG>(v);
}

bool TryRect(std::string_view s, RECTL* r) {
  // Checks only the count and range of the numbers, not the order of the sides, and writes *r only
  // when all four are good.
  const auto p = Split(s, ',');
  if (p.size() != 4) return false;
  long long v[4];
  for (int i = 0; i < 4; ++i)
    if (!ParseLong(p[static_cast<size_t>(i)], &v[i]) || v[i] < -kCoordLimit || v[i] > kCoordLimit)
      return false;
  *r = RECTL{static_cast<LONG>(v[0]), static_cast<LONG>(v[1]), static_cast<LONG>(v[2]),
             static_cast<LONG>(v[3])};
  return true;
}

RECTL Rect(std::string_view s) {
  RECTL r{};
  if (!TryRect(s, &r)) {
    // TryRect does not say what was wrong, so the parts are parsed again for the message. Coord
    // has the same limits and therefore throws at the offending side, by name.
    const auto p = Split(s, ',');
    if (p.size() != 4) Fail("expected a rectangle left,top,right,bottom, not '" + std::string(s) + "'");
    static const char* const kSides[4] = {"left", "top", "right", "bottom"};
    for (size_t i = 0; i < 4; ++i) Coord(p[i], std::string("the rectangle's ") + kSides[i]);
  }
  // Rectangles without area are refused: 5,5,5,9 has no width.
  if (r.right <= r.left || r.bottom <= r.top)
    Fail("expected a rectangle with right > left and bottom > top, not '" + std::string(s) + "'");
  return r;
}

POINTL Point(std::string_view s) {
  const auto p = Split(s, ',');
  if (p.size() != 2) Fail("expected a point x,y, not '" + std::string(s) + "'");
  return POINTL{Coord(p[0], "x"), Coord(p[1], "y")};
}

vx::client::Resolution Size(std::string_view s) {
  // Lowering first lets 640X480 pass as well. The copy needs a name because the parts point into
  // it. Hexadecimal numbers cannot be used here, since their own x would be a separator.
  const std::string lower = Lower(std::string(s));
  const auto p = Split(lower, 'x');
  if (p.size() != 2) Fail("expected a size WIDTHxHEIGHT, not '" + std::string(s) + "'");
  return {static_cast<USHORT>(Unsigned(p[0], "a width", 0xFFFF)),
          static_cast<USHORT>(Unsigned(p[1], "a height", 0xFFFF))};
}

ColorSpec Color(std::string_view s) {
  if (IsColourToken(s)) {
    // The check above guarantees six hex digits, so stoul cannot throw: #FF8000 splits into FF, 80
    // and 00.
    const ULONG v = static_cast<ULONG>(std::stoul(std::string(s.substr(1)), nullptr, 16));
    return {true, eng::Rgb(static_cast<BYTE>(v >> 16), static_cast<BYTE>(v >> 8),
                           static_cast<BYTE>(v))};
  }
  long long v = 0;
  if (!ParseLong(s, &v) || v < 0)
    Fail("expected a colour #RRGGBB or a pixel value, not '" + std::string(s) + "'");
  // A bare number is a pixel value for the device, not a colour to be matched, which the false
  // records.
  return {false, static_cast<ULONG>(v)};
}

ULONG Rgb(std::string_view s) {
  if (!IsColourToken(s)) Fail("expected a colour #RRGGBB, not '" + std::string(s) + "'");
  return Color(s).value;
}

namespace {

// The raster operation names of the usual ROP3s.
struct NamedValue {
  const char* name;
  ULONG value;
};
// Names are in lower case here and in the tables below because Named lowers the word before it
// compares.
constexpr NamedValue kRops[] = {
    {"blackness", 0x00}, {"notsrcerase", 0x11}, {"notsrccopy", 0x33}, {"srcerase", 0x44},
    {"dstinvert", 0x55}, {"patinvert", 0x5A},   {"srcinvert", 0x66},  {"srcand", 0x88},
    {"mergepaint", 0xBB}, {"mergecopy", 0xC0},  {"srccopy", 0xCC},    {"srcpaint", 0xEE},
    {"patcopy", 0xF0},   {"patpaint", 0xFB},    {"whiteness", 0xFF}};
constexpr NamedValue kRop2s[] = {
    {"black", R2_BLACK},       {"notmergepen", R2_NOTMERGEPEN}, {"masknotpen", R2_MASKNOTPEN},
    {"notcopypen", R2_NOTCOPYPEN}, {"maskpennot", R2_MASKPENNOT}, {"not", R2_NOT},
    {"xorpen", R2_XORPEN},     {"notmaskpen", R2_NOTMASKPEN},   {"maskpen", R2_MASKPEN},
    {"notxorpen", R2_NOTXORPEN}, {"nop", R2_NOP},              {"mergenotpen", R2_MERGENOTPEN},
    {"copypen", R2_COPYPEN},   {"mergepennot", R2_MERGEPENNOT}, {"mergepen", R2_MERGEPEN},
    {"white", R2_WHITE}};
constexpr NamedValue kHatches[] = {{"horizontal", HS_HORIZONTAL}, {"vertical", HS_VERTICAL},
                                   {"fdiagonal", HS_FDIAGONAL},   {"bdiagonal", HS_BDIAGONAL},
                                   {"cross", HS_CROSS},           {"diagcross", HS_DIAGCROSS}};

template <size_t N>
std::optional<ULONG> Named(const NamedValue (&table)[N], std::string name, std::string_view prefix) {
  name = Lower(std::move(name));
  // The prefix is optional: R2_COPYPEN and copypen find the same entry. An empty prefix matches
  // and removes nothing.
  if (name.rfind(prefix, 0) == 0) name.erase(0, prefix.size());
  for (const NamedValue& e : table)
    if (name == e.name) return e.value;
  return std::nullopt;
}

}  // namespace

std::optional<ULONG> Hatch(std::string_view s) { return Named(kHatches, std::string(s), "hs_"); }

ROP4 Rop(std::string_view s) {
  // A ROP4 holds one ROP3 for each mask state; a single one is put in both bytes, so srccopy,
  // 0xCC, becomes 0xCCCC.
  if (auto v = Named(kRops, std::string(s), "")) return *v | (*v << 8);
  long long v = 0;
  if (!ParseLong(s, &v) || v < 0 || v > 0xFFFF)
    Fail("expected a raster operation (SRCCOPY, PATCOPY, ... or a number: a ROP3 up to 0xFF or "
         "a ROP4 up to 0xFFFF), not '" + std::string(s) + "'");
  // Numbers up to 0xFF are doubled in the same way, 0xF0 to 0xF0F0, and larger ones such as 0xAACC
  // are taken as complete.
  return v <= 0xFF ? static_cast<ROP4>(v | (v << 8)) : static_cast<ROP4>(v);
}

MIX Mix(std::string_view s) {
  if (auto v = Named(kRop2s, std::string(s), "r2_")) return *v | (*v << 8);
  long long v = 0;
  // Above 16 the number is a full MIX, whose low byte must itself be a ROP2 from 1 to 16: 0x0D07
  // passes, while 0x20 fails with 32.
  if (!ParseLong(s, &v) || v < 1 || v > 0xFFFF || (v > 16 && ((v & 0xFF) < 1 || (v & 0xFF) > 16)))
    Fail("expected a mix (COPYPEN, XORPEN, ... a ROP2 1 to 16, or a MIX up to 0xFFFF), not '" +
         std::string(s) + "'");
  // A lone ROP2 serves as foreground and background mix alike: 7 becomes 0x0707.
  return v <= 16 ? static_cast<MIX>(v | (v << 8)) : static_cast<MIX>(v);
}

bool IsName(std::string_view s) {
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
  });
}

// Compares the results for source 1 with those for source 0; if they agree, the source has no
// effect. 0xCC gives 0x33 against 0 and uses it, 0xF0 gives 0x30 on both sides and does not.
bool UsesSource(BYTE rop3) { return ((rop3 >> 2) & 0x33) != (rop3 & 0x33); }
// The high half holds the results for pattern 1, the low half those for pattern 0: 0xF0 differs,
// 0xCC does not.
bool UsesPattern(BYTE rop3) { return (rop3 >> 4) != (rop3 & 0x0F); }

std::vector<ULONG> CubePalette() {
  std::vector<ULONG> c(256);
  for (ULONG i = 0; i < 256; ++i) {
    // The index holds three bits of red, three of green and two of blue, from the top.
    const ULONG r = (i >> 5) & 7, g = (i >> 2) & 7, b = i & 3;
    // The three bits are repeated to fill the byte, so 7 reaches the full 255 and 5 gives 0xB6.
    // Blue takes steps of 0x55 from 0 to 255.
    c[i] = eng::Rgb(static_cast<BYTE>((r << 5) | (r << 2) | (r >> 1)),
                    static_cast<BYTE>((g << 5) | (g << 2) | (g >> 1)),
                    static_cast<BYTE>(b * 0x55));
  }
  return c;
}

std::vector<std::pair<ULONG, ULONG>> HalftoneEntries() {
  std::vector<std::pair<ULONG, ULONG>> e;
  // Entries 0 to 9 and 246 to 255 are left out, as the reserved ones.
  ULONG i = 10;
  // The cube's eight corners (black, white, the six pure colours) are
  // reserved entries already; twice in the palette, a colour would be
  // matched to the cube's entry and index arithmetic (mixes, inversions)
  // would not meet the reserved one.
  for (ULONG r = 0; r < 6; ++r)
    for (ULONG g = 0; g < 6; ++g)
      for (ULONG b = 0; b < 6; ++b) {
        // A level divisible by 5 is 0 or 5, the two ends. That leaves 216 - 8 = 208 colours, at 10
        // to 217.
        if ((r % 5 == 0) && (g % 5 == 0) && (b % 5 == 0)) continue;
        e.emplace_back(i++, eng::Rgb(static_cast<BYTE>(r * 51), static_cast<BYTE>(g * 51), static_cast<BYTE>(b * 51)));
      }
  // The 28 entries from 218 to 245 become greys from 8 to 246, so black and white are not repeated
  // here either.
  for (ULONG k = 1; i < 246; ++k) {
    const auto v = static_cast<BYTE>(k * 255 / 29);
    e.emplace_back(i++, eng::Rgb(v, v, v));
  }
  return e;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      // Empty lines are kept, so a line's place in the result still gives its place in the text.
      lines.push_back(std::move(line));
      line.clear();
      // CR LF counts as one break, a lone CR or LF as one each.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      line += c;
    }
  }
  // Text that ends in a line break adds no empty line after it.
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

bool LooksLikeColour(std::string_view t) {
  // Looser than IsColourToken: any letter or digit will do, so #GG0000 matches here though it is
  // no valid colour.
  return t.size() == 7 && t[0] == '#' && std::all_of(t.begin() + 1, t.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) != 0;
         });
}

FIX PixelFix(std::string_view s, const std::string& what) {
  const std::string t(s);
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  // Written as a negated range so that NaN, which strtod accepts, fails as well.
  if (t.empty() || end != t.c_str() + t.size() || !(v >= -100000.0 && v <= 100000.0))
    Fail("expected " + what + " (pixels from -100000 to 100000, e.g. 12 or 12.5), not '" + t + "'");
  // FIX counts sixteenths of a pixel: 12.5 becomes 200.
  return static_cast<FIX>(std::lround(v * 16));
}

POINTFIX FixPoint(std::string_view s) {
  const auto p = Split(s, ',');
  if (p.size() != 2) Fail("expected a point x,y, not '" + std::string(s) + "'");
  return POINTFIX{PixelFix(p[0], "x"), PixelFix(p[1], "y")};
}

Args::Args(const std::vector<std::string>& tokens) {
  // Starts at 1 because the first token is the statement's own word.
  for (size_t i = 1; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    const size_t eq = t.find('=');
    // The first = divides, so a=b=c has the value b=c. A token that begins with = has no key and
    // stays positional, so a stored key is never empty.
    if (eq == std::string::npos || eq == 0) {
      positional_.push_back(t);
      continue;
    }
    std::string key = Lower(t.substr(0, eq));
    // Compared after lowering, so keys that differ only in case count as the same.
    if (keys_.count(key)) Fail("expected each key once, '" + key + "' is given twice");
    keys_[key] = t.substr(eq + 1);
    order_.push_back(key);
  }
}

void Args::Positional(size_t min, size_t max, const std::string& what) const {
  // Too few words set the failure's second field, which Fail leaves alone; too many are an
  // ordinary failure.
  if (positional_.size() < min) throw ParseFailure{"expected " + what, true};
  if (positional_.size() > max) Fail("expected " + what);
}

std::optional<std::string> Args::Take(const std::string& key) {
  auto it = keys_.find(key);
  if (it == keys_.end()) return std::nullopt;
  std::string v = it->second;
  // Removing the key marks it as used, and a second Take of it finds nothing.
  keys_.erase(it);
  return v;
}

std::string Args::Require(const std::string& key, const std::string& what) {
  auto v = Take(key);
  if (!v) Fail("expected " + what);
  return *v;
}

std::vector<std::pair<std::string, std::string>> Args::TakeNumericKeys() {
  std::vector<std::pair<std::string, std::string>> out;
  // Goes by order_ to return the keys as they were written. Keys already taken are still listed
  // there, hence the lookup in keys_.
  for (const std::string& k : order_) {
    auto it = keys_.find(k);
    if (it != keys_.end() && std::isdigit(static_cast<unsigned char>(k[0]))) {
      out.emplace_back(k, it->second);
      keys_.erase(it);
    }
  }
  return out;
}

void Args::Done(const std::string& allowed) const {
  if (!keys_.empty()) {
    // Names one leftover key, the first in the map, even if there are several.
    const std::string& k = keys_.begin()->first;
    Fail(allowed.empty() ? "expected no key=value arguments, not '" + k + "'"
                         : "expected one of the keys " + allowed + ", not '" + k + "'");
  }
}

}  // namespace vx::tool::sceneparse
