// Arbitrary client data messages to a live session with a persistent cache,
// between drawing calls and a shadow's comings and goings. After every step
// the cache model's invariants must hold and the client must decode the
// stream.
//
// Input: a sequence of steps. A byte below 0x80 starts a message of that
// many bytes (at most 63, low 6 bits); 0x80-0xBF blits one of four pictures;
// 0xFE and 0xFF attach and detach a shadow.
#include <vxreplay/replay.h>

#include <vxcache/dims.h>

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

namespace {

using vx::client::ClientPrefs;
using vx::client::PrefsFor;
using vx::replay::Replay;
using vx::replay::ReplayOptions;

void Check(Replay& r, int client) {
  std::string why;
  if (!Cache_CheckDim(r.instance(), &why)) {
    std::fprintf(stderr, "DIM model broken: %s\n", why.c_str());
    std::abort();
  }
  if (r.decoder(client).failed()) {
    std::fprintf(stderr, "client decode error: %s\n", r.decoder(client).error()->message().c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::vector<vx::eng::Bitmap> pictures = [] {
    std::vector<vx::eng::Bitmap> v;
    for (ULONG i = 0; i < 4; ++i) {
      vx::eng::Bitmap b = vx::eng::Bitmap::Create(64 + 16 * static_cast<LONG>(i), 48, BMF_8BPP);
      for (LONG y = 0; y < 48; ++y)
        for (LONG x = 0; x < 64 + 16 * static_cast<LONG>(i); ++x) b.set(x, y, (x * 7 + y * 13 + i * 41) & 255);
      v.push_back(std::move(b));
    }
    return v;
  }();
  ReplayOptions o;
  o.repaintOnConnectionChange = false;
  Replay r(o);
  r.platform().SetAbortOnAssert(true);
  ClientPrefs p = PrefsFor(true, {640, 480});
  p.versionHigh = 3;
  p.preference.graphicsCaps |= vx::client::caps::kDimCache;
  p.dimCacheSize = 64 * 1024;
  p.dimMinBitmapSize = 2048;
  if (r.Connect(p) != 0 || !r.Enable()) return 0;
  int shadow = -1;
  size_t i = 0;
  LONG x = 0;
  while (i < size) {
    const uint8_t op = data[i++];
    if (op < 0x80) {
      const size_t n = std::min<size_t>(op & 0x3F, size - i);
      r.ClientData(std::span<const BYTE>(data + i, n));
      i += n;
    } else if (op < 0xC0) {
      const vx::eng::Bitmap& b = pictures[op & 3];
      const LONG cx = b.so()->sizlBitmap.cx;
      x = (x + 37 * (op & 0x3C)) % (640 - cx);
      RECTL trg{x, (op & 0x30) * 4, x + cx, (op & 0x30) * 4 + 48};
      POINTL src{0, 0};
      r.device().BitBlt(r.surface(), b.so(), nullptr, nullptr, nullptr, &trg, &src, nullptr, nullptr,
                        nullptr, 0xCCCC);
    } else if (op == 0xFE && shadow < 0) {
      shadow = r.Connect(PrefsFor(true, {640, 480}));
    } else if (op == 0xFF && shadow >= 0) {
      r.Disconnect(shadow);
      shadow = -1;
    }
    r.Drain();
    Check(r, 0);
  }
  return 0;
}
