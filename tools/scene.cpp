/*
 * Parses the text of a scene into a list of typed statements, one for each line that holds more
 * than blanks and a comment, and stops at the first line that is wrong. LoadSceneFile reads the
 * file and supplies a reader for the pictures it names; ParseScene splits the text, tokenizes each
 * line and hands the words to one Parser. That Parser lives for the whole scene and remembers
 * declared names, connected clients and the screen, so a line is checked against the lines above
 * it and order matters. Errors travel as a ParseFailure exception up to ParseScene, which adds the
 * file and line number.
 */
#include <vxtool/scene.h>

#include <vxclient/dimstore.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

namespace vx::tool {

// Makes control bytes visible, so that text from a scene cannot break up the terminal line it is
// printed on: a line feed comes out as the four characters \x0A. Bytes from 0x80 up are copied
// unchanged, which keeps UTF-8 text readable.
std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Where char is signed, a byte from 0x80 up is negative and would pass the test for below
    // 0x20; the cast prevents that.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out;
}

std::string SceneError::message() const {
  return EscapeControls(line > 0 ? file + ":" + std::to_string(line) + ": " + what : file + ": " + what);
}

// Statements that set up objects, move the pointer, wait or check do not count as drawing,
// although some of them carry a Drv name in OpName. A new drawing statement has to be added here
// by hand, as nothing fails to compile without it.
bool IsDrawingCall(const Op& op) {
  return std::holds_alternative<PaintStmt>(op) || std::holds_alternative<BitBltStmt>(op) ||
         std::holds_alternative<CopyBitsStmt>(op) || std::holds_alternative<SetPaletteStmt>(op) ||
         std::holds_alternative<StrokeStmt>(op) || std::holds_alternative<TextStmt>(op);
}

size_t Scene::drawingCalls() const {
  size_t n = 0;
  // The bool adds 1 or 0.
  for (const Statement& s : statements) n += IsDrawingCall(s.op);
  return n;
}

// Picks the name by the type held in the variant. std::visit needs an overload for each
// alternative, so a statement type added to Op does not compile until it has a name here.
const char* OpName(const Op& op) {
  struct V {
    const char* operator()(const SettingStmt&) const { return "setting"; }
    const char* operator()(const ConnectStmt&) const { return "connect"; }
    const char* operator()(const DisconnectStmt&) const { return "disconnect"; }
    const char* operator()(const ImageStmt&) const { return "image"; }
    const char* operator()(const BrushStmt&) const { return "brush"; }
    const char* operator()(const ClipStmt&) const { return "clip"; }
    const char* operator()(const PaletteStmt&) const { return "palette"; }
    const char* operator()(const SetPaletteStmt&) const { return "DrvSetPalette"; }
    const char* operator()(const PaintStmt&) const { return "DrvPaint"; }
    const char* operator()(const BitBltStmt&) const { return "DrvBitBlt"; }
    const char* operator()(const CopyBitsStmt&) const { return "DrvCopyBits"; }
    const char* operator()(const CheckStmt&) const { return "check"; }
    const char* operator()(const WaitStmt&) const { return "wait"; }
    const char* operator()(const ReplaceStmt&) const { return "replace"; }
    const char* operator()(const ClientDataStmt&) const { return "DrvClientData"; }
    const char* operator()(const InvalidateStmt&) const { return "DrvInvalidateRect"; }
    const char* operator()(const ResolutionStmt&) const { return "DrvResolution"; }
    const char* operator()(const PathStmt&) const { return "path"; }
    const char* operator()(const StrokeStmt&) const { return "DrvStrokePath"; }
    const char* operator()(const FontStmt&) const { return "font"; }
    const char* operator()(const TextStmt&) const { return "DrvTextOut"; }
    const char* operator()(const PointerStmt& s) const {
      // Indexed by the statement's kind, so the entries must stay in the order of the enum in
      // PointerStmt. Moving and hiding share one name.
      static constexpr const char* kNames[] = {"pointer", "DrvSetPointerShape", "DrvMovePointer",
                                               "DrvMovePointer", "pointerthread"};
      return kNames[s.kind];
    }
    const char* operator()(const SaveScreenStmt&) const { return "DrvSaveScreenBits"; }
  };
  return std::visit(V{}, op);
}

namespace {

// Thrown inside the parser only; ParseScene turns it into a SceneError.
struct ParseFailure {
  std::string what;
  bool tooFewWords = false;  // a word the line needs is missing
};
// Leaves the current line by exception, which lets the parsing methods return plain values without
// passing an error along. It does not set tooFewWords; Args::Positional throws that variant
// itself.
[[noreturn]] void Fail(std::string what) { throw ParseFailure{std::move(what)}; }

// The cast to unsigned char is required: std::tolower is undefined for negative values other than
// EOF.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// An empty string is not hex, so callers need no separate test for a missing value.
bool IsHex(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
  });
}

// A token is a colour "#RRGGBB"; any other token that starts with '#'
// starts a comment.
bool IsColourToken(std::string_view t) { return t.size() == 7 && t[0] == '#' && IsHex(t.substr(1)); }

// Splits a line into tokens: blanks separate them, "..." quotes (with \" and
// \\) may appear anywhere in a token, a comment ends the line. Returns the
// text without its comment in *code.
std::vector<std::string> Tokenize(const std::string& line, std::string* code, std::string* comment) {
  std::vector<std::string> tokens;
  size_t i = 0;
  size_t end = line.size();
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i >= line.size()) break;
    const size_t start = i;
    std::string tok;
    // Set as soon as a quote appears anywhere in the token. It lets a quoted word such as "#1"
    // start with '#' without being taken for a comment.
    bool quoted = false;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) {
      if (line[i] == '"') {
        quoted = true;
        ++i;
        // Inside quotes blanks belong to the token, so s="a b" becomes the single token s=a b,
        // without its quotes.
        while (i < line.size() && line[i] != '"') {
          // A backslash is dropped only before a quote or another backslash. Before anything else
          // it stays in the text, so "a\b" keeps all three characters.
          if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\'))
            ++i;
          tok += line[i++];
        }
        if (i >= line.size()) Fail("expected a closing '\"'");
        ++i;
      } else {
        tok += line[i++];
      }
    }
    // Only a '#' at the start of a token can open a comment; in a#b it is an ordinary character.
    // An unquoted token has at least one character here, so tok[0] exists.
    if (!quoted && tok[0] == '#') {
      size_t tokEnd = tok.size();
      if (!IsColourToken(tok.substr(0, tokEnd))) {
        // The comment starts at its first token, and the code is cut there. Only that first word
        // goes back in *comment, which is enough for ParseScene to recognise a mistyped colour.
        end = start;
        *comment = tok;
        break;
      }
    }
    tokens.push_back(std::move(tok));
  }
  *code = line.substr(0, end);
  while (!code->empty() && std::isspace(static_cast<unsigned char>(code->back()))) code->pop_back();
  // The blanks at both ends go, since this text is stored with the statement as its source line.
  size_t lead = 0;
  while (lead < code->size() && std::isspace(static_cast<unsigned char>((*code)[lead]))) ++lead;
  code->erase(0, lead);
  return tokens;
}

// Reads a whole string as a decimal or 0x number with an optional sign, and leaves *out alone on
// failure. The magnitude may be at most 0xFFFFFFFF, which is why the result is a long long: both
// 4294967295 and -4294967295 fit. A leading zero does not mean octal, so 010 is ten.
bool ParseLong(std::string_view s, long long* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // The size test leaves a bare "0x" to the decimal branch, where it fails at the x.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return false;
  unsigned long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // The pointer must have reached the end, otherwise "12abc" would pass as 12. A second sign, as
  // in "+-5", fails too, because from_chars takes no minus for an unsigned type.
  if (ec != std::errc() || p != s.data() + s.size() || v > 0xFFFFFFFFull) return false;
  *out = neg ? -static_cast<long long>(v) : static_cast<long long>(v);
  return true;
}

// Keeps empty parts: "1,,2" gives three and an empty string gives one, so a count of the parts
// also finds missing values. The parts point into the caller's text, which must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Runs one step past the last character, so that the end of the text closes the last part just
  // as a separator would.
  for (size_t i = 0; i <= s.size(); ++i)
    if (i == s.size() || s[i] == sep) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  return parts;
}

// Both ends are allowed. The bound also keeps sums such as a source position plus a width far
// inside a 32-bit LONG.
constexpr long long kCoordLimit = 32768;
// The longest pause a wait line may ask for (an hour).
constexpr ULONG kMaxWaitMs = 3600u * 1000u;

