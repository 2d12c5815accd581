// A driver instance with the transmit path, the cache model, the bitmap
// subsystem and the identity tables, whose transport output is captured and
// also fed to a reference client announced by a synthesized INIT. Tests call
// the bitmap stream directly on it.
#pragma once

#include <gtest/gtest.h>
#include <platform/platform.h>
#include <vxbmp/bmp.h>
#include <vxbmp/pixpack.h>
#include <vxcache/cache.h>
#include <vxcache/identity.h>
#include <vxclient/decoder.h>
#include <vxtx/transmit.h>

#include <cstring>
#include <memory>
#include <vector>

namespace bmstest {

using Bytes = std::vector<BYTE>;

struct RigOptions {
  bool is256 = false;
  ULONG largeCache = 1024 * 1024;  // 0: the client has no cache
  USHORT tinyCache = 8192;
  LONG hRes = 640;
  LONG vRes = 480;
};

class StreamRig {
 public:
  explicit StreamRig(RigOptions o = {}) : o_(o) {
    vx_ = std::make_unique<VXINSTANCE>();
    EXPECT_TRUE(VXInitInstance(vx_.get(), &platform_));
    platform_.TraceToNothing();
    platform_.EnableCapture(true);
    platform_.SetWindowsWrite([this](const BYTE* p, ULONG cb, BOOLEAN) {
      out_.insert(out_.end(), p, p + cb);
      writes_.push_back(cb);
    });
    VXINSTANCE* pvx = vx_.get();
    pvx->vColorCaps = o.is256 ? Color_Cap_256 : Color_Cap_16;
    pvx->pTransmit = &tx_;
    pvx->pCache = &cache_;
    pvx->pVexlaneCache = &stats_;
    pvx->pBitmap = &bitmap_;
    pvx->pBmpStream = &stream_;
    pvx->pSurfId = &surfid_;
    pvx->pRleBuffer = rle_.data();
    pvx->pPixelPackBuffer = pack_.data();
    pvx->p256to16Buffer = conv_.data();
    pvx->cb256to16Buffer = static_cast<ULONG>(conv_.size());
    EXPECT_TRUE(TransmitOpen(pvx));
    EXPECT_TRUE(CacheAttach(pvx));
    EXPECT_TRUE(BitmapAttach(pvx));
    EXPECT_TRUE(VXRegisterReset(pvx, BmpStreamResetProtocolState));
    EXPECT_TRUE(SurfIdAttach(pvx));
    EXPECT_TRUE(SurfHist_Init(pvx));
    EXPECT_TRUE(InitBmp(pvx));
    if (o.largeCache != 0) {
      EXPECT_TRUE(InitOnce(pvx));
      pvx->VexlaneCaps.LargeCache = o.largeCache;
      pvx->VexlaneCaps.TinyCache = o.tinyCache;
      EXPECT_TRUE(AllocateDynamic(pvx));
      cacheOpen_ = true;
    }
    VXRunResets(pvx);
    FeedInit();
  }
  ~StreamRig() {
    VXINSTANCE* pvx = vx_.get();
    RetireBmp(pvx);
    SurfHist_Free(pvx);
    if (cacheOpen_) {
      DeallocateDynamic(pvx);
      DestroyOnce(pvx);
    }
    TransmitClose(pvx);
    VXTermInstance(pvx);
  }
  StreamRig(const StreamRig&) = delete;
  StreamRig& operator=(const StreamRig&) = delete;

  VXINSTANCE* pvx() { return vx_.get(); }
  vx::Platform& platform() { return platform_; }
  vx::client::Decoder& client() { return client_; }
  BMPSTREAMSTATE& stream() { return stream_; }
  CACHESTATE& cache() { return cache_; }

  // The bytes written since the last call, also fed to the client unless
  // feed is false.
  Bytes Take(bool feed = true) {
    Bytes b;
    b.swap(out_);
    if (feed) {
      EXPECT_TRUE(client_.Feed(b)) << (client_.error() ? client_.error()->message() : "");
    }
    return b;
  }

