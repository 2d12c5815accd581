// The words of a scene line: tokens, numbers, rectangles, colours, raster
// operations, and one line's arguments. Every reader fails with a message
// that says what was expected.
#pragma once

#include <vxtool/scene.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vx::tool::sceneparse {

// Thrown inside the parser only; ParseScene turns it into a SceneError.
struct ParseFailure {
  std::string what;
  bool tooFewWords = false;  // a word the line needs is missing
};
[[noreturn]] void Fail(std::string what);

// The longest pause a wait line may ask for (an hour).
inline constexpr ULONG kMaxWaitMs = 3600u * 1000u;

std::string Lower(std::string s);
bool IsHex(std::string_view s);
// A token is a colour "#RRGGBB"; any other token that starts with '#'
// starts a comment.
bool IsColourToken(std::string_view t);
// '#' and six letters or digits: meant as a colour.
bool LooksLikeColour(std::string_view t);
bool IsName(std::string_view s);

// Splits a line into tokens: blanks separate them, "..." quotes (with \" and
// \\) may appear anywhere in a token, a comment ends the line. Returns the
// text without its comment in *code.
std::vector<std::string> Tokenize(const std::string& line, std::string* code, std::string* comment);
// Lines end in LF, CR LF or a lone CR.
std::vector<std::string> SplitLines(const std::string& text);
std::vector<std::string_view> Split(std::string_view s, char sep);

bool ParseLong(std::string_view s, long long* out);
LONG Coord(std::string_view s, const std::string& what);
ULONG Unsigned(std::string_view s, const std::string& what, ULONG max = 0xFFFFFFFFu);
bool TryRect(std::string_view s, RECTL* r);
RECTL Rect(std::string_view s);
POINTL Point(std::string_view s);
vx::client::Resolution Size(std::string_view s);
ColorSpec Color(std::string_view s);
ULONG Rgb(std::string_view s);
// A pixel coordinate with up to four binary places (x.5, x.25, x.0625 ...) as 28.4.
FIX PixelFix(std::string_view s, const std::string& what);
POINTFIX FixPoint(std::string_view s);

ROP4 Rop(std::string_view s);
MIX Mix(std::string_view s);
std::optional<ULONG> Hatch(std::string_view s);
// ROP3 properties: whether the result depends on the source, the pattern.
bool UsesSource(BYTE rop3);
bool UsesPattern(BYTE rop3);
std::vector<ULONG> CubePalette();
// A halftone palette's entries 10 to 245 (the device's 20 reserved colours
// lie outside them): a 6 x 6 x 6 colour cube without its corners, then a
// ramp of 28 greys.
std::vector<std::pair<ULONG, ULONG>> HalftoneEntries();

// One line's arguments: positional tokens and key=value pairs. A parser
// takes what it knows (Take, Require, Positional) and ends with Done, which
// refuses any key left over.
class Args {
 public:
  explicit Args(const std::vector<std::string>& tokens);
  size_t count() const { return positional_.size(); }
  const std::string& at(size_t i) const { return positional_[i]; }
  // Between min and max positional words; `what` is the usage.
  void Positional(size_t min, size_t max, const std::string& what) const;
  bool Has(const std::string& key) const { return keys_.count(key) != 0; }
  std::optional<std::string> Take(const std::string& key);
  // A key the line must have: "expected " + what when it is missing.
  std::string Require(const std::string& key, const std::string& what);
  // Keys that look like numbers (palette entry overrides).
  std::vector<std::pair<std::string, std::string>> TakeNumericKeys();
  void Done(const std::string& allowed) const;

 private:
  std::vector<std::string> positional_;
  std::map<std::string, std::string> keys_;
  std::vector<std::string> order_;
};

}  // namespace vx::tool::sceneparse