// The text in what names the value in the error message, so it should read well after "expected".
LONG Coord(std::string_view s, const std::string& what) {
  long long v = 0;
  if (!ParseLong(s, &v) || v < -kCoordLimit || v > kCoordLimit)
    Fail("expected " + what + " (a number from -32768 to 32768), not '" + std::string(s) + "'");
  return static_cast<LONG>(v);
}

// The default for max admits every 32-bit value. Callers that cast the result to a smaller type
// pass that type's limit, for instance 0xFFFF before a cast to USHORT.
ULONG Unsigned(std::string_view s, const std::string& what, ULONG max = 0xFFFFFFFFu) {
  long long v = 0;
  if (!ParseLong(s, &v) || v < 0 || v > static_cast<long long>(max))
    Fail("expected " + what + " (a number from 0 to " + std::to_string(max) + "), not '" +
         std::string(s) + "'");
  return static_cast<ULONG>(v);
}

// Tests the form and the coordinate range only; empty or inverted rectangles pass. *r is written
// only on success, and nothing is thrown, so callers can choose their own message.
bool TryRect(std::string_view s, RECTL* r) {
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

// Stricter than TryRect: the rectangle must have an area, as the right and bottom edges are
// exclusive. 0,0,1,1 is the smallest rectangle at the origin, and 5,5,5,9 is refused.
RECTL Rect(std::string_view s) {
  RECTL r{};
  if (!TryRect(s, &r)) {
    const auto p = Split(s, ',');
    if (p.size() != 4) Fail("expected a rectangle left,top,right,bottom, not '" + std::string(s) + "'");
    static const char* const kSides[4] = {"left", "top", "right", "bottom"};
    // Reads the four sides again only to find the faulty one. Coord applies the same test as
    // TryRect, so one of these calls throws and names the side.
    for (size_t i = 0; i < 4; ++i) Coord(p[i], std::string("the rectangle's ") + kSides[i]);
  }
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
  // Lowering the text lets 640X480 work as well as 640x480. The copy must stay alive as long as p,
  // whose parts point into it.
  const std::string lower = Lower(std::string(s));
  const auto p = Split(lower, 'x');
  if (p.size() != 2) Fail("expected a size WIDTHxHEIGHT, not '" + std::string(s) + "'");
  return {static_cast<USHORT>(Unsigned(p[0], "a width", 0xFFFF)),
          static_cast<USHORT>(Unsigned(p[1], "a height", 0xFFFF))};
}

// The first member of the result tells the two forms apart: true for an RGB colour, false for a
// pixel value of the device. For example, #FF0000 is red, while 12 is the device's colour 12.
// Whether the session has that many colours is not tested here, because the session may not exist
// yet.
ColorSpec Color(std::string_view s) {
  if (IsColourToken(s)) {
    const ULONG v = static_cast<ULONG>(std::stoul(std::string(s.substr(1)), nullptr, 16));
    return {true, eng::Rgb(static_cast<BYTE>(v >> 16), static_cast<BYTE>(v >> 8),
                           static_cast<BYTE>(v))};
  }
  long long v = 0;
  if (!ParseLong(s, &v) || v < 0)
    Fail("expected a colour #RRGGBB or a pixel value, not '" + std::string(s) + "'");
  return {false, static_cast<ULONG>(v)};
}

// For places where a device pixel value makes no sense, such as palette entries and dithered
// brushes.
ULONG Rgb(std::string_view s) {
  if (!IsColourToken(s)) Fail("expected a colour #RRGGBB, not '" + std::string(s) + "'");
  return Color(s).value;
}

// The raster operation names of the usual ROP3s.
struct NamedValue {
  const char* name;
  ULONG value;
};
// Names are in lower case because Named lowers the text it looks up. The values are 8-bit ROP3
// codes; Rop widens them.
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

// Finds a name without regard to case and with or without the prefix: with the prefix "r2_", both
// R2_COPYPEN and copypen match. An empty prefix matches at position 0 and removes nothing.
template <size_t N>
std::optional<ULONG> Named(const NamedValue (&table)[N], std::string name, std::string_view prefix) {
  name = Lower(std::move(name));
  if (name.rfind(prefix, 0) == 0) name.erase(0, prefix.size());
  for (const NamedValue& e : table)
    if (name == e.name) return e.value;
  return std::nullopt;
}

// A ROP4 holds one ROP3 in its low byte and another in the next. A name or a number up to 0xFF is
// put in both, so SRCCOPY and 0xCC give 0xCCCC; a larger number such as 0xAACC is taken as it is.
ROP4 Rop(std::string_view s) {
  if (auto v = Named(kRops, std::string(s), "")) return *v | (*v << 8);
  long long v = 0;
  if (!ParseLong(s, &v) || v < 0 || v > 0xFFFF)
    Fail("expected a raster operation (SRCCOPY, PATCOPY, ... or a number: a ROP3 up to 0xFF or "
         "a ROP4 up to 0xFFFF), not '" + std::string(s) + "'");
  return v <= 0xFF ? static_cast<ROP4>(v | (v << 8)) : static_cast<ROP4>(v);
}

// Works like Rop, with ROP2 codes from 1 to 16 in the two bytes: 13 becomes 0x0D0D.
MIX Mix(std::string_view s) {
  if (auto v = Named(kRop2s, std::string(s), "r2_")) return *v | (*v << 8);
  long long v = 0;
  // Values above 16 must carry a ROP2 in their low byte. So 17 to 255 are refused, while 0x0B0D
  // passes with 0x0D.
  if (!ParseLong(s, &v) || v < 1 || v > 0xFFFF || (v > 16 && ((v & 0xFF) < 1 || (v & 0xFF) > 16)))
    Fail("expected a mix (COPYPEN, XORPEN, ... a ROP2 1 to 16, or a MIX up to 0xFFFF), not '" +
         std::string(s) + "'");
  return v <= 16 ? static_cast<MIX>(v | (v << 8)) : static_cast<MIX>(v);
}

// A name never begins with a digit or a sign. TakeClip depends on this to tell the name of a clip
// from a rectangle.
bool IsName(std::string_view s) {
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
  });
}

// ROP3 properties: whether the result depends on the source, the pattern.
bool UsesSource(BYTE rop3) { return ((rop3 >> 2) & 0x33) != (rop3 & 0x33); }
// The high nibble holds the results with the pattern bit set and the low nibble those without.
// 0xF0 compares 15 with 0 and uses the pattern; 0xCC has two equal halves and does not.
bool UsesPattern(BYTE rop3) { return (rop3 >> 4) != (rop3 & 0x0F); }

// Splits the index into three bits of red, three of green and two of blue, from the top down, and
// stretches each to 0..255.
std::vector<ULONG> CubePalette() {
  std::vector<ULONG> c(256);
  for (ULONG i = 0; i < 256; ++i) {
    const ULONG r = (i >> 5) & 7, g = (i >> 2) & 7, b = i & 3;
    // Repeating the three bits fills the byte evenly: 7 gives 0xE0 | 0x1C | 0x03 = 0xFF, and 4
    // gives 0x80 | 0x10 | 0x02 = 0x92. For two bits, multiplying by 0x55 does the same, as 3 *
    // 0x55 = 0xFF.
    c[i] = eng::Rgb(static_cast<BYTE>((r << 5) | (r << 2) | (r >> 1)),
                    static_cast<BYTE>((g << 5) | (g << 2) | (g >> 1)),
                    static_cast<BYTE>(b * 0x55));
  }
  return c;
}

