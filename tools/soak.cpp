/*
 * Runs random sessions against the driver until a number of drawing calls is reached or one
 * session fails. A generator turns a stream of numbers into scene text, which is then parsed and
 * run like a written scene; the first failing session is saved with its pictures and a command
 * that repeats it. The numbers come from a seed or from given bytes, and the text depends on
 * nothing else. The generator remembers what its earlier lines set up, such as saved areas and
 * connections, so that later lines fit. Adding, removing or reordering a choice therefore changes
 * what every seed produces from there on.
 */
#include <vxtool/soak.h>

#include <vxtool/runner.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <sstream>

namespace vx::tool {
namespace {

namespace fs = std::filesystem;

// The pictures a random session draws from, and their sizes.
struct Picture {
  const char* name;
  const char* file;
  // Must match the size of the file, because source rectangles are chosen inside these bounds
  // without opening the picture.
  LONG cx, cy;
};
constexpr Picture kPhoto{"photo", "images/photo.png", 160, 96};
constexpr Picture kIcons{"icons", "images/icons.png", 128, 32};
constexpr Picture kMask{"mask", "images/icons_mask.png", 128, 32};
// Pointer shapes: monochrome masks and colour frames.
constexpr const char* kPointerFiles[] = {"images/pointer_arrow.png", "images/pointer_beam.png",
                                         "images/pointer_busy_mask.png", "images/pointer_busy1.png",
                                         "images/pointer_busy2.png", "images/pointer_busy3.png"};
constexpr const char* kPointers[] = {"arrow", "beam", "busy1", "busy2", "busy3"};
constexpr const char* kFonts[] = {"f0", "f1", "f2"};
// The last entry, nop, is left to strokes: Paint picks from the first seven and Stroke from all
// eight.
constexpr const char* kMixes[] = {"copypen", "xorpen", "not", "maskpen", "mergepen", "black", "white", "nop"};
constexpr const char* kBrushes[] = {"solid1", "solid2", "hatch", "weave", "sand", "mono"};
// The icons must stay last: CopyBits picks from the first six and takes kPhoto's size for granted,
// while SourceBlt picks from all seven and looks the size up.
constexpr const char* kSources[] = {"photo1", "photo4", "photo8", "photo16", "photo24", "photo32", "icons"};

// Writes the text of one scene. An object serves for a single scene, since the text, the name
// counters and the connection flags all carry on from line to line.
class Writer {
 public:
  explicit Writer(std::function<uint64_t()> next) : next_(std::move(next)) {}

  // The mode is chosen first because colours and rectangles depend on it, and names are declared
  // before the lines that use them. Only drawing calls count towards calls, so the text has more
  // lines than that.
  std::string Scene(unsigned calls) {
    is256_ = Pick(3) != 0;
    static constexpr SIZEL kModes[] = {{640, 480}, {800, 600}, {1024, 768}};
    screen_ = kModes[Pick(3)];
    out_ << "# a random session\n";
    if (Pick(2)) out_ << "setting QVAVexlaneFlags 0xFFFFFFFE\n";
    Tuning();
    dim_ = Pick(4) == 0;
    out_ << "connect main " << Mode() << Caches();
    if (dim_) out_ << " dim=" << (Pick(2) ? 4194304 : 262144) << "," << (Pick(2) ? 2048 : 512);
    out_ << "\n";
    Declarations();
    // Lines that do not draw return false and are written without being counted. The loop still
    // ends when the source yields only zeros, because Call then picks Paint, which draws.
    for (unsigned i = 0; i < calls;) i += Call() ? 1 : 0;
    // The pointer thread is switched off before the last check. That check is always written, so a
    // session whose random lines held none is still compared.
    if (thread_) out_ << "pointerthread off\n";
    out_ << "check\n";
    return out_.str();
  }

