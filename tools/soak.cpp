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
  LONG cx, cy;
};
constexpr Picture kPhoto{"photo", "images/photo.png", 160, 96};
constexpr Picture kIcons{"icons", "images/icons.png", 128, 32};
constexpr Picture kMask{"mask", "images/icons_mask.png", 128, 32};
constexpr const char* kBrushes[] = {"solid1", "solid2", "hatch", "weave", "sand", "mono"};
constexpr const char* kSources[] = {"photo1", "photo4", "photo8", "photo16", "photo24", "photo32", "icons"};

class Writer {
 public:
  explicit Writer(std::function<uint64_t()> next) : next_(std::move(next)) {}

  std::string Scene(unsigned calls) {
    is256_ = Pick(3) != 0;
    static constexpr SIZEL kModes[] = {{640, 480}, {800, 600}, {1024, 768}};
    screen_ = kModes[Pick(3)];
    out_ << "# a random session\n";
    if (Pick(2)) out_ << "setting QVAVexlaneFlags 0xFFFFFFFE\n";
    out_ << "connect main " << Mode() << " large=" << (Pick(4) ? 1048576 : 65536)
         << " tiny=" << (Pick(4) ? 8192 : 2048) << "\n";
    Declarations();
    for (unsigned i = 0; i < calls;) i += Call() ? 1 : 0;
    out_ << "check\n";
    return out_.str();
  }

 private:
  unsigned Pick(unsigned n) { return static_cast<unsigned>(next_() % n); }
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
    const LONG w = Range(1, std::min<LONG>(maxW, screen_.cx));
    const LONG h = Range(1, std::min<LONG>(maxH, screen_.cy));
    const LONG l = Range(0, screen_.cx - w), t = Range(0, screen_.cy - h);
    return {l, t, l + w, t + h};
  }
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
  void Declarations() {
    for (const char* bpp : {"1", "4", "8", "16", "24", "32"})
      out_ << "image photo" << bpp << " " << kPhoto.file << " bpp=" << bpp << "\n";
    out_ << "image icons " << kIcons.file << " bpp=8\n";
    out_ << "image mask " << kMask.file << " bpp=1\n";
    out_ << "pattern weavebits 88 44 22 11 88 44 22 11\n";
    out_ << "brush solid1 solid " << Colour() << "\n";
    out_ << "brush solid2 solid " << Pick(is256_ ? 256 : 16) << "\n";
    out_ << "brush hatch hatch diagcross fg=" << Colour() << " bg=" << Colour() << "\n";
    out_ << "brush weave pattern weavebits fg=" << Colour() << " bg=" << Colour() << "\n";
    out_ << "brush mono pattern weavebits\n";
    out_ << "brush sand dither " << Colour() << "\n";
    // A region of bands and one of rectangles around a hole.
    const LONG w = screen_.cx, h = screen_.cy;
    out_ << "clip bands " << Rect(0, 0, w, h / 8) << " " << Rect(w / 4, h / 4, w, h / 2) << " "
         << Rect(0, h / 2 + 10, w / 2, h) << "\n";
    out_ << "clip holes " << Rect(10, 10, w - 10, 40) << " " << Rect(10, 40, 60, h - 10) << " "
         << Rect(w - 60, 40, w - 10, h - 10) << " " << Rect(60, h - 60, w - 60, h - 10) << "\n";
    if (is256_) {
      out_ << "palette grey ramp #000000 #FFFFFF\n";
      out_ << "palette warm device 20=" << Colour() << " 21=" << Colour() << "\n";
    }
  }
  // One line; true when it is a drawing call.
  bool Call() {
    const unsigned k = Pick(100);
    if (k < 25) Paint();
    else if (k < 55) SourceBlt();
    else if (k < 65) PatternBlt();
    else if (k < 73) MaskedBlt();
    else if (k < 85) ScreenCopy();
    else if (k < 92) CopyBits();
    else if (k < 95 && is256_) SetPalette();
    else if (k < 99) Paint();
    else return Other();
    return true;
  }
  // One line in a hundred changes the connections or checks; each change
  // repaints the whole screen, as the window system does.
  bool Other() {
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
    static constexpr const char* kMixes[] = {"copypen", "xorpen", "not", "maskpen", "mergepen", "black", "white"};
    const RECTL a = Area(screen_.cx, screen_.cy);
    out_ << "paint clip=" << Rect(a.left, a.top, a.right, a.bottom) << " brush=" << kBrushes[Pick(6)]
         << " mix=" << kMixes[Pick(7)] << "\n";
  }
  static bool UsesSource(unsigned rop) { return (((rop >> 2) ^ rop) & 0x33) != 0; }
  static bool UsesPattern(unsigned rop) { return (((rop >> 4) ^ rop) & 0x0F) != 0; }
  void SourceBlt() {
    const char* src = kSources[Pick(7)];
    const Picture& pic = std::string(src) == "icons" ? kIcons : kPhoto;
    const LONG w = Range(1, pic.cx), h = Range(1, pic.cy);
    const LONG sx = Range(0, pic.cx - w), sy = Range(0, pic.cy - h);
    const LONG l = Range(0, screen_.cx - w), t = Range(0, screen_.cy - h);
    const unsigned rop = Pick(3) ? 0xCC : Pick(256);
    out_ << "bitblt dst=" << Rect(l, t, l + w, t + h);
    if (UsesSource(rop)) out_ << " src=" << src << " at=" << sx << "," << sy;
    if (UsesPattern(rop)) out_ << " brush=" << kBrushes[Pick(6)];
    out_ << " rop=" << rop << Clip() << "\n";
  }
  void PatternBlt() {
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
    out_ << "bitblt dst=" << Rect(l, t, l + 32, t + 32) << " src=icons at=" << i * 32 << ",0 mask=mask maskat="
         << i * 32 << ",0 rop=" << (Pick(2) ? "0xAACC" : "0xCCAA") << Clip() << "\n";
  }
  void ScreenCopy() {
    const RECTL a = Area(screen_.cx / 2, screen_.cy / 2);
    const LONG w = a.right - a.left, h = a.bottom - a.top;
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
      out_ << "setpalette grey start=1 count=254\n";
    } else {
      out_ << "setpalette warm start=20 count=2\n";
    }
  }
  void Shadow() {
    if (shadow_) {
      out_ << "disconnect watcher\n";
    } else {
      out_ << "connect watcher " << Mode() << "\n";
    }
    shadow_ = !shadow_;
  }
  void Reconnect() { out_ << "disconnect main\nconnect main " << Mode() << "\n"; }

  std::function<uint64_t()> next_;
  std::ostringstream out_;
  bool is256_ = true;
  bool shadow_ = false;
  SIZEL screen_{640, 480};
};