// One line's arguments: positional tokens and key=value pairs.
class Args {
 public:
  // Starts at token 1, since token 0 is the kind of the line. The first '=' splits a token, so a
  // value may contain more of them; a token that begins with '=' stays positional, which means
  // that no key is empty. Keys are lowered, values keep their case.
  explicit Args(const std::vector<std::string>& tokens) {
    for (size_t i = 1; i < tokens.size(); ++i) {
      const std::string& t = tokens[i];
      const size_t eq = t.find('=');
      if (eq == std::string::npos || eq == 0) {
        positional_.push_back(t);
        continue;
      }
      std::string key = Lower(t.substr(0, eq));
      if (keys_.count(key)) Fail("expected each key once, '" + key + "' is given twice");
      keys_[key] = t.substr(eq + 1);
      order_.push_back(key);
    }
  }
  size_t count() const { return positional_.size(); }
  const std::string& at(size_t i) const { return positional_[i]; }
  // Too few words are marked apart from too many, because a mistyped colour read as a comment can
  // be what swallowed the missing word.
  void Positional(size_t min, size_t max, const std::string& what) const {
    if (positional_.size() < min) throw ParseFailure{"expected " + what, true};
    if (positional_.size() > max) Fail("expected " + what);
  }
  bool Has(const std::string& key) const { return keys_.count(key) != 0; }
  // Removes the key it returns. Whatever is left when the line has been read is unknown, and Done
  // reports it, so each supported key must be taken before Done is called.
  std::optional<std::string> Take(const std::string& key) {
    auto it = keys_.find(key);
    if (it == keys_.end()) return std::nullopt;
    std::string v = it->second;
    keys_.erase(it);
    return v;
  }
  // Keys that look like numbers (palette entry overrides).
  std::vector<std::pair<std::string, std::string>> TakeNumericKeys() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& k : order_) {
      auto it = keys_.find(k);
      if (it != keys_.end() && std::isdigit(static_cast<unsigned char>(k[0]))) {
        out.emplace_back(k, it->second);
        keys_.erase(it);
      }
    }
    return out;
  }
  // Call it after the last Take. The text in allowed is only for the message and decides nothing,
  // so it has to be kept in step with the Take calls by hand.
  void Done(const std::string& allowed) const {
    if (!keys_.empty()) {
      const std::string& k = keys_.begin()->first;
      Fail(allowed.empty() ? "expected no key=value arguments, not '" + k + "'"
                           : "expected one of the keys " + allowed + ", not '" + k + "'");
    }
  }

 private:
  std::vector<std::string> positional_;
  std::map<std::string, std::string> keys_;
  std::vector<std::string> order_;
};

// What a declared name stands for. All kinds share one set of names, so an image and a brush
// cannot have the same one.
enum class Kind { kClient, kImage, kBrush, kClip, kPalette, kPath, kFont, kPointer, kSaved };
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

// Turns one tokenized line at a time into an Op and keeps what later lines need to be checked
// against. A line that fails may leave this state half updated, which does not matter as long as
// parsing ends there, as it does in ParseScene.
class Parser {
 public:
  // Keeps a reference to the reader, not a copy, so the reader must outlive the parser.
  explicit Parser(const FileReader& reader) : reader_(reader) {}
  bool connectsAClient() const { return enabled_; }

  // Needs at least one token. The arguments are sorted before the kind is looked at, so a key
  // given twice is reported even on a line of unknown kind.
  Op Line(const std::vector<std::string>& tokens) {
    const std::string kind = Lower(tokens[0]);
    Args a(tokens);
    if (kind == "setting") return Setting(a);
    if (kind == "connect") return Connect(a);
    if (kind == "disconnect") return Disconnect(a);
    if (kind == "image") return Image(a);
    if (kind == "pattern") return Pattern(a);
    if (kind == "brush") return Brush(a);
    if (kind == "clip") return ClipDecl(a);
    if (kind == "palette") return Palette(a);
    if (kind == "setpalette") return SetPalette(a);
    if (kind == "paint") return Paint(a);
    if (kind == "bitblt") return BitBlt(a);
    if (kind == "copybits") return CopyBits(a);
    if (kind == "replace") return Replace(a);
    if (kind == "clientdata") return ClientData(a);
    if (kind == "invalidate") return Invalidate(a);
    if (kind == "resolution") return ResolutionLine(a);
    if (kind == "path") return PathDecl(a);
    if (kind == "stroke") return Stroke(a);
    if (kind == "font") return Font(a);
    // Both words make the same statement; type sets its typed flag, which also gives the text a
    // background by default.
    if (kind == "text" || kind == "type") return Text(a, kind == "type");
    // PointerLine handles several kinds and returns false for a word that is not one of them, so
    // that the tests below get their turn.
    if (Op op; PointerLine(kind, a, &op)) return op;
    if (kind == "check") {
      a.Positional(0, 0, "nothing after 'check'");
      a.Done("");
      NeedDevice();
      return CheckStmt{};
    }
    if (kind == "wait") {
      a.Positional(1, 1, "wait MS");
      a.Done("");
      return WaitStmt{static_cast<DWORD>(Unsigned(a.at(0), "a wait in milliseconds", kMaxWaitMs))};
    }
    Fail("expected a line kind (setting, connect, disconnect, image, pattern, brush, clip, "
         "palette, setpalette, paint, bitblt, copybits, replace, path, stroke, font, text, type, "
         "pointer, setpointer, movepointer, hidepointer, pointerthread, savescreen, restorescreen, "
         "freescreen, check, wait, clientdata, invalidate, resolution), not '" + tokens[0] + "'");
  }

 private:
  // Call it once the rest of the line has been checked, as it registers the name at once.
  void Declare(const std::string& name, Kind kind) {
    if (!IsName(name))
      Fail("expected a name (a letter, then letters, digits, '_', '-' or '.'), not '" + name + "'");
    auto it = names_.find(name);
    if (it != names_.end())
      Fail("expected a new name, '" + name + "' is already declared as " + KindName(it->second));
    names_[name] = kind;
  }
  // Returns its own argument, not the key in the map, so the reference lives only as long as the
  // string passed in.
  const std::string& Use(const std::string& name, Kind kind) {
    auto it = names_.find(name);
    if (it == names_.end())
      Fail("expected the name of a declared " + std::string(KindName(kind)) + ", '" + name +
           "' is not declared");
    if (it->second != kind)
      Fail("expected the name of a " + std::string(KindName(kind)) + ", '" + name + "' is " +
           KindName(it->second));
    return name;
  }
  // Drawing lines call this before they use screen_ or screen256_, which hold real values only
  // after the first accepted connect.
  void NeedDevice() const {
    if (!enabled_) Fail("expected a connect line before the first drawing call");
  }

  // A device colour (a pixel value) must exist in the session's colour mode.
  void DeviceColourInRange(const ColorSpec& c, const std::string& what) const {
    const ULONG colours = screen256_ ? 256 : 16;
    if (!c.rgb && c.value >= colours)
      Fail("expected " + what + " below " + std::to_string(colours) + " (the session has " +
           std::to_string(colours) + " colours), not " + std::to_string(c.value));
  }
  void BrushColoursInRange(const BrushStmt& b) const {
    // A dithered brush is always made from an RGB colour, so there is no pixel value to test.
    if (b.kind == BrushStmt::kDither) return;
    const std::string of = "brush '" + b.name + "'";
    DeviceColourInRange(b.color, "the device colour of " + of);
    // Solid brushes have no background; hatched and pattern brushes do.
    if (b.kind != BrushStmt::kSolid) DeviceColourInRange(b.background, "the background of " + of);
  }
  // Brushes declared before the session's colour mode was known are checked
  // where they are used.
  const std::string& UseBrush(const std::string& name) {
    const std::string& n = Use(name, Kind::kBrush);
    BrushColoursInRange(brushes_.at(n));
    return n;
  }
  // The right and bottom edges are exclusive, so a rectangle may end exactly at the screen's width
  // and height: 0,0,640,480 fits a 640x480 screen.
  void InScreen(const RECTL& r, const std::string& what) const {
    if (r.left < 0 || r.top < 0 || r.right > screen_.hRes || r.bottom > screen_.vRes)
      Fail("expected " + what + " inside the screen (0,0," + std::to_string(screen_.hRes) + "," +
           std::to_string(screen_.vRes) + ")");
  }