  // Sends *pds as the bitmap of a BITBLT packet (code 2) at (x, y); the
  // packet's bytes (header included) are returned.
  BOOL Send(DSBITMAP* pds, ULONG flags, const CHECKSURFTLB* pchk = nullptr, LONG x = 0,
            LONG y = 0) {
    PBYTE b = tx_.ptransmit_buffer;
    b[0] = BITBLT_SOURCE_ROP3_NOCLIP;
    b[1] = static_cast<BYTE>(x);
    b[2] = static_cast<BYTE>(y);
    b[3] = static_cast<BYTE>(((x >> 8) << 4) | (y >> 8));
    const CHECKSURFTLB none{};
    return DataStreamBitmap(pvx(), b + 4, 4, pds, pchk ? pchk : &none, flags, TRUE);
  }

  // The sizes of the transport writes since the last call (one per
  // hand-over: the rig has no staging buffer).
  std::vector<ULONG> TakeWrites() {
    std::vector<ULONG> w;
    w.swap(writes_);
    return w;
  }

  size_t Assertions() const { return platform_.Assertions().size(); }

 private:
  void FeedInit() {
    Bytes init(25, 0);
    init[0] = 0x83;
    init[1] = 1;
    std::memcpy(&init[1 + 2], &o_.tinyCache, 2);
    std::memcpy(&init[1 + 4], &o_.largeCache, 4);
    const USHORT cc = o_.is256 ? 2 : 1;
    std::memcpy(&init[1 + 12], &cc, 2);
    init[1 + 16] = 20;
    init[1 + 18] = 1;
    const USHORT h = static_cast<USHORT>(o_.hRes), v = static_cast<USHORT>(o_.vRes);
    std::memcpy(&init[1 + 20], &h, 2);
    std::memcpy(&init[1 + 22], &v, 2);
    EXPECT_TRUE(client_.Feed(init)) << client_.error()->message();
  }

  RigOptions o_;
  vx::Platform platform_;
  std::unique_ptr<VXINSTANCE> vx_;
  TRANSMITSTATE tx_{};
  CACHESTATE cache_{};
  VEXLANECACHESTATS stats_{};
  BITMAPSTATE bitmap_{};
  BMPSTREAMSTATE stream_{};
  SURFIDSTATE surfid_{};
  Bytes rle_ = Bytes(RLE_BUFFER_SIZE);
  Bytes pack_ = Bytes(PIXELPACK_BUFFER_SIZE);
  Bytes conv_ = Bytes(1280 * 1024 / 2);
  bool cacheOpen_ = false;
  Bytes out_;
  std::vector<ULONG> writes_;
  vx::client::Decoder client_;
};

// A descriptor over rows of pixels held by the test (8 bpp: one byte per
// pixel; 4 bpp: two pixels per byte; 1 bpp: eight).
inline DSBITMAP Descriptor(ULONG ulBPP, ULONG cx, ULONG cy, Bytes& pixels, LONG lDelta) {
  DSBITMAP d{};
  d.ulBPP = ulBPP;
  d.width = cx - 1;
  d.height = cy - 1;
  switch (ulBPP) {
    case BMF_DS_1BPP:
      d.diblinesize = (cx + 7) / 8;
      d.ddblinesize = d.diblinesize;
      d.firstmask = 0xFF;
      d.lastmask = (cx & 7) ? (0xFF00u >> (cx & 7)) & 0xFF : 0xFF;
      break;
    case BMF_DS_4BPP:
      d.diblinesize = (cx + 1) / 2;
      d.ddblinesize = (d.diblinesize + 3) & ~3u;
      d.firstmask = 0xFF;
      d.lastmask = (cx & 1) ? 0xF0 : 0xFF;
      break;
    default:
      d.diblinesize = cx;
      d.ddblinesize = (cx + 3) & ~3u;
      d.firstmask = d.lastmask = 0xFF;
      break;
  }
  if (d.diblinesize == 1) d.firstmask &= d.lastmask;
  d.pfirstByte = pixels.data();
  d.lDelta = lDelta;
  return d;
}

}  // namespace bmstest
