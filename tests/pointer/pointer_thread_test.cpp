// The engine calls the pointer entry points on its own threads while it
// draws and the generator runs: a pointer thread sets shapes (monochrome and
// colour, new and cached) and moves the pointer while another thread draws
// bitmaps and fills, with a cache small enough that both keep evicting. At
// the end the client must show the shadow screen and the last pointer.
#include "../replay_util.h"
#include "pointer_fixture.h"

#include <vxreplay/replay.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vx::client {

using vx::replay::Replay;
using vx::replay::ReplayOptions;
namespace {

using vx::test::Image;
using vx::test::Mask;
using vx::test::TestName;

class PointerThread : public ::testing::TestWithParam<bool> {};

TEST_P(PointerThread, ShapesAndMovesWhileDrawing) {
  const bool is256 = GetParam();
  ReplayOptions o;
  o.name = TestName();
  Replay r(o);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.Connect(PrefsFor(is256, {640, 480}, 48 * 1024)), 0);
  ASSERT_TRUE(r.Enable());

  // Shapes: monochrome, 4-bpp and (256 colours) 8-bpp colour pointers.
  std::vector<eng::Bitmap> masks, images;
  for (ULONG i = 0; i < 10; ++i) masks.push_back(Mask(i));
  for (ULONG i = 0; i < 6; ++i) {
    images.push_back(is256 && (i & 1) ? Image(50 + i, BMF_8BPP, vx::test::kWide, 6)
                                      : Image(50 + i, BMF_4BPP, vx::test::kSixteen, 16));
  }
  // Source bitmaps of 128-byte, 512-byte and 2K sizes.
  std::vector<eng::Bitmap> sources;
  const ULONG fmt = is256 ? BMF_8BPP : BMF_4BPP;
  for (ULONG i = 0; i < 24; ++i) {
    const LONG side = i % 3 == 0 ? 12 : i % 3 == 1 ? 24 : 40;
    eng::Bitmap b = eng::Bitmap::Create(side, side, fmt);
    for (LONG y = 0; y < side; ++y)
      for (LONG x = 0; x < side; ++x) b.set(x, y, vx::test::Mix(i, static_cast<ULONG>(y * side + x)) % (is256 ? 256 : 16));
    sources.push_back(std::move(b));
  }

  std::atomic<bool> drawing{true};
  std::thread pointer([&] {
    ULONG n = 0;
    while (drawing.load() || n < 60) {
      const ULONG k = n % 16;
      const eng::Bitmap* colour = k >= 10 ? &images[k - 10] : nullptr;
      r.SetPointerShape(masks[(n * 7) % 10].so(), colour ? colour->so() : nullptr, nullptr,
                        static_cast<LONG>(n % 32), static_cast<LONG>((n / 2) % 32),
                        static_cast<LONG>(n % 600), 100);
      r.MovePointer(static_cast<LONG>((n * 13) % 640), static_cast<LONG>((n * 7) % 480));
      if (n % 17 == 0) r.MovePointer(-1, 0);
      ++n;
    }
  });
  eng::Xlate xlate = eng::Xlate::Identity();
  for (ULONG i = 0; i < 240; ++i) {
    eng::Bitmap& src = sources[(i * 5) % sources.size()];
    const LONG x = static_cast<LONG>((i * 37) % 560), y = static_cast<LONG>((i * 23) % 420);
    RECTL trg{x, y, x + src.width(), y + src.height()};
    POINTL ptl{0, 0};
    ASSERT_TRUE(r.device().BitBlt(r.surface(), src.so(), nullptr, nullptr, xlate.get(), &trg,
                                  &ptl, nullptr, nullptr, nullptr, 0xCCCC));
    if (i % 8 == 0) {
      eng::Brush b = eng::Brush::Solid(i % (is256 ? 256 : 16));
      eng::Clip clip = eng::Clip::Rect({x, y, x + 30, y + 10});
      POINTL org{0, 0};
      ASSERT_TRUE(r.device().Paint(r.surface(), clip.get(), b.get(), &org, 0x0D0D));
    }
  }
  drawing = false;
  pointer.join();
  // The last shape once more, so the check sees it shown.
  r.SetPointerShape(masks[3].so(), images[1].so(), nullptr, 4, 4, 10, 10);
  std::string report;
  EXPECT_TRUE(r.Compare(&report)) << report;
  EXPECT_GT(r.Bytes(0, 0x05), 60u * 2);
  EXPECT_GT(r.Bytes(0, 0x02) + r.Bytes(0, 0x09), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, PointerThread, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "c256" : "c16"; });

}  // namespace
}  // namespace vx::client