  // ---- the pointer and saved screen areas --------------------------------
  Picture Png(const std::string& file, LONG w, LONG h) {
    std::vector<BYTE> bytes;
    if (!reader_ || !reader_(file, &bytes)) Fail("expected a readable PNG file, cannot read '" + file + "'");
    Picture p;
    std::string error;
    if (!DecodePng(bytes, &p, &error)) Fail("expected a PNG file: '" + file + "' is " + error);
    if (p.width != w || p.height != h)
      Fail("expected a " + std::to_string(w) + "x" + std::to_string(h) + " picture, '" + file +
           "' is " + std::to_string(p.width) + "x" + std::to_string(p.height));
    return p;
  }
  // Fills *out and returns true when the word is one of its kinds. Returns false, with the
  // arguments untouched, when it is not; a known kind with bad arguments throws.
  bool PointerLine(const std::string& kind, Args& a, Op* out) {
    if (kind == "pointer") {
      a.Positional(2, 3, "pointer NAME MASK.png [COLOR.png] hot=X,Y");
      PointerStmt s;
      s.name = a.at(0);
      // The mask is as wide as the colour picture and twice as high. The colour picture is
      // optional and comes as a third word.
      s.mask = Png(a.at(1), 32, 64);
      if (a.count() == 3) s.colour = Png(a.at(2), 32, 32);
      auto h = a.Take("hot");
      if (!h) Fail("expected hot=X,Y: the hot spot");
      s.hot = Point(*h);
      // The hot spot must lie on the pointer itself, which is 32 by 32 pixels, so 31 is the last
      // column and row.
      if (s.hot.x < 0 || s.hot.y < 0 || s.hot.x > 31 || s.hot.y > 31) Fail("expected a hot spot within 0..31");
      a.Done("hot");
      Declare(s.name, Kind::kPointer);
      *out = s;
      return true;
    }
    if (kind == "setpointer") {
      // A second word is accepted only if it is animate. Any other goes to the branch that allows
      // a single word, and fails there with the usage text.
      if (a.count() == 2 && Lower(a.at(1)) == "animate") {
        a.Positional(2, 2, "setpointer NAME at=X,Y [animate]");
      } else {
        a.Positional(1, 1, "setpointer NAME at=X,Y [animate]");
      }
      NeedDevice();
      PointerStmt s;
      s.kind = PointerStmt::kSet;
      s.name = Use(a.at(0), Kind::kPointer);
      s.animate = a.count() == 2;
      auto at = a.Take("at");
      if (!at) Fail("expected at=X,Y: the pointer's position");
      s.at = Point(*at);
      a.Done("at");
      *out = s;
      return true;
    }
    if (kind == "movepointer") {
      a.Positional(1, 1, "movepointer X,Y");
      a.Done("");
      NeedDevice();
      PointerStmt s;
      s.kind = PointerStmt::kMove;
      s.at = Point(a.at(0));
      *out = s;
      return true;
    }
    if (kind == "hidepointer") {
      a.Positional(0, 0, "nothing after 'hidepointer'");
      a.Done("");
      NeedDevice();
      PointerStmt s;
      s.kind = PointerStmt::kHide;
      *out = s;
      return true;
    }
    if (kind == "pointerthread") {
      a.Positional(1, 1, "pointerthread on|off");
      a.Done("");
      // No device is needed for this kind, so the line may stand before the first connect.
      const std::string v = Lower(a.at(0));
      if (v != "on" && v != "off") Fail("expected on or off, not '" + a.at(0) + "'");
      PointerStmt s;
      s.kind = PointerStmt::kThread;
      s.on = v == "on";
      *out = s;
      return true;
    }
    if (kind == "savescreen") {
      a.Positional(2, 2, "savescreen NAME RECT");
      a.Done("");
      NeedDevice();
      SaveScreenStmt s;
      s.name = a.at(0);
      s.rect = Rect(a.at(1));
      // The area is tested against the screen of the first accepted connection, so this must come
      // after NeedDevice.
      InScreen(s.rect, "the saved area");
      Declare(s.name, Kind::kSaved);
      *out = s;
      return true;
    }
    if (kind == "restorescreen" || kind == "freescreen") {
      a.Positional(1, 1, kind + " NAME" + (kind == "restorescreen" ? " [at=X,Y]" : ""));
      NeedDevice();
      SaveScreenStmt s;
      s.kind = kind == "freescreen" ? SaveScreenStmt::kFree : SaveScreenStmt::kRestore;
      s.name = Use(a.at(0), Kind::kSaved);
      if (auto at = a.Take("at"); at && s.kind == SaveScreenStmt::kRestore) s.at = Point(*at);
      a.Done(s.kind == SaveScreenStmt::kRestore ? "at" : "");
      // The name may be saved again once its area is given back.
      names_.erase(s.name);
      *out = s;
      return true;
    }
    return false;
  }

  // Needs no connection, so settings can be placed ahead of the connect line. Without key= the
  // value goes under kVexl16Key.
  Op Setting(Args& a) {
    a.Positional(2, 2, "setting NAME VALUE [key=KEY]");
    SettingStmt s;
    s.name = a.at(0);
    s.value = Unsigned(a.at(1), "a value");
    s.key = kVexl16Key;
    if (auto k = a.Take("key")) {
      // Two short words stand for fixed registry paths, in any case. Any other text that is not
      // empty is used as the path exactly as written.
      const std::string lk = Lower(*k);
      if (lk == "vexl16") s.key = kVexl16Key;
      else if (lk == "fontdpi")
        s.key = "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\FontDPI";
      else if (!k->empty()) s.key = *k;
      else Fail("expected a key path after 'key='");
    }
    a.Done("key");
    return s;
  }

  // Starts from defaults of 256 colours, 640x480, a large cache of 1 MB and a tiny cache of 8192,
  // then lets the keys change them. The steps from PrefsFor on edit the same structure, so their
  // order decides which key wins.
  Op Connect(Args& a) {
    a.Positional(1, 1, "connect NAME [key=value ...]");
    const std::string name = a.at(0);
    auto it = names_.find(name);
    // The name of a client stays declared after a disconnect or a refused connection, so it may
    // connect again; only a client that is still connected is turned away.
    if (it != names_.end() && it->second == Kind::kClient) {
      if (connected_.count(name)) Fail("expected a client that is not connected, '" + name + "' is");
    } else {
      Declare(name, Kind::kClient);
    }
    bool is256 = true;
    if (auto v = a.Take("colors")) {
      if (*v == "256") is256 = true;
      else if (*v == "16") is256 = false;
      else Fail("expected colors=16 or colors=256, not '" + *v + "'");
    }
    vx::client::Resolution res{640, 480};
    if (auto v = a.Take("res")) res = Size(*v);
    ULONG large = 1024 * 1024;
    USHORT tiny = 8192;
    if (auto v = a.Take("large")) large = Unsigned(*v, "a large cache size");
    if (auto v = a.Take("tiny")) tiny = static_cast<USHORT>(Unsigned(*v, "a tiny cache size", 0xFFFF));
    ConnectStmt c;
    c.client = name;
    c.prefs = vx::client::PrefsFor(is256, res, large, tiny);
    // Replaces both capability words as a whole. It has to come before anyres= and dim=, which
    // change single bits in them and would otherwise be overwritten.
    if (auto v = a.Take("caps")) {
      const ULONG caps = Unsigned(*v, "graphics caps");
      c.prefs.preference.graphicsCaps = caps;
      c.prefs.capability.graphicsCaps = caps;
    }
    if (auto v = a.Take("capcolors"))
      c.prefs.capability.colorCaps = static_cast<USHORT>(Unsigned(*v, "capability colour caps", 0xFFFF));
    // The list replaces the one PrefsFor made: capres=640x480,800x600 leaves exactly these two.
    if (auto v = a.Take("capres")) {
      c.prefs.capability.resolutions.clear();
      for (auto part : Split(*v, ',')) c.prefs.capability.resolutions.push_back(Size(part));
    }
    if (auto v = a.Take("anyres")) {
      // Changes the capability word only; the preference word stays as it was.
      if (Unsigned(*v, "anyres=0 or 1", 1)) c.prefs.capability.graphicsCaps |= vx::client::caps::kAnyResolution;
      else c.prefs.capability.graphicsCaps &= ~vx::client::caps::kAnyResolution;
    }
    // Asked before Take removes the key. dim= needs to know later whether the version was chosen
    // in the line, because a chosen version is not raised.
    const bool versionGiven = a.Has("version");
    if (auto v = a.Take("version")) {
      const auto p = Split(*v, '-');
      if (p.size() != 2) Fail("expected version=LOW-HIGH, not '" + *v + "'");
      c.prefs.versionLow = static_cast<BYTE>(Unsigned(p[0], "a version", 255));
      c.prefs.versionHigh = static_cast<BYTE>(Unsigned(p[1], "a version", 255));
    }
    if (auto v = a.Take("module")) c.prefs.hostModule = *v;
    // Besides the two sizes, this sets the disk cache flag in both the preference and the
    // capability word, so the one key is enough to turn the cache on.
    if (auto v = a.Take("dim")) {
      const auto p = Split(*v, ',');
      if (p.size() != 2) Fail("expected dim=CACHESIZE,MINBITMAPSIZE, not '" + *v + "'");
      c.prefs.dimCacheSize = Unsigned(p[0], "a DIM cache size");
      c.prefs.dimMinBitmapSize = Unsigned(p[1], "a DIM minimum bitmap size");
      c.prefs.dimFsOverhead = vx::client::DimStore::kFileOverhead;
      c.prefs.preference.graphicsCaps |= vx::client::caps::kDimCache;
      c.prefs.capability.graphicsCaps |= vx::client::caps::kDimCache;
      // The persistent cache needs protocol version 3 on the client's side.
      if (!versionGiven && c.prefs.versionHigh < 3) c.prefs.versionHigh = 3;
    }
    if (auto v = a.Take("expect")) {
      if (Lower(*v) != "refused" && Lower(*v) != "accepted")
        Fail("expected expect=refused or expect=accepted, not '" + *v + "'");
      c.expectRefused = Lower(*v) == "refused";
    }
    a.Done("colors, res, large, tiny, caps, capcolors, capres, anyres, version, module, dim, expect");
    // A connection that should be refused leaves no trace but its name: it is not listed as
    // connected, does not fix the screen and does not satisfy NeedDevice. A scene with only such
    // lines therefore fails in ParseScene.
    if (c.expectRefused) return c;
    connected_.insert(name);
    // Later connections leave the screen alone. Rectangles and device colours are measured against
    // the first one, even if a later client asks for another size.
    if (!enabled_) {
      // The first connection fixes the screen; the engine enables the device.
      enabled_ = true;
      screen_ = res;
      screen256_ = is256;
    }
    return c;
  }

