/*
 * Replays a scene and keeps each screen that differs from the last one kept, together with what
 * changed. Record hooks the replay's frame callback and compares the incoming image with the last
 * stored frame. ChangedCells turns the differences into rectangles. CopyOf then proposes a copy
 * from the statement, and IsPureCopy accepts it only if the pixels of both screens bear it out.
 */
#include "frames.h"

#include <algorithm>
#include <cstring>

namespace vx::compare {

namespace {

bool Same(const vx::client::Rgb& a, const vx::client::Rgb& b) { return a.r == b.r && a.g == b.g && a.b == b.b; }

// Which cells of the row of cells starting at y0 hold a changed pixel.
std::vector<bool> ChangedRow(const RgbImage& was, const RgbImage& now, LONG y0, LONG cell) {
  const LONG w = LONG(now.width), h = LONG(now.height);
  // Rounds up so a partial last cell counts: width 20 with cell 8 gives 3 cells, the last covering
  // columns 16 to 19.
  std::vector<bool> row(size_t((w + cell - 1) / cell), false);
  for (LONG y = y0; y < std::min(h, y0 + cell); ++y)
    for (LONG x = 0; x < w; ++x) {
      // The index uses the width of `now` for both images, so they must have the same size.
      const size_t i = size_t(y) * size_t(w) + size_t(x);
      if (!Same(was.pixels[i], now.pixels[i])) row[size_t(x / cell)] = true;
    }
  return row;
}

// Whether `now` is `was` with dst copied from src, and nothing else changed.
bool IsPureCopy(const RgbImage& was, const RgbImage& now, const RECTL& dst, POINTL src) {
  const LONG w = LONG(now.width), h = LONG(now.height);
  if (dst.left < 0 || dst.top < 0 || dst.right > w || dst.bottom > h || dst.right <= dst.left ||
      dst.bottom <= dst.top)
    return false;
  if (src.x < 0 || src.y < 0 || src.x + (dst.right - dst.left) > w || src.y + (dst.bottom - dst.top) > h)
    return false;
  for (LONG y = 0; y < h; ++y)
    for (LONG x = 0; x < w; ++x) {
      const size_t i = size_t(y) * size_t(w) + size_t(x);
      const bool inside = x >= dst.left && x < dst.right && y >= dst.top && y < dst.bottom;
      // Inside dst the pixel is traced back to its source: with dst.left 10 and src.x 4, column 12
      // reads column 6. Reading from `was` keeps overlapping copies right.
      const size_t j = inside ? size_t(src.y + y - dst.top) * size_t(w) + size_t(src.x + x - dst.left) : i;
      if (!Same(now.pixels[i], was.pixels[j])) return false;
    }
  return true;
}

// The screen-source copy a statement makes, if it is one.
bool CopyOf(const vx::tool::Statement* st, RECTL* dst, POINTL* src) {
  if (st == nullptr) return false;
  if (const auto* c = std::get_if<vx::tool::CopyBitsStmt>(&st->op); c && c->source.screen) {
    *dst = c->dst;
    *src = c->source.at;
    return true;
  }
  // A mask or brush would make the result depend on more than the source pixels.
  if (const auto* b = std::get_if<vx::tool::BitBltStmt>(&st->op);
      b && b->source && b->source->screen && b->rop4 == 0xCCCC && !b->mask && !b->brush) {
    *dst = b->dst;
    *src = b->source->at;
    return true;
  }
  return false;
}

}  // namespace

std::vector<RECTL> ChangedCells(const RgbImage& was, const RgbImage& now, LONG cell) {
  const LONG w = LONG(now.width), h = LONG(now.height);
  std::vector<RECTL> done, open;  // open: rectangles that end on the row of cells above
  for (LONG y0 = 0; y0 < h; y0 += cell) {
    const std::vector<bool> row = ChangedRow(was, now, y0, cell);
    const LONG y1 = std::min(h, y0 + cell);
    std::vector<RECTL> next;
    for (size_t c = 0; c < row.size();) {
      if (!row[c]) {
        ++c;
        continue;
      }
      size_t e = c;
      while (e < row.size() && row[e]) ++e;
      const RECTL run{LONG(c) * cell, y0, std::min(w, LONG(e) * cell), y1};
      // Only a run with the same left and right edges extends a rectangle; a wider or narrower one
      // starts anew.
      auto above = std::find_if(open.begin(), open.end(),
                                [&](const RECTL& r) { return r.left == run.left && r.right == run.right; });
      if (above != open.end()) {
        next.push_back({above->left, above->top, above->right, y1});
        open.erase(above);
      } else {
        next.push_back(run);
      }
      c = e;
    }
    // Extended rectangles were erased from `open`, so what remains there ended above this row.
    done.insert(done.end(), open.begin(), open.end());
    open = std::move(next);
  }
  done.insert(done.end(), open.begin(), open.end());
  return done;
}

std::vector<Frame> Record(const vx::tool::Scene& scene, vx::tool::RunResult* result) {
  std::vector<Frame> frames;
  vx::tool::RunOptions o;
  o.compressLevel = 0;
  o.onFrame = [&frames](const RgbImage& img, const vx::tool::Statement* st, uint64_t ms) {
    Frame f;
    f.image = img;
    f.sceneMs = ms;
    if (!frames.empty() && frames.back().image.width == img.width && frames.back().image.height == img.height) {
      const RgbImage& was = frames.back().image;
      f.changed = ChangedCells(was, img, kCell);
      if (f.changed.empty()) return;  // nothing a viewer would see changed
      // CopyOf must run first, as it fills the dst and src that IsPureCopy reads. Both may stay
      // set when copy is false.
      f.copy = CopyOf(st, &f.dst, &f.src) && IsPureCopy(was, img, f.dst, f.src);
    } else {
      f.changed = {RECTL{0, 0, LONG(img.width), LONG(img.height)}};
    }
    // `was` refers into `frames`, so it must not be used once this push may have reallocated.
    frames.push_back(std::move(f));
  };
  *result = vx::tool::RunScene(scene, o);
  return frames;
}

}  // namespace vx::compare