 private:
  // A plain remainder, because the standard distributions may give different values in different
  // libraries. n must not be 0.
  unsigned Pick(unsigned n) { return static_cast<unsigned>(next_() % n); }
  // Both ends are included and hi must not be below lo: Range(1, 6) adds a remainder of 0 to 5 to
  // 1.
  LONG Range(LONG lo, LONG hi) { return lo + static_cast<LONG>(next_() % static_cast<uint64_t>(hi - lo + 1)); }
  std::string Mode() const {
    return std::string("colors=") + (is256_ ? "256" : "16") + " res=" + std::to_string(screen_.cx) + "x" +
           std::to_string(screen_.cy);
  }
  std::string Colour() {
    char buf[16];
    std::snprintf(buf, sizeof buf, "#%06X", static_cast<unsigned>(next_() & 0xFFFFFF));
    return buf;
  }
  static std::string Rect(LONG l, LONG t, LONG r, LONG b) {
    return std::to_string(l) + "," + std::to_string(t) + "," + std::to_string(r) + "," + std::to_string(b);
  }
  // A rectangle inside the screen, mostly small, sometimes large.
  RECTL Area(LONG maxW, LONG maxH) {
    // The size comes first and the place from the room that is left, so the rectangle is never
    // empty and never crosses an edge. On a 640 wide screen with w = 100, l is at most 540 and the
    // right edge at most 640.
    const LONG w = Range(1, std::min<LONG>(maxW, screen_.cx));
    const LONG h = Range(1, std::min<LONG>(maxH, screen_.cy));
    const LONG l = Range(0, screen_.cx - w), t = Range(0, screen_.cy - h);
    return {l, t, l + w, t + h};
  }
  // A quarter of the results have no clip, a quarter one random rectangle, and half name a region
  // that Declarations has written.
  std::string Clip() {
    switch (Pick(4)) {
      case 0: return "";
      case 1: {
        const RECTL c = Area(screen_.cx, screen_.cy);
        return " clip=" + Rect(c.left, c.top, c.right, c.bottom);
      }
      default: return std::string(" clip=") + (Pick(2) ? "bands" : "holes");
    }
  }
  // Tuning values of the caches, now and then, some of them odd.
  void Tuning() {
    static constexpr const char* kNames[] = {"MinCount128B", "MinCount512B", "MaxCount128B", "MaxCount512B",
                                             "PercentCacheSubset", "PercentMaxBitmapSize", "MinTinyCacheSize"};
    static constexpr unsigned kValues[] = {0, 1, 2, 16, 50, 100, 256, 4096, 65535};
    // Two sessions in three keep the default tuning. The others write one to three settings, and
    // the same name may come up twice.
    if (Pick(3) != 0) return;
    for (unsigned n = Pick(3) + 1; n > 0; --n) out_ << "setting " << kNames[Pick(7)] << " " << kValues[Pick(9)] << "\n";
  }
  // Cache sizes of a client, from none to the largest.
  std::string Caches() {
    // Repeated entries are weights: the largest size comes up twice in seven picks. The numbers
    // given to Pick here must follow the array lengths.
    static constexpr unsigned kLarge[] = {1048576, 1048576, 262144, 65536, 16384, 4096, 0};
    static constexpr unsigned kTiny[] = {8192, 8192, 4096, 2048, 512, 0};
    return " large=" + std::to_string(kLarge[Pick(7)]) + " tiny=" + std::to_string(kTiny[Pick(6)]);
  }
  void Declarations() {
    for (const char* bpp : {"1", "4", "8", "16", "24", "32"})
      out_ << "image photo" << bpp << " " << kPhoto.file << " bpp=" << bpp << "\n";
    out_ << "image icons " << kIcons.file << " bpp=8\n";
    out_ << "image mask " << kMask.file << " bpp=1\n";
    out_ << "pattern weavebits 88 44 22 11 88 44 22 11\n";
    out_ << "brush solid1 solid " << Colour() << "\n";
    // A palette index instead of a colour, kept below the number of colours of the mode.
    out_ << "brush solid2 solid " << Pick(is256_ ? 256 : 16) << "\n";
    out_ << "brush hatch hatch diagcross fg=" << Colour() << " bg=" << Colour() << "\n";
    out_ << "brush weave pattern weavebits fg=" << Colour() << " bg=" << Colour() << "\n";
    out_ << "brush mono pattern weavebits\n";
    out_ << "brush sand dither " << Colour() << "\n";
    // A region of bands and one of rectangles around a hole.
    const LONG w = screen_.cx, h = screen_.cy;
    // On an 800x600 screen the bands are 0,0,800,75, then 200,150,800,300, then 0,310,400,600.
    out_ << "clip bands " << Rect(0, 0, w, h / 8) << " " << Rect(w / 4, h / 4, w, h / 2) << " "
         << Rect(0, h / 2 + 10, w / 2, h) << "\n";
    // Four strips form a frame without overlapping. On 640x480 they are 10,10,630,40, then
    // 10,40,60,470, then 580,40,630,470, then 60,420,580,470, which leaves 60,40 to 580,420 as the
    // hole.
    out_ << "clip holes " << Rect(10, 10, w - 10, 40) << " " << Rect(10, 40, 60, h - 10) << " "
         << Rect(w - 60, 40, w - 10, h - 10) << " " << Rect(60, h - 60, w - 60, h - 10) << "\n";
    static constexpr const char* kFamilies[] = {"sans", "serif", "mono"};
    // Three fonts in four get a size from 6 to 16, the rest one from 17 to 48; bold and italic
    // each come up once in three.
    for (const char* f : kFonts)
      out_ << "font " << f << " " << kFamilies[Pick(3)] << " " << (Pick(4) ? Range(6, 16) : Range(17, 48))
           << (Pick(3) ? "" : " bold") << (Pick(3) ? "" : " italic") << "\n";
    out_ << "pointer arrow " << kPointerFiles[0] << " hot=0,0\n";
    out_ << "pointer beam " << kPointerFiles[1] << " hot=15,15\n";
    // The three busy pointers share the mask at index 2 and take their colour frame from index 3,
    // 4 or 5, so the order of kPointerFiles matters.
    for (int i = 1; i <= 3; ++i)
      out_ << "pointer busy" << i << " " << kPointerFiles[2] << " " << kPointerFiles[2 + i] << " hot=" << Range(0, 31)
           << "," << Range(0, 31) << "\n";
    // Declared only with 256 colours; Call picks SetPalette under the same condition, so these
    // names are not used without being declared.
    if (is256_) {
      out_ << "palette grey ramp #000000 #FFFFFF\n";
      out_ << "palette warm device 20=" << Colour() << " 21=" << Colour() << "\n";
    }
  }
  // One line; true when it is a drawing call.
  bool Call() {
    // The limits add up, so k < 34 after k < 16 gives SourceBlt 18 lines in 100. With 16 colours
    // the two values meant for SetPalette fall through to Text.
    const unsigned k = Pick(100);
    if (k < 16) Paint();
    else if (k < 34) SourceBlt();
    else if (k < 40) PatternBlt();
    else if (k < 45) MaskedBlt();
    else if (k < 52) ScreenCopy();
    else if (k < 57) CopyBits();
    else if (k < 59 && is256_) SetPalette();
    else if (k < 71) Text();
    else if (k < 81) Stroke();
    else if (k < 88) return Pointer();
    else if (k < 93) return SaveScreen();
    else if (k < 98) return Host();
    else if (k < 99) Paint();
    else return Other();
    return true;
  }
  // A point near the screen; sometimes off it.
  std::string Point(LONG margin) {
    // Both ends are included, so even a margin of 0 reaches screen_.cx, one past the last column.
    return std::to_string(Range(-margin, screen_.cx + margin)) + "," + std::to_string(Range(-margin, screen_.cy + margin));
  }
  std::string RectText(const RECTL& r) { return Rect(r.left, r.top, r.right, r.bottom); }
  // A string of printable characters (no quotes, backslashes or '#').
  std::string String(unsigned maxLen) {
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,;:!?=+-*/()[]{}<>_'@$%&|~^";
    std::string s;
    // The size of the array counts the terminating zero, and the - 1 keeps it out of the string.
    for (unsigned n = Pick(maxLen) + 1; n > 0; --n) s += kChars[Pick(sizeof kChars - 1)];
    return s;
  }
  void Text() {
    const bool typed = Pick(6) == 0;
    // The start may lie up to 20 pixels left of the screen or 20 below it, so that text is also
    // cut at the edges.
    out_ << (typed ? "type " : "text ") << kFonts[Pick(3)] << " " << Range(-20, screen_.cx - 20) << ","
         << Range(0, screen_.cy + 20) << " s=\"" << String(typed ? 8 : 40) << "\"";
    if (Pick(2)) out_ << " fore=" << (Pick(3) ? Colour() : std::to_string(Pick(is256_ ? 256 : 16)));
    if (Pick(2)) out_ << " back=" << Colour();
    switch (Pick(4)) {
      case 0: out_ << " opaque"; break;
      case 1: out_ << " opaque=" << RectText(Area(screen_.cx, 80)); break;
      default: break;
    }
    out_ << Clip();
    if (Pick(4) == 0) out_ << " underline";
    if (Pick(5) == 0) out_ << " strikeout";
    if (Pick(5) == 0) out_ << " extra=" << RectText(Area(120, 6));
    if (Pick(4) == 0) out_ << " batch=" << Range(1, 8);
    out_ << "\n";
  }
  // A path of lines, curves, closed figures and ellipses, then its stroke.
  void Stroke() {
    // The counter only goes up, so each path in the scene has a name of its own.
    const std::string name = "path" + std::to_string(paths_++);
    const LONG margin = Pick(4) ? 0 : 60;
    bool curves = false;
    out_ << "path " << name;
    for (unsigned f = Pick(3) + 1; f > 0; --f) {
      if (Pick(6) == 0) {
        const RECTL e = Area(screen_.cx / 2, screen_.cy / 2);
        out_ << " ellipse " << RectText(e);
        // Ellipses count as curves for the choice of clip at the end.
        curves = true;
        continue;
      }
      out_ << " move " << Coord(margin);
      if (Pick(4) == 0) {
        out_ << " bezier";
        // Three or six points, because MakePath takes them in threes and would leave out the rest.
        for (unsigned n = (Pick(2) + 1) * 3; n > 0; --n) out_ << " " << Coord(margin);
        curves = true;
      } else {
        out_ << " line";
        for (unsigned n = Pick(6) + 1; n > 0; --n) out_ << " " << Coord(margin);
      }
      if (Pick(3) == 0) out_ << " close";
    }
    out_ << "\nstroke " << name << " color=" << (Pick(3) ? Colour() : std::to_string(Pick(is256_ ? 256 : 16)))
         << " mix=" << kMixes[Pick(8)];
    switch (Pick(5)) {
      case 0: out_ << " style=alternate"; break;
      case 1: {
        // The list holds two to five lengths, one here and one to four from the loop.
        out_ << " style=" << Range(1, 6);
        for (unsigned n = Pick(4) + 1; n > 0; --n) out_ << "," << Range(1, 6);
        if (Pick(2)) out_ << " startgap=1";
        // The upper 16 bits hold 0 to 5 and the lower 0 to 2, written as one decimal number: 2 and
        // 1 give 131073.
        if (Pick(2)) out_ << " state=" << ((Range(0, 5) << 16) | Range(0, 2));
        break;
      }
      case 2: out_ << " style=solid"; break;
      default: break;
    }
    // Curves under a clip of several rectangles are refused by the driver.
    const unsigned c = Pick(4);
    // 0 leaves the stroke without a clip and 1 gives one rectangle; 2 and 3 name a region, unless
    // the path has curves, when they give one rectangle too.
    if (c == 1 || (c >= 2 && curves)) {
      out_ << " clip=" << RectText(Area(screen_.cx, screen_.cy));
    } else if (c >= 2) {
      out_ << " clip=" << (c == 2 ? "bands" : "holes");
    }
    out_ << "\n";
  }
  std::string Coord(LONG margin) {
    // Three of the seven entries are empty, so whole pixels are common. With no margin the largest
    // x on a 640 wide screen is 639.75, still inside.
    static constexpr const char* kFractions[] = {"", "", "", ".5", ".25", ".0625", ".75"};
    std::string x = std::to_string(Range(-margin, screen_.cx - 1 + margin)) + kFractions[Pick(7)];
    std::string y = std::to_string(Range(-margin, screen_.cy - 1 + margin)) + kFractions[Pick(7)];
    return x + "," + y;
  }
  // Pointer shapes, moves and hides, on the scene's thread or the pointer's.
  bool Pointer() {
    const unsigned c = Pick(10);
    if (c < 3) {
      out_ << "setpointer " << kPointers[Pick(5)] << " at=" << Point(0) << (Pick(3) ? "" : " animate") << "\n";
    } else if (c < 7) {
      out_ << "movepointer " << Point(Pick(5) ? 0 : 40) << "\n";
    } else if (c < 8) {
      out_ << "hidepointer\n";
    } else {
      out_ << "pointerthread " << (thread_ ? "off" : "on") << "\n";
      // Kept in step with the lines written, so that Scene knows whether the thread must be
      // switched off at the end.
      thread_ = !thread_;
    }
    return false;
  }
  // Saved screen areas: saves, restores where they were or elsewhere, frees.
  bool SaveScreen() {
    // Saves when nothing is held, and half the time while fewer than four areas are; with four,
    // one has to be used up. Restores and frees thus always find a name to use.
    if (saved_.empty() || (saved_.size() < 4 && Pick(2))) {
      const std::string name = "saved" + std::to_string(saves_++);
      const RECTL a = Area(screen_.cx / 2, screen_.cy / 2);
      out_ << "savescreen " << name << " " << RectText(a) << "\n";
      saved_.push_back({name, a.right - a.left, a.bottom - a.top});
      return false;
    }
    const size_t i = Pick(static_cast<unsigned>(saved_.size()));
    // Copied before the erase, which would leave a reference pointing at another entry or past the
    // end. The name goes whichever line follows, so each area is restored or freed at most once.
    const Saved s = saved_[i];
    saved_.erase(saved_.begin() + static_cast<ptrdiff_t>(i));
    const unsigned c = Pick(4);
    if (c == 0) {
      out_ << "freescreen " << s.name << "\n";
    } else if (c == 1) {
      // The range leaves room for the size kept at the save, so the whole area lands on the
      // screen.
      out_ << "restorescreen " << s.name << " at=" << Range(0, screen_.cx - s.cx) << "," << Range(0, screen_.cy - s.cy)
           << "\n";
    } else {
      out_ << "restorescreen " << s.name << "\n";
    }
    return false;
  }
  // What the host and the client do beside drawing: client data messages,
  // invalidated areas (painted again at once), mode queries, waits.
  bool Host() {
    const unsigned c = Pick(10);
    if (c < 3) {
      ClientData();
    } else if (c < 5) {
      const RECTL a = Area(screen_.cx, screen_.cy);
      const LONG dx = Pick(4) ? 0 : Range(-40, 40), dy = Pick(4) ? 0 : Range(-40, 40);
      const RECTL r{a.left + dx, a.top + dy, a.right + dx, a.bottom + dy};
      out_ << "invalidate " << RectText(r) << "\n";
      // The shifted area may hang over an edge, and only the part on the screen is painted. An
      // area at 600 to 640 moved by 40 has nothing left on a 640 wide screen, and no paint line is
      // written.
      const RECTL cut{std::max<LONG>(r.left, 0), std::max<LONG>(r.top, 0), std::min<LONG>(r.right, screen_.cx),
                      std::min<LONG>(r.bottom, screen_.cy)};
      if (cut.left < cut.right && cut.top < cut.bottom)
        out_ << "paint clip=" << RectText(cut) << " brush=" << kBrushes[Pick(6)] << "\n";
    } else if (c < 6) {
      out_ << "resolution" << (Pick(2) ? " " + std::to_string(screen_.cx) + "x" + std::to_string(screen_.cy) : "")
           << "\n";
    } else {
      out_ << "wait " << (Pick(5) ? Range(1, 300) : Range(301, 3000)) << "\n";
    }
    // False even after the repaint above, so that paint does not use up one of the session's
    // calls.
    return false;
  }
  // Whether the driver can switch the store depends on the common mode (a
  // shadow without one, a client without a large cache take it out), so the
  // result is left unchecked.
  std::string DimResult() const { return ""; }
  // Messages a client may send: its store switched off and on, bitmaps it
  // dropped, a smaller store; and damaged ones the driver refuses.
  void ClientData() {
    char buf[64];
    // Cases 4 to 6 switch the persistent store and are drawn only when the main client connected
    // with one.
    switch (Pick(dim_ ? 7 : 4)) {
      case 0: out_ << "clientdata 09 expect=0\n"; break;
      case 1: out_ << "clientdata 03 0102 expect=0\n"; break;
      case 2: out_ << "clientdata 02 00\n"; break;
      case 3:
        std::snprintf(buf, sizeof buf, "clientdata 0%u %08X %08X", Pick(2) ? 1u : 3u, static_cast<unsigned>(next_()),
                      static_cast<unsigned>(next_()));
        out_ << buf << "\n";
        break;
      case 4: out_ << "clientdata 05" << DimResult() << "\nclientdata 06" << DimResult() << "\n"; break;
      case 5: out_ << "clientdata 05" << DimResult() << "\n"; break;
      default: out_ << "clientdata 06" << DimResult() << "\n"; break;
    }
  }
  // One line in a hundred changes the connections or checks; each change
  // repaints the whole screen, as the window system does.
  bool Other() {
    // Of eight picks three toggle the second client, one reconnects the main one and four write a
    // check.
    const unsigned c = Pick(8);
    if (c < 3) {
      Shadow();
    } else if (c < 4) {
      Reconnect();
    } else {
      out_ << "check\n";
    }
    return false;
  }
  void Paint() {
    const RECTL a = Area(screen_.cx, screen_.cy);
    out_ << "paint clip=" << Rect(a.left, a.top, a.right, a.bottom) << " brush=" << kBrushes[Pick(6)]
         << " mix=" << kMixes[Pick(7)] << "\n";
  }
  // The bits of a raster operation are its results for each mix of pattern, source and
  // destination. Shifting by 2 sets the results with source 1 beside those with source 0; any
  // difference means the source matters. 0xCC leaves 0x33, so it does; 0xF0 leaves 0, so it does
  // not.
  static bool UsesSource(unsigned rop) { return (((rop >> 2) ^ rop) & 0x33) != 0; }
  // The same test for the pattern, whose two halves are 4 bits apart: 0xF0 leaves 0x0F and needs a
  // brush, 0x55 leaves 0 and needs none.
  static bool UsesPattern(unsigned rop) { return (((rop >> 4) ^ rop) & 0x0F) != 0; }
  void SourceBlt() {
    const char* src = kSources[Pick(7)];
    const Picture& pic = std::string(src) == "icons" ? kIcons : kPhoto;
    const LONG w = Range(1, pic.cx), h = Range(1, pic.cy);
    const LONG sx = Range(0, pic.cx - w), sy = Range(0, pic.cy - h);
    const LONG l = Range(0, screen_.cx - w), t = Range(0, screen_.cy - h);
    // Two in three are the plain copy 0xCC, the rest any of the 256 codes. Source and brush are
    // then named only if the code reads them.
    const unsigned rop = Pick(3) ? 0xCC : Pick(256);
    out_ << "bitblt dst=" << Rect(l, t, l + w, t + h);
    if (UsesSource(rop)) out_ << " src=" << src << " at=" << sx << "," << sy;
    if (UsesPattern(rop)) out_ << " brush=" << kBrushes[Pick(6)];
    out_ << " rop=" << rop << Clip() << "\n";
  }
  void PatternBlt() {
    // None of these codes reads a source; 0x55, 0x00 and 0xFF read no pattern either and get no
    // brush.
    static constexpr unsigned kRops[] = {0xF0, 0x5A, 0x55, 0x00, 0xFF, 0xA0, 0xFA};
    const RECTL a = Area(screen_.cx, screen_.cy);
    const unsigned rop = kRops[Pick(7)];
    out_ << "bitblt dst=" << Rect(a.left, a.top, a.right, a.bottom);
    if (UsesPattern(rop)) out_ << " brush=" << kBrushes[Pick(6)];
    out_ << " rop=" << rop << Clip() << "\n";
  }
  void MaskedBlt() {
    const LONG i = Range(0, 3);
    const LONG l = Range(0, screen_.cx - 32), t = Range(0, screen_.cy - 32);
    // The icons are four cells of 32x32, and the mask is read at the same offset, so cell 2 starts
    // at 64,0 in both. 0xCC copies the source and 0xAA keeps the destination; swapping the two
    // bytes swaps which side of the mask is drawn.
    out_ << "bitblt dst=" << Rect(l, t, l + 32, t + 32) << " src=icons at=" << i * 32 << ",0 mask=mask maskat="
         << i * 32 << ",0 rop=" << (Pick(2) ? "0xAACC" : "0xCCAA") << Clip() << "\n";
  }
  void ScreenCopy() {
    const RECTL a = Area(screen_.cx / 2, screen_.cy / 2);
    const LONG w = a.right - a.left, h = a.bottom - a.top;
    // The source place is chosen apart from the target, so the two may overlap.
    const LONG sx = Range(0, screen_.cx - w), sy = Range(0, screen_.cy - h);
    out_ << "bitblt dst=" << Rect(a.left, a.top, a.right, a.bottom) << " src=screen at=" << sx << "," << sy
         << (Pick(4) ? " rop=srccopy" : " rop=srcinvert") << Clip() << "\n";
  }
  void CopyBits() {
    if (Pick(2)) {
      const LONG w = Range(1, kPhoto.cx), h = Range(1, kPhoto.cy);
      const LONG l = Range(0, screen_.cx - w), t = Range(0, screen_.cy - h);
      out_ << "copybits dst=" << Rect(l, t, l + w, t + h) << " src=" << kSources[Pick(6)] << " at="
           << Range(0, kPhoto.cx - w) << "," << Range(0, kPhoto.cy - h) << Clip() << "\n";
      return;
    }
    const RECTL a = Area(screen_.cx / 2, screen_.cy / 2);
    const LONG w = a.right - a.left, h = a.bottom - a.top;
    out_ << "copybits dst=" << Rect(a.left, a.top, a.right, a.bottom) << " src=screen at="
         << Range(0, screen_.cx - w) << "," << Range(0, screen_.cy - h) << Clip() << "\n";
  }
  void SetPalette() {
    if (Pick(2)) {
      // Sets entries 1 to 254 and leaves the first and the last alone; the other line sets 20 and
      // 21, the two that warm defines.
      out_ << "setpalette grey start=1 count=254\n";
    } else {
      out_ << "setpalette warm start=20 count=2\n";
    }
  }
  void Shadow() {
    if (shadow_) {
      out_ << "disconnect watcher\n";
    } else {
      // The second client shares the main client's mode but draws cache sizes of its own.
      out_ << "connect watcher " << Mode() << Caches() << "\n";
    }
    shadow_ = !shadow_;
  }
  // The main client comes back, with its persistent store when it had one.
  void Reconnect() {
    // Colours and resolution stay the same, so later rectangles and palette lines still fit; only
    // the cache sizes are drawn again.
    out_ << "disconnect main\nconnect main " << Mode() << Caches();
    if (dim_) out_ << " dim=4194304,2048";
    out_ << "\n";
  }
  struct Saved {
    std::string name;
    LONG cx, cy;
  };

