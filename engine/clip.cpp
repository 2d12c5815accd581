// Clip objects over rectangle regions and their enumeration.
#include <platform/platform.h>

#include <algorithm>
#include <engine/rect.h>
#include <cstddef>
#include <cstring>
#include <new>

#include "objects.h"

namespace vx::eng::detail {

namespace {

// The union of the rectangles as y-x bands: each band a run of rows with the
// same disjoint x intervals, bands top to bottom, intervals left to right;
// vertically adjacent bands with the same intervals are merged.
std::vector<RECTL> Band(std::span<const RECTL> in) {
  std::vector<RECTL> rects;
  for (const RECTL& r : in)
    if (!RectEmpty(r)) rects.push_back(r);
  std::vector<LONG> ys;
  for (const RECTL& r : rects) {
    ys.push_back(r.top);
    ys.push_back(r.bottom);
  }
  std::sort(ys.begin(), ys.end());
  ys.erase(std::unique(ys.begin(), ys.end()), ys.end());

  std::vector<RECTL> out;
  size_t prevStart = 0, prevCount = 0;  // the last band in out
  std::vector<std::pair<LONG, LONG>> spans, merged;
  for (size_t i = 0; i + 1 < ys.size(); ++i) {
    const LONG y0 = ys[i], y1 = ys[i + 1];
    spans.clear();
    for (const RECTL& r : rects)
      if (r.top <= y0 && r.bottom >= y1) spans.emplace_back(r.left, r.right);
    std::sort(spans.begin(), spans.end());
    merged.clear();
    for (const auto& s : spans) {
      if (!merged.empty() && s.first <= merged.back().second)
        merged.back().second = std::max(merged.back().second, s.second);
      else
        merged.push_back(s);
    }
    if (merged.empty()) continue;
    bool same = prevCount == merged.size() && out[prevStart].bottom == y0;
    for (size_t k = 0; same && k < merged.size(); ++k)
      same = out[prevStart + k].left == merged[k].first && out[prevStart + k].right == merged[k].second;
    if (same) {
      for (size_t k = 0; k < prevCount; ++k) out[prevStart + k].bottom = y1;
      continue;
    }
    prevStart = out.size();
    prevCount = merged.size();
    for (const auto& s : merged) out.push_back(RECTL{s.first, y0, s.second, y1});
  }
  return out;
}

// Besides the magic, pco must be the record's own object. A copied CLIPOBJ is therefore not
// recognised, unlike a copied BRUSHOBJ.
ClipRecord* ClipFromObj(CLIPOBJ* pco) {
  if (!pco) return nullptr;
  auto* rec = static_cast<ClipRecord*>(pco->pvEngine);
  return rec && rec->magic == kClipMagic && &rec->co == pco ? rec : nullptr;
}

}  // namespace

void ClipRects(CLIPOBJ* pco, const RECTL& bound, std::vector<RECTL>& out) {
  out.clear();
  if (RectEmpty(bound)) return;
  if (!pco || pco->iDComplexity == DC_TRIVIAL) {
    out.push_back(bound);
    return;
  }
  ClipRecord* rec = ClipFromObj(pco);
  if (pco->iDComplexity == DC_RECT || !rec) {
    RECTL r = RectIntersect(pco->rclBounds, bound);
    if (!RectEmpty(r)) out.push_back(r);
    return;
  }
  for (const RECTL& c : rec->rects) {
    RECTL r = RectIntersect(c, bound);
    if (!RectEmpty(r)) out.push_back(r);
  }
}

}  // namespace vx::eng::detail

using namespace vx::eng::detail;

ULONG CLIPOBJ_cEnumStart(CLIPOBJ* pco, BOOL /*bAll*/, ULONG iType, ULONG iDirection, ULONG cLimit) {
  const vx::NewFaultScope engine(nullptr);  // the engine's memory, not the driver's
  ClipRecord* rec = ClipFromObj(pco);
  if (!rec) return 0;
  rec->order.clear();
  rec->pos = 0;
  if (iType != CT_RECTANGLES || iDirection > CD_ANY) return 0;
  if (pco->iDComplexity != DC_COMPLEX) {
    if (!(pco->rclBounds.left >= pco->rclBounds.right || pco->rclBounds.top >= pco->rclBounds.bottom))
      rec->order.push_back(pco->rclBounds);
  } else {
    const std::vector<RECTL>& rs = rec->rects;
    const bool up = iDirection == CD_RIGHTUP || iDirection == CD_LEFTUP;
    const bool left = iDirection == CD_LEFTDOWN || iDirection == CD_LEFTUP;
    // Bands in the chosen vertical order, each band's rectangles in the chosen horizontal order.
    std::vector<std::pair<size_t, size_t>> bands;  // [first, last) in rs
    for (size_t i = 0; i < rs.size();) {
      size_t j = i;
      while (j < rs.size() && rs[j].top == rs[i].top) ++j;
      bands.emplace_back(i, j);
      i = j;
    }
    if (up) std::reverse(bands.begin(), bands.end());
    for (const auto& b : bands) {
      if (left)
        for (size_t k = b.second; k-- > b.first;) rec->order.push_back(rs[k]);
      else
        for (size_t k = b.first; k < b.second; ++k) rec->order.push_back(rs[k]);
    }
  }
  const ULONG c = static_cast<ULONG>(rec->order.size());
  return (cLimit != 0 && c > cLimit) ? 0xFFFFFFFF : c;
}

