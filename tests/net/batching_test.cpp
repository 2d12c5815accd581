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

Sent PlayDemo(uint64_t bitsPerSecond, bool zstd) {
  HostOptions o;
  o.linkBitsPerSecond = bitsPerSecond;
  Served s(o);
    // Queue and toss off: what the queue drops depends on the machine's pace.
  std::string error;
  EXPECT_TRUE(s.host().AddSession({"demo", vx::tool::SceneProgram(Demo(), true)}, &error)) << error;
  s.Start();
  auto v = s.Join("demo", FirstClientPrefs(*Demo()), zstd);
  EXPECT_EQ(v->WaitForEnd(0ms, 60s), Viewer::End::kSceneEnded) << v->error();
  EXPECT_TRUE(s.host().WaitFinished("demo", 30s));
  s.ExpectMatch("demo", {v.get()});
  const SessionStats st = s.host().Stats("demo");
  return {st.wireBytes, st.streamBytes, v->stats().commands};
}

TEST(Batching, ASlowLinkCarriesManyCommandsPerMessageAndTheSameBytesOnEveryRun) {
  const uint64_t kLink = 64000;
  for (const bool zstd : {false, true}) {
    const Sent a = PlayDemo(kLink, zstd);
    const Sent b = PlayDemo(kLink, zstd);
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
    // The wire bytes per stream byte: the stream itself may differ a little
    // (the pointer thread's animation frames), its cost on the wire not.
    const double ra = static_cast<double>(a.wire) / static_cast<double>(a.stream);
    const double rb = static_cast<double>(b.wire) / static_cast<double>(b.stream);
    EXPECT_LT(std::abs(ra - rb) / std::min(ra, rb), 0.03) << a.wire << " and " << b.wire;
  }
}

}  // namespace
}  // namespace vx::net::test
