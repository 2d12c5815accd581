#include "vnc.h"

#include <rfb/rfb.h>
#include <rfb/rfbclient.h>
extern "C" {
#include <rfb/rfbregion.h>  // declared without C linkage
}

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <memory>
#include <thread>

namespace vx::compare {

namespace {

// Copies bytes both ways between the server's end and the viewer's end,
// counting what the server writes. Ends when either side closes.
class Relay {
 public:
  Relay(int server, int viewer) : server_(server), viewer_(viewer), thread_([this] { Run(); }) {}
  ~Relay() {
    ::shutdown(server_, SHUT_RDWR);
    ::shutdown(viewer_, SHUT_RDWR);
    thread_.join();
    ::close(server_);
    ::close(viewer_);
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  uint64_t serverBytes() const { return counted_.load(); }

 private:
  static bool WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
      const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= size_t(w);
    }
    return true;
  }
  void Run() {
    char buf[65536];
    for (;;) {
      pollfd fds[2] = {{server_, POLLIN, 0}, {viewer_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) return;
      for (int k = 0; k < 2; ++k) {
        if (fds[k].revents == 0) continue;
        const ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
        if (n <= 0) return;
        if (k == 0) counted_ += uint64_t(n);  // counted before the viewer can see it
        if (!WriteAll(k == 0 ? viewer_ : server_, buf, size_t(n))) return;
      }
    }
  }
  int server_, viewer_;
  std::atomic<uint64_t> counted_{0};
  std::thread thread_;
};

void Quiet(const char*, ...) {}

constexpr char kUpdateTag[] = "vx_compare";  // names the viewer's client data

// Updates that carried pixels (the first ones may carry only the server's
// capabilities and the cursor shape).
struct ViewerState {
  bool updated = false;
  uint64_t rects = 0;  // of the update being read
  uint64_t updates = 0;
};

ViewerState* StateOf(rfbClient* client) {
  return static_cast<ViewerState*>(rfbClientGetClientData(client, const_cast<char*>(kUpdateTag)));
}

void OnRect(rfbClient* client, int, int, int, int) { ++StateOf(client)->rects; }

void OnFinishedUpdate(rfbClient* client) {
  ViewerState* s = StateOf(client);
  if (s->rects == 0) return;
  s->rects = 0;
  s->updated = true;
  ++s->updates;
}

void Fill(rfbScreenInfoPtr screen, const RgbImage& img) {
  auto* fb = reinterpret_cast<uint8_t*>(screen->frameBuffer);
  for (size_t i = 0; i < img.pixels.size(); ++i) {
    fb[4 * i] = img.pixels[i].r;
    fb[4 * i + 1] = img.pixels[i].g;
    fb[4 * i + 2] = img.pixels[i].b;
    fb[4 * i + 3] = 0;
  }
}

uint8_t To332(const vx::client::Rgb& p) {
  auto scale = [](int v, int max) { return (v * max + 127) / 255; };
  return uint8_t(scale(p.r, 7) | scale(p.g, 7) << 3 | scale(p.b, 3) << 6);
}

std::string Show(const uint8_t* p, int bytesPerPixel) {
  if (bytesPerPixel == 1) return std::to_string(p[0]);
  return std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]);
}

std::string Show(const vx::client::Rgb& p, int bytesPerPixel) {
  if (bytesPerPixel == 1) return std::to_string(To332(p));
  return std::to_string(p.r) + "," + std::to_string(p.g) + "," + std::to_string(p.b);
}

// The server's end of the viewer has gone (its thread is ending).
struct ClientGone {
  std::mutex mutex;
  std::condition_variable cv;
  bool connected = false, gone = false;
};

void OnClientGone(rfbClientPtr cl) {
  auto* g = static_cast<ClientGone*>(cl->clientData);
  std::lock_guard lock(g->mutex);
  g->gone = true;
  g->cv.notify_all();
}

