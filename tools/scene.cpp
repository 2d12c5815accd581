/*
 * Turns scene text into a list of numbered statements and supplies helpers that name, count and
 * report on them. LoadSceneFile reads the file and builds a reader for the files a scene mentions,
 * then hands both to ParseScene. There a single Parser sees the lines in order, so what one line
 * declares is available to later ones. A ParseFailure thrown for a line is caught and returned as
 * a SceneError, and the caller's scene is replaced only after the whole text has been accepted.
 */
#include <vxtool/scene.h>

#include "scene_parser.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace vx::tool {

// Makes control bytes visible, so a newline becomes \x0A. Bytes from 0x80 up pass unchanged, which
// keeps UTF-8 text readable.
std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Where char is signed, a byte such as 0xC3 would be negative and pass for a control character
    // without this cast.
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

// Narrower than the Drv names in OpName: pointer, invalidate, resolution, client data and
// save-screen statements are not counted.
bool IsDrawingCall(const Op& op) {
  return std::holds_alternative<PaintStmt>(op) || std::holds_alternative<BitBltStmt>(op) ||
         std::holds_alternative<CopyBitsStmt>(op) || std::holds_alternative<SetPaletteStmt>(op) ||
         std::holds_alternative<StrokeStmt>(op) || std::holds_alternative<TextStmt>(op);
}

size_t Scene::drawingCalls() const {
  size_t n = 0;
  for (const Statement& s : statements) n += IsDrawingCall(s.op);
  return n;
}

const char* OpName(const Op& op) {
  // std::visit needs an overload for each alternative, so a new statement type in Op must be added
  // here before the code compiles.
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
      // Indexed directly by kind, so the order and number of names must follow the values of kind.
      static constexpr const char* kNames[] = {"pointer", "DrvSetPointerShape", "DrvMovePointer",
                                               "DrvMovePointer", "pointerthread"};
      return kNames[s.kind];
    }
    const char* operator()(const SaveScreenStmt&) const { return "DrvSaveScreenBits"; }
  };
  return std::visit(V{}, op);
}

using sceneparse::LooksLikeColour;
using sceneparse::ParseFailure;
using sceneparse::Parser;
using sceneparse::SplitLines;
using sceneparse::Tokenize;

bool ParseScene(const std::string& text, const std::string& file, const FileReader& reader,
                Scene* out, SceneError* error) {
  Scene scene;
  scene.file = file;
  Parser parser(reader);
  int number = 0;
  for (std::string line : SplitLines(text)) {
    // Counted before blank lines are skipped, so reported numbers match the source text.
    ++number;
    // A UTF-8 byte order mark would otherwise become part of the first word.
    if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
    // Declared outside the try block because the handler examines it.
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
  // The error_code form does not throw; a missing path simply yields false and is reported as
  // unopenable below. Folders are tested first because some platforms let a stream open one.
  if (std::filesystem::is_directory(path, ec)) {
    if (error) *error = SceneError{path, 0, "is a folder, not a scene file"};
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = SceneError{path, 0, "cannot be opened"};
    return false;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  // Names are resolved against the scene's own folder, not the current directory. The lambda holds
  // its own copy of that folder.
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
