// Time to screen over TCP: the demo served over an emulated link to one
// viewer, from the scene's start (the viewer's acceptance) until the
// viewer has decoded everything and its screen matches the shadow screen.
#include <vxtool/progress.h>
#include <vxtool/serve.h>

#include <cstdio>

namespace vx::tool {

namespace {

struct Sample {
  double seconds = 0;
  uint64_t streamBytes = 0;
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
  r.requested = st.opsRequested;
  r.sent = st.opsSent;
  r.tossed = st.opsTossed;
  viewer.Close();
  host.Stop();
  return r;
}

}  // namespace

int LinkBench(const std::vector<uint64_t>& rates, bool zstd) {
  auto scene = std::make_shared<Scene>();
  std::string error;
  if (!LoadDemoScene(scene.get(), &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  std::printf("| link (bit/s) | queue and toss | time to screen (s) | stream bytes | operations requested | sent | tossed |\n");
  std::printf("|---:|---|---:|---:|---:|---:|---:|\n");
  std::fflush(stdout);
  // The table goes to stdout as it grows; the progress line and the summary
  // go to stderr, so that the table can be pasted as it is.
  ProgressLine progress("link-bench");
  const size_t total = rates.size() * 2;
  size_t done = 0, matched = 0;
  bool all = true;
  for (uint64_t bps : rates)
    for (bool toss : {true, false}) {
      progress.Update(done, total, std::to_string(bps) + " bit/s, queue and toss " + (toss ? "on" : "off"));
      const Sample s = Measure(scene, bps, toss, zstd);
      ++done;
      progress.Clear();
      all = all && s.match;
      matched += s.match ? 1 : 0;
      std::printf("| %llu | %s | %.2f | %llu | %llu | %llu | %llu |%s%s\n", static_cast<unsigned long long>(bps),
                  toss ? "on" : "off", s.seconds, static_cast<unsigned long long>(s.streamBytes),
                  static_cast<unsigned long long>(s.requested), static_cast<unsigned long long>(s.sent),
                  static_cast<unsigned long long>(s.tossed), s.match ? "" : " mismatch: ", s.error.c_str());
      std::fflush(stdout);
    }
  std::fprintf(stderr, "link-bench: %zu runs, %zu matched the shadow screen%s; %.1f s\n", done, matched,
               zstd ? " (zstd)" : "", progress.seconds());
  return all ? 0 : 1;
}

}  // namespace vx::tool
