// The browser viewer in a real browser: a host with its web port, headless
// Chromium driven by drive.mjs (puppeteer-core), the page's canvas compared
// with the shadow screen pixel for pixel.
#include "driver.h"
#include "../poll.h"
#include "net_util.h"

#if VX_HAVE_X11
#include <vxx11/x11.h>
#endif

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace vx::net::test {
namespace {

namespace fs = std::filesystem;

class BrowserTest : public ::testing::Test {
 protected:
  static HostOptions WebHost() {
    HostOptions o;
    o.webPort = 0;
    o.webRoot = std::string(VX_SOURCE_DIR) + "/build/wasm/page";
    o.clientData = ClientDataToDriver;
    return o;
  }

  void SetUp() override {
    ASSERT_TRUE(fs::exists(WebHost().webRoot + "/vexlane.wasm")) << "the page is not built (./run web)";
    served_.Add("demo", Demo());
    served_.Add("stored", LoadStored());
    served_.Start();
  }

  static SceneRef LoadStored() {
    auto s = std::make_shared<vx::tool::Scene>();
    vx::tool::SceneError e;
    EXPECT_TRUE(vx::tool::LoadSceneFile(std::string(VX_SOURCE_DIR) + "/tests/net/stored.scene", s.get(), &e))
        << e.message();
    return s;
  }

  std::string Url(const std::string& fragment, Host* host = nullptr) {
    return "http://127.0.0.1:" + std::to_string((host ? *host : served_.host()).webPort()) + "/#" + fragment;
  }

  void Ok(const std::string& json) {
    const std::string answer = driver_.Call(json);
    ASSERT_EQ(answer.substr(0, 2), "OK") << json << ": " << answer;
  }
  std::string Eval(const std::string& expr) {
    const std::string answer = driver_.Call(R"({"cmd":"eval","expr":)" + Quote(expr) + "}");
    EXPECT_EQ(answer.substr(0, 2), "OK") << expr << ": " << answer;
    return answer.size() > 3 ? answer.substr(3) : "";
  }
  void WaitFor(const std::string& expr, int ms = 30000) {
    Ok(R"({"cmd":"waitFor","expr":)" + Quote(expr) + R"(,"ms":)" + std::to_string(ms) + "}");
  }
  void Open(const std::string& fragment, Host* host = nullptr) {
    Ok(R"({"cmd":"open","url":)" + Quote(Url(fragment, host)) + "}");
  }

  static std::string View(const std::string& session) { return "window.vexlane.viewers.get('" + session + "')"; }

  // At a quiet point of the session the page has decoded all it was sent
  // and its canvas shows the shadow screen, each pixel the colour the
  // client's palette gives the shadow screen's index there.
  void ExpectCanvasMatches(const std::string& session, Host* other = nullptr) {
    Host& host = other ? *other : served_.host();
    WaitFor(View(session) + " && " + View(session) + ".status === 'connected'");
    ASSERT_TRUE(host.Pause(session, 60s)) << session << " did not come to a quiet point";
    ScreenPixels shadow;
    ASSERT_TRUE(host.Shadow(session, &shadow));
    uint64_t sent = 0;
    for (const auto& [peer, bytes] : host.ViewerStreamBytes(session)) sent = std::max(sent, bytes);
    WaitFor(View(session) + ".decoded >= " + std::to_string(sent) + " && !" + View(session) + ".dirty", 60000);
    const fs::path file = fs::temp_directory_path() / ("vexlane-canvas-" + std::to_string(getpid()));
    Ok(R"({"cmd":"pixels","session":)" + Quote(session) + R"(,"file":)" + Quote(file.string()) + "}");
    std::ifstream f(file, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(f), {}};
    fs::remove(file);
    const size_t n = static_cast<size_t>(shadow.width) * static_cast<size_t>(shadow.height);
    ASSERT_EQ(bytes.size(), n * 4 + 768) << "canvas of another size than the shadow screen";
    const uint8_t* pal = bytes.data() + n * 4;
    size_t differ = 0, first = n;
    for (size_t i = 0; i < n; ++i) {
      const uint8_t* rgb = pal + 3 * (shadow.pixels[i] & 0xFF);
      const uint8_t* c = &bytes[i * 4];
      if (c[0] != rgb[0] || c[1] != rgb[1] || c[2] != rgb[2] || c[3] != 255) {
        if (!differ++) first = i;
      }
    }
    EXPECT_EQ(differ, 0u) << "first at (" << first % static_cast<size_t>(shadow.width) << ", "
                          << first / static_cast<size_t>(shadow.width) << ")";
    host.Resume(session);
  }

  Served served_{WebHost()};
  Driver driver_{VX_SOURCE_DIR};
};

TEST_F(BrowserTest, DemoShowsTheShadowScreenAndTheTokenLeavesTheAddress) {
  Open("token=" + kToken + "&session=demo&store=0");
  EXPECT_EQ(Eval("location.href.includes('" + kToken + "')"), "false");
  // The host says when the scene has ended; the page then holds all it drew.
  WaitFor(View("demo") + " && " + View("demo") + ".sceneEnded");
  ExpectCanvasMatches("demo");
  // In the session's own mode.
  EXPECT_EQ(Eval(View("demo") + ".canvas.width + 'x' + " + View("demo") + ".canvas.height"), "\"800x600\"");
  // The session list the token opens.
  EXPECT_EQ(Eval("JSON.stringify(window.vexlane.listed.names)"), R"("[\"demo\",\"stored\"]")");
}

TEST_F(BrowserTest, KeysButtonsAndMovesReachTheHostAndThePointerIsTheCursor) {
  Open("token=" + kToken + "&session=demo&store=0");
  WaitFor(View("demo") + " && " + View("demo") + ".sceneEnded");  // the arrow is the shape at the end
  ExpectCanvasMatches("demo");
  EXPECT_EQ(Eval(View("demo") + ".canvas.style.cursor.includes('data:image/png')"), "true");
  Ok(R"({"cmd":"click","selector":"canvas[data-session=demo]","x":100,"y":50})");
  Ok(R"({"cmd":"keys","text":"hi"})");
  // A scene takes no input: it counts what it ignored (two clicks' halves
  // and two keys' downs and ups).
  EXPECT_TRUE(served_.host().WaitStats("demo", [](const SessionStats& s) {
    return s.pointerMoves > 0 && s.inputIgnored >= 6;
  }, 10s)) << served_.host().Stats("demo").pointerMoves << " moves, " << served_.host().Stats("demo").inputIgnored
           << " input messages";
}

TEST_F(BrowserTest, WrongTokenIsRefusedOnThePage) {
  Open("session=demo&store=0");
  Ok(R"({"cmd":"type","selector":"#token","text":"not-the-token"})");
  WaitFor("document.getElementById('status').textContent === 'refused: wrong token'");
  EXPECT_EQ(Eval("window.vexlane.viewers.size"), "0");
  EXPECT_GE(served_.host().refusedHandshakes(), 1u);
  // The right token then opens the session.
  Ok(R"({"cmd":"type","selector":"#token","text":)" + Quote(kToken) + "}");
  ExpectCanvasMatches("demo");
}

TEST_F(BrowserTest, ALostConnectionComesBackAndShowsTheScreenAgain) {
  Open("token=" + kToken + "&session=demo&store=0");
  ExpectCanvasMatches("demo");
  Eval(View("demo") + ".drop()");
  WaitFor(View("demo") + ".connections === 2 && " + View("demo") + ".status === 'connected'");
  EXPECT_TRUE(served_.host().WaitStats("demo", [](const SessionStats& s) { return s.joins == 2; }, 10s));
  ExpectCanvasMatches("demo");
}

TEST_F(BrowserTest, TheStoreIsUsedOnASecondVisit) {
  Open("token=" + kToken + "&session=stored");
  WaitFor(View("stored") + " && " + View("stored") + ".sceneEnded");  // its bitmaps have come
  ExpectCanvasMatches("stored");
  Eval("window.vexlane.flushStore()");
  const std::string kept = Eval("window.vexlane.storeFiles('stored')");
  EXPECT_NE(kept, "0");
  const SessionStats first = served_.host().Stats("stored");
  // A new page of the same browser: the store comes back from IndexedDB,
  // its report reaches the host, and the screen is the same.
  Open("token=" + kToken + "&session=stored");
  EXPECT_EQ(Eval("window.vexlane.storeFiles('stored')"), kept);
  ExpectCanvasMatches("stored");
  EXPECT_GT(served_.host().Stats("stored").clientData, first.clientData);
}

#if VX_HAVE_X11
// A line typed on the page reaches an xterm in an X session: the shell in
// it writes the line to a file, and the canvas shows the X screen with it.
TEST_F(BrowserTest, ALineTypedOnThePageReachesAnXterm) {
  if (::access("/usr/lib/xorg/Xorg", X_OK) != 0) GTEST_SKIP() << "no X server (xserver-xorg-core)";
  vx::x11::XOptions xo;
  xo.width = 640;
  xo.height = 480;
  xo.programOutput = false;
  std::string error;
  auto xs = vx::x11::XSession::Start(xo, &error);
  ASSERT_TRUE(xs) << error;
  HostOptions ho = WebHost();
  ho.token = kToken;
  Host host(ho);
  ASSERT_TRUE(host.AddSession({"x11", xs->Program(), false}, &error) && host.Start(&error)) << error;

  const fs::path dir = fs::temp_directory_path() / ("vexlane-xterm-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string ready = (dir / "ready").string(), line = (dir / "line").string();
  ASSERT_TRUE(xs->Run({"xterm", "-geometry", "60x10+0+0", "-e", "sh", "-c",
                       "echo > '" + ready + "'; read l; printf '%s\\n' \"$l\" > '" + line + "'; sleep 60"},
                      &error))
      << error;
  Open("token=" + kToken + "&session=x11&store=0", &host);
  WaitFor(View("x11") + " && " + View("x11") + ".status === 'connected'");
  // The shell in the xterm reads from now on (files ordered by the program itself).
  ASSERT_TRUE(vx::test::Eventually([&] { return fs::exists(ready); }, 20s)) << "the xterm did not start";
  // No window manager: the keyboard goes to the window under the pointer.
  Ok(R"({"cmd":"click","selector":"canvas[data-session=x11]","x":60,"y":40})");
  Ok(R"({"cmd":"keys","text":"typed on the page\n"})");
  std::string got;
  vx::test::Eventually([&] {
    std::ifstream in(line);
    return std::getline(in, got) && got == "typed on the page";
  }, 30s);
  EXPECT_EQ(got, "typed on the page");
  ExpectCanvasMatches("x11", &host);
  host.Stop();
  fs::remove_all(dir);
}
#endif

}  // namespace
}  // namespace vx::net::test
