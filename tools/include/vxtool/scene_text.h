// Scene lines for fonts and strings (see docs/scenes.md).
#pragma once

#include <engine/ddi.h>

#include <optional>
#include <string>
#include <vector>

namespace vx::tool {

struct ColorSpec;

struct FontStmt {  // font NAME FAMILY SIZE [bold] [italic]
  std::string name;
  std::string family;
  ULONG points = 10;
  bool bold = false;
  bool italic = false;
};

struct TextStmt {  // text / type FONT X,Y "STRING" ...
  std::string font;
  POINTL at{0, 0};
  std::string text;  // UTF-8
  ULONG fore = 0;    // ColorSpec fields: rgb flag and value
  bool foreRgb = true;
  std::optional<std::pair<bool, ULONG>> back;
  bool opaque = false;                // the string's own box in the back colour
  std::optional<RECTL> opaqueRect;
  std::optional<std::vector<RECTL>> clip;
  bool underline = false;
  bool strikeout = false;
  std::vector<RECTL> extra;
  ULONG batch = 0;     // glyphs delivered through STROBJ_bEnum in batches of this size
  bool typed = false;  // one call per character, as an editor echoes typing
};

}  // namespace vx::tool