  // clientdata HEXBYTES... [expect=N]: the bytes of one message, in pairs of
  // hex digits, any number per token.
  Op ClientData(Args& a) {
    a.Positional(1, 64, "clientdata HEXBYTES... [expect=RESULT]");
    ClientDataStmt c;
    for (size_t i = 0; i < a.count(); ++i) {
      const std::string& t = a.at(i);
      // The pairs may not straddle two tokens: "0a1b 2c" gives the bytes 0A 1B 2C, but "0a1 b2c"
      // is refused. IsHex also turns away an empty token.
      if (t.size() % 2 != 0 || !IsHex(t))
        Fail("expected bytes as pairs of hex digits, not '" + t + "'");
      for (size_t k = 0; k < t.size(); k += 2)
        c.bytes.push_back(static_cast<BYTE>(std::stoul(t.substr(k, 2), nullptr, 16)));
    }
    if (auto v = a.Take("expect")) c.expect = Unsigned(*v, "an expected result");
    a.Done("expect");
    NeedDevice();
    return c;
  }

  // invalidate L,T,R,B: any rectangle (the driver cuts it to the screen).
  Op Invalidate(Args& a) {
    a.Positional(1, 1, "invalidate LEFT,TOP,RIGHT,BOTTOM");
    a.Done("");
    NeedDevice();
    InvalidateStmt inv;
    // Uses TryRect rather than Rect, so that empty, inverted and off-screen rectangles can be sent
    // as well. The coordinates still have to be within -32768 to 32768.
    if (!TryRect(a.at(0), &inv.rect))
      Fail("expected a rectangle left,top,right,bottom, not '" + a.at(0) + "'");
    return inv;
  }

  // resolution [WxH]: the negotiated mode, checked against WxH when given.
  Op ResolutionLine(Args& a) {
    a.Positional(0, 1, "resolution [WIDTHxHEIGHT]");
    a.Done("");
    NeedDevice();
    ResolutionStmt r;
    if (a.count() == 1) r.expect = Size(a.at(0));
    return r;
  }

  Op Disconnect(Args& a) {
    a.Positional(1, 1, "disconnect NAME");
    a.Done("");
    const std::string& name = Use(a.at(0), Kind::kClient);
    // erase returns how many entries it removed, so one call both tests for the client and takes
    // it off the list. The name itself stays declared.
    if (!connected_.erase(name)) Fail("expected a connected client, '" + name + "' is not connected");
    return DisconnectStmt{name};
  }

  // Returns no value when the key is absent. Formats above 8 bpp hold colours directly and take no
  // palette, so the key is an error there.
  std::optional<std::vector<ULONG>> ImagePalette(Args& a, ULONG format) {
    auto v = a.Take("palette");
    if (!v) return std::nullopt;
    if (format != BMF_1BPP && format != BMF_4BPP && format != BMF_8BPP)
      Fail("expected palette= only for 1, 4 or 8 bpp");
    // A copy, since it may be cut to what the format can index: a palette of 256 colours used at 4
    // bpp keeps its first 16, while the declared palette stays whole for other lines.
    std::vector<ULONG> colors = palettes_.at(Use(*v, Kind::kPalette));
    const size_t max = format == BMF_1BPP ? 2 : format == BMF_4BPP ? 16 : 256;
    if (colors.size() > max) colors.resize(max);
    return colors;
  }

  // The result is a BMF_ format, not a bit count. FormatForBpp gives 0 for a depth it does not
  // know, which is how bpp=5 is caught; the limit of 64 only stops large numbers early.
  ULONG Bpp(Args& a, ULONG def) {
    auto v = a.Take("bpp");
    if (!v) return FormatForBpp(def);
    const ULONG f = FormatForBpp(Unsigned(*v, "bpp=1, 4, 8, 16, 24 or 32", 64));
    if (f == 0) Fail("expected bpp=1, 4, 8, 16, 24 or 32, not '" + *v + "'");
    return f;
  }

  Op Image(Args& a) {
    a.Positional(2, 2, "image NAME FILE.png [bpp=N] [palette=NAME]");
    ImageStmt s;
    s.name = a.at(0);
    s.format = Bpp(a, 8);
    s.palette = ImagePalette(a, s.format);
    a.Done("bpp, palette");
    s.picture = ReadPicture(a.at(1));
    Declare(s.name, Kind::kImage);
    // The size and format are kept for later lines: source areas and replacements are measured
    // against them, and a mask must be 1 bpp.
    images_[s.name] = {s.picture.width, s.picture.height, s.format};
    return s;
  }

  // Builds an image from rows of hex digits. Each digit gives four pixels from its highest bit
  // down, 1 for white and 0 for black, so a row F0 is four white pixels and then four black ones.
  Op Pattern(Args& a) {
    if (a.count() < 2) Fail("expected pattern NAME ROW ROW ... (rows of hex digits, 1 bits white)");
    ImageStmt s;
    s.name = a.at(0);
    s.format = Bpp(a, 1);
    s.palette = ImagePalette(a, s.format);
    a.Done("bpp, palette");
    // The first row sets the width for all: at four pixels a digit, 16 digits make the limit of 64
    // pixels. An empty first row gets past this test, but IsHex refuses it in the loop.
    const size_t digits = a.at(1).size();
    if (digits > 16) Fail("expected rows of at most 16 hex digits");
    s.picture.width = static_cast<LONG>(digits * 4);
    s.picture.height = static_cast<LONG>(a.count() - 1);
    if (s.picture.height > 64) Fail("expected at most 64 rows");
    for (size_t r = 1; r < a.count(); ++r) {
      const std::string& row = a.at(r);
      if (!IsHex(row) || row.size() != digits)
        Fail("expected a row of " + std::to_string(digits) + " hex digits, not '" + row + "'");
      for (char c : row) {
        const int v = std::stoi(std::string(1, c), nullptr, 16);
        for (int b = 3; b >= 0; --b)
          s.picture.pixels.push_back((v >> b) & 1 ? eng::Rgb(255, 255, 255) : eng::Rgb(0, 0, 0));
      }
    }
    Declare(s.name, Kind::kImage);
    images_[s.name] = {s.picture.width, s.picture.height, s.format};
    return s;
  }

  Op Brush(Args& a) {
    if (a.count() < 2) Fail("expected brush NAME solid|hatch|pattern|dither ...");
    BrushStmt s;
    s.name = a.at(0);
    const std::string kind = Lower(a.at(1));
    if (kind == "solid" || kind == "dither") {
      a.Positional(3, 3, "brush NAME " + kind + " COLOUR");
      s.kind = kind == "solid" ? BrushStmt::kSolid : BrushStmt::kDither;
      s.color = kind == "solid" ? Color(a.at(2)) : ColorSpec{true, Rgb(a.at(2))};
      a.Done("");
    } else if (kind == "hatch" || kind == "pattern") {
      a.Positional(3, 3, "brush NAME " + kind + (kind == "hatch" ? " STYLE" : " IMAGE") + " [fg=COLOUR] [bg=COLOUR]");
      if (kind == "hatch") {
        s.kind = BrushStmt::kHatch;
        auto h = Named(kHatches, a.at(2), "hs_");
        if (!h) Fail("expected a hatch style (horizontal, vertical, fdiagonal, bdiagonal, cross, diagcross), not '" + a.at(2) + "'");
        s.hatch = *h;
      } else {
        s.kind = BrushStmt::kPattern;
        s.pattern = Use(a.at(2), Kind::kImage);
      }
      // Black on white unless fg= or bg= says otherwise. Solid and dithered brushes take their one
      // colour as a word and accept no keys.
      s.color = ColorSpec{true, eng::Rgb(0, 0, 0)};
      s.background = ColorSpec{true, eng::Rgb(255, 255, 255)};
      if (auto v = a.Take("fg")) s.color = Color(*v);
      if (auto v = a.Take("bg")) s.background = Color(*v);
      a.Done("fg, bg");
    } else {
      Fail("expected a brush kind (solid, hatch, pattern, dither), not '" + a.at(1) + "'");
    }
    // Before the first connection the number of colours is unknown, so the test waits until
    // UseBrush meets the brush in a drawing line.
    if (enabled_) BrushColoursInRange(s);
    Declare(s.name, Kind::kBrush);
    brushes_[s.name] = s;
    return s;
  }

