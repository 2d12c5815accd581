// Over a slow link the host gathers what the driver writes while the link is
// busy into one message: far fewer headers than one message per command, and
// about the same wire bytes for the same stream on every run.
#include "net_util.h"

#include <cmath>
#include <cstdio>

namespace vx::net::test {
namespace {

struct Sent {
  uint64_t wire = 0, stream = 0, commands = 0;
};

// Many small fills that do not overlap: the driver makes them far faster
// than the link takes them, on any build.
SceneRef Fills() {
  std::string text = "connect c colors=256 res=640x480\nbrush a solid #FF0000\nbrush b solid #0000FF\n";
  for (int i = 0; i < 480; ++i) {
    const int x = (i % 40) * 16, y = (i / 40) * 16;
    text += "paint clip=" + std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(x + 8 + i % 7) + "," +
            std::to_string(y + 8) + " brush=" + (i % 3 ? "a" : "b") + "\n";
  }
  return ParseText(text, "fills.scene");
}

Sent Play(const SceneRef& scene, uint64_t bitsPerSecond, bool zstd) {
  HostOptions o;
  o.linkBitsPerSecond = bitsPerSecond;
  Served s(o);
  std::string error;
  EXPECT_TRUE(s.host().AddSession({"s", vx::tool::SceneProgram(scene, true)}, &error)) << error;
  s.Start();
  auto v = s.Join("s", FirstClientPrefs(*scene), zstd);
  EXPECT_EQ(v->WaitForEnd(0ms, 60s), Viewer::End::kSceneEnded) << v->error();
  EXPECT_TRUE(s.host().WaitFinished("s", 30s));
  s.ExpectMatch("s", {v.get()});
  const SessionStats st = s.host().Stats("s");
  return {st.wireBytes, st.streamBytes, v->stats().commands};
}

// How far two runs' wire bytes per stream byte may differ. A sanitizer build
// draws slowly enough to come near the link's pace at the start, where how
// much a message gathers depends on timing, so it is given more room.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kSameBytes = 0.20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr double kSameBytes = 0.20;
#else
constexpr double kSameBytes = 0.05;
#endif
#else
constexpr double kSameBytes = 0.05;
#endif

TEST(Batching, ASlowLinkCarriesManyCommandsPerMessageAndTheSameBytesOnEveryRun) {
  const uint64_t kLink = 16000;
  const SceneRef scene = Fills();
  for (const bool zstd : {false, true}) {
    const Sent a = Play(scene, kLink, zstd);
    const Sent b = Play(scene, kLink, zstd);
    std::printf("%s at %llu bit/s: %llu and %llu wire bytes for %llu and %llu stream bytes, %llu commands\n",
                zstd ? "zstd" : "plain", static_cast<unsigned long long>(kLink),
                static_cast<unsigned long long>(a.wire), static_cast<unsigned long long>(b.wire),
                static_cast<unsigned long long>(a.stream), static_cast<unsigned long long>(b.stream),
                static_cast<unsigned long long>(a.commands));
    if (!zstd) {
      // One message per command would cost a header for each.
      const uint64_t perCommand = a.stream + kHeaderSize * a.commands;
      EXPECT_LT(a.wire - a.stream, (perCommand - a.stream) / 10) << a.wire << " against " << perCommand;
    }
    // The wire bytes per stream byte, as the stream may differ a little.
    const double ra = static_cast<double>(a.wire) / static_cast<double>(a.stream);
    const double rb = static_cast<double>(b.wire) / static_cast<double>(b.stream);
    EXPECT_LT(std::abs(ra - rb) / std::min(ra, rb), kSameBytes) << a.wire << " and " << b.wire;
  }
}

}  // namespace
}  // namespace vx::net::test
