// Helpers shared by the replay tests of several subsystems.
#pragma once

#include <engine/ddi.h>
#include <engine/engine.h>
#include <gtest/gtest.h>
#include <platform/platform.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vx::test {

// The driver's settings key.
constexpr char kFlagsKey[] =
    "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\Tavrel\\Wds\\wdqva\\vexl16";

// Unless toss, sets the flags under which the driver sends its drawing
// straight away instead of queueing and tossing it (before the client
// connects).
inline void SetToss(vx::Platform& platform, bool toss) {
  if (!toss) platform.SetDword(kFlagsKey, "QVAVexlaneFlags", 0xFFFFFFFE);
}

// The session modes a replay test runs under: 16 or 256 colours, and whether
// drawing goes through the command queue and is tossed (the default flags) or
// is sent straight away.
struct Mode {
  bool is256;
  bool toss;
};

// All four modes, for INSTANTIATE_TEST_SUITE_P.
inline auto AllModes() {
  return ::testing::Values(Mode{false, true}, Mode{false, false}, Mode{true, true},
                           Mode{true, false});
}

// "c16_toss", "c256_direct", ...: the parameter's part of a test's name.
inline std::string ModeName(const ::testing::TestParamInfo<Mode>& info) {
  return std::string(info.param.is256 ? "c256" : "c16") + (info.param.toss ? "_toss" : "_direct");
}

// "Suite.Test" of the running test, usable as a folder name for its images
// (parameterised names lose their slashes).
inline std::string TestName() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string n = std::string(info->test_suite_name()) + "." + info->name();
  std::replace(n.begin(), n.end(), '/', '-');
  return n;
}

// The part of w that none of the covering rectangles hides: the disjoint
// rectangles a window system hands over as a region clip.
inline std::vector<RECTL> Visible(const RECTL& w, const std::vector<RECTL>& covers) {
  std::vector<RECTL> parts{w};
  for (const RECTL& c : covers) {
    std::vector<RECTL> next;
    for (const RECTL& p : parts) {
      if (c.right <= p.left || c.left >= p.right || c.bottom <= p.top || c.top >= p.bottom) {
        next.push_back(p);
        continue;
      }
      if (c.top > p.top) next.push_back({p.left, p.top, p.right, c.top});
      if (c.bottom < p.bottom) next.push_back({p.left, c.bottom, p.right, p.bottom});
      const LONG t = std::max(p.top, c.top), b = std::min(p.bottom, c.bottom);
      if (c.left > p.left) next.push_back({p.left, t, c.left, b});
      if (c.right < p.right) next.push_back({c.right, t, p.right, b});
    }
    parts = std::move(next);
  }
  return parts;
}

// A source bitmap of format f whose pixel at (x, y) is
// ((x / xdiv) * xmul + y * ymul + f), cut to the format's range.
inline vx::eng::Bitmap PatternedSource(ULONG f, LONG cx, LONG cy, LONG xdiv, ULONG xmul, ULONG ymul) {
  vx::eng::Bitmap b = vx::eng::Bitmap::Create(cx, cy, f);
  const ULONG mask = f == BMF_4BPP ? 15 : f == BMF_8BPP ? 255 : 0xFFFFFF;
  for (LONG y = 0; y < cy; ++y)
    for (LONG x = 0; x < cx; ++x)
      b.set(x, y, (static_cast<ULONG>(x / xdiv) * xmul + static_cast<ULONG>(y) * ymul + f) & mask);
  return b;
}

}  // namespace vx::test
