// vx_compare: the stream against VNC on the same sequence of screens.
//
// For every scene it records the shadow screen after every drawing call,
// serves those frames with libvncserver over loopback to a libvncclient
// viewer with Tight, ZRLE and Hextile at 8 and 32 bits per pixel (CopyRect
// offered, and used for the frames that are pure screen-to-screen copies, as
// a server with damage hints would), counts the bytes the server sent, and
// writes a Markdown report and a plot beside it.
//
//   vx_compare OUT.md PLOT.png SCENE...
#include <vxtool/runner.h>
#include <vxtool/scene.h>

#include <vxcodec/zstream.h>

#include <rfb/rfb.h>
#include <rfb/rfbclient.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vx::client::RgbImage;
using vx::tool::RunOptions;
using vx::tool::RunResult;
using vx::tool::Scene;

constexpr uint64_t kLinks[] = {9600, 28800, 128000, 1000000};

struct Frame {
  RgbImage image;
  uint64_t sceneMs = 0;
  bool copy = false;  // a pure copy of `src` (the old frame) to `dst`
  RECTL dst{};
  POINTL src{};
  RECTL changed{};  // bounding box of the changed pixels (empty: none)
};

bool Same(const RgbImage& a, size_t i, const RgbImage& b, size_t j) {
  return a.pixels[i].r == b.pixels[j].r && a.pixels[i].g == b.pixels[j].g && a.pixels[i].b == b.pixels[j].b;
}

RECTL ChangedBox(const RgbImage& was, const RgbImage& now) {
  RECTL r{LONG(now.width), LONG(now.height), 0, 0};
  for (ULONG y = 0; y < now.height; ++y)
    for (ULONG x = 0; x < now.width; ++x) {
      const size_t i = size_t(y) * now.width + x;
      if (Same(was, i, now, i)) continue;
      r.left = std::min(r.left, LONG(x));
      r.top = std::min(r.top, LONG(y));
      r.right = std::max(r.right, LONG(x) + 1);
      r.bottom = std::max(r.bottom, LONG(y) + 1);
    }
  if (r.right <= r.left) r = {0, 0, 0, 0};
  return r;
}

// Whether `now` is `was` with dst copied from src, and nothing else changed.
bool IsPureCopy(const RgbImage& was, const RgbImage& now, const RECTL& dst, POINTL src, const RECTL& changed) {
  const LONG w = LONG(now.width), h = LONG(now.height);
  if (dst.left < 0 || dst.top < 0 || dst.right > w || dst.bottom > h) return false;
  if (src.x < 0 || src.y < 0 || src.x + (dst.right - dst.left) > w || src.y + (dst.bottom - dst.top) > h)
    return false;
  if (changed.left < dst.left || changed.top < dst.top || changed.right > dst.right || changed.bottom > dst.bottom)
    return false;
  for (LONG y = dst.top; y < dst.bottom; ++y)
    for (LONG x = dst.left; x < dst.right; ++x) {
      const size_t i = size_t(y) * now.width + size_t(x);
      const size_t j = size_t(src.y + y - dst.top) * now.width + size_t(src.x + x - dst.left);
      if (!Same(now, i, was, j)) return false;
    }
  return true;
}

// The screen-source copy a statement makes, if it is one.
bool CopyOf(const vx::tool::Statement* st, RECTL* dst, POINTL* src) {
  if (st == nullptr) return false;
  if (const auto* c = std::get_if<vx::tool::CopyBitsStmt>(&st->op); c && c->source.screen) {
    *dst = c->dst;
    *src = c->source.at;
    return true;
  }
  if (const auto* b = std::get_if<vx::tool::BitBltStmt>(&st->op);
      b && b->source && b->source->screen && b->rop4 == 0xCCCC && !b->mask && !b->brush) {
    *dst = b->dst;
    *src = b->source->at;
    return true;
  }
  return false;
}

std::vector<Frame> Record(const Scene& scene, RunResult* result) {
  std::vector<Frame> frames;
  RunOptions o;
  o.compressLevel = 0;
  o.onFrame = [&frames](const RgbImage& img, const vx::tool::Statement* st, uint64_t ms) {
    Frame f;
    f.image = img;
    f.sceneMs = ms;
    if (!frames.empty() && frames.back().image.width == img.width && frames.back().image.height == img.height) {
      f.changed = ChangedBox(frames.back().image, img);
      if (f.changed.right == 0) return;  // nothing a viewer would see changed
      RECTL dst;
      POINTL src;
      if (CopyOf(st, &dst, &src) && IsPureCopy(frames.back().image, img, dst, src, f.changed)) {
        f.copy = true;
        f.dst = dst;
        f.src = src;
      }
    } else {
      f.changed = {0, 0, LONG(img.width), LONG(img.height)};
    }
    frames.push_back(std::move(f));
  };
  *result = vx::tool::RunScene(scene, o);
  return frames;
}