// One server, one viewer, one relay between them.
class Session {
 public:
  Session(const RgbImage& first, const VncConfig& config) : width_(int(first.width)), height_(int(first.height)) {
    Start(first, config);
  }
  // The viewer closes and the server's client thread ends on its own before
  // the server shuts down: libvncserver's own disconnection of clients at
  // shutdown can free a client its thread is still ending. The screen
  // record is not freed (rfbScreenCleanup): that thread reads it until its
  // last line.
  ~Session() {
    if (client_) {
      free(client_->frameBuffer);
      client_->frameBuffer = nullptr;
      rfbClientCleanup(client_);  // closes the viewer's socket
    }
    relay_.reset();
    if (screen_ == nullptr) return;
    {
      std::unique_lock lock(gone_.mutex);
      gone_.cv.wait_for(lock, std::chrono::seconds(10), [this] { return gone_.gone || !gone_.connected; });
    }
    rfbShutdownServer(screen_, FALSE);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  uint64_t bytes() const { return relay_ ? relay_->serverBytes() : 0; }
  uint64_t updates() const { return state_.updates; }

  // Shows `now` on the server, tells it what the frames since its last
  // update changed, asks for an update and reads it.
  bool Update(std::span<const Frame> since, const RgbImage& now) {
    if (!ok_) return false;
    if (int(now.width) != width_ || int(now.height) != height_) {
      Fail("the screen changed its size");
      return false;
    }
    Fill(screen_, now);
    for (const Frame& f : since) Mark(f);
    // Only this request asks for anything: the ones libvncclient makes
    // after each update are for an empty rectangle.
    if (!SendFramebufferUpdateRequest(client_, 0, 0, width_, height_, TRUE)) {
      Fail("the request could not be sent");
      return false;
    }
    ok_ = Read() && Check(now);
    return ok_;
  }

 private:
  void Start(const RgbImage& first, const VncConfig& config) {
    int argc = 1;
    char name[] = "vx_compare";
    char* argv[] = {name, nullptr};
    screen_ = rfbGetScreen(&argc, argv, width_, height_, 8, 3, 4);
    if (screen_ == nullptr) return Fail("the server could not be made");
    fb_.resize(size_t(width_) * size_t(height_) * 4);
    screen_->frameBuffer = fb_.data();
    screen_->port = 0;  // no listening socket: the one viewer comes through the relay
    screen_->ipv6port = 0;
    screen_->httpPort = 0;
    screen_->deferUpdateTime = 0;
    screen_->alwaysShared = TRUE;
    Fill(screen_, first);
    rfbInitServer(screen_);
    rfbRunEventLoop(screen_, -1, TRUE);
    int s[2], v[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, s) != 0) return Fail("socketpair failed");
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, v) != 0) {
      ::close(s[0]);
      ::close(s[1]);
      return Fail("socketpair failed");
    }
    relay_ = std::make_unique<Relay>(s[1], v[0]);
    rfbClientPtr cl = rfbNewClient(screen_, s[0]);
    if (cl == nullptr) return Fail("the server refused the viewer");
    cl->clientData = &gone_;
    cl->clientGoneHook = OnClientGone;
    gone_.connected = true;
    rfbStartOnHoldClient(cl);
    if (!Connect(config, v[1])) return;
    ok_ = Read();
    if (ok_) ok_ = Check(first);
  }

  void Fail(const std::string& why) {
    ok_ = false;
    if (error_.empty()) error_ = why;
  }

  bool Connect(const VncConfig& config, int sock) {
    rfbClientLog = rfbClientErr = Quiet;
    client_ = rfbGetClient(8, 3, 4);
    if (config.bpp == 8) {
      rfbPixelFormat& f = client_->format;
      f.bitsPerPixel = 8;
      f.depth = 8;
      f.trueColour = TRUE;
      f.redMax = 7;
      f.greenMax = 7;
      f.blueMax = 3;
      f.redShift = 0;
      f.greenShift = 3;
      f.blueShift = 6;
    }
    encodings_ = config.encoding + " copyrect";
    client_->appData.encodingsString = encodings_.c_str();
    client_->appData.enableJPEG = FALSE;
    client_->appData.compressLevel = 9;
    client_->appData.useRemoteCursor = TRUE;  // the pointer as a shape, not drawn into the pixels
    client_->canHandleNewFBSize = FALSE;
    client_->sock = sock;
    client_->listenSpecified = TRUE;  // connected already
    client_->GotFrameBufferUpdate = OnRect;
    client_->FinishedFrameBufferUpdate = OnFinishedUpdate;
    rfbClientSetClientData(client_, const_cast<char*>(kUpdateTag), &state_);
    if (!rfbInitClient(client_, nullptr, nullptr)) {  // frees the client on failure
      client_ = nullptr;
      Fail("the viewer could not connect");
      return false;
    }
    client_->updateRect = {0, 0, 0, 0};
    return true;
  }

  void Mark(const Frame& f) {
    if (f.copy) {
      rfbScheduleCopyRect(screen_, f.dst.left, f.dst.top, f.dst.right, f.dst.bottom, f.dst.left - f.src.x,
                          f.dst.top - f.src.y);
      return;
    }
    sraRegionPtr region = sraRgnCreate();
    for (const RECTL& r : f.changed) {
      sraRegionPtr one = sraRgnCreateRect(r.left, r.top, r.right, r.bottom);
      sraRgnOr(region, one);
      sraRgnDestroy(one);
    }
    rfbMarkRegionAsModified(screen_, region);
    sraRgnDestroy(region);
  }

  // Reads server messages until a framebuffer update has been handled.
  bool Read() {
    state_.updated = false;
    while (!state_.updated) {
      // libvncclient reads ahead: a message it holds is not on the socket.
      const int n = client_->buffered > 0 ? 1 : WaitForMessage(client_, 10000000);
      if (n <= 0) {
        Fail(n == 0 ? "no update came within 10 s" : "the viewer lost the connection");
        return false;
      }
      if (!HandleRFBServerMessage(client_)) {
        Fail("the viewer could not read the server's message");
        return false;
      }
    }
    return true;
  }

  // The viewer's framebuffer against the server's.
  bool Check(const RgbImage& img) {
    const int bytesPerPixel = client_->format.bitsPerPixel / 8;
    for (size_t i = 0; i < img.pixels.size(); ++i) {
      const uint8_t* got = client_->frameBuffer + i * size_t(bytesPerPixel);
      const vx::client::Rgb& want = img.pixels[i];
      const bool same = bytesPerPixel == 1 ? got[0] == To332(want)
                                           : got[0] == want.r && got[1] == want.g && got[2] == want.b;
      if (!same) {
        Fail("after update " + std::to_string(state_.updates) + " the viewer differs at pixel (" +
             std::to_string(i % img.width) + ", " + std::to_string(i / img.width) + "): " + Show(got, bytesPerPixel) +
             " for " + Show(want, bytesPerPixel));
        return false;
      }
    }
    return true;
  }

  int width_, height_;
  rfbScreenInfoPtr screen_ = nullptr;
  ClientGone gone_;
  std::vector<char> fb_;
  std::unique_ptr<Relay> relay_;
  rfbClient* client_ = nullptr;
  std::string encodings_;
  ViewerState state_;
  bool ok_ = false;
  std::string error_;
};

