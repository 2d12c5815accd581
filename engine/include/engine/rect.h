// Rectangle helpers over the engine's RECTL (right and bottom exclusive),
// shared by the engine, the driver's subsystems and the client.
#pragma once

#include <engine/ddi.h>

#include <algorithm>

namespace vx {

// No pixel inside.
constexpr bool RectEmpty(const RECTL& r) { return r.right <= r.left || r.bottom <= r.top; }

// The common part of a and b; empty when they do not meet.
constexpr RECTL RectIntersect(const RECTL& a, const RECTL& b) {
  return RECTL{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
               std::min(a.bottom, b.bottom)};
}

// Cuts r to with; true when a pixel is left.
constexpr bool RectClip(RECTL& r, const RECTL& with) {
  r = RectIntersect(r, with);
  return !RectEmpty(r);
}

// The smallest rectangle holding both (their edges as they stand: pass no
// empty rectangle that should not widen the result).
constexpr RECTL RectBound(const RECTL& a, const RECTL& b) {
  return RECTL{std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
               std::max(a.bottom, b.bottom)};
}

// Every pixel of inner lies in outer (an empty inner within outer's edges).
constexpr bool RectContains(const RECTL& outer, const RECTL& inner) {
  return outer.left <= inner.left && outer.top <= inner.top && inner.right <= outer.right &&
         inner.bottom <= outer.bottom;
}

// a and b share a pixel.
constexpr bool RectsOverlap(const RECTL& a, const RECTL& b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

}  // namespace vx
