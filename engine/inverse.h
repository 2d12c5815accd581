// The nearest palette entry of any colour, answered from a map kept with the
// translation instead of a search of the whole palette for every pixel.
#pragma once
#include <engine/ddi.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace vx::eng::detail {

// The colour cube is cut into 16 x 16 x 16 cells; a cell, filled the first
// time a colour inside it is asked for, lists the entries that can be
// nearest to some colour inside it (those whose least distance to the cell
// is no more than the smallest greatest distance of any entry), by least
// distance. A lookup searches its cell's list until the least distance
// passes the best found, keeping the lowest index among equals, so the
// answer is exactly the full search's (least squared distance, lowest index).
// Lookups may come from several threads at once.
class InverseColorMap {
 public:
  void Build(std::span<const ULONG> colors);  // 0x00BBGGRR entries
  ULONG Nearest(ULONG rgb);                   // 0x00BBGGRR -> entry index

 private:
  struct Candidate {
    LONG least;  // squared distance from the entry to the cell
    ULONG index;
  };
  static constexpr unsigned kCellBits = 4;  // 16 colour values per cell and channel
  static constexpr unsigned kCells = 1u << (3 * (8 - kCellBits));
  const std::vector<Candidate>& Cell(ULONG cell);

  std::vector<ULONG> colors_;
  std::unique_ptr<std::atomic<bool>[]> filled_;
  std::vector<std::vector<Candidate>> cells_;
  std::mutex fill_;
};

}  // namespace vx::eng::detail