VncResult Finish(const Session& s, double timeMs) {
  VncResult r;
  r.ok = s.ok();
  r.error = s.error();
  r.bytes = s.bytes();
  r.updates = s.updates();
  r.timeMs = timeMs;
  return r;
}

}  // namespace

VncResult RunEveryFrame(std::span<const Frame> frames, const VncConfig& config) {
  if (frames.empty()) return {false, "no frames"};
  Session s(frames[0].image, config);
  for (size_t i = 1; i < frames.size() && s.ok(); ++i) s.Update(frames.subspan(i, 1), frames[i].image);
  return Finish(s, 0);
}

VncResult RunPulled(std::span<const Frame> frames, const VncConfig& config, uint64_t bitsPerSecond,
                    uint32_t latencyMs) {
  if (frames.empty()) return {false, "no frames"};
  const double latency = double(latencyMs);
  const auto linkMs = [bitsPerSecond](uint64_t bytes) { return double(bytes) * 8000.0 / double(bitsPerSecond); };
  // The last frame drawn by scene time `ms`.
  const auto shownBy = [&](double ms, size_t from) {
    size_t i = from;
    while (i + 1 < frames.size() && double(frames[i + 1].sceneMs) <= ms) ++i;
    return i;
  };
  // The viewer connects at time 0 and gets the screen as it is then.
  size_t last = shownBy(0, 0);
  Session s(frames[last].image, config);
  double arrived = linkMs(s.bytes()) + latency;
  while (s.ok() && last + 1 < frames.size()) {
    // The request reaches the server one latency later; with nothing new
    // it waits there for the next change.
    const double at = std::max(arrived + latency, double(frames[last + 1].sceneMs));
    const size_t now = shownBy(at, last + 1);
    const uint64_t before = s.bytes();
    if (!s.Update(frames.subspan(last + 1, now - last), frames[now].image)) break;
    arrived = at + linkMs(s.bytes() - before) + latency;
    last = now;
  }
  return Finish(s, arrived);
}

}  // namespace vx::compare
