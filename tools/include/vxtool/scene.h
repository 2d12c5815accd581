// Scenes: a session written as text, one host or engine call per line.
//
// A scene is parsed whole before anything runs: every line is checked, every
// name resolved and every picture read, so that a scene with an error sends
// nothing. The format is described in docs/scenes.md.
#pragma once

#include <vxtool/image.h>
#include <vxtool/scene_text.h>

#include <vxclient/c2h.h>

#include <engine/ddi.h>
#include <engine/path.h>

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vx::tool {

// "file:line: expected ..."
struct SceneError {
  std::string file;
  int line = 0;
  std::string what;
  std::string message() const;
};

// A colour: an RGB value matched to the nearest entry of the device's
// palette when used, or a raw device pixel value.
struct ColorSpec {
  bool rgb = false;
  ULONG value = 0;  // rgb: 0x00BBGGRR
};

// No clip (nullopt) or a region of one or more rectangles.
using ClipSpec = std::optional<std::vector<RECTL>>;

// The registry key of the cache tuning values and the feature flags.
inline constexpr const char* kVexl16Key =
    "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\Tavrel\\Wds\\wdqva\\vexl16";

struct SettingStmt {
  std::string key;
  std::string name;
  DWORD value = 0;
};
struct ConnectStmt {
  std::string client;
  vx::client::ClientPrefs prefs;
  bool expectRefused = false;  // the driver is to refuse this client
};
struct DisconnectStmt {
  std::string client;
};
struct ImageStmt {  // images from PNG files and patterns given by rows
  std::string name;
  Picture picture;
  ULONG format = BMF_8BPP;
  std::optional<std::vector<ULONG>> palette;  // the bitmap's own colour table
};
struct BrushStmt {
  enum Kind { kSolid, kHatch, kPattern, kDither };
  std::string name;
  Kind kind = kSolid;
  ColorSpec color;       // solid, dither; hatch and mono pattern foreground
  ColorSpec background;  // hatch and mono pattern background
  ULONG hatch = HS_HORIZONTAL;
  std::string pattern;  // image name
};
struct ClipStmt {
  std::string name;
  std::vector<RECTL> rects;
};
struct PaletteStmt {
  std::string name;
  std::vector<ULONG> colors;  // with the device kind: placeholders of the device palette's size
  bool device = false;        // a copy of the device palette when the line runs
  std::vector<std::pair<ULONG, ULONG>> overrides;  // (index, colour), applied last
};
struct SetPaletteStmt {
  std::string palette;
  ULONG start = 0;
  ULONG count = 0;
};
struct PaintStmt {
  ClipSpec clip;  // always a region
  std::string brush;
  MIX mix = R2_COPYPEN | (R2_COPYPEN << 8);
  POINTL org{0, 0};
};
struct SourceSpec {
  bool screen = false;
  std::string image;  // when not the screen
  POINTL at{0, 0};
};
struct BitBltStmt {
  RECTL dst{};
  ROP4 rop4 = 0xCCCC;
  std::optional<SourceSpec> source;
  std::optional<std::string> mask;
  POINTL maskAt{0, 0};
  std::optional<std::string> brush;
  POINTL org{0, 0};
  ClipSpec clip;
};
struct CopyBitsStmt {
  RECTL dst{};
  SourceSpec source;
  ClipSpec clip;
};
struct CheckStmt {};
// A pause in the session: time passes on the session's clock (a live session
// waits for real, a replay advances its virtual clock).
struct WaitStmt {
  DWORD ms = 0;
};
// New pixels for a declared image, drawn into it at a point: the same bitmap
// (handle) with new contents, as an application changes a bitmap it owns.
struct ReplaceStmt {
  std::string image;
  Picture picture;
  POINTL at{0, 0};
};
// Session control: a client data message (its bytes as sent, the result
// expected when given), an invalidated rectangle, the negotiated mode.
struct ClientDataStmt {
  std::vector<BYTE> bytes;
  std::optional<ULONG> expect;
};
struct InvalidateStmt {
  RECTL rect{};
};
struct ResolutionStmt {
  std::optional<vx::client::Resolution> expect;
};
// Paths: figures of lines, Bezier curves and ellipses, points in 28.4 fixed point.
struct PathStep {
  enum Kind { kMove, kLine, kBezier, kClose, kEllipse };
  Kind kind = kMove;
  std::vector<POINTFIX> points;  // move 1, line 1, bezier 3, ellipse 2 (its box corners)
};
struct PathStmt {
  std::string name;
  std::vector<PathStep> steps;
};
struct StrokeStmt {
  std::string path;
  ColorSpec color;
  MIX mix = R2_COPYPEN | (R2_COPYPEN << 8);
  FLONG fl = 0;                   // LA_ALTERNATE, LA_STARTGAP
  std::vector<FLOAT_LONG> style;  // the style array, or empty
  FLOAT_LONG state = 0;
  ClipSpec clip;
};
// The pointer: a shape declared from PNG files (a 32 x 64 mask, AND rows
// over XOR rows, white = 1; an optional 32 x 32 colour image), set, moved,
// hidden; and the pointer thread that runs these lines beside the drawing.
struct PointerStmt {
  enum Kind { kDeclare, kSet, kMove, kHide, kThread };
  Kind kind = kDeclare;
  std::string name;
  Picture mask;
  std::optional<Picture> colour;
  POINTL hot{0, 0};
  POINTL at{0, 0};
  bool animate = false;
  bool on = false;  // kThread
};
// Saved screen areas: DrvSaveScreenBits with SS_SAVE, SS_RESTORE, SS_FREE.
struct SaveScreenStmt {
  enum Kind { kSave, kRestore, kFree };
  Kind kind = kSave;
  std::string name;
  RECTL rect{};
  std::optional<POINTL> at;  // restore elsewhere
};

using Op = std::variant<SettingStmt, ConnectStmt, DisconnectStmt, ImageStmt, BrushStmt, ClipStmt,
                        PaletteStmt, SetPaletteStmt, PaintStmt, BitBltStmt, CopyBitsStmt, CheckStmt,
                        WaitStmt, ReplaceStmt, ClientDataStmt, InvalidateStmt, ResolutionStmt, PathStmt,
                        StrokeStmt, FontStmt, TextStmt, PointerStmt, SaveScreenStmt>;

struct Statement {
  int line = 0;
  std::string text;  // the line as written, without its comment
  Op op;
};

struct Scene {
  std::string file;  // as named in messages
  std::vector<Statement> statements;
  size_t drawingCalls() const;  // paint, bitblt, copybits, setpalette
};

// Reads a file a scene names (pictures), relative to the scene's folder.
using FileReader = std::function<bool(const std::string& path, std::vector<BYTE>* bytes)>;

// Parses a scene. On the first error returns false with *error set.
bool ParseScene(const std::string& text, const std::string& file, const FileReader& reader,
                Scene* out, SceneError* error);
// Reads and parses a scene file; pictures are found relative to its folder.
bool LoadSceneFile(const std::string& path, Scene* out, SceneError* error);

// Whether a statement is a drawing call of the engine (paint, bitblt,
// copybits, setpalette, stroke, text).
bool IsDrawingCall(const Op& op);
// The engine path a path line describes (scene_path.cpp).
vx::eng::Path MakePath(const PathStmt& s);

// The scene call's name for reports ("DrvBitBlt", "connect", ...).
const char* OpName(const Op& op);

// Text from outside (file contents, names) made safe to print: control bytes,
// NULs and DEL become \xNN, a backslash \\.
std::string EscapeControls(std::string_view text);

}  // namespace vx::tool
