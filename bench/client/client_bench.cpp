// The reference client decoding the demo's stream, whole and fed in pieces
// of 1, 100 and 1460 bytes (a viewer on a network gets its input in pieces
// of any size). Decoding in pieces should cost about what decoding it whole
// does: the decoder keeps what it decoded of a command that has not fully
// arrived.
#include "../demo_stream.h"

#include <vxclient/decoder.h>
#include <vxtool/runner.h>
#include <vxtool/scene.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <span>
#include <vector>

namespace {

using vx::bench::DemoStream;

// Arg: the piece size; 0 decodes the stream whole.
void BM_DecodeDemo(benchmark::State& state) {
  const std::vector<BYTE>& stream = DemoStream();
  if (stream.empty()) {
    state.SkipWithError("the demo scene did not run");
    return;
  }
  const size_t piece = state.range(0) == 0 ? stream.size() : static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    vx::client::Decoder d;
    for (size_t at = 0; at < stream.size(); at += piece) {
      const size_t n = std::min(piece, stream.size() - at);
      d.Feed(std::span<const BYTE>(stream).subspan(at, n));
    }
    if (!d.Finish()) state.SkipWithError("the stream did not decode");
    benchmark::DoNotOptimize(d.state().screen.surface());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_DecodeDemo)->Arg(0)->Arg(1)->Arg(100)->Arg(1460)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
