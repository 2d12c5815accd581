// The host's web port as the native viewer reaches it: the same session as
// over TCP, over plain WebSocket and over TLS, and what it refuses.
#include "net_util.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace vx::net::test {
namespace {

namespace fs = std::filesystem;

// Starts from the options for a TCP viewer and changes only the port and path, so token,
// preferences and TLS stay those of ViewerFor. The port is read from the host during the call, and
// both tests call this after Start.
ViewerOptions OverWeb(Served& s, const std::string& path, const std::string& session) {
  ViewerOptions o = s.ViewerFor(session, vx::client::PrefsFor(true, {640, 480}));
  o.port = s.host().webPort();
  o.webPath = path;
  return o;
}

TEST(WebPort, ViewersOverWebSocketAndTcpShareTheSession) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    const fs::path dir = fs::temp_directory_path() / ("vexlane-webport-" + std::to_string(getpid()));
    fs::create_directories(dir);
    HostOptions ho;
    ho.webPort = 0;
    std::string caFile;
    if (tls) {
      TlsFiles files{(dir / "cert.pem").string(), (dir / "key.pem").string()};
      std::string error;
      ASSERT_TRUE(MakeSelfSigned(files, &error)) << error;
      // Must be set before Served is built, which copies the options: ViewerFor turns on TLS for
      // both viewers from that copy.
      ho.tls = files;
      caFile = files.certFile;
    }
    Served s(ho);
    s.Add("demo", Demo());
    s.Start();
    ViewerOptions o = OverWeb(s, "/session/demo", "demo");
    o.caFile = caFile;
    Viewer web(o);
    std::string error;
    ASSERT_TRUE(web.Connect(&error)) << error;
    web.Start();
    auto tcp = s.Join("demo", vx::client::PrefsFor(true, {640, 480}));
    // Both viewers must have joined before the pause, so that the byte counts below cover the two
    // of them.
    ASSERT_TRUE(s.host().WaitStats("demo", [](const SessionStats& st) { return st.joins == 2; }, 10s));
    // The web viewer's name on the host is not its own end's; the TCP
    // viewer's is: the web viewer's bytes are the rest.
    ASSERT_TRUE(s.host().Pause("demo", 30s));
    // ExpectMatch finds a viewer's bytes by its local() name, which would fail for the web viewer,
    // so its steps are done by hand here.
    ScreenPixels shadow;
    ASSERT_TRUE(s.host().Shadow("demo", &shadow));
    uint64_t toWeb = 0;
    for (const auto& [peer, bytes] : s.host().ViewerStreamBytes("demo"))
      if (peer != tcp->local()) toWeb = bytes;
    // The screens are comparable only once the viewer has read all it was sent, and while the
    // session is still paused.
    EXPECT_TRUE(web.WaitForBytes(toWeb, 30s)) << web.error();
    web.WithDecoder([&](const vx::client::Decoder& d) { EXPECT_EQ(CompareScreens(shadow, d.state().screen.surface()), ""); });
    s.host().Resume("demo");
    fs::remove_all(dir);
  }
}

TEST(WebPort, RefusesAPathThatNamesAnotherSessionOrNone) {
  HostOptions ho;
  ho.webPort = 0;
  Served s(ho);
  s.Add("demo", Demo());
  s.Add("other", Demo());
  s.Start();
  std::string error;
  // Both sessions exist, so the refusal comes from path and session disagreeing, not from an
  // unknown name.
  Viewer crossed(OverWeb(s, "/session/other", "demo"));
  EXPECT_FALSE(crossed.Connect(&error));
  EXPECT_EQ(crossed.refusal(), kRefuseSession) << error;
  EXPECT_EQ(s.host().Stats("other").joins, 0u);
  EXPECT_EQ(s.host().Stats("demo").joins, 0u);

  Viewer nowhere(OverWeb(s, "/demo", "demo"));
  EXPECT_FALSE(nowhere.Connect(&error));
  EXPECT_NE(error.find("404"), std::string::npos) << error;

  // Path and session agree here, leaving the token as the only cause for refusal.
  ViewerOptions wrong = OverWeb(s, "/session/demo", "demo");
  wrong.token = "not the token";
  Viewer refused(wrong);
  EXPECT_FALSE(refused.Connect(&error));
  EXPECT_EQ(refused.refusal(), kRefuseAuth) << error;
}

}  // namespace
}  // namespace vx::net::test
