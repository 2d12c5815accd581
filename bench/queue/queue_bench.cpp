// The toss on a full queue, and the clip stream of a typical window region.
#include "../../tests/generator/rig.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

// The generator's test rig, its generator thread held inside a first
// command so that the queue keeps what a benchmark puts in it, its
// transport only counting bytes.
struct Instance {
  Instance() {
    rig.platform.SetWindowsWrite([this](const BYTE*, ULONG cb, BOOLEAN) { written += cb; });
    rig.Start();
  }
  void Hold() { rig.Block(); }
  void Fill(RECTL r) { rig.Fill(r, 0); }
  vxtest::Rig rig;
  size_t written = 0;
};

// An opaque fill of the left half into a queue of 128 fills, 64 of them in
// the left half (tossed) and 64 in the right half (kept).
void BM_SubmitToss_FullQueue(benchmark::State& state) {
  Instance in;
  in.Hold();
  for (auto _ : state) {
    state.PauseTiming();
    DiscardQueuedCommands(&in.rig.vx);
    for (LONG i = 0; i < 64; i++) {
      const LONG x = (i % 8) * 40, y = (i / 8) * 60;
      in.Fill(RECTL{x, y, x + 30, y + 50});
      in.Fill(RECTL{320 + x, y, 350 + x, y + 50});
    }
    state.ResumeTiming();
    in.Fill(RECTL{0, 0, 320, 480});
  }
  state.counters["queued_after"] = static_cast<double>(in.rig.gen.QueueEntryCount);
}
BENCHMARK(BM_SubmitToss_FullQueue);

// The clip of a window (100,100)-(700,450) partly covered by two others,
// (50,50)-(300,250) and (450,300)-(800,600), with a gap between them, in
// bands of 10-pixel lines.
void BM_ClipStream_WindowRegion(benchmark::State& state) {
  Instance in;
  std::vector<RECTL> rects;
  for (LONG y = 100; y < 450; y += 10) {
    const LONG left = y < 250 ? 300 : 100;    // right of the first window
    const LONG right = y >= 300 ? 450 : 700;  // left of the second
    rects.push_back(RECTL{left, y, right, y + 10});
    // A second span on lines where a gap of the desktop shows through.
    if (y >= 300 && y < 400) rects.back().right = 400, rects.push_back(RECTL{420, y, 450, y + 10});
  }
  std::vector<BYTE> list(offsetof(ENUMRECTS, arcl) + rects.size() * sizeof(RECTL));
  const RECTL target{100, 100, 700, 450};
  size_t bytes = 0;
  for (auto _ : state) {
    auto* pList = reinterpret_cast<ENUMRECTS*>(list.data());
    pList->c = static_cast<ULONG>(rects.size());
    std::memcpy(list.data() + offsetof(ENUMRECTS, arcl), rects.data(), rects.size() * sizeof(RECTL));
    BYTE* pb = in.rig.tx.ptransmit_buffer;
    pb[0] = 0x06;
    const size_t before = in.written;
    if (!CmplxClipDataStream(&in.rig.vx, &target, pList, pb + 1, 1, 0)) {
      state.SkipWithError("the clip stream failed");
      return;
    }
    bytes = in.written - before - 1;
  }
  state.counters["rects"] = static_cast<double>(rects.size());
  state.counters["bytes_per_rect"] = static_cast<double>(bytes) / static_cast<double>(rects.size());
}
BENCHMARK(BM_ClipStream_WindowRegion);

}  // namespace

BENCHMARK_MAIN();
