// The window viewer under Xvfb: what the window shows is the shadow screen.
#include "net_util.h"

#include <vxclient/png.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SDL.h>

#include <cstdlib>
#include <filesystem>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VX_LSAN 1
#endif
#elif defined(__SANITIZE_ADDRESS__)
#define VX_LSAN 1
#endif
#ifdef VX_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace vx::net::test {
namespace {

// An Xvfb of its own, on a display it picks; it tells the number through a pipe once ready.
class Xvfb {
 public:
  Xvfb() {
    if (access("/usr/bin/Xvfb", X_OK) != 0) return;
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    char buf[32] = {};
    size_t got = 0;
    while (got < sizeof buf - 1) {  // "N\n" once the server is ready
      const ssize_t n = read(fds[0], buf + got, sizeof buf - 1 - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      if (buf[got - 1] == '\n') break;
    }
    close(fds[0]);
    if (got > 1 && buf[got - 1] == '\n') display_ = ":" + std::string(buf, got - 1);
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// The window viewer on an Xvfb of its own, watching the demo played to its end.
class Window : public testing::Test {
 protected:
  void SetUp() override {
    if (x_.display().empty()) GTEST_SKIP() << "Xvfb is not available";
    setenv("DISPLAY", x_.display().c_str(), 1);
    setenv("SDL_VIDEODRIVER", "x11", 1);
    s_.Add("demo", Demo());
    s_.Start();
    v_ = s_.Join("demo", FirstClientPrefs(*Demo()));
    ASSERT_TRUE(s_.host().WaitFinished("demo", 30s));
  }
  Xvfb x_;
  Served s_;
  std::unique_ptr<Viewer> v_;
};

TEST_F(Window, ShowsTheShadowScreenUnderXvfb) {
  Served& s = s_;
  auto& v = v_;
  s.ExpectMatch("demo", {v.get()});
  ScreenPixels shadow;
  ASSERT_TRUE(s.host().Pause("demo", 30s));
  ASSERT_TRUE(s.host().Shadow("demo", &shadow));

  const char* env = std::getenv("VX_TEST_OUTPUT");
  const std::filesystem::path dir = (env && *env ? std::filesystem::path(env) : std::filesystem::temp_directory_path()) / "net";
  std::filesystem::create_directories(dir);
  const std::string shot = (dir / "window.png").string();
  std::string error;
  vx::tool::WindowPointer drawn;
  {
#ifdef VX_LSAN
    // SDL's X11 and D-Bus back ends keep blocks to the end of the process.
    __lsan::ScopedDisabler notOurs;
#endif
    ASSERT_TRUE(vx::tool::RunWindow(*v, "test", shot, 200, &error, &drawn)) << error;
  }

  vx::client::RgbImage img;
  ASSERT_TRUE(vx::client::ReadPng(shot, &img, &error)) << error;
  ASSERT_EQ(img.width, static_cast<ULONG>(shadow.width));
  ASSERT_EQ(img.height, static_cast<ULONG>(shadow.height));
  // The shadow screen through the client's palette, with the client's
  // pointer shape where the window says the mouse was (Xvfb's pointer starts
  // at its screen's centre, over the window).
  vx::client::RgbImage expected;
  expected.width = img.width;
  expected.height = img.height;
  size_t pointerPixels = 0;
  v->WithDecoder([&](const vx::client::Decoder& d) {
    const auto& palette = d.state().palette;
    for (ULONG p : shadow.pixels) expected.pixels.push_back(palette[p & 0xFF]);
    const auto plain = expected.pixels;
    EXPECT_TRUE(d.state().pointer.hasShape);
    if (drawn.shown) vx::client::DrawPointer(expected, d.state().pointer, palette, drawn.x, drawn.y);
    for (size_t i = 0; i < plain.size(); ++i) pointerPixels += !(plain[i] == expected.pixels[i]);
  });
  EXPECT_TRUE(drawn.shown) << "the mouse was not over the window";
  EXPECT_GT(pointerPixels, 0u) << "no pointer drawn";
  size_t differing = 0;
  for (size_t i = 0; i < expected.pixels.size(); ++i) differing += !(img.pixels[i] == expected.pixels[i]);
  EXPECT_EQ(differing, 0u);
  s.host().Resume("demo");
}

// The window's keys and buttons reach the host as KEY and BUTTON messages
// (a scene counts them as ignored); a key without an X keysym is dropped.
TEST_F(Window, SendsKeysAndButtonsAndDropsUnknownKeys) {
  Served& s = s_;
  auto& v = v_;
  const std::string shot = (std::filesystem::temp_directory_path() / ("vx-input-" + std::to_string(getpid()) + ".png")).string();
  std::string error;
  {
#ifdef VX_LSAN
    __lsan::ScopedDisabler notOurs;
#endif
    // Queued before the window's loop starts (its SDL_Init keeps this one's queue).
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    auto key = [](Uint32 type, SDL_Keycode sym) {
      SDL_Event e{};
      e.type = type;
      e.key.keysym.sym = sym;
      SDL_PushEvent(&e);
    };
    key(SDL_KEYDOWN, SDLK_a);
    key(SDL_KEYUP, SDLK_a);
    key(SDL_KEYDOWN, SDLK_AUDIOPLAY);  // no keysym: dropped
    SDL_Event b{};
    b.type = SDL_MOUSEBUTTONDOWN;
    b.button.button = SDL_BUTTON_LEFT;
    b.button.x = 10;
    b.button.y = 20;
    SDL_PushEvent(&b);
    ASSERT_TRUE(vx::tool::RunWindow(*v, "test", shot, 200, &error)) << error;
  }
  std::filesystem::remove(shot);
  v->Close();
  // The viewer's messages come in order, its leaving last.
  ASSERT_TRUE(s.host().WaitStats("demo", [](const SessionStats& st) { return st.viewers == 0; }, 10s));
  EXPECT_EQ(s.host().Stats("demo").inputIgnored, 3u);
}

}  // namespace
}  // namespace vx::net::test