  Op ClipDecl(Args& a) {
    if (a.count() < 2) Fail("expected clip NAME RECT [RECT ...]");
    a.Done("");
    ClipStmt s;
    s.name = a.at(0);
    // Rectangles are not tested against the screen here, because a clip may be declared before the
    // connect line. TakeClip does it at each use.
    for (size_t i = 1; i < a.count(); ++i) s.rects.push_back(Rect(a.at(i)));
    Declare(s.name, Kind::kClip);
    clips_[s.name] = s.rects;
    return s;
  }

  // Makes the base colours by the chosen method, then applies INDEX=#RRGGBB overrides to them. The
  // overrides work with each of the methods.
  Op Palette(Args& a) {
    if (a.count() < 2) Fail("expected palette NAME colors|ramp|cube|standard16 ...");
    PaletteStmt s;
    s.name = a.at(0);
    const std::string kind = Lower(a.at(1));
    if (kind == "colors") {
      // The name and the method are words too, so 3 to 258 words mean 1 to 256 colours.
      if (a.count() < 3 || a.count() > 258) Fail("expected palette NAME colors #RRGGBB ... (1 to 256 colours)");
      for (size_t i = 2; i < a.count(); ++i) s.colors.push_back(Rgb(a.at(i)));
    } else if (kind == "ramp") {
      a.Positional(4, 4, "palette NAME ramp #FROM #TO [count=N]");
      const ULONG from = Rgb(a.at(2)), to = Rgb(a.at(3));
      ULONG n = 256;
      if (auto v = a.Take("count")) n = Unsigned(*v, "count=2 to 256", 256);
      // The last step divides by n - 1, so a ramp needs at least two entries.
      if (n < 2) Fail("expected count=2 to 256");
      for (ULONG i = 0; i < n; ++i) {
        auto ch = [&](int shift) {
          const long f = static_cast<long>((from >> shift) & 0xFF), t = static_cast<long>((to >> shift) & 0xFF);
          // Runs from the first colour at i = 0 to exactly the second at i = n - 1, in whole
          // numbers. From 0 to 255 with count=3 the values are 0, 127 and 255. The type is signed
          // because the difference is negative when a channel falls.
          return static_cast<BYTE>(f + (t - f) * static_cast<long>(i) / static_cast<long>(n - 1));
        };
        s.colors.push_back(eng::Rgb(ch(0), ch(8), ch(16)));
      }
    } else if (kind == "cube") {
      a.Positional(2, 2, "palette NAME cube");
      s.colors = CubePalette();
    } else if (kind == "standard16") {
      a.Positional(2, 2, "palette NAME standard16");
      s.colors.assign(eng::kStandard16.begin(), eng::kStandard16.end());
    } else if (kind == "device") {
      a.Positional(2, 2, "palette NAME device");
      NeedDevice();
      s.device = true;
      // The zeros only fill the palette to the size of the session's colour mode, 256 or 16
      // entries, which is why this method needs a connection.
      s.colors.assign(screen256_ ? 256 : 16, 0);
    } else {
      Fail("expected a palette kind (colors, ramp, cube, standard16, device), not '" + a.at(1) + "'");
    }
    for (auto& [k, v] : a.TakeNumericKeys()) {
      const ULONG i = Unsigned(k, "a palette index", 255);
      if (s.device && i >= s.colors.size())
        Fail("expected an index below the device palette's " + std::to_string(s.colors.size()) + " entries");
      // An index past the end lengthens the palette and fills the gap with black: with three
      // colours, 5=#FF0000 makes six entries, of which 3 and 4 are black. A device palette has a
      // fixed size and was refused above.
      if (i >= s.colors.size()) s.colors.resize(i + 1, eng::Rgb(0, 0, 0));
      s.colors[i] = Rgb(v);
      // Also kept apart from the colours, so that the entries set by hand can still be told from
      // those made by the method.
      s.overrides.emplace_back(i, s.colors[i]);
    }
    a.Done(kind == "ramp" ? "count, INDEX" : "INDEX");
    Declare(s.name, Kind::kPalette);
    palettes_[s.name] = s.colors;
    return s;
  }

  Op SetPalette(Args& a) {
    a.Positional(1, 1, "setpalette PALETTE [start=N] [count=N]");
    NeedDevice();
    SetPaletteStmt s;
    s.palette = Use(a.at(0), Kind::kPalette);
    const ULONG size = static_cast<ULONG>(palettes_.at(s.palette).size());
    if (auto v = a.Take("start")) s.start = Unsigned(*v, "start", 255);
    // By default everything from start to the end: a palette of 16 with start=10 gives 6. A start
    // past the end gives 0 instead of wrapping the unsigned difference, and the test below refuses
    // it.
    s.count = size > s.start ? size - s.start : 0;
    if (auto v = a.Take("count")) s.count = Unsigned(*v, "count", 256);
    a.Done("start, count");
    // The sum cannot overflow, as start is at most 255 and count at most 256.
    if (s.count == 0 || s.start + s.count > size)
      Fail("expected start and count within the palette's " + std::to_string(size) + " entries");
    return s;
  }

  // No value means that the line has no clip, which callers must tell from a list of rectangles;
  // Paint insists on one. Whatever the form, each rectangle must lie inside the screen.
  ClipSpec TakeClip(Args& a) {
    auto v = a.Take("clip");
    if (!v) return std::nullopt;
    if (v->empty()) Fail("expected clip=RECT or clip=CLIP, not an empty value");
    std::vector<RECTL> rects;
    // What is not a name is read as a rectangle, so that its error says what is wrong.
    if (!IsName(*v)) rects.push_back(Rect(*v));
    else rects = clips_.at(Use(*v, Kind::kClip));
    for (const RECTL& c : rects) InScreen(c, "the clip rectangles");
    return rects;
  }

  // Checks that a source area of the destination's size lies in the source.
  void SourceFits(const SourceSpec& src, const RECTL& dst) {
    LONG w = screen_.hRes, h = screen_.vRes;
    std::string what = "the screen";
    if (!src.screen) {
      const ImageInfo& info = images_.at(src.image);
      w = info.width;
      h = info.height;
      what = "image '" + src.image + "' (" + std::to_string(w) + "x" + std::to_string(h) + ")";
    }
    if (src.at.x < 0 || src.at.y < 0 || src.at.x + (dst.right - dst.left) > w ||
        src.at.y + (dst.bottom - dst.top) > h)
      Fail("expected the source area at " + std::to_string(src.at.x) + "," +
           std::to_string(src.at.y) + " of the destination's size inside " + what);
  }

  SourceSpec TakeSource(Args& a, const std::string& value) {
    SourceSpec s;
    // The word screen, in any case, means the screen even if an image has that name. Without at=
    // the area starts at the default position of SourceSpec.
    if (Lower(value) == "screen") s.screen = true;
    else s.image = Use(value, Kind::kImage);
    if (auto v = a.Take("at")) s.at = Point(*v);
    return s;
  }

