#include "report.h"

#include <vxcodec/zstream.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vx::compare {

namespace {

namespace fs = std::filesystem;

std::string Fixed(double v, int digits) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", digits, v);
  return b;
}

std::string Ratio(uint64_t ours, uint64_t theirs) {
  return theirs ? Fixed(double(ours) / double(theirs), 2) : "-";
}

std::string Fill(std::string text, const std::string& key, const std::string& value) {
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
    text.replace(at, key.size(), value);
  return text;
}

std::string Name(const VncRun& r) { return r.config.encoding + " " + std::to_string(r.config.bpp) + " bpp"; }

const char* kIntro = R"(# Performance: the stream against VNC and lossless x264

Written by `./run compare --update-docs` (do not edit by hand; without
`--update-docs` it writes to out/). For every scene in scenes/ the shadow
screen is recorded after every drawing call that changed a pixel (a
*frame*), and each side sends those frames to a viewer.

How each figure is counted:

- **stream**: the bytes of the driver's stream the scene's first client
  received (every connection it made), from a replay with a link without a
  limit in virtual time, where the scene's thread and the driver's
  generator take turns at fixed points, so the same on every run. The
  scene's thread runs on until it waits, so queue and toss drops some
  commands even without a limit (*tossed*); connection changes
  are repainted as the replay fixture does (the host's own repaint is
  measured by link-bench below).
- **wire**: what the network host puts on that viewer's socket for the
  stream: WELCOME, every STREAM_Z message with its 5-byte header, each
  compressed by the connection's zstd context (level {LEVEL}) and flushed
  once per message, and the SCENE message that says the scene ended. The
  host's own message code (`vx::net::WireQueue` and `vx::net::WireLink`,
  as its viewer links use them) runs on the replay's virtual clock: what the driver writes while the link is
  busy waits and goes as one message when the link is free, and the
  driver's writer waits while more than the host's window is outstanding
  (so queue and toss works as over a real link). Without a limit every
  write goes as a message of its own; over a link of B bit/s a message of n
  bytes takes 8n/B seconds behind the ones before it.
- **time to screen** (ours): virtual time from the viewer's acceptance until
  the last message has arrived; the scene's `wait` lines take their time.
