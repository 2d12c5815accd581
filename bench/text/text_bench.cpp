// Text on the wire and in time: bytes per character of an 80-character line
// of cached glyphs, of characters typed one at a time into an editor line and
// of a paragraph whose glyphs the client has never seen; and the time of a
// DrvTextOut call (entry point to bytes on the transport) beside the engine's
// EngTextOut drawing the same string alone.
#include "../session.h"

#include <benchmark/benchmark.h>

#include <engine/engine.h>
#include <engine/text.h>

#include <chrono>
#include <string>

namespace {

using Session = vx::bench::Session;
namespace eng = vx::eng;

constexpr MIX kCopy = R2_COPYPEN | (R2_COPYPEN << 8);
const char kLine[] =
    "    if (pCmd->CmdID == VXCOMMAND_TEXTOUT) return pgDrvTextOut(pvx, pCmd); // ok";
const char kParagraph[] =
    "Thank you for your letter of the third. The revised plans reached us on Monday, "
    "and the builders can start in the second week of May if the weather holds.";

eng::Font OpenFont(const char* family, ULONG points) {
  std::string error;
  return eng::Font::Open({family, points, false, false, 96, ""}, &error);
}

BOOL Draw(Session& s, eng::Font& font, const std::u16string& text, LONG x, LONG y, bool opaque,
          const eng::Brush& fore, const eng::Brush& back) {
  eng::String str(font, text, x, y);
  RECTL bk = str.get()->rclBkGround;
  eng::Clip clip = eng::Clip::Trivial();
  POINTL org{0, 0};
  return s.device->TextOut(s.device->Surface(), str.get(), font.get(), clip.get(), nullptr,
                           opaque ? &bk : nullptr, fore.get(), back.get(), &org, kCopy);
}

// A session, the monospaced font and the listing line the cached-line
// benchmarks draw, black on white.
struct ListingLine {
  Session s{1024, 768};
  eng::Font mono = OpenFont("mono", 10);
  const eng::Brush fore = eng::Brush::Solid(0), back = eng::Brush::Solid(255);
  const std::u16string line = eng::Utf16(kLine);

  bool ok() const { return s.ok && static_cast<bool>(mono); }
  BOOL DrawAt(LONG y) { return Draw(s, mono, line, 10, y, true, fore, back); }
};

void Report(benchmark::State& state, double bytes, double chars, double goal) {
  const double perChar = bytes / chars;
  state.counters["wire_bytes_per_char"] = perChar;
  state.counters["goal_bytes_per_char"] = goal;
}

// An editor redrawing a listing line of cached glyphs on alternate rows.
void BM_Text_CachedLine80(benchmark::State& state) {
  ListingLine r;
  if (!r.ok()) return state.SkipWithError("no session or no font");
  r.DrawAt(100);
  r.DrawAt(116);
  r.s.Drain();
  const uint64_t before = r.s.written;
  int i = 0;
  for (auto _ : state) {
    r.DrawAt(100 + 16 * (i++ & 1));
    r.s.Drain();
  }
  Report(state, double(r.s.written - before), double(r.line.size()) * double(state.iterations()), 1.3);
}
BENCHMARK(BM_Text_CachedLine80);

// Typing: every character its own opaque string at the pen position.
void BM_Text_TypedChars(benchmark::State& state) {
  Session s(1024, 768);
  eng::Font body = OpenFont("serif", 11);
  if (!s.ok || !body) return state.SkipWithError("no session or no font");
  const eng::Brush fore = eng::Brush::Solid(0), back = eng::Brush::Solid(255);
  const std::u16string text = eng::Utf16(kParagraph);
  for (char16_t c : text) body.Glyph(c);
  // One line typed first, so that the glyphs are cached as a real editor's would be.
  LONG x = 10;
  for (char16_t c : text) {
    Draw(s, body, std::u16string(1, c), x, 50, true, fore, back);
    x += body.Advance(c);
  }
  s.Drain();
  const uint64_t before = s.written;
  size_t k = 0;
  LONG y = 80;
  x = 10;
  for (auto _ : state) {
    const char16_t c = text[k++ % text.size()];
    if (x > 900) {
      x = 10;
      y = y > 700 ? 80 : y + 20;
    }
    Draw(s, body, std::u16string(1, c), x, y, true, fore, back);
    x += body.Advance(c);
    s.Drain();
  }
  Report(state, double(s.written - before), double(state.iterations()), 6.0);
}
BENCHMARK(BM_Text_TypedChars);

// A paragraph in a font the client has never seen: every glyph goes whole.
void BM_Text_FirstTimeParagraph(benchmark::State& state) {
  Session s(1024, 768);
  if (!s.ok) return state.SkipWithError("no session");
  const eng::Brush fore = eng::Brush::Solid(0), back = eng::Brush::Solid(255);
  const std::u16string text = eng::Utf16(kParagraph);
  uint64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    eng::Font fresh = OpenFont("sans", 10);  // a new iUniq: nothing of it is cached
    s.Drain();
    const uint64_t before = s.written;
    state.ResumeTiming();
    for (size_t at = 0; at < text.size(); at += 60)
      Draw(s, fresh, text.substr(at, 60), 10, 100 + LONG(at / 60) * 16, false, fore, back);
    s.Drain();
    bytes += s.written - before;
  }
  Report(state, double(bytes), double(text.size()) * double(state.iterations()), 0);
}
BENCHMARK(BM_Text_FirstTimeParagraph);