struct VncRun {
  std::string encoding;
  int bpp = 0;
  bool ok = false;
  uint64_t bytes = 0;
  std::vector<uint64_t> perFrame;
};

void Quiet(const char*, ...) {}

void Fill(rfbScreenInfoPtr screen, const RgbImage& img) {
  auto* fb = reinterpret_cast<uint8_t*>(screen->frameBuffer);
  for (size_t i = 0; i < img.pixels.size(); ++i) {
    fb[4 * i] = img.pixels[i].r;
    fb[4 * i + 1] = img.pixels[i].g;
    fb[4 * i + 2] = img.pixels[i].b;
    fb[4 * i + 3] = 0;
  }
}

// Handles server messages until the link has been quiet for a while.
bool Pump(rfbClient* client) {
  int waitUs = 2000000;  // the first message may take a moment
  bool any = false;
  for (;;) {
    const int n = WaitForMessage(client, static_cast<unsigned>(waitUs));
    if (n < 0) return false;
    if (n == 0) return any || true;
    if (!HandleRFBServerMessage(client)) return false;
    any = true;
    waitUs = 30000;
  }
}

VncRun RunVnc(const std::vector<Frame>& frames, const std::string& encoding, int bpp, int port) {
  VncRun run;
  run.encoding = encoding;
  run.bpp = bpp;
  if (frames.empty()) return run;
  const int w = int(frames[0].image.width), h = int(frames[0].image.height);
  int argc = 1;
  char name[] = "vx_compare";
  char* argv[] = {name, nullptr};
  rfbScreenInfoPtr screen = rfbGetScreen(&argc, argv, w, h, 8, 3, 4);
  if (screen == nullptr) return run;
  std::vector<char> fb(size_t(w) * size_t(h) * 4);
  screen->frameBuffer = fb.data();
  screen->port = port;
  screen->ipv6port = 0;
  screen->httpPort = 0;
  screen->listenInterface = htonl(INADDR_LOOPBACK);
  screen->deferUpdateTime = 0;
  screen->alwaysShared = TRUE;
  Fill(screen, frames[0].image);
  rfbInitServer(screen);
  rfbRunEventLoop(screen, 1000, TRUE);

  rfbClientLog = rfbClientErr = Quiet;
  rfbClient* client = rfbGetClient(8, 3, 4);
  if (bpp == 8) {
    rfbPixelFormat& f = client->format;
    f.bitsPerPixel = 8;
    f.depth = 8;
    f.trueColour = TRUE;
    f.redMax = 7;
    f.greenMax = 7;
    f.blueMax = 3;
    f.redShift = 0;
    f.greenShift = 3;
    f.blueShift = 6;
  }
  const std::string encodings = encoding + " copyrect";
  client->appData.encodingsString = encodings.c_str();
  client->appData.enableJPEG = FALSE;
  client->appData.compressLevel = 9;
  client->appData.useRemoteCursor = TRUE;  // the pointer as a shape, not drawn into the pixels
  client->serverHost = strdup("127.0.0.1");
  client->serverPort = port;
  client->canHandleNewFBSize = FALSE;
  if (!rfbInitClient(client, nullptr, nullptr)) {  // frees the client on failure
    rfbShutdownServer(screen, TRUE);
    rfbScreenCleanup(screen);
    return run;
  }
  bool ok = Pump(client);
  auto sent = [&]() -> uint64_t {
    return screen->clientHead ? uint64_t(rfbStatGetSentBytes(screen->clientHead)) : 0;
  };
  uint64_t before = sent();
  run.perFrame.push_back(before);
  for (size_t i = 1; i < frames.size() && ok; ++i) {
    const Frame& f = frames[i];
    Fill(screen, f.image);
    if (f.copy) {
      rfbScheduleCopyRect(screen, f.dst.left, f.dst.top, f.dst.right, f.dst.bottom, f.dst.left - f.src.x,
                          f.dst.top - f.src.y);
    } else {
      rfbMarkRectAsModified(screen, f.changed.left, f.changed.top, f.changed.right, f.changed.bottom);
    }
    ok = Pump(client);
    const uint64_t now = sent();
    run.perFrame.push_back(now - before);
    before = now;
  }
  run.bytes = sent();
  // At 32 bits per pixel the viewer must show the last frame exactly.
  if (!ok) std::cerr << "  the viewer lost the connection\n";
  if (ok && bpp == 32) {
    const RgbImage& last = frames.back().image;
    for (size_t i = 0; i < last.pixels.size() && ok; ++i) {
      ok = client->frameBuffer[4 * i] == last.pixels[i].r && client->frameBuffer[4 * i + 1] == last.pixels[i].g &&
           client->frameBuffer[4 * i + 2] == last.pixels[i].b;
      if (!ok)
        std::cerr << "  the viewer differs at pixel (" << i % last.width << ", " << i / last.width << "): "
                  << int(client->frameBuffer[4 * i]) << "," << int(client->frameBuffer[4 * i + 1]) << ","
                  << int(client->frameBuffer[4 * i + 2]) << " for " << int(last.pixels[i].r) << ","
                  << int(last.pixels[i].g) << "," << int(last.pixels[i].b) << "\n";
    }
  }
  run.ok = ok;
  free(client->frameBuffer);
  client->frameBuffer = nullptr;
  rfbClientCleanup(client);
  rfbShutdownServer(screen, TRUE);
  rfbScreenCleanup(screen);
  return run;
}

