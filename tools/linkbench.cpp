// Time to screen over TCP: the demo served over an emulated link to one
// viewer, from the scene's start (the viewer's acceptance) until the
// viewer has decoded everything and its screen matches the shadow screen.
#include <vxtool/progress.h>
#include <vxtool/serve.h>

#include <cstdio>
#include <functional>
#include <fstream>
#include <iterator>

namespace vx::tool {

namespace {

struct Sample {
  double seconds = 0;
  uint64_t streamBytes = 0;
  uint64_t wireBytes = 0;
  uint64_t requested = 0, sent = 0, tossed = 0;
  bool match = false;
  std::string error;
};

Sample Measure(std::shared_ptr<const Scene> scene, uint64_t bps, bool toss, bool zstd) {
  Sample r;
  vx::net::HostOptions h;
  h.token = vx::net::NewToken();
  h.linkBitsPerSecond = bps;
  h.allowZstd = zstd;
  h.stallTimeout = std::chrono::minutes(5);
  h.clientData = vx::net::ClientDataToDriver;
  vx::net::Host host(h);
  if (!host.AddSession({"s", SceneProgram(scene, !toss), false}, &r.error) || !host.Start(&r.error)) return r;
  vx::net::ViewerOptions v;
  v.port = host.port();
  v.session = "s";
  v.token = h.token;
  v.zstd = zstd;
  for (const auto& st : scene->statements)
    if (const auto* c = std::get_if<ConnectStmt>(&st.op); c && !c->expectRefused) {
      v.prefs = c->prefs;
      break;
    }
  vx::net::Viewer viewer(v);
  const auto start = std::chrono::steady_clock::now();
  if (!viewer.Connect(&r.error)) return r;
  viewer.Start();
  if (!host.WaitFinished("s", std::chrono::minutes(10))) {
    r.error = "the scene did not finish";
    return r;
  }
  const auto bytes = host.ViewerStreamBytes("s");
  auto it = bytes.find(viewer.local());
  if (it == bytes.end() || !viewer.WaitForBytes(it->second, std::chrono::minutes(10))) {
    r.error = "the viewer did not receive the stream: " + viewer.error();
    return r;
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  vx::net::ScreenPixels shadow;
  host.Shadow("s", &shadow);
  viewer.WithDecoder([&](const vx::client::Decoder& d) {
    r.error = vx::net::CompareScreens(shadow, d.state().screen.surface());
  });
  r.match = r.error.empty();
  const vx::net::SessionStats st = host.Stats("s");
  r.streamBytes = it->second;
  r.wireBytes = st.wireBytes;
  r.requested = st.opsRequested;
  r.sent = st.opsSent;
  r.tossed = st.opsTossed;
  viewer.Close();
  host.Stop();
  return r;
}

// One table: every rate, queue and toss on and off, each row handed to emit
// as it is measured; a progress line and a summary on stderr. False on a
// mismatch.
bool Table(std::shared_ptr<const Scene> scene, const std::vector<uint64_t>& rates, bool zstd,
           const std::function<void(const std::string&)>& emit, std::vector<Sample>* samples) {
  emit("| link (bit/s) | queue and toss | time to screen (s) | stream bytes | wire bytes | operations requested | sent | tossed |\n"
       "|---:|---|---:|---:|---:|---:|---:|---:|\n");
  ProgressLine progress("link-bench");
  const size_t total = rates.size() * 2;
  size_t done = 0, matched = 0;
  for (uint64_t bps : rates)
    for (bool toss : {true, false}) {
      progress.Update(done, total, std::to_string(bps) + " bit/s, queue and toss " + (toss ? "on" : "off"));
      const Sample s = Measure(scene, bps, toss, zstd);
      ++done;
      progress.Clear();
      matched += s.match ? 1 : 0;
      char row[512];
      std::snprintf(row, sizeof row, "| %llu | %s | %.2f | %llu | %llu | %llu | %llu | %llu |%s%s\n",
                    static_cast<unsigned long long>(bps), toss ? "on" : "off", s.seconds,
                    static_cast<unsigned long long>(s.streamBytes), static_cast<unsigned long long>(s.wireBytes),
                    static_cast<unsigned long long>(s.requested), static_cast<unsigned long long>(s.sent),
                    static_cast<unsigned long long>(s.tossed), s.match ? "" : " mismatch: ", s.error.c_str());
      emit(row);
      if (samples) samples->push_back(s);
    }
  std::fprintf(stderr, "link-bench: %zu runs, %zu matched the shadow screen%s; %.1f s\n", done, matched,
               zstd ? " (zstd)" : "", progress.seconds());
  return matched == done;
}

bool LoadDemo(std::shared_ptr<Scene>* scene) {
  *scene = std::make_shared<Scene>();
  std::string error;
  if (LoadDemoScene(scene->get(), &error)) return true;
  std::fprintf(stderr, "%s\n", error.c_str());
  return false;
}

constexpr const char* kSection = "## Time to screen over TCP\n";

// The section of docs/performance.md this command owns, from its figures.
std::string Section(const std::string& plain, const std::string& zstd, const std::vector<Sample>& samples) {
  uint64_t ops = 0, bytes = 0;
  for (const Sample& s : samples)
    if (s.tossed == 0) {
      ops = s.requested;
      bytes = s.streamBytes;
    }
  char figures[256];
  std::snprintf(figures, sizeof figures, "about %.1f KB for %llu drawing operations", static_cast<double>(bytes) / 1000.0,
                static_cast<unsigned long long>(ops));
  return std::string(kSection) +
         "\nWritten by `vexlane link-bench --update-docs docs/performance.md` (do not edit by hand).\n"
         "`vexlane link-bench` serves the demo (800 x 600, 256 colours) from a host\n"
         "on loopback to one viewer through the emulated link of `--link`\n"
         "(`HostOptions::linkBitsPerSecond`, no added latency) and measures the time\n"
         "from the viewer's acceptance, when the scene starts, until the viewer has\n"
         "decoded the whole stream, and checks that its screen then matches the shadow\n"
         "screen. The scene plays as fast as the driver takes it, so a slow link\n"
         "holds up `WindowsWrite` and the command queue fills behind it; with queue\n"
         "and toss on, commands painted over while they wait are dropped. Stream bytes\n"
         "are what the driver wrote for the viewer (" + std::string(figures) + "); wire bytes are\n"
         "what the link carried: what the driver wrote while the link was busy goes as\n"
         "one message (a 5-byte header, one compression flush), so the slower the link,\n"
         "the less the framing costs. Wall-clock times of one run on the machine that\n"
         "wrote this section.\n\nStream uncompressed:\n\n" +
         plain + "\nStream compressed with zstd (level 3, flushed per message):\n\n" + zstd;
}

}  // namespace

int LinkBench(const std::vector<uint64_t>& rates, bool zstd) {
  std::shared_ptr<Scene> scene;
  if (!LoadDemo(&scene)) return 2;
  // The table goes to stdout as it grows, so that it can be pasted as it is.
  const bool all = Table(scene, rates, zstd, [](const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
  }, nullptr);
  return all ? 0 : 1;
}

int LinkBenchDocs(const std::vector<uint64_t>& rates, const std::string& docPath) {
  std::shared_ptr<Scene> scene;
  if (!LoadDemo(&scene)) return 2;
  std::string text;
  {
    std::ifstream in(docPath, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "%s: cannot be read\n", docPath.c_str());
      return 2;
    }
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string plain, zstd;
  std::vector<Sample> samples;
  const bool plainOk = Table(scene, rates, false, [&](const std::string& t) { plain += t; }, &samples);
  if (!plainOk || !Table(scene, rates, true, [&](const std::string& t) { zstd += t; }, nullptr)) {
    std::fputs((plain + "\n" + zstd).c_str(), stdout);
    std::fprintf(stderr, "a viewer did not match: %s left as it was\n", docPath.c_str());
    return 1;
  }
  const size_t at = text.find(kSection);
  text = (at == std::string::npos ? text + "\n" : text.substr(0, at)) + Section(plain, zstd, samples);
  std::ofstream out(docPath, std::ios::binary);
  out << text;
  if (!out) {
    std::fprintf(stderr, "%s: cannot be written\n", docPath.c_str());
    return 2;
  }
  std::printf("wrote the section \"Time to screen over TCP\" of %s\n", docPath.c_str());
  return 0;
}

}  // namespace vx::tool
