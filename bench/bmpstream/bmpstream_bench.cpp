// The bitmap stream over a 100 x 100 8-bpp bitmap in a 256-colour session:
// cached (the client holds it after the first pass: a two-byte reference
// after one CRC pass) and uncached (every pass packs, codes and sends five
// sections).
#include <benchmark/benchmark.h>
#include <platform/platform.h>
#include <vxbmp/bmp.h>
#include <vxbmp/pixpack.h>
#include <vxcache/cache.h>
#include <vxcache/crc.h>
#include <vxtx/transmit.h>

#include <memory>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

class Instance {
 public:
  Instance() {
    VXInitInstance(&vx_, &platform_);
    platform_.TraceToNothing();
    platform_.SetWindowsWrite([this](const BYTE*, ULONG cb, BOOLEAN) { written_ += cb; });
    vx_.vColorCaps = Color_Cap_256;
    vx_.pTransmit = &tx_;
    vx_.pCache = &cache_;
    vx_.pVexlaneCache = &stats_;
    vx_.pBitmap = &bitmap_;
    vx_.pBmpStream = &stream_;
    vx_.pSurfId = &surfid_;
    vx_.pRleBuffer = rle_.data();
    vx_.pPixelPackBuffer = pack_.data();
    vx_.p256to16Buffer = conv_.data();
    vx_.cb256to16Buffer = static_cast<ULONG>(conv_.size());
    TransmitOpen(&vx_);
    CacheAttach(&vx_);
    BitmapAttach(&vx_);
    SurfIdAttach(&vx_);
    InitOnce(&vx_);
    vx_.VexlaneCaps.LargeCache = 1024 * 1024;
    vx_.VexlaneCaps.TinyCache = 8192;
    AllocateDynamic(&vx_);
    VXRunResets(&vx_);
  }
  ~Instance() {
    DeallocateDynamic(&vx_);
    DestroyOnce(&vx_);
    TransmitClose(&vx_);
    VXTermInstance(&vx_);
  }
  BOOL Send(DSBITMAP* pds, ULONG flags) {
    PBYTE b = tx_.ptransmit_buffer;
    b[0] = BITBLT_SOURCE_ROP3_NOCLIP;
    b[1] = b[2] = b[3] = 0;
    const CHECKSURFTLB none{};
    return DataStreamBitmap(&vx_, b + 4, 4, pds, &none, flags, TRUE);
  }
  uint64_t written() const { return written_; }

 private:
  vx::Platform platform_;
  VXINSTANCE vx_{};
  TRANSMITSTATE tx_{};
  CACHESTATE cache_{};
  VEXLANECACHESTATS stats_{};
  BITMAPSTATE bitmap_{};
  BMPSTREAMSTATE stream_{};
  SURFIDSTATE surfid_{};
  Bytes rle_ = Bytes(RLE_BUFFER_SIZE);
  Bytes pack_ = Bytes(PIXELPACK_BUFFER_SIZE);
  Bytes conv_ = Bytes(640 * 480 / 2);
  uint64_t written_ = 0;
};

// An icon-like picture: a few colours in runs, some noise.
Bytes Picture() {
  std::mt19937 rng(7);
  Bytes px(100 * 100);
  for (size_t i = 0; i < px.size(); ++i)
    px[i] = (rng() % 8 == 0) ? static_cast<BYTE>(rng()) : static_cast<BYTE>(((i % 100) / 13) * 9);
  return px;
}

DSBITMAP Descriptor(Bytes& px) {
  DSBITMAP d{};
  d.ulBPP = BMF_DS_8BPP;
  d.width = d.height = 99;
  d.diblinesize = 100;
  d.ddblinesize = 100;
  d.firstmask = d.lastmask = 0xFF;
  d.pfirstByte = px.data();
  d.lDelta = 100;
  return d;
}

void Run(benchmark::State& state, ULONG flags) {
  Instance inst;
  Bytes px = Picture();
  for (auto _ : state) {
    DSBITMAP d = Descriptor(px);
    benchmark::DoNotOptimize(inst.Send(&d, flags));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 10000);
  state.counters["wire_fraction"] =
      static_cast<double>(inst.written()) / (static_cast<double>(state.iterations()) * 10000);
}

void BM_DataStreamBitmap_100x100x8_Cached(benchmark::State& state) { Run(state, CTXDS_BM_NOCONVERT); }
void BM_DataStreamBitmap_100x100x8_Uncached(benchmark::State& state) {
  Run(state, CTXDS_BM_NOCONVERT | CTXDS_BM_NOCACHE | CTXDS_BM_NOALLOC);
}

BENCHMARK(BM_DataStreamBitmap_100x100x8_Cached);
BENCHMARK(BM_DataStreamBitmap_100x100x8_Uncached);

}  // namespace

BENCHMARK_MAIN();