- **VNC**: libvncserver serves the frames to a libvncclient viewer in this
  process over a socket pair; a relay between them counts every byte the
  server writes, handshake included. The server is told each frame's
  changed cells ({CELL} x {CELL} pixels, every cell with a pixel that
  differs from the frame before, as rectangles: of the sizes tried, 1, 4,
  8, 16, 32 and 64 on three scenes, the one that gave VNC the fewest bytes), or a CopyRect for a frame that is a pure
  screen-to-screen copy. After every update the viewer's framebuffer is
  compared with the server's, pixel for pixel (at 8 bpp with the server's
  pixels translated to the viewer's format); a difference, or any failed
  run, stops the command with an error and nothing is written. Encodings
  Tight, ZRLE and Hextile, CopyRect offered, JPEG off, compression level 9,
  the pointer as a cursor shape; 8 bpp is true colour 3-3-2 (lossy: our
  stream is exact at the session's depth), 32 bpp is exact. *Every frame*:
  each frame an update of its own (the viewer asks, reads it, then the next
  frame is drawn).
- **VNC pulled**: over a link the viewer pulls as a real viewer does: it
  asks for the next incremental update when the last one's bytes have had
  their time on the link, and the server then sends the area changed since
  its last update as it is at that moment (every frame drawn by then on the
  scene's clock, or, when nothing changed, the next change); on the same
  virtual clock as ours, from the connection (whose handshake and first
  update go first) until the update holding the last frame has arrived.
  Pulled runs are made for the best encoding overall and the best at 32 bpp.
- **x264**: ffmpeg's libx264rgb, `-qp 0 -preset veryslow` (lossless), one
  video frame per frame, the raw H.264 stream's bytes; the stream is decoded
  again and checked against every frame.
- **two runs**: every figure of ours and every pulled VNC figure is computed
  twice; the largest relative difference between the two runs is given
  below and the command fails above 1%.

)";

void MainTable(std::ostringstream& md, const std::vector<SceneReport>& scenes, bool video) {
  md << "| scene | frames (copies) | stream | tossed | wire | best VNC, every frame | VNC bytes | best VNC at 32 bpp | "
        "VNC 32 bpp bytes | x264 lossless | wire / VNC | wire / VNC 32 bpp | wire / x264 |\n"
        "|---|---:|---:|---:|---:|---|---:|---|---:|---:|---:|---:|---:|\n";
  for (const SceneReport& r : scenes) {
    const VncRun& b = r.vnc[r.best];
    const VncRun& b32 = r.vnc[r.best32];
    md << "| " << r.name << " | " << r.frames << " (" << r.copies << ") | " << r.ours.stream << " | "
       << r.ours.tossed << " | " << r.ours.wire
       << " | " << Name(b) << " | " << b.every.bytes << " | " << Name(b32) << " | " << b32.every.bytes << " | "
       << (video ? std::to_string(r.x264.bytes) : "-") << " | " << Ratio(r.ours.wire, b.every.bytes) << " | "
       << Ratio(r.ours.wire, b32.every.bytes) << " | " << Ratio(r.ours.wire, r.x264.bytes) << " |\n";
  }
  uint64_t stream = 0, wire = 0, vnc = 0, vnc32 = 0, x264 = 0;
  for (const SceneReport& r : scenes) {
    stream += r.ours.stream;
    wire += r.ours.wire;
    vnc += r.vnc[r.best].every.bytes;
    vnc32 += r.vnc[r.best32].every.bytes;
    x264 += r.x264.bytes;
  }
  md << "| all | | " << stream << " | | " << wire << " | | " << vnc << " | | " << vnc32 << " | "
     << (video ? std::to_string(x264) : "-") << " | "
     << Ratio(wire, vnc) << " | " << Ratio(wire, vnc32) << " | " << Ratio(wire, x264) << " |\n";
}

void LinkTable(std::ostringstream& md, const std::vector<SceneReport>& scenes, const std::vector<uint64_t>& links) {
  md << "\n## Over a link\n\nOurs on the wire and VNC pulled, both on the virtual clock (times in ms).\n\n"
        "| scene | link (bit/s) | wire | messages | tossed | time to screen | best VNC pulled | updates | "
        "time to screen | VNC 32 bpp pulled | time to screen | time / VNC | time / VNC 32 bpp |\n"
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  for (const SceneReport& r : scenes)
    for (size_t k = 0; k < links.size(); ++k) {
      const OursResult& o = r.oursLinked[k];
      const VncResult& v = r.vnc[r.best].pulled[k];
      const VncResult& v32 = r.vnc[r.best32].pulled[k];
      md << "| " << r.name << " | " << links[k] << " | " << o.wire << " | " << o.messages << " | " << o.tossed
         << " | " << Fixed(o.timeMs, 1) << " | " << v.bytes << " | " << v.updates << " | " << Fixed(v.timeMs, 1)
         << " | " << v32.bytes << " | " << Fixed(v32.timeMs, 1) << " | " << Fixed(o.timeMs / v.timeMs, 2)
         << " | " << Fixed(o.timeMs / v32.timeMs, 2) << " |\n";
    }
}

void VncTable(std::ostringstream& md, const std::vector<SceneReport>& scenes) {
  md << "\n## Every VNC encoding, every frame\n\nEvery update matched the server's frame.\n\n"
        "| scene | encoding | bpp | bytes | updates |\n|---|---|---:|---:|---:|\n";
  for (const SceneReport& r : scenes)
    for (const VncRun& v : r.vnc)
      md << "| " << r.name << " | " << v.config.encoding << " | " << v.config.bpp << " | " << v.every.bytes << " | "
         << v.every.updates << " |\n";
}

bool Plot(const std::vector<SceneReport>& scenes, const fs::path& png, const fs::path& workDir,
          std::string* error) {
  const fs::path data = workDir / "plot.dat", script = workDir / "plot.gp";
  {
    std::ofstream d(data);
    for (const SceneReport& r : scenes)
      d << r.name << " " << r.ours.stream << " " << r.ours.wire << " " << r.vnc[r.best].every.bytes << " "
        << r.vnc[r.best32].every.bytes << " " << r.x264.bytes << "\n";
    std::ofstream g(script);
    g << "set terminal pngcairo size 1000,520 noenhanced\n"
      << "set output '" << png.string() << "'\n"
      << "set title 'Bytes per scene, every frame: ours against VNC and lossless x264'\n"
      << "set style data histograms\nset style histogram clustered gap 1\nset style fill solid 0.8 border -1\n"
      << "set logscale y\nset ylabel 'bytes'\nset grid ytics\nset key below\n"
      << "plot '" << data.string() << "' using 2:xtic(1) title 'stream', '' using 3 title 'wire (zstd)', "
      << "'' using 4 title 'best VNC', '' using 5 title 'best VNC at 32 bpp', '' using 6 title 'x264 lossless'\n";
  }
  const std::string cmd = "gnuplot '" + script.string() + "'";
  if (std::system(cmd.c_str()) != 0) {
    *error = "gnuplot failed";
    return false;
  }
  return true;
}

}  // namespace

size_t BestOf(const std::vector<VncRun>& runs, int bpp) {
  size_t best = ~size_t{0};
  for (size_t i = 0; i < runs.size(); ++i)
    if (runs[i].every.ok && (bpp == 0 || runs[i].config.bpp == bpp) &&
        (best == ~size_t{0} || runs[i].every.bytes < runs[best].every.bytes))
      best = i;
  return best;
}

std::string TcpSection(const std::string& document) {
  const size_t at = document.find("## Time to screen over TCP\n");
  return at == std::string::npos ? "" : document.substr(at);
}

double RelativeDifference(double a, double b) {
  const double m = std::max(a, b);
  return m > 0 ? (a > b ? a - b : b - a) / m : 0;
}

std::string Percent(double fraction) { return Fixed(fraction * 100, 2) + "%"; }

bool WriteReport(const ReportInputs& in, const fs::path& mdPath, const fs::path& png, const fs::path& workDir,
                 std::string* error) {
  std::ostringstream md;
  md << Fill(Fill(kIntro, "{LEVEL}", std::to_string(vx::codec::kDefaultLevel)), "{CELL}", std::to_string(kCell));
  MainTable(md, in.scenes, in.video);
  double spread = 0;
  for (const SceneReport& r : in.scenes) spread = std::max(spread, r.spread);
  md << "\nTwo runs of every figure of ours and of VNC pulled differed by at most " << Percent(spread) << ".\n";
  if (in.video) md << "\n![bytes per scene](" << png.filename().string() << ")\n";
  LinkTable(md, in.scenes, in.links);
  VncTable(md, in.scenes);
  if (!in.tcpSection.empty()) md << "\n" << in.tcpSection;
  if (in.video && !Plot(in.scenes, png, workDir, error)) return false;
  std::ofstream out(mdPath);
  out << md.str();
  if (!out) {
    *error = mdPath.string() + ": cannot be written";
    return false;
  }
  return true;
}

}  // namespace vx::compare
