// The drawing calls of one session's engine thread, chosen at random from a
// seed: fills with the given brushes, blits from sources of 4, 8 and 24 bpp,
// and screen-to-screen copies.
#pragma once

#include "../replay_util.h"

#include <vxreplay/replay.h>

#include <engine/engine.h>

#include <random>
#include <utility>
#include <vector>

namespace vx::test {

class RandomDrawing {
 public:
  explicit RandomDrawing(unsigned seed) : rng_(seed) {}

  LONG Uni(LONG lo, LONG hi) { return std::uniform_int_distribution<LONG>(lo, hi)(rng_); }

  // The sources, cx x cy, patterned as PatternedSource makes them and
  // translated to the screen's format.
  void AddSources(ULONG screenFormat, LONG cx, LONG cy, LONG xdiv, ULONG xmul, ULONG ymul) {
    for (ULONG f : {BMF_4BPP, BMF_8BPP, BMF_24BPP}) {
      eng::Bitmap b = PatternedSource(f, cx, cy, xdiv, xmul, ymul);
      sources_.push_back({std::move(b), eng::Xlate::Between(f, nullptr, screenFormat, nullptr)});
    }
    cx_ = cx;
    cy_ = cy;
  }
  void AddBrush(eng::Brush b) { brushes_.push_back(std::move(b)); }

  // Kind 0 a fill, 1 a blit from a source, 2 a copy on the screen.
  BOOL Call(vx::replay::Replay& r, int kind) {
    SURFOBJ* screen = r.surface();
    if (kind == 0) {
      const eng::Clip clip = eng::Clip::Rect(Rect(screen, 200, 150));
      POINTL org{0, 0};
      BRUSHOBJ* pbo = brushes_[static_cast<size_t>(Uni(0, static_cast<LONG>(brushes_.size()) - 1))].get();
      return r.device().Paint(screen, clip.get(), pbo, &org, R2_COPYPEN | (R2_COPYPEN << 8));
    }
    if (kind == 1) {
      Source& s = sources_[static_cast<size_t>(Uni(0, 2))];
      RECTL dst = Rect(screen, cx_, cy_);
      POINTL src{0, 0};
      return r.device().BitBlt(screen, s.bm.so(), nullptr, nullptr, s.xlate.get(), &dst, &src, nullptr,
                               nullptr, nullptr, 0xCCCC);
    }
    RECTL dst = Rect(screen, 120, 90);
    POINTL src{Uni(0, screen->sizlBitmap.cx - (dst.right - dst.left)),
               Uni(0, screen->sizlBitmap.cy - (dst.bottom - dst.top))};
    return r.device().CopyBits(screen, screen, nullptr, nullptr, &dst, &src);
  }

 private:
  struct Source {
    eng::Bitmap bm;
    eng::Xlate xlate;
  };

  RECTL Rect(const SURFOBJ* screen, LONG maxW, LONG maxH) {
    const LONG w = Uni(1, maxW), h = Uni(1, maxH);
    const LONG x = Uni(0, screen->sizlBitmap.cx - w), y = Uni(0, screen->sizlBitmap.cy - h);
    return {x, y, x + w, y + h};
  }

  std::mt19937 rng_;
  std::vector<Source> sources_;
  std::vector<eng::Brush> brushes_;
  LONG cx_ = 0, cy_ = 0;
};

}  // namespace vx::test
