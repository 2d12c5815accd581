/*
 * Finds the palette entry nearest to a colour by measuring exact distances over a short per-cell
 * candidate list. Build copies the palette and marks the cells unfilled; Nearest picks the cell,
 * and Cell fills its list under a mutex on first request. Build takes no lock, so it must finish
 * before lookups start and never overlap them.
 */
#include "inverse.h"

#include <algorithm>

namespace vx::eng::detail {
namespace {

LONG Channel(ULONG c, unsigned shift) { return static_cast<LONG>((c >> shift) & 0xFF); }

}  // namespace

void InverseColorMap::Build(std::span<const ULONG> colors) {
  colors_.assign(colors.begin(), colors.end());
  cells_.assign(kCells, {});
  filled_ = std::make_unique<std::atomic<bool>[]>(kCells);
  for (unsigned c = 0; c < kCells; ++c) filled_[c].store(false, std::memory_order_relaxed);
}

const std::vector<InverseColorMap::Candidate>& InverseColorMap::Cell(ULONG cell) {
  // Acquire pairs with the release store below: a thread that sees the flag set also sees the
  // finished list, which is not changed again until Build.
  if (filled_[cell].load(std::memory_order_acquire)) return cells_[cell];
  std::lock_guard<std::mutex> lock(fill_);
  if (filled_[cell].load(std::memory_order_relaxed)) return cells_[cell];
  constexpr LONG kSide = 1 << kCellBits;
  const LONG lo[3] = {static_cast<LONG>(cell & 15) * kSide, static_cast<LONG>((cell >> 4) & 15) * kSide,
                      static_cast<LONG>((cell >> 8) & 15) * kSide};
  std::vector<Candidate> all(colors_.size());
  LONG bound = 0x7FFFFFFF;
  for (size_t i = 0; i < colors_.size(); ++i) {
    LONG dmin = 0, dmax = 0;
    for (unsigned ch = 0; ch < 3; ++ch) {
      const LONG v = Channel(colors_[i], 8 * ch), a = lo[ch], b = lo[ch] + kSide - 1;
      // Per-channel distance to the cell's nearest and farthest value: for v = 40 and cell 16..31,
      // near is 9 and far is 24.
      const LONG near = v < a ? a - v : v > b ? v - b : 0;
      const LONG far = std::max(v - a, b - v);
      dmin += near * near;
      dmax += far * far;
    }
    all[i] = {dmin, static_cast<ULONG>(i)};
    bound = std::min(bound, dmax);
  }
  std::vector<Candidate>& out = cells_[cell];
  // The entry that set bound has least <= bound, so a non-empty palette never leaves a list empty.
  for (const Candidate& c : all)
    if (c.least <= bound) out.push_back(c);
  std::stable_sort(out.begin(), out.end(),
                   [](const Candidate& a, const Candidate& b) { return a.least < b.least; });
  filled_[cell].store(true, std::memory_order_release);
  return out;
}

ULONG InverseColorMap::Nearest(ULONG rgb) {
  if (colors_.empty()) return 0;
  const LONG r = Channel(rgb, 0), g = Channel(rgb, 8), b = Channel(rgb, 16);
  // Must match the unpacking in Cell, red lowest: 0x00203040 gives r 4, g 3, b 2, so cell 0x234.
  const ULONG cell = static_cast<ULONG>(r >> kCellBits) | (static_cast<ULONG>(g >> kCellBits) << 4) |
                     (static_cast<ULONG>(b >> kCellBits) << 8);
  ULONG best = 0;
  LONG bestDist = 0x7FFFFFFF;
  for (const Candidate& c : Cell(cell)) {
    if (c.least > bestDist) break;  // no later candidate can be nearer or tie
    const ULONG e = colors_[c.index];
    const LONG dr = r - Channel(e, 0), dg = g - Channel(e, 8), db = b - Channel(e, 16);
    const LONG d = dr * dr + dg * dg + db * db;
    if (d < bestDist || (d == bestDist && c.index < best)) {
      bestDist = d;
      best = c.index;
    }
  }
  return best;
}

}  // namespace vx::eng::detail
