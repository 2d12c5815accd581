// Real X programs in an X session: at every quiet point each viewer's screen
// equals the shadow screen, and the shadow screen equals the X server's
// framebuffer, pixel for pixel.
#include <vxx11/x11.h>

#include <vxnet/host.h>
#include <vxnet/viewer.h>

#include <vxclient/c2h.h>
#include <vxclient/png.h>
#include <vxclient/screen.h>

#include <platform/platform.h>

#include <gtest/gtest.h>

#include "../poll.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace vx::x11 {
namespace {

using namespace std::chrono_literals;
using vx::net::ScreenPixels;
using Clock = std::chrono::steady_clock;

const std::string kToken = "0123456789abcdef0123456789abcdef";
constexpr int kWidth = 640, kHeight = 480;

// The first pixel where two screens differ, as text; empty when equal.
std::string Difference(const ScreenPixels& a, const ScreenPixels& b) {
  if (a.width != b.width || a.height != b.height)
    return "sizes " + std::to_string(a.width) + "x" + std::to_string(a.height) + " and " + std::to_string(b.width) +
           "x" + std::to_string(b.height);
  for (size_t i = 0; i < a.pixels.size(); ++i)
    if (a.pixels[i] != b.pixels[i])
      return "pixel " + std::to_string(i % static_cast<size_t>(a.width)) + "," +
             std::to_string(i / static_cast<size_t>(a.width)) + ": " + std::to_string(a.pixels[i]) + " and " +
             std::to_string(b.pixels[i]);
  return {};
}

using vx::test::Eventually;

struct Mode {
  int colours;
  bool toss;
};

std::string ModeName(const testing::TestParamInfo<Mode>& info) {
  return "colours" + std::to_string(info.param.colours) + (info.param.toss ? "_toss" : "_notoss");
}

class XSessionTest : public testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    if (::access("/usr/lib/xorg/Xorg", X_OK) != 0) GTEST_SKIP() << "no X server (xserver-xorg-core)";
    XOptions o;
    o.width = kWidth;
    o.height = kHeight;
    o.colours = GetParam().colours;
    o.programOutput = false;
    std::string error;
    xs_ = XSession::Start(o, &error);
    ASSERT_TRUE(xs_) << error;
    vx::net::HostOptions h;
    h.token = kToken;
    h.clientData = vx::net::ClientDataToDriver;
    host_ = std::make_unique<vx::net::Host>(h);
    const bool noToss = !GetParam().toss;
    ASSERT_TRUE(host_->AddSession({"x11", xs_->Program([noToss](vx::Platform& p) {
                                     if (noToss)
                                       p.SetDword("HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\Tavrel\\Wds\\"
                                                  "wdqva\\vexl16",
                                                  "QVAVexlaneFlags", 0xFFFFFFFEu);
                                   }),
                                   false},
                                  &error))
        << error;
    ASSERT_TRUE(host_->Start(&error)) << error;
  }
  void TearDown() override {
    // The last viewer's screen, for a look at what the session showed.
    const char* out = std::getenv("VX_TEST_OUTPUT");
    if (out && !viewers_.empty()) {
      const auto* info = testing::UnitTest::GetInstance()->current_test_info();
      std::string name = std::string(info->name());
      std::replace(name.begin(), name.end(), '/', '_');
      viewers_.back()->WithDecoder([&](const vx::client::Decoder& d) {
        std::string e;
        if (const SURFOBJ* screen = d.state().screen.surface())
          vx::client::WritePng(std::string(out) + "/x11_" + name + ".png",
                               vx::client::SurfaceImage(screen, d.state().palette), &e);
      });
    }
    viewers_.clear();
    if (host_) host_->Stop();
    if (xs_) xs_->Stop();
  }

  vx::net::Viewer* Join() {
    vx::net::ViewerOptions v;
    v.port = host_->port();
    v.session = "x11";
    v.token = kToken;
    v.prefs = vx::client::PrefsFor(GetParam().colours == 256, {kWidth, kHeight});
    auto viewer = std::make_unique<vx::net::Viewer>(v);
    std::string error;
    EXPECT_TRUE(viewer->Connect(&error)) << error;
    viewer->Start();
    viewers_.push_back(std::move(viewer));
    return viewers_.back().get();
  }
  void Leave(vx::net::Viewer* v) {
    const std::string peer = v->local();
    v->Close();
    std::erase_if(viewers_, [&](const auto& p) { return p.get() == v; });
    ASSERT_TRUE(host_->WaitStats("x11", [&](const vx::net::SessionStats& s) { return s.viewers == viewers_.size(); },
                                 10s));
  }

  void Run(const std::vector<std::string>& argv) {
    std::string error;
    ASSERT_TRUE(xs_->Run(argv, &error)) << error;
  }
  void Do(const std::vector<std::string>& argv) {
    std::string error;
    ASSERT_EQ(xs_->RunAndWait(argv, 20s, &error), 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << error;
  }
  // Waits until a window of the class is mapped.
  void WaitWindow(const std::string& cls) {
    std::string error;
    ASSERT_TRUE(Eventually([&] { return xs_->RunAndWait({"xdotool", "search", "--onlyvisible", "--class", cls}, 5s,
                                                        &error) == 0; },
                           20s))
        << "no window of class " << cls;
  }

  // A quiet point where the X framebuffer, the shadow screen and every
  // viewer agree. The X server draws when its programs do (a clock ticks),
  // so the check is repeated until all three hold the same pixels.
  void ExpectQuietMatch(const std::string& where) {
    std::string last;
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
      last = MatchOnce();
      if (last.empty()) return;
      std::this_thread::sleep_for(50ms);  // polling the X server for a quiet moment
    }
    ADD_FAILURE() << where << ": " << last;
  }

  std::string MatchOnce() {
    if (!host_->Pause("x11", 30s)) return "no quiet point";
    std::string result;
    ScreenPixels shadow, fb;
    host_->Shadow("x11", &shadow);
    xs_->Framebuffer(&fb);
    result = Difference(fb, shadow);
    if (!result.empty()) result = "framebuffer and shadow screen differ: " + result;
    const auto bytes = host_->ViewerStreamBytes("x11");
    for (const auto& v : viewers_) {
      if (!result.empty()) break;
      auto it = bytes.find(v->local());
      if (it == bytes.end() || !v->WaitForBytes(it->second, 30s)) {
        result = v->local() + " did not receive its bytes: " + v->error();
        break;
      }
      v->WithDecoder([&](const vx::client::Decoder& d) {
        if (d.failed()) result = v->local() + ": " + d.error()->message();
        else if (std::string e = vx::net::CompareScreens(shadow, d.state().screen.surface()); !e.empty())
          result = v->local() + ": " + e;
      });
    }
    host_->Resume("x11");
    return result;
  }

  std::string Temp(const std::string& name) const { return xs_->folder() + "/" + name; }

  std::unique_ptr<XSession> xs_;
  std::unique_ptr<vx::net::Host> host_;
  std::vector<std::unique_ptr<vx::net::Viewer>> viewers_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::string s;
  std::getline(in, s);
  return s;
}

