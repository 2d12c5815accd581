/*
 * Turns the bytes of the module's socket into checked messages and passes them to the session's
 * thread. Run reads a header and payload through ReadAll, has CheckMessage test them against the
 * mirror's size, applies them with ApplyToMirror and, once forwarding is on, queues them for Take.
 * The mirror, queue and flags are shared under mutex_, and cv_ wakes waiters when a message lands
 * or the thread ends. BeginForwarding opens the queue and copies the mirror under one lock, so its
 * messages followed by Take's leave no gap and repeat nothing. ApplyToMirror indexes unchecked, so
 * CheckMessage has to come first.
 */
#include "link.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

namespace vx::x11 {

namespace {

// Queued bytes beyond which the queue is replaced by the mirror.
constexpr size_t kMaxQueued = size_t{64} << 20;

// Low byte first, as Put16 writes it: the bytes 34 12 give 0x1234. The caller must know that at +
// 1 lies inside p.
uint16_t U16(std::span<const uint8_t> p, size_t at) {
  return static_cast<uint16_t>(p[at] | (p[at + 1] << 8));
}
int16_t S16(std::span<const uint8_t> p, size_t at) { return static_cast<int16_t>(U16(p, at)); }

// Keeps the low 16 bits, so a negative value goes out in two's complement and S16 reads it back:
// -16 becomes F0 FF.
void Put16(std::vector<uint8_t>* out, int v) {
  out->push_back(static_cast<uint8_t>(v & 0xFF));
  out->push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
}

}  // namespace

// Each case tests the payload's length before it reads past it. The width and height are the
// mirror's; a hello ignores them because it is what sets them.
bool CheckMessage(const Message& m, int width, int height, std::string* error) {
  const std::span<const uint8_t> p = m.payload;
  auto fail = [&](const std::string& why) {
    *error = why;
    return false;
  };
  switch (m.type) {
    case VXX_HELLO: {
      if (p.size() != 5) return fail("hello of " + std::to_string(p.size()) + " bytes");
      const int w = U16(p, 0), h = U16(p, 2), d = p[4];
      if (w < 1 || h < 1 || w > VXX_MAX_SIZE || h > VXX_MAX_SIZE || (d != 8 && d != 4))
        return fail("hello with a screen of " + std::to_string(w) + "x" + std::to_string(h) + " at depth " +
                    std::to_string(d));
      return true;
    }
    case VXX_PALETTE: {
      if (p.size() < 4) return fail("palette of " + std::to_string(p.size()) + " bytes");
      const size_t first = U16(p, 0), count = U16(p, 2);
      if (first + count > 256 || p.size() != 4 + 3 * count) return fail("palette entries out of range");
      return true;
    }
    case VXX_PIXELS: {
      if (p.size() < 8) return fail("pixels of " + std::to_string(p.size()) + " bytes");
      const int x = U16(p, 0), y = U16(p, 2), w = U16(p, 4), h = U16(p, 6);
      if (w < 1 || h < 1 || x + w > width || y + h > height) return fail("pixels outside the screen");
      if (p.size() != 8 + static_cast<size_t>(w) * static_cast<size_t>(h)) return fail("pixels of the wrong length");
      return true;
    }
    case VXX_COPY: {
      if (p.size() < 6) return fail("copy of " + std::to_string(p.size()) + " bytes");
      const int dx = S16(p, 0), dy = S16(p, 2);
      const size_t n = U16(p, 4);
      if (p.size() != 6 + 8 * n) return fail("copy of the wrong length");
      for (size_t i = 0; i < n; ++i) {
        const int x1 = S16(p, 6 + 8 * i), y1 = S16(p, 8 + 8 * i), x2 = S16(p, 10 + 8 * i), y2 = S16(p, 12 + 8 * i);
        // The rectangle is the destination; shifted by (dx, dy) it is the source, and both must
        // lie on the screen. With dy = 16 on 768 rows, y2 may be at most 752.
        if (x1 < 0 || y1 < 0 || x2 > width || y2 > height || x1 >= x2 || y1 >= y2 || x1 + dx < 0 || y1 + dy < 0 ||
            x2 + dx > width || y2 + dy > height)
          return fail("copy outside the screen");
      }
      return true;
    }
    case VXX_CURSOR: {
      if (p.size() < 8) return fail("cursor of " + std::to_string(p.size()) + " bytes");
      const size_t w = U16(p, 0), h = U16(p, 2);
      if (w > VXX_MAX_SIZE || h > VXX_MAX_SIZE || p.size() != 8 + 4 * w * h) return fail("cursor of the wrong length");
      return true;
    }
    case VXX_MOVE:
      if (p.size() != 5) return fail("move of " + std::to_string(p.size()) + " bytes");
      return true;
    default: return fail("message type " + std::to_string(m.type));
  }
}

void ApplyToMirror(const Message& m, Mirror* s) {
  const std::span<const uint8_t> p = m.payload;
  switch (m.type) {
    case VXX_HELLO:
      s->width = U16(p, 0);
      s->height = U16(p, 2);
      s->depth = p[4];
      s->pixels.assign(static_cast<size_t>(s->width) * static_cast<size_t>(s->height), 0);
      break;
    case VXX_PALETTE: {
      const size_t first = U16(p, 0), count = U16(p, 2);
      // The first byte lands lowest in the word: 11 22 33 becomes 0x00332211.
      for (size_t i = 0; i < count; ++i)
        s->palette[first + i] = p[4 + 3 * i] | (p[5 + 3 * i] << 8) | (static_cast<uint32_t>(p[6 + 3 * i]) << 16);
      break;
    }
    case VXX_PIXELS: {
      const size_t x = U16(p, 0), y = U16(p, 2), w = U16(p, 4), h = U16(p, 6);
      for (size_t r = 0; r < h; ++r)
        std::memcpy(&s->pixels[(y + r) * static_cast<size_t>(s->width) + x], &p[8 + r * w], w);
      break;
    }
    case VXX_COPY: {
      const int dx = S16(p, 0), dy = S16(p, 2);
      const size_t n = U16(p, 4);
      // Source and destination may overlap, and one rectangle may read where an earlier one wrote,
      // so all reads come from the pixels as they were before the message.
      const std::vector<uint8_t> before = s->pixels;
      const size_t W = static_cast<size_t>(s->width);
      for (size_t i = 0; i < n; ++i) {
        const int x1 = S16(p, 6 + 8 * i), y1 = S16(p, 8 + 8 * i), x2 = S16(p, 10 + 8 * i), y2 = S16(p, 12 + 8 * i);
        for (int y = y1; y < y2; ++y)
          std::memcpy(&s->pixels[static_cast<size_t>(y) * W + static_cast<size_t>(x1)],
                      &before[static_cast<size_t>(y + dy) * W + static_cast<size_t>(x1 + dx)],
                      static_cast<size_t>(x2 - x1));
      }
      break;
    }
    case VXX_CURSOR: s->cursor = m; break;
    case VXX_MOVE:
      s->pointerX = S16(p, 0);
      s->pointerY = S16(p, 2);
      s->pointerVisible = p[4] != 0;
      break;
    default: break;
  }
}

// No hello is among them: the consumer learns the size from WaitHello. Before the hello the size
// is 0 and the pixels are left out.
std::vector<Message> MirrorMessages(const Mirror& s) {
  std::vector<Message> out;
  Message pal{VXX_PALETTE, {}};
  Put16(&pal.payload, 0);
  Put16(&pal.payload, 256);
  for (uint32_t c : s.palette) {
    pal.payload.push_back(static_cast<uint8_t>(c & 0xFF));
    pal.payload.push_back(static_cast<uint8_t>((c >> 8) & 0xFF));
    pal.payload.push_back(static_cast<uint8_t>((c >> 16) & 0xFF));
  }
  out.push_back(std::move(pal));
  if (s.width > 0 && s.height > 0) {
    Message px{VXX_PIXELS, {}};
    Put16(&px.payload, 0);
    Put16(&px.payload, 0);
    Put16(&px.payload, s.width);
    Put16(&px.payload, s.height);
    px.payload.insert(px.payload.end(), s.pixels.begin(), s.pixels.end());
    out.push_back(std::move(px));
  }
  if (s.cursor.type == VXX_CURSOR) out.push_back(s.cursor);
  Message mv{VXX_MOVE, {}};
  Put16(&mv.payload, s.pointerX);
  Put16(&mv.payload, s.pointerY);
  mv.payload.push_back(s.pointerVisible ? 1 : 0);
  out.push_back(std::move(mv));
  return out;
}

ModuleLink::ModuleLink(int fd) : fd_(fd) {}

ModuleLink::~ModuleLink() { Stop(); }

void ModuleLink::Start() { thread_ = std::thread([this] { Run(); }); }

void ModuleLink::Stop() {
  // The shutdown ends a read that blocks in Run, the join waits for the thread, and the close
  // comes last so that the descriptor's number cannot be reused under a running read. With fd_ at
  // -1 a second call does nothing.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// A stream may deliver fewer bytes than asked for, hence the loop. End of stream and errors both
// give false, even after part of the bytes came.
bool ModuleLink::ReadAll(uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd_, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

void ModuleLink::Run() {
  std::string why = "the X server closed its screen";
  for (;;) {
    uint8_t h[VXX_HEADER];
    if (!ReadAll(h, sizeof h)) break;
    Message m;
    m.type = h[0];
    const uint32_t len = h[1] | (h[2] << 8) | (h[3] << 16) | (static_cast<uint32_t>(h[4]) << 24);
    if (len > VXX_MAX_PAYLOAD) {
      why = "the module sent a message of " + std::to_string(len) + " bytes";
      break;
    }
    m.payload.resize(len);
    if (!ReadAll(m.payload.data(), len)) break;
    // Taken after the payload is complete, so a slow module never keeps Take or WaitHello from the
    // lock.
    std::lock_guard lock(mutex_);
    std::string error;
    // The first message must be a hello and no later one may be: both wrong cases make the two
    // sides equal. CheckMessage is then skipped and error stays empty, which picks the text below.
    if ((m.type == VXX_HELLO) == hello_ || !CheckMessage(m, mirror_.width, mirror_.height, &error)) {
      why = "the module's message is malformed: " + (error.empty() ? "hello out of place" : error);
      break;
    }
    hello_ = true;
    ++messages_;
    // Has to precede the move into the queue, which empties m.
    ApplyToMirror(m, &mirror_);
    if (forwarding_) {
      queuedBytes_ += m.payload.size();
      queue_.push_back(std::move(m));
      // The mirror already holds the message just queued, so replacing the queue drops
      // intermediate steps but not the final picture.
      if (queuedBytes_ > kMaxQueued) {
        std::vector<Message> all = MirrorMessages(mirror_);
        queue_.assign(std::make_move_iterator(all.begin()), std::make_move_iterator(all.end()));
        queuedBytes_ = 0;
        for (const Message& q : queue_) queuedBytes_ += q.payload.size();
      }
    }
    cv_.notify_all();
  }
  std::lock_guard lock(mutex_);
  ended_ = true;
  error_ = why;
  cv_.notify_all();
}

bool ModuleLink::WaitHello(std::chrono::milliseconds timeout, int* width, int* height, int* depth) {
  std::unique_lock lock(mutex_);
  // An end without a hello stops the wait early with false; a module that ended after its hello
  // still gives true.
  if (!cv_.wait_for(lock, timeout, [&] { return hello_ || ended_; }) || !hello_) return false;
  *width = mirror_.width;
  *height = mirror_.height;
  *depth = mirror_.depth;
  return true;
}

std::vector<Message> ModuleLink::BeginForwarding() {
  std::lock_guard lock(mutex_);
  forwarding_ = true;
  queue_.clear();
  queuedBytes_ = 0;
  return MirrorMessages(mirror_);
}

bool ModuleLink::Take(std::vector<Message>* out, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // A timeout with nothing queued returns true with *out unchanged, so true does not promise
  // messages. After the end, what is still queued is handed out first.
  cv_.wait_for(lock, timeout, [&] { return !queue_.empty() || ended_; });
  while (!queue_.empty()) {
    out->push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  queuedBytes_ = 0;
  return !out->empty() || !ended_;
}

std::string ModuleLink::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

uint64_t ModuleLink::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

}  // namespace vx::x11
