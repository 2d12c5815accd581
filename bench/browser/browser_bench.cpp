// The demo's stream decoded by the browser viewer's WebAssembly module in
// headless Chromium and by the native client, the same bytes in one run.
// BM_BrowserDecode times the module's decode in the page (the page's own
// clock, so the driver's round trips are left out) and, in each iteration,
// the native decode of the same bytes: its counters give both times and
// their ratio (the goal: at most 2). The stream is written to
// out/bench/demo.stream.
#include "driver.h"

#include "../demo_stream.h"

#include <vxclient/decoder.h>
#include <vxnet/host.h>
#include <vxtool/runner.h>
#include <vxtool/scene.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vx::net::test::Driver;
using vx::net::test::Quote;

using vx::bench::DemoStream;

// Milliseconds the native client takes to decode the stream `rounds` times.
double NativeMs(const std::vector<BYTE>& stream, int rounds) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    vx::client::Decoder d;
    benchmark::DoNotOptimize(d.Feed(stream) && d.Finish());
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_NativeDecode(benchmark::State& state) {
  const std::vector<BYTE>& stream = DemoStream();
  for (auto _ : state) {
    vx::client::Decoder d;
    benchmark::DoNotOptimize(d.Feed(stream) && d.Finish());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_NativeDecode);

// The page on a host without sessions, in the driver's browser.
struct Page {
  std::unique_ptr<vx::net::Host> host;
  std::unique_ptr<Driver> driver;
  std::string file;
  std::string error;
};

std::unique_ptr<Page> OpenPage(const std::vector<BYTE>& stream) {
  auto p = std::make_unique<Page>();
  fs::create_directories(VX_SOURCE_DIR "/out/bench");
  p->file = VX_SOURCE_DIR "/out/bench/demo.stream";
  std::ofstream(p->file, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()),
                                                  static_cast<std::streamsize>(stream.size()));
  vx::net::HostOptions o;
  o.token = "bench";
  o.webPort = 0;
  o.webRoot = VX_SOURCE_DIR "/build/wasm/page";
  p->host = std::make_unique<vx::net::Host>(o);
  if (!p->host->Start(&p->error)) return p;
  p->driver = std::make_unique<Driver>(VX_SOURCE_DIR);
  const std::string url = "http://127.0.0.1:" + std::to_string(p->host->webPort()) + "/#store=0";
  const std::string answer = p->driver->Call(R"({"cmd":"open","url":)" + Quote(url) + "}");
  if (answer.rfind("OK", 0) != 0) p->error = answer;
  return p;
}

void BM_BrowserDecode(benchmark::State& state) {
  const std::vector<BYTE>& stream = DemoStream();
  if (!fs::exists(VX_SOURCE_DIR "/build/wasm/page/vexlane.wasm")) {
    state.SkipWithError("the page is not built (./run web)");
    return;
  }
  const std::unique_ptr<Page> page = OpenPage(stream);
  if (!page->error.empty()) {
    state.SkipWithError(page->error.c_str());
    return;
  }
  const int rounds = static_cast<int>(state.range(0));
  const std::string call = R"({"cmd":"bench","file":)" + Quote(page->file) + R"(,"rounds":)" + std::to_string(rounds) + "}";
  // The first calls run before the engine's optimizing tier has the module.
  for (int i = 0; i < 3; ++i) page->driver->Call(call);
  NativeMs(stream, rounds);
  double browserMs = 0, nativeMs = 0;
  for (auto _ : state) {
    const std::string answer = page->driver->Call(call);
    double ms = -1;
    if (answer.rfind("OK ", 0) != 0 || std::sscanf(answer.c_str() + 3, "%lf", &ms) != 1 || ms < 0) {
      state.SkipWithError(("the page did not decode: " + answer).c_str());
      return;
    }
    state.SetIterationTime(ms / 1000.0);
    browserMs += ms;
    nativeMs += NativeMs(stream, rounds);
  }
  const double decodes = static_cast<double>(state.iterations()) * rounds;
  state.counters["browser_ms"] = browserMs / decodes;
  state.counters["native_ms"] = nativeMs / decodes;
  state.counters["ratio"] = nativeMs > 0 ? browserMs / nativeMs : 0;
  state.SetBytesProcessed(static_cast<int64_t>(decodes) * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_BrowserDecode)->Arg(20)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
