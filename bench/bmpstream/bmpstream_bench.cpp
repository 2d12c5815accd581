// The bitmap stream over a 100 x 100 8-bpp bitmap in a 256-colour session:
// cached (the client holds it after the first pass: a two-byte reference
// after one CRC pass) and uncached (every pass packs, codes and sends five
// sections).
#include "../../tests/bmpstream/rig.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

namespace {

using bmstest::Bytes;

// The bitmap stream's test rig, its transport only counting bytes.
struct Instance {
  Instance() : rig(bmstest::RigOptions{true}) {
    rig.platform().SetWindowsWrite([this](const BYTE*, ULONG cb, BOOLEAN) { written += cb; });
  }
  BOOL Send(DSBITMAP* pds, ULONG flags) {
    PBYTE b = rig.pvx()->pTransmit->ptransmit_buffer;
    b[0] = BITBLT_SOURCE_ROP3_NOCLIP;
    b[1] = b[2] = b[3] = 0;
    const CHECKSURFTLB none{};
    return DataStreamBitmap(rig.pvx(), b + 4, 4, pds, &none, flags, TRUE);
  }
  bmstest::StreamRig rig;
  uint64_t written = 0;
};

// An icon-like picture: a few colours in runs, some noise.
Bytes Picture() {
  std::mt19937 rng(7);
  Bytes px(100 * 100);
  for (size_t i = 0; i < px.size(); ++i)
    px[i] = (rng() % 8 == 0) ? static_cast<BYTE>(rng()) : static_cast<BYTE>(((i % 100) / 13) * 9);
  return px;
}

void Run(benchmark::State& state, ULONG flags) {
  Instance inst;
  Bytes px = Picture();
  for (auto _ : state) {
    DSBITMAP d = bmstest::Descriptor(BMF_DS_8BPP, 100, 100, px, 100);
    benchmark::DoNotOptimize(inst.Send(&d, flags));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 10000);
  state.counters["wire_fraction"] =
      static_cast<double>(inst.written) / (static_cast<double>(state.iterations()) * 10000);
}

void BM_DataStreamBitmap_100x100x8_Cached(benchmark::State& state) { Run(state, CTXDS_BM_NOCONVERT); }
void BM_DataStreamBitmap_100x100x8_Uncached(benchmark::State& state) {
  Run(state, CTXDS_BM_NOCONVERT | CTXDS_BM_NOCACHE | CTXDS_BM_NOALLOC);
}

BENCHMARK(BM_DataStreamBitmap_100x100x8_Cached);
BENCHMARK(BM_DataStreamBitmap_100x100x8_Uncached);

}  // namespace

BENCHMARK_MAIN();