  // ---- fonts and strings ----------------------------------------------------
  Op Font(Args& a) {
    a.Positional(3, 5, "font NAME FAMILY SIZE [bold] [italic]");
    FontStmt s;
    s.name = a.at(0);
    // Declare tests the name as well, but only at the end of the line; asking here reports a bad
    // name before a bad family or size.
    if (!IsName(s.name)) Fail("expected a font name, not '" + s.name + "'");
    s.family = Lower(a.at(1));
    if (s.family != "sans" && s.family != "serif" && s.family != "mono")
      Fail("expected the family sans, serif or mono, not '" + a.at(1) + "'");
    s.points = Unsigned(a.at(2), "a size in points", 72);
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

  Op Text(Args& a, bool typed) {
    const char* usage = "text FONT X,Y \"STRING\" [fore=COLOR] [back=COLOR] [opaque|opaque=RECT] "
                        "[clip=RECT|CLIP] [underline] [strikeout] [extra=RECT] [batch=N]";
    NeedDevice();
    TextStmt s;
    s.typed = typed;
    // A string with an '=' after its first character, such as "a=b", would be sorted as a key and
    // a value. Written as s="a=b" it arrives whole, because only the first '=' splits. The string
    // then is not a positional word, so one word less is needed.
    auto str = a.Take("s");
    a.Positional(str ? 2 : 3, 6, usage);
    s.font = Use(a.at(0), Kind::kFont);
    s.at = Point(a.at(1));
    s.text = str ? *str : a.at(2);
    if (s.text.empty()) Fail("expected a string of at least one character");
    for (size_t i = str ? 2 : 3; i < a.count(); ++i) {
      const std::string w = Lower(a.at(i));
      // The word opaque only sets a flag. The key opaque=RECT, read further down, gives the
      // rectangle itself; a line may have either or both.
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
    // Opaque and typed text need a background colour, so white stands in if back= is absent. Other
    // text keeps no background.
    if ((s.opaque || s.opaqueRect || typed) && !s.back) s.back = std::make_pair(true, eng::Rgb(255, 255, 255));
    s.clip = TakeClip(a);
    if (auto v = a.Take("extra")) s.extra.push_back(Rect(*v));
    if (auto v = a.Take("batch")) s.batch = Unsigned(*v, "a batch size", 1000);
    a.Done("s, fore, back, opaque, clip, extra, batch");
    return s;
  }

  Op Paint(Args& a) {
    a.Positional(0, 0, "paint clip=RECT|CLIP brush=BRUSH [mix=MIX] [org=X,Y]");
    NeedDevice();
    PaintStmt s;
    s.clip = TakeClip(a);
    // Unlike the other drawing lines, paint has no destination rectangle: the clip is the area, so
    // it cannot be left out.
    if (!s.clip) Fail("expected clip=RECT or clip=CLIP: the area to paint");
    auto b = a.Take("brush");
    if (!b) Fail("expected brush=BRUSH");
    s.brush = UseBrush(*b);
    if (auto v = a.Take("mix")) s.mix = Mix(*v);
    if (auto v = a.Take("org")) s.org = Point(*v);
    a.Done("clip, brush, mix, org");
    return s;
  }

  // Reads all the parts first and settles the raster operation after them, because its default
  // depends on which parts are there. The last tests then make sure that each operand the
  // operation uses was given.
  Op BitBlt(Args& a) {
    a.Positional(0, 0, "bitblt dst=RECT [rop=ROP] [src=IMAGE|screen at=X,Y] [mask=IMAGE maskat=X,Y] [brush=BRUSH org=X,Y] [clip=RECT|CLIP]");
    NeedDevice();
    BitBltStmt s;
    auto d = a.Take("dst");
    if (!d) Fail("expected dst=RECT");
    s.dst = Rect(*d);
    InScreen(s.dst, "the destination");
    if (auto v = a.Take("src")) {
      s.source = TakeSource(a, *v);
      SourceFits(*s.source, s.dst);
    } else if (a.Take("at")) {
      Fail("expected at= only with src=");
    }
    if (auto v = a.Take("brush")) {
      s.brush = UseBrush(*v);
      // org= is taken only along with brush=. On its own it stays among the keys and Done refuses
      // the line; maskat= without mask= ends the same way.
      if (auto o = a.Take("org")) s.org = Point(*o);
    }
    if (auto v = a.Take("mask")) {
      s.mask = Use(*v, Kind::kImage);
      if (images_.at(*s.mask).format != BMF_1BPP) Fail("expected a 1 bpp image as the mask");
      if (auto m = a.Take("maskat")) s.maskAt = Point(*m);
      // The mask is measured like a source: an area as large as the destination, starting at
      // maskat, must lie inside the mask image.
      SourceSpec m;
      m.image = *s.mask;
      m.at = s.maskAt;
      SourceFits(m, s.dst);
    }
    // Without rop=, a source means SRCCOPY and otherwise a brush means PATCOPY; if both are given,
    // the source decides.
    if (auto v = a.Take("rop")) s.rop4 = Rop(*v);
    else if (s.source) s.rop4 = 0xCCCC;
    else if (s.brush) s.rop4 = 0xF0F0;
    else Fail("expected rop=ROP (or src= or brush=)");
    s.clip = TakeClip(a);
    a.Done("dst, rop, src, at, mask, maskat, brush, org, clip");
    // The low byte applies where the mask is set and the high byte where it is not, so both are
    // checked for their operands. 0xAACC needs a source for its 0xCC half, and also a mask,
    // because the halves differ.
    const BYTE fore = static_cast<BYTE>(s.rop4), back = static_cast<BYTE>(s.rop4 >> 8);
    if ((UsesSource(fore) || UsesSource(back)) && !s.source)
      Fail("expected src=: the raster operation uses a source");
    if ((UsesPattern(fore) || UsesPattern(back)) && !s.brush)
      Fail("expected brush=: the raster operation uses a pattern");
    if (fore != back && !s.mask) Fail("expected mask=: the ROP4's two halves differ");
    return s;
  }

  Op CopyBits(Args& a) {
    a.Positional(0, 0, "copybits dst=RECT src=IMAGE|screen [at=X,Y] [clip=RECT|CLIP]");
    NeedDevice();
    CopyBitsStmt s;
    auto d = a.Take("dst");
    if (!d) Fail("expected dst=RECT");
    s.dst = Rect(*d);
    InScreen(s.dst, "the destination");
    auto v = a.Take("src");
    if (!v) Fail("expected src=IMAGE or src=screen");
    s.source = TakeSource(a, *v);
    SourceFits(s.source, s.dst);
    s.clip = TakeClip(a);
    a.Done("dst, src, at, clip");
    return s;
  }

  Op Replace(Args& a) {
    a.Positional(2, 2, "replace IMAGE FILE.png [at=X,Y]");
    ReplaceStmt s;
    s.image = Use(a.at(0), Kind::kImage);
    if (auto v = a.Take("at")) s.at = Point(*v);
    a.Done("at");
    s.picture = ReadPicture(a.at(1));
    const ImageInfo& info = images_.at(s.image);
    // The new picture may be smaller than the image but must lie inside it entirely, since the
    // image keeps its declared size.
    if (s.at.x < 0 || s.at.y < 0 || s.at.x + s.picture.width > info.width ||
        s.at.y + s.picture.height > info.height)
      Fail("expected the picture (" + std::to_string(s.picture.width) + "x" +
           std::to_string(s.picture.height) + ") at " + std::to_string(s.at.x) + "," +
           std::to_string(s.at.y) + " inside image '" + s.image + "' (" + std::to_string(info.width) +
           "x" + std::to_string(info.height) + ")");
    return s;
  }

  // An empty FileReader counts as an unreadable file, so a scene without pictures can be parsed
  // without a reader.
  Picture ReadPicture(const std::string& file) {
    std::vector<BYTE> bytes;
    if (!reader_ || !reader_(file, &bytes)) Fail("expected a readable PNG file, cannot read '" + file + "'");
    Picture picture;
    std::string error;
    if (!DecodePng(bytes, &picture, &error)) Fail("expected a PNG file: '" + file + "' is " + error);
    return picture;
  }

  // ---- paths and strokes ----------------------------------------------------
  // A pixel coordinate with up to four binary places (x.5, x.25, x.0625 ...) as 28.4.
  static FIX PixelFix(std::string_view s, const std::string& what) {
    const std::string t(s);
    char* end = nullptr;
    const double v = std::strtod(t.c_str(), &end);
    // Written as a negated range so that NaN, for which each comparison is false, is refused as
    // well. The limit also keeps the result, at most 1600000, inside a 32-bit FIX.
    if (t.empty() || end != t.c_str() + t.size() || !(v >= -100000.0 && v <= 100000.0))
      Fail("expected " + what + " (pixels from -100000 to 100000, e.g. 12 or 12.5), not '" + t + "'");
    return static_cast<FIX>(std::lround(v * 16));
  }
  static POINTFIX FixPoint(std::string_view s) {
    const auto p = Split(s, ',');
    if (p.size() != 2) Fail("expected a point x,y, not '" + std::string(s) + "'");
    return POINTFIX{PixelFix(p[0], "x"), PixelFix(p[1], "y")};
  }

  Op PathDecl(Args& a) {
    if (a.count() < 3) Fail("expected path NAME move X,Y line X,Y ... (or ellipse L,T,R,B)");
    PathStmt s;
    s.name = a.at(0);
    // Points at the step that collects points, and is null when none may follow. Adding to s.steps
    // can move its elements, so it is set again after each push_back and never used across one.
    PathStep* cur = nullptr;
    bool figure = false;
    for (size_t i = 1; i < a.count(); ++i) {
      const std::string w = Lower(a.at(i));
      if (w == "move" || w == "line" || w == "bezier") {
        if (w != "move" && !figure) Fail("expected 'move X,Y' before '" + w + "'");
        s.steps.push_back({w == "move" ? PathStep::kMove : w == "line" ? PathStep::kLine : PathStep::kBezier, {}});
        cur = &s.steps.back();
        figure = true;
      } else if (w == "close") {
        if (!figure) Fail("expected a figure before 'close'");
        s.steps.push_back({PathStep::kClose, {}});
        cur = nullptr;
        // A closed figure is finished, so line and bezier need a new move first. An ellipse is a
        // figure of its own and ends the current one in the same way.
        figure = false;
      } else if (w == "ellipse") {
        if (i + 1 >= a.count()) Fail("expected ellipse L,T,R,B");
        const auto p = Split(a.at(++i), ',');
        if (p.size() != 4) Fail("expected ellipse L,T,R,B, not '" + a.at(i) + "'");
        s.steps.push_back({PathStep::kEllipse,
                           {POINTFIX{PixelFix(p[0], "left"), PixelFix(p[1], "top")},
                            POINTFIX{PixelFix(p[2], "right"), PixelFix(p[3], "bottom")}}});
        cur = nullptr;
        figure = false;
      } else if (cur != nullptr) {
        cur->points.push_back(FixPoint(a.at(i)));
        if (cur->kind == PathStep::kMove && cur->points.size() > 1)
          Fail("expected one point after 'move', then 'line' or 'bezier'");
      } else {
        Fail("expected move, line, bezier, close or ellipse, not '" + a.at(i) + "'");
      }
    }
    // Whether a step has enough points is known only when the next keyword or the end is reached,
    // so this is checked after the loop.
    for (const PathStep& st : s.steps) {
      if ((st.kind == PathStep::kMove || st.kind == PathStep::kLine) && st.points.empty())
        Fail("expected points after 'move' and 'line'");
      // Each curve starts where the last one ended, so it adds three points and one bezier step
      // may hold several: six points make two curves.
      if (st.kind == PathStep::kBezier && (st.points.empty() || st.points.size() % 3 != 0))
        Fail("expected three points (two control points and the end) per Bezier curve");
    }
    a.Done("");
    Declare(s.name, Kind::kPath);
    return s;
  }

  Op Stroke(Args& a) {
    a.Positional(1, 1, "stroke PATH color=COLOUR [mix=MIX] [style=alternate|D,G,...] [startgap=1] [state=N] [clip=RECT|CLIP]");
    NeedDevice();
    StrokeStmt s;
    s.path = Use(a.at(0), Kind::kPath);
    auto c = a.Take("color");
    if (!c) Fail("expected color=COLOUR");
    s.color = Color(*c);
    if (auto v = a.Take("mix")) s.mix = Mix(*v);
    if (auto v = a.Take("style")) {
      // The word alternate sets a flag, solid leaves the style empty, and anything else is read as
      // a list of lengths: style=3,1 stores 3 and 1. Zero lengths are refused.
      if (Lower(*v) == "alternate") {
        s.fl |= LA_ALTERNATE;
      } else if (Lower(*v) != "solid") {
        for (const auto& e : Split(*v, ',')) {
          const ULONG n = Unsigned(e, "a style element", STYLE_MAX_VALUE);
          if (n == 0) Fail("expected a style element from 1 to " + std::to_string(STYLE_MAX_VALUE) + ", not 0");
          s.style.push_back(static_cast<FLOAT_LONG>(n));
        }
        if (s.style.empty()) Fail("expected style=alternate, solid or dash,gap,...");
      }
    }
    if (auto v = a.Take("startgap"))
      if (Unsigned(*v, "startgap=0 or 1", 1)) s.fl |= LA_STARTGAP;
    if (auto v = a.Take("state")) s.state = static_cast<FLOAT_LONG>(Unsigned(*v, "a style state"));
    s.clip = TakeClip(a);
    a.Done("color, mix, style, startgap, state, clip");
    return s;
  }

  // What the checks need to know about an image; its pixels stay in the statement.
  struct ImageInfo {
    LONG width = 0;
    LONG height = 0;
    ULONG format = 0;
  };
  // Whole brushes are kept, because their device colours are tested again at each use.
  std::map<std::string, BrushStmt> brushes_;
  const FileReader& reader_;
  // The one place that says whether a name is taken. The maps for brushes, images, clips and
  // palettes are read with at() after Use has found the name here with the right kind, so a
  // declaration must fill both.
  std::map<std::string, Kind> names_;
  std::map<std::string, ImageInfo> images_;
  std::map<std::string, std::vector<RECTL>> clips_;
  std::map<std::string, std::vector<ULONG>> palettes_;
  std::set<std::string> connected_;
  // True from the first connect line that is not marked expect=refused, and never reset:
  // disconnecting the last client does not change it.
  bool enabled_ = false;
  bool screen256_ = true;
  // Set together with enabled_ and screen256_, and fixed from then on.
  vx::client::Resolution screen_;
};

// Lines end in LF, CR LF or a lone CR.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(std::move(line));
      // A string that has been moved from has no specified content, so it is cleared before it is
      // filled again.
      line.clear();
      // Skips the LF of a CR LF pair, which would otherwise count as a second, empty line.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

// '#' and six letters or digits: meant as a colour.
bool LooksLikeColour(std::string_view t) {
  return t.size() == 7 && t[0] == '#' && std::all_of(t.begin() + 1, t.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) != 0;
         });
}

}  // namespace