// The session's scene and its pictures, in a folder of its own.
std::string WriteFailure(const std::string& dir, const std::string& text, const FileReader& reader) {
  std::error_code ec;
  fs::create_directories(fs::path(dir) / "images", ec);
  for (const Picture& p : {kPhoto, kIcons, kMask}) {
    std::vector<BYTE> bytes;
    if (!reader(p.file, &bytes)) continue;
    std::ofstream(fs::path(dir) / p.file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  const fs::path file = fs::path(dir) / "failure.scene";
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
    for (int i = 0; i < 2; ++i) v = (v << 8) | (at < bytes.size() ? bytes[at++] : 0);
    return v;
  };
  unsigned calls = 0;
  for (size_t n = bytes.size(); n > 0 && calls < maxCalls; n = n > 16 ? n - 16 : 0) ++calls;
  return Writer(next).Scene(calls);
}

SoakResult RunSoak(const SoakOptions& options, const FileReader& reader) {
  SoakResult result;
  const unsigned per = options.callsPerSession ? options.callsPerSession : 1;
  while (result.calls < options.ops) {
    const uint64_t seed = options.seed + result.sessions;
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
    const uint64_t before = result.calls;
    ro.progress = [&](size_t done, size_t total) {
      if (options.progress) options.progress(before + done * calls / (total ? total : 1), options.ops);
    };
    const RunResult r = RunScene(scene, ro);
    ++result.sessions;
    result.calls += calls;
    for (const Statement& st : scene.statements) result.checks += std::holds_alternative<CheckStmt>(st.op);
    if (!r.match) {
      result.ok = false;
      result.sceneFile = WriteFailure(options.outDir, text, reader);
      result.report = "seed " + std::to_string(seed) + " (session " + std::to_string(result.sessions) + "), " +
                      CallAt(scene, r.report, before) + ": " + r.report +
                      "\nreproduce with: vexlane replay " + result.sceneFile;
      return result;
    }
  }
  return result;
}

}  // namespace vx::tool