// Time to screen of bytes sent per frame over a link, each frame no earlier
// than its scene time.
double VncTimeMs(const std::vector<Frame>& frames, const VncRun& run, uint64_t bps) {
  double linkFree = 0;
  for (size_t i = 0; i < run.perFrame.size() && i < frames.size(); ++i)
    linkFree = std::max(linkFree, double(frames[i].sceneMs)) + double(run.perFrame[i]) * 8000.0 / double(bps);
  return linkFree;
}

struct SceneReport {
  std::string name;
  size_t frames = 0, copies = 0;
  uint64_t stream = 0, compressed = 0;
  std::vector<VncRun> vnc;
  const VncRun* best = nullptr;
  double oursMs[4]{}, vncMs[4]{};
  bool match = false;
};

std::string Fixed(double v, int digits = 2) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", digits, v);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: vx_compare OUT.md PLOT.png SCENE...\n";
    return 2;
  }
  rfbLogEnable(0);
  const fs::path outMd = argv[1], outPng = argv[2];
  std::vector<SceneReport> reports;
  int port = 47000 + int(getpid() % 1000);
  for (int a = 3; a < argc; ++a) {
    Scene scene;
    vx::tool::SceneError error;
    if (!vx::tool::LoadSceneFile(argv[a], &scene, &error)) {
      std::cerr << error.message() << "\n";
      return 2;
    }
    SceneReport rep;
    rep.name = fs::path(argv[a]).stem().string();
    RunResult plain;
    const std::vector<Frame> frames = Record(scene, &plain);
    rep.match = plain.match;
    rep.frames = frames.size();
    for (const Frame& f : frames) rep.copies += f.copy ? 1 : 0;
    rep.stream = plain.stats.clientBytes;
    RunOptions compressed;
    const RunResult c = vx::tool::RunScene(scene, compressed);
    rep.compressed = c.stats.compressedBytes;
    for (size_t k = 0; k < 4; ++k) {
      RunOptions o;
      o.link = std::pair{kLinks[k], uint32_t{0}};
      const RunResult r = vx::tool::RunScene(scene, o);
      rep.oursMs[k] = r.stats.timeToScreenMs;
      rep.match = rep.match && r.match;
    }
    for (const char* enc : {"tight", "zrle", "hextile"})
      for (int bpp : {8, 32}) {
        std::cerr << rep.name << ": " << enc << " at " << bpp << " bpp\n";
        rep.vnc.push_back(RunVnc(frames, enc, bpp, port++));
      }
    for (const VncRun& v : rep.vnc)
      if (v.ok && (rep.best == nullptr || v.bytes < rep.best->bytes)) rep.best = &v;
    if (rep.best)
      for (size_t k = 0; k < 4; ++k) rep.vncMs[k] = VncTimeMs(frames, *rep.best, kLinks[k]);
    reports.push_back(std::move(rep));
  }

  std::ostringstream md;
  md << "# Performance: the stream against VNC\n\n"
        "Written by `./run compare` (do not edit by hand). For every scene in scenes/ the shadow "
        "screen after every drawing call is served by libvncserver over loopback to a libvncclient "
        "viewer with Tight, ZRLE and Hextile at 8 and 32 bits per pixel (8 bpp: true colour 3-3-2, "
        "JPEG off, compression level 9); CopyRect is offered and used for the frames that are pure "
        "screen-to-screen copies. VNC's bytes are what the server sent, handshake included. The "
        "stream's bytes are the driver's own; compressed: the zstd transport at level "
        << vx::codec::kDefaultLevel
        << ". Time to screen: the stream from a replay in virtual time over the link (compressed, "
           "queue and toss as on that link), VNC from its bytes per frame over the same link.\n\n";
  md << "| scene | frames (copies) | stream bytes | compressed | best VNC | VNC bytes | stream / VNC | "
        "compressed / VNC |\n|---|---|---|---|---|---|---|---|\n";
  for (const SceneReport& r : reports) {
    const double vnc = r.best ? double(r.best->bytes) : 0;
    md << "| " << r.name << (r.match ? "" : " (MISMATCH)") << " | " << r.frames << " (" << r.copies << ") | "
       << r.stream << " | " << r.compressed << " | "
       << (r.best ? r.best->encoding + " " + std::to_string(r.best->bpp) + " bpp" : "none") << " | "
       << (r.best ? std::to_string(r.best->bytes) : "-") << " | "
       << (vnc > 0 ? Fixed(double(r.stream) / vnc) : "-") << " | "
       << (vnc > 0 ? Fixed(double(r.compressed) / vnc) : "-") << " |\n";
  }
  md << "\n![bytes per scene](" << outPng.filename().string() << ")\n\n";
  md << "## Every VNC encoding\n\n| scene | encoding | bpp | bytes | matched |\n|---|---|---|---|---|\n";
  for (const SceneReport& r : reports)
    for (const VncRun& v : r.vnc)
      md << "| " << r.name << " | " << v.encoding << " | " << v.bpp << " | " << v.bytes << " | "
         << (v.ok ? "yes" : "no") << " |\n";
  md << "\n## Time to screen (ms)\n\n| scene | link (bit/s) | stream, compressed | best VNC |\n|---|---|---|---|\n";
  for (const SceneReport& r : reports)
    for (size_t k = 0; k < 4; ++k)
      md << "| " << r.name << " | " << kLinks[k] << " | " << Fixed(r.oursMs[k], 1) << " | "
         << (r.best ? Fixed(r.vncMs[k], 1) : "-") << " |\n";
  // The last section is written by `vexlane link-bench`: kept as it stands.
  const std::string kTcp = "## Time to screen over TCP\n";
  std::string tcp = kTcp + "\n";
  {
    std::ifstream old(outMd);
    const std::string text((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
    const size_t at = text.find(kTcp);
    if (at != std::string::npos) tcp = text.substr(at);
  }
  md << "\n" << tcp;

  {
    std::ofstream out(outMd);
    out << md.str();
    if (!out) {
      std::cerr << outMd << ": cannot be written\n";
      return 2;
    }
  }
  // The plot: bytes per scene, log scale.
  const fs::path data = fs::temp_directory_path() / ("vx_compare_" + std::to_string(getpid()) + ".dat");
  const fs::path script = fs::path(data).replace_extension(".gp");
  {
    std::ofstream d(data);
    for (const SceneReport& r : reports)
      d << r.name << " " << r.stream << " " << r.compressed << " " << (r.best ? r.best->bytes : 0) << "\n";
    std::ofstream g(script);
    g << "set terminal pngcairo size 900,500 noenhanced\n"
      << "set output '" << outPng.string() << "'\n"
      << "set title 'Bytes per scene: the stream against the best VNC encoding'\n"
      << "set style data histograms\nset style histogram clustered gap 1\nset style fill solid 0.8 border -1\n"
      << "set logscale y\nset ylabel 'bytes'\nset grid ytics\nset key top left\n"
      << "plot '" << data.string() << "' using 2:xtic(1) title 'stream', '' using 3 title 'stream, zstd', "
      << "'' using 4 title 'best VNC'\n";
  }
  const std::string cmd = "gnuplot '" + script.string() + "'";
  const int rc = std::system(cmd.c_str());
  std::error_code ec;
  fs::remove(data, ec);
  fs::remove(script, ec);
  if (rc != 0) {
    std::cerr << "gnuplot failed; the table is written without its plot\n";
    return 1;
  }
  std::cout << "wrote " << outMd.string() << " and " << outPng.string() << "\n";
  bool all = true;
  for (const SceneReport& r : reports) all = all && r.match && r.best != nullptr;
  return all ? 0 : 1;
}