BOOL CLIPOBJ_bEnum(CLIPOBJ* pco, ULONG cj, ULONG* pul) {
  const vx::NewFaultScope engine(nullptr);  // the engine's memory, not the driver's
  if (!pul || cj < sizeof(ULONG)) return FALSE;
  auto* per = reinterpret_cast<ENUMRECTS*>(pul);
  per->c = 0;
  ClipRecord* rec = ClipFromObj(pco);
  if (!rec) return FALSE;
  const size_t room = (cj - offsetof(ENUMRECTS, arcl)) / sizeof(RECTL);
  const size_t left = rec->order.size() - rec->pos;
  const size_t n = std::min(room, left);
  // The caller's buffer extends past the declared one-element array.
  BYTE* dst = reinterpret_cast<BYTE*>(pul) + offsetof(ENUMRECTS, arcl);
  if (n) std::memcpy(dst, rec->order.data() + rec->pos, n * sizeof(RECTL));
  per->c = static_cast<ULONG>(n);
  rec->pos += n;
  return rec->pos < rec->order.size();
}

namespace vx::eng {

void detail::ClipDeleter::operator()(ClipRecord* r) const {
  if (r) r->magic = kDeadMagic;
  delete r;
}

Clip::~Clip() = default;

namespace {
std::unique_ptr<ClipRecord, ClipDeleter> NewClip(BYTE iDComplexity, const RECTL& bounds) {
  std::unique_ptr<ClipRecord, ClipDeleter> r(new (std::nothrow) ClipRecord);
  if (r) {
    r->co.pvEngine = r.get();
    r->co.iUniq = NextUniq();
    r->co.iDComplexity = iDComplexity;
    r->co.iFComplexity = FC_RECT;
    r->co.iMode = TC_RECTANGLES;
    r->co.rclBounds = bounds;
  }
  return r;
}
}  // namespace

Clip Clip::Trivial(const RECTL& bounds) {
  Clip c;
  c.r_ = NewClip(DC_TRIVIAL, bounds);
  return c;
}

Clip Clip::Rect(const RECTL& rcl) {
  Clip c;
  c.r_ = NewClip(DC_RECT, rcl);
  // An empty rectangle keeps its bounds but adds nothing to the list.
  if (c.r_ && !(rcl.left >= rcl.right || rcl.top >= rcl.bottom)) c.r_->rects.push_back(rcl);
  return c;
}

// Accepts overlapping, unordered and empty rectangles, since Band puts them in order. An empty
// region stays DC_COMPLEX with no rectangles, so it lets nothing through, unlike a trivial clip.
Clip Clip::Region(std::span<const RECTL> rects) {
  Clip c;
  std::vector<RECTL> banded = Band(rects);
  RECTL bounds{0, 0, 0, 0};
  if (!banded.empty()) {
    bounds = banded.front();
    for (const RECTL& r : banded) {
      bounds.left = std::min(bounds.left, r.left);
      bounds.top = std::min(bounds.top, r.top);
      bounds.right = std::max(bounds.right, r.right);
      bounds.bottom = std::max(bounds.bottom, r.bottom);
    }
  }
  c.r_ = NewClip(DC_COMPLEX, bounds);
  if (!c.r_) return c;
  // Counted after banding: the two overlapping rectangles that Band turns into three give
  // FC_RECT4.
  c.r_->co.iFComplexity = banded.size() <= 1 ? FC_RECT : banded.size() <= 4 ? FC_RECT4 : FC_COMPLEX;
  c.r_->rects = std::move(banded);
  return c;
}

CLIPOBJ* Clip::get() const { return r_ ? &r_->co : nullptr; }

const std::vector<RECTL>& Clip::rects() const {
  // Gives an empty Clip a list to refer to that outlives the call.
  static const std::vector<RECTL> kNone;
  return r_ ? r_->rects : kNone;
}

}  // namespace vx::eng