  std::function<uint64_t()> next_;
  std::ostringstream out_;
  bool is256_ = true;
  bool shadow_ = false;
  bool thread_ = false;   // pointer lines on the pointer thread
  bool dim_ = false;      // the main client keeps a persistent store
  unsigned paths_ = 0, saves_ = 0;
  std::vector<Saved> saved_;
  SIZEL screen_{640, 480};
};

// The session's scene and its pictures, in a folder of its own.
std::string WriteFailure(const std::string& dir, const std::string& text, const FileReader& reader) {
  // With an error code a folder that cannot be made does not throw, and the failure of the session
  // still gets reported.
  std::error_code ec;
  fs::create_directories(fs::path(dir) / "images", ec);
  std::vector<const char*> files = {kPhoto.file, kIcons.file, kMask.file};
  files.insert(files.end(), std::begin(kPointerFiles), std::end(kPointerFiles));
  for (const char* file : files) {
    std::vector<BYTE> bytes;
    // A picture the reader cannot supply is skipped; the others keep the relative paths the scene
    // text names.
    if (!reader(file, &bytes)) continue;
    std::ofstream(fs::path(dir) / file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  const fs::path file = fs::path(dir) / "failure.scene";
  // The temporary stream closes at the end of the statement, so the file is written out before its
  // path is returned. The name is fixed, and a later failure in the same folder replaces it.
  std::ofstream(file, std::ios::binary) << text;
  return file.string();
}

// "call N" for the line a report names ("NAME:LINE"), counted over the
// whole soak; the session's range when it names none.
std::string CallAt(const Scene& scene, const std::string& report, uint64_t before) {
  const size_t at = report.find(scene.file + ":");
  uint64_t calls = 0;
  if (at != std::string::npos) {
    const int line = std::atoi(report.c_str() + at + scene.file.size() + 1);
    for (const Statement& st : scene.statements)
      if (st.line <= line && IsDrawingCall(st.op)) ++calls;
    return "call " + std::to_string(before + calls) + " (line " + std::to_string(line) + ")";
  }
  // With before = 1000 and 50 drawing calls in the scene the result is "calls 1001 to 1050".
  for (const Statement& st : scene.statements) calls += IsDrawingCall(st.op);
  return "calls " + std::to_string(before + 1) + " to " + std::to_string(before + calls);
}

}  // namespace

std::string RandomScene(uint64_t seed, unsigned calls) {
  std::mt19937_64 rng(seed);
  return Writer([&rng] { return rng(); }).Scene(calls);
}

std::string SceneFromBytes(std::span<const uint8_t> bytes, unsigned maxCalls) {
  // Two bytes per choice; once the bytes run out every choice is 0, and the
  // session ends with its calls.
  size_t at = 0;
  auto next = [&]() -> uint64_t {
    uint64_t v = 0;
    // High byte first: 01 2C gives 300, and a lone last byte 05 gives 0x0500. Values end at 65535,
    // so the first two digits of a Colour are 00 here.
    for (int i = 0; i < 2; ++i) v = (v << 8) | (at < bytes.size() ? bytes[at++] : 0);
    return v;
  };
  unsigned calls = 0;
  // One call for every 16 bytes begun: 40 bytes count down 40, 24, 8 and give 3 calls. Empty input
  // gives none, and the scene is only its opening lines and the last check.
  for (size_t n = bytes.size(); n > 0 && calls < maxCalls; n = n > 16 ? n - 16 : 0) ++calls;
  return Writer(next).Scene(calls);
}

SoakResult RunSoak(const SoakOptions& options, const FileReader& reader) {
  SoakResult result;
  // With 0 calls a session would add nothing to result.calls, and the loop would not end.
  const unsigned per = options.callsPerSession ? options.callsPerSession : 1;
  while (result.calls < options.ops) {
    // Each session has a seed of its own, so a failing one can be made again without those before
    // it.
    const uint64_t seed = options.seed + result.sessions;
    // The last session takes what is left: 1050 calls at 200 each make five full sessions and one
    // of 50.
    const unsigned calls = static_cast<unsigned>(std::min<uint64_t>(per, options.ops - result.calls));
    const std::string text = RandomScene(seed, calls);
    const std::string name = "soak-" + std::to_string(seed) + ".scene";
    Scene scene;
    SceneError error;
    if (!ParseScene(text, name, reader, &scene, &error)) {
      result.ok = false;
      result.report = "seed " + std::to_string(seed) + ": the random scene does not parse: " + error.message();
      result.sceneFile = WriteFailure(options.outDir, text, reader);
      return result;
    }
    RunOptions ro;
    ro.outputDir = options.outDir;
    ro.countChangedPixels = false;
    // When a link is given, every second session runs over it, starting with the second, and the
    // others run without.
    const bool linked = options.link && result.sessions % 2 == 1;
    if (linked) ro.link = options.link;
    const uint64_t before = result.calls;
    ro.progress = [&](size_t done, size_t total) {
      // Statements done are scaled to calls: with 400 before, 200 calls and 30 of 120 statements
      // done, it reports 450. An empty scene divides by 1.
      if (options.progress) options.progress(before + done * calls / (total ? total : 1), options.ops);
    };
    const RunResult r = RunScene(scene, ro);
    ++result.sessions;
    result.calls += calls;
    for (const Statement& st : scene.statements) result.checks += std::holds_alternative<CheckStmt>(st.op);
    if (!r.match) {
      result.ok = false;
      result.sceneFile = WriteFailure(options.outDir, text, reader);
      const std::string link =
          linked ? " --link " + std::to_string(options.link->first) + "," + std::to_string(options.link->second) : "";
      // The soak runs without copies of the screen around each call, which
      // would slow the scene beside the generator, and with empty stores.
      const std::string store = text.find(" dim=") != std::string::npos ? " --store ''" : "";
      // CallAt gets the count from before the session, since result.calls already includes it. The
      // link is added only if this session used it, so that the command repeats the same run.
      result.report = "seed " + std::to_string(seed) + " (session " + std::to_string(result.sessions) + "), " +
                      CallAt(scene, r.report, before) + ": " + r.report +
                      "\nreproduce with: vexlane replay --no-pixel-count" + link + store + " " + result.sceneFile;
      return result;
    }
  }
  return result;
}

}  // namespace vx::tool