bool ParseScene(const std::string& text, const std::string& file, const FileReader& reader,
                Scene* out, SceneError* error) {
  // Built aside and moved to *out only at the end, so a failed parse leaves the caller's scene as
  // it was.
  Scene scene;
  scene.file = file;
  Parser parser(reader);
  int number = 0;
  for (std::string line : SplitLines(text)) {
    ++number;
    // Drops a UTF-8 byte order mark, which would otherwise become part of the first word.
    if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
    // Declared outside the try block because the handler needs it.
    std::string comment;
    try {
      std::string code;
      const std::vector<std::string> tokens = Tokenize(line, &code, &comment);
      if (tokens.empty()) continue;
      scene.statements.push_back(Statement{number, code, parser.Line(tokens)});
    } catch (const ParseFailure& f) {
      std::string what = f.what;
      // A mistyped colour starts a comment; name it rather than the word it took.
      if (f.tooFewWords && LooksLikeColour(comment))
        what = "expected a colour #RRGGBB, not '" + comment + "' (read as the start of a comment)";
      if (error) *error = SceneError{file, number, what};
      return false;
    }
  }
  if (!parser.connectsAClient()) {
    if (error) *error = SceneError{file, 0, "expected a connect line: the scene connects no client"};
    return false;
  }
  *out = std::move(scene);
  return true;
}

bool LoadSceneFile(const std::string& path, Scene* out, SceneError* error) {
  std::error_code ec;
  // Asked first because some platforms open a folder as a stream and then read nothing from it,
  // which would lead to a misleading message. The error_code form keeps the test from throwing.
  if (std::filesystem::is_directory(path, ec)) {
    if (error) *error = SceneError{path, 0, "is a folder, not a scene file"};
    return false;
  }
  // Binary mode leaves the line ends as they are; SplitLines deals with each kind.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = SceneError{path, 0, "cannot be opened"};
    return false;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  // Picture names are relative to the folder of the scene, not to the working directory: in
  // scenes/a.txt, pics/b.png means scenes/pics/b.png. By the rules of std::filesystem an absolute
  // name replaces the folder. The folder is captured by value, so the reader does not depend on
  // this function's locals.
  FileReader reader = [dir](const std::string& name, std::vector<BYTE>* bytes) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(dir / name, ec)) return false;
    std::ifstream f(dir / name, std::ios::binary);
    if (!f) return false;
    bytes->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return true;
  };
  return ParseScene(text, path, reader, out, error);
}

}  // namespace vx::tool