// The time of one DrvTextOut call and of the same string through EngTextOut alone.
void BM_Text_DrvTextOut(benchmark::State& state) {
  ListingLine r;
  if (!r.ok()) return state.SkipWithError("no session or no font");
  r.DrawAt(100);
  r.s.Drain();
  double callNs = 0;
  int i = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    r.DrawAt(100 + 16 * (i++ & 1));
    callNs += vx::bench::NsSince(t0);
    r.s.Drain();
  }
  state.counters["call_ns"] = benchmark::Counter(callNs, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Text_DrvTextOut);

void BM_Text_EngTextOutAlone(benchmark::State& state) {
  eng::Font mono = OpenFont("mono", 10);
  if (!mono) return state.SkipWithError("no font");
  eng::Bitmap screen = eng::Bitmap::Create(1024, 768, BMF_8BPP);
  const eng::Brush fore = eng::Brush::Solid(0), back = eng::Brush::Solid(255);
  const std::u16string line = eng::Utf16(kLine);
  eng::Clip clip = eng::Clip::Trivial();
  POINTL org{0, 0};
  int i = 0;
  double callNs = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    eng::String str(mono, line, 10, 100 + 16 * (i++ & 1));
    RECTL bk = str.get()->rclBkGround;
    EngTextOut(screen.so(), str.get(), mono.get(), clip.get(), nullptr, &bk, fore.get(), back.get(),
               &org, kCopy);
    callNs += vx::bench::NsSince(t0);
  }
  state.counters["call_ns"] = benchmark::Counter(callNs, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Text_EngTextOutAlone);

// A stream of listing lines through the driver (one wait for the generator
// per batch) against the same lines through EngTextOut alone, in one
// benchmark: "ratio" is the driver's time per string over the engine's.
void BM_Text_DrvTextOut_VsEngine(benchmark::State& state) {
  constexpr int kBatch = 64;
  ListingLine r;
  if (!r.ok()) return state.SkipWithError("no session or no font");
  r.DrawAt(100);
  r.DrawAt(116);
  r.s.Drain();
  eng::Bitmap screen = eng::Bitmap::Create(1024, 768, BMF_8BPP);
  eng::Clip clip = eng::Clip::Trivial();
  POINTL org{0, 0};
  vx::bench::VersusEngine versus;
  for (auto _ : state) {
    versus.Iteration(
        [&] {
          for (int k = 0; k < kBatch; ++k) r.DrawAt(100 + 16 * (k & 1));
          r.s.Drain();
        },
        [&] {
          for (int k = 0; k < kBatch; ++k) {
            eng::String str(r.mono, r.line, 10, 100 + 16 * (k & 1));
            RECTL bk = str.get()->rclBkGround;
            EngTextOut(screen.so(), str.get(), r.mono.get(), clip.get(), nullptr, &bk, r.fore.get(),
                       r.back.get(), &org, kCopy);
          }
          benchmark::ClobberMemory();
        });
  }
  versus.Report(state, kBatch);
}
BENCHMARK(BM_Text_DrvTextOut_VsEngine);

}  // namespace
BENCHMARK_MAIN();
