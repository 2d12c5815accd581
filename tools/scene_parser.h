// The scene parser: one function per line kind, the names a scene declares
// and the checks that a line fits the session (its screen, its colours).
#pragma once

#include "scene_words.h"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace vx::tool::sceneparse {

// The kind stored with each declared name, so that Use can tell a wrong kind from an unknown name.
enum class Kind { kClient, kImage, kBrush, kClip, kPalette, kPath, kFont, kPointer, kSaved };
const char* KindName(Kind k);

// One parser serves one scene: names, connected clients and the screen build up from line to line,
// and a second scene read by the same object would meet the first one's names.
class Parser {
 public:
  // The reader is kept by reference, so it must outlive the parser; a temporary passed here would
  // be gone by the first picture.
  explicit Parser(const FileReader& reader) : reader_(reader) {}
  // Meaningful once the lines are parsed. A scene whose connect lines all expect a refusal gives
  // false.
  bool connectsAClient() const { return enabled_; }
  Op Line(const std::vector<std::string>& tokens);

 private:
  using LineParser = Op (Parser::*)(Args&);
  // One row of the table that Line searches; the member pointer is called on the parser itself.
  struct LineKind {
    const char* name;
    LineParser parse;
  };
  static const LineKind kLineKinds[];

  // Names and checks (scene_parser.cpp).
  void Declare(const std::string& name, Kind kind);
  const std::string& Use(const std::string& name, Kind kind);
  const std::string& UseBrush(const std::string& name);
  void NeedDevice() const;
  void DeviceColourInRange(const ColorSpec& c, const std::string& what) const;
  void BrushColoursInRange(const BrushStmt& b) const;
  void InScreen(const RECTL& r, const std::string& what) const;
  Picture ReadPicture(const std::string& file);
  Picture Png(const std::string& file, LONG w, LONG h);
  ClipSpec TakeClip(Args& a);
  void SourceFits(const SourceSpec& src, const RECTL& dst);
  SourceSpec TakeSource(Args& a, const std::string& value);

  // The session: settings, clients, waits and checks (scene_parse_session.cpp).
  Op Setting(Args& a);
  Op Connect(Args& a);
  void ConnectCaps(Args& a, ConnectStmt* c);
  void ConnectStores(Args& a, ConnectStmt* c);
  Op Disconnect(Args& a);
  Op ClientData(Args& a);
  Op Invalidate(Args& a);
  Op ResolutionLine(Args& a);
  Op Check(Args& a);
  Op Wait(Args& a);

  // Declared objects: images, brushes, clips, palettes, fonts, paths
  // (scene_parse_objects.cpp).
  std::optional<std::vector<ULONG>> ImagePalette(Args& a, ULONG format);
  ULONG Bpp(Args& a, ULONG def);
  Op Image(Args& a);
  Op Pattern(Args& a);
  Op Brush(Args& a);
  Op ClipDecl(Args& a);
  Op Palette(Args& a);
  void PaletteColours(Args& a, const std::string& kind, PaletteStmt* s);
  Op Font(Args& a);
  Op PathDecl(Args& a);

  // Drawing calls (scene_parse_draw.cpp).
  Op SetPalette(Args& a);
  Op Paint(Args& a);
  Op BitBlt(Args& a);
  void BitBltSourceAndMask(Args& a, BitBltStmt* s);
  Op CopyBits(Args& a);
  Op Replace(Args& a);
  // Text needs a second argument that LineParser has no place for, so these two wrappers supply it
  // and give the table something to point at.
  Op TextLine(Args& a) { return Text(a, false); }
  Op TypeLine(Args& a) { return Text(a, true); }
  Op Text(Args& a, bool typed);
  Op Stroke(Args& a);

  // The pointer and saved screen areas (scene_parse_pointer.cpp).
  Op Pointer(Args& a);
  Op SetPointer(Args& a);
  Op MovePointer(Args& a);
  Op HidePointer(Args& a);
  Op PointerThread(Args& a);
  Op SaveScreen(Args& a);
  // Wrappers for the same reason; the word passed on selects the behaviour inside SavedArea.
  Op RestoreScreen(Args& a) { return SavedArea(a, "restorescreen"); }
  Op FreeScreen(Args& a) { return SavedArea(a, "freescreen"); }
  Op SavedArea(Args& a, const std::string& kind);

  // What is kept of an image for later lines; SourceFits reads the width and height.
  struct ImageInfo {
    LONG width = 0;
    LONG height = 0;
    ULONG format = 0;
  };
  // The whole statement is kept, not just the name, because UseBrush checks the colours again at
  // each use.
  std::map<std::string, BrushStmt> brushes_;
  const FileReader& reader_;
  // Each declared name with its kind. Saved areas leave it when given back; clients stay after
  // they disconnect.
  std::map<std::string, Kind> names_;
  std::map<std::string, ImageInfo> images_;
  std::map<std::string, std::vector<RECTL>> clips_;
  std::map<std::string, std::vector<ULONG>> palettes_;
  // The clients connected at this point of the scene, each of them also in names_ as a client.
  std::set<std::string> connected_;
  // Set by the first connect line not marked as refused, together with the two fields below;
  // Disconnect does not clear it.
  bool enabled_ = false;
  bool screen256_ = true;
  vx::client::Resolution screen_;
};

}  // namespace vx::tool::sceneparse
