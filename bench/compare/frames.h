// The sequence of screens a scene shows: the shadow screen after every
// drawing call that changed a pixel, with what changed (the changed cells'
// rectangles, and whether the frame is a pure screen-to-screen copy of the
// one before) and the scene's time when it was drawn.
#pragma once

#include <vxtool/runner.h>
#include <vxtool/scene.h>

#include <cstdint>
#include <vector>

namespace vx::compare {

using vx::client::RgbImage;

struct Frame {
  RgbImage image;
  uint64_t sceneMs = 0;
  std::vector<RECTL> changed;  // cells with a changed pixel, as rectangles
  bool copy = false;           // `dst` copied from `src` of the frame before, nothing else
  RECTL dst{};
  POINTL src{};
};

// Side of the square cells in which changes are marked: a cell is changed
// when any of its pixels is, as a server that compares the screen with its
// last copy does.
inline constexpr LONG kCell = 8;

// The cells of `now` that differ from `was` (same size), as rectangles:
// runs of changed cells on a row of cells, merged with the row above where
// the run is the same.
std::vector<RECTL> ChangedCells(const RgbImage& was, const RgbImage& now, LONG cell);

// Records the frames of a scene (an ordinary replay, no link). The first
// frame is the first screen; frames that change nothing are left out.
std::vector<Frame> Record(const vx::tool::Scene& scene, vx::tool::RunResult* result);

}  // namespace vx::compare
