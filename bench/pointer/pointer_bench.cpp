// Pointer shapes and saved screen areas on the wire: the bytes of a
// repeated shape change, and a menu opened and closed with the screen under
// it saved in the client's cache against the same menu whose area the
// window system repaints.
#include "../session.h"

#include <benchmark/benchmark.h>

#include <engine/engine.h>

#include <chrono>
#include <vector>

namespace {

using Session = vx::bench::Session;
using vx::eng::Bitmap;

Bitmap Mask(ULONG seed) {
  Bitmap m = Bitmap::Create(32, 64, BMF_1BPP);
  for (LONG y = 0; y < 64; ++y)
    for (LONG x = 0; x < 32; ++x) m.set(x, y, ((seed * 2654435761u) >> ((x + y) % 29)) & 1);
  return m;
}

Bitmap Colour(ULONG seed) {
  Bitmap m = Bitmap::Create(32, 32, BMF_8BPP);
  for (LONG y = 0; y < 32; ++y)
    for (LONG x = 0; x < 32; ++x) m.set(x, y, (seed * 31 + static_cast<ULONG>(x * 7 + y * 3)) % 200 + 20);
  return m;
}

// Shapes set in turn: after the first round every one is in the client's cache.
void Shapes(benchmark::State& state, bool colour) {
  Session s(800, 600);
  if (!vx::bench::Started(s, state)) return;
  std::vector<Bitmap> masks, images;
  for (ULONG i = 0; i < 3; ++i) {
    masks.push_back(Mask(i + 1));
    images.push_back(Colour(i + 1));
  }
  auto set = [&](size_t i) {
    s.device->SetPointerShape(masks[i % 3].so(), colour ? images[i % 3].so() : nullptr, nullptr,
                              static_cast<LONG>(i % 2), 0, 100, 100, nullptr, 0);
  };
  for (size_t i = 0; i < 3; ++i) set(i);
  const uint64_t before = s.written;
  double ns = 0;
  size_t i = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    set(i++);
    ns += vx::bench::NsSince(t0);
  }
  state.counters["ns_per_call"] = benchmark::Counter(ns, benchmark::Counter::kAvgIterations);
  state.counters["wire_bytes_per_call"] =
      benchmark::Counter(static_cast<double>(s.written - before), benchmark::Counter::kAvgIterations);
}
void BM_PointerShape_RepeatedMonochrome(benchmark::State& state) { Shapes(state, false); }
void BM_PointerShape_RepeatedColour(benchmark::State& state) { Shapes(state, true); }
BENCHMARK(BM_PointerShape_RepeatedMonochrome);
BENCHMARK(BM_PointerShape_RepeatedColour);

// A menu over a picture: opened (drawn), closed. With saved areas the close
// is a RESTORE packet; without, the window system repaints the picture: a
// picture the client still holds costs a cache reference, one the
// application has changed since (a live window) goes out whole.
void Menu(benchmark::State& state, bool saved, bool changing = false) {
  Session s(800, 600);
  if (!vx::bench::Started(s, state)) return;
  Bitmap picture = Bitmap::Create(300, 240, BMF_8BPP);
  for (LONG y = 0; y < 240; ++y)
    for (LONG x = 0; x < 300; ++x) picture.set(x, y, static_cast<ULONG>((x / 3 + y / 5 + (x * y) % 7) % 230 + 10));
  vx::eng::Xlate xlate = vx::eng::Xlate::Identity();
  RECTL area{100, 100, 400, 340};
  POINTL origin{0, 0};
  ULONG frame = 0;
  auto repaint = [&] {
    if (changing) picture.set(0, 0, ++frame % 200 + 20);
    s.device->BitBlt(s.device->Surface(), picture.so(), nullptr, nullptr, xlate.get(), &area,
                     &origin, nullptr, nullptr, nullptr, 0xCCCC);
  };
  repaint();
  const vx::eng::Brush face = vx::eng::Brush::Solid(7), select = vx::eng::Brush::Solid(4);
  const vx::eng::Clip menu = vx::eng::Clip::Rect({100, 100, 260, 300});
  const vx::eng::Clip item = vx::eng::Clip::Rect({104, 140, 256, 156});
  RECTL menuRect{100, 100, 260, 300};
  POINTL org{0, 0};
  const MIX mix = R2_COPYPEN | (R2_COPYPEN << 8);
  s.Drain();
  const uint64_t before = s.written;
  for (auto _ : state) {
    ULONG_PTR id = 0;
    if (saved) id = s.device->SaveScreenBits(SS_SAVE, 0, &menuRect);
    s.device->Paint(s.device->Surface(), menu.get(), face.get(), &org, mix);
    s.device->Paint(s.device->Surface(), item.get(), select.get(), &org, mix);
    if (id != 0) {
      s.device->SaveScreenBits(SS_RESTORE, id, &menuRect);
    } else {
      repaint();
    }
    s.Drain();
  }
  state.counters["wire_bytes_per_menu"] =
      benchmark::Counter(static_cast<double>(s.written - before), benchmark::Counter::kAvgIterations);
}
void BM_Menu_WithSavedScreenAreas(benchmark::State& state) { Menu(state, true); }
void BM_Menu_Repainted(benchmark::State& state) { Menu(state, false); }
BENCHMARK(BM_Menu_WithSavedScreenAreas);
void BM_Menu_RepaintedChangingPicture(benchmark::State& state) { Menu(state, false, true); }
BENCHMARK(BM_Menu_Repainted);
BENCHMARK(BM_Menu_RepaintedChangingPicture);


}  // namespace

BENCHMARK_MAIN();