// xterm with a core font: a line typed on the viewer's keyboard reaches it,
// 2000 lines scroll through it, a page is typed into it; twm moves and
// raises it; a late viewer (a shadow) and a reconnection see the same.
TEST_P(XSessionTest, XtermTypingScrollingAndWindowsUnderTwm) {
  vx::net::Viewer* first = Join();
  Run({"twm"});
  const std::string typed = Temp("typed");
  Run({"xterm", "-fn", "fixed", "-geometry", "60x20+10+10", "-e", "sh", "-c",
       "read line; echo \"$line\" > " + typed + "; seq 1 2000; cat"});
  WaitWindow("XTerm");
  Do({"xdotool", "search", "--class", "XTerm", "windowfocus", "--sync"});
  ExpectQuietMatch("xterm started");

  // Typed through the transport, as `vexlane view` sends it.
  for (const char c : std::string("Hello x11")) {
    const uint32_t keysym = c == ' ' ? 0x20 : static_cast<uint32_t>(static_cast<unsigned char>(c));
    first->SendKey({keysym, true});
    first->SendKey({keysym, false});
  }
  first->SendKey({0xFF0D, true});
  first->SendKey({0xFF0D, false});
  ASSERT_TRUE(Eventually([&] { return ReadFile(typed) == "Hello x11"; }, 20s)) << "typed: " << ReadFile(typed);
  ExpectQuietMatch("after seq 1 2000");

  std::string page;
  for (int i = 0; i < 12; ++i) page += "the quick brown fox jumps over the lazy dog " + std::to_string(i) + "\n";
  Do({"xdotool", "type", "--delay", "1", page});
  ExpectQuietMatch("a page typed");

  Do({"xdotool", "search", "--class", "XTerm", "windowmove", "--sync", "200", "150"});
  Run({"xlogo", "-geometry", "150x150+250+180"});
  WaitWindow("XLogo");
  Do({"xdotool", "search", "--class", "XTerm", "windowraise"});
  ExpectQuietMatch("xterm moved and raised over xlogo");

  vx::net::Viewer* late = Join();
  (void)late;
  ExpectQuietMatch("a shadow joined");
  Leave(first);
  Leave(viewers_.front().get());
  Join();
  ExpectQuietMatch("a reconnection");
}

// Animating and drawing programs, and a program changing the colormap.
TEST_P(XSessionTest, ClocksEyesCalculatorEditorAndColormap) {
  Join();
  Run({"twm"});
  Run({"xclock", "-update", "1", "-geometry", "120x120+0+0"});
  Run({"xeyes", "-geometry", "120x100+130+0"});
  Run({"xcalc", "-geometry", "+260+0"});
  Run({"xedit", "-geometry", "300x200+0+250"});
  for (const char* cls : {"XClock", "XEyes", "XCalc", "Xedit"}) WaitWindow(cls);
  ExpectQuietMatch("programs started");
  Do({"xdotool", "mousemove", "--sync", "50", "400"});
  Do({"xdotool", "search", "--class", "Xedit", "windowfocus", "--sync"});
  Do({"xdotool", "type", "--delay", "1", "an editor line\n"});
  ExpectQuietMatch("eyes followed the pointer, text in the editor");
  Do({"xsetroot", "-solid", "#336699"});
  ExpectQuietMatch("the root's colour allocated");
  // The client shows that colour for the root's pixel value.
  viewers_.front()->WithDecoder([&](const vx::client::Decoder& d) {
    const SURFOBJ* screen = d.state().screen.surface();
    ASSERT_NE(screen, nullptr);
    const ULONG index = vx::client::PixelIndex(screen, kWidth - 1, kHeight - 1);
    ASSERT_LT(index, d.state().palette.size());
    const vx::client::Rgb c = d.state().palette[index];
    EXPECT_EQ(c.r, 0x33) << "index " << index;
    EXPECT_EQ(c.g, 0x66) << "index " << index;
    EXPECT_EQ(c.b, 0x99) << "index " << index;
  });
}

INSTANTIATE_TEST_SUITE_P(Modes, XSessionTest,
                         testing::Values(Mode{256, true}, Mode{256, false}), ModeName);

}  // namespace
}  // namespace vx::x11
