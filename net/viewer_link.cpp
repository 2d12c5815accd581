#include "viewer_link.h"

#include "session.h"

#include <algorithm>

namespace vx::net {

namespace {

// The steady clock as the message code's nanoseconds, and back.
uint64_t Nanos(ViewerLink::Clock::time_point t) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}
ViewerLink::Clock::time_point TimeAt(uint64_t ns) {
  return ViewerLink::Clock::time_point(
      std::chrono::duration_cast<ViewerLink::Clock::duration>(std::chrono::nanoseconds(ns)));
}

}  // namespace

ViewerLink::ViewerLink(Conn conn, LinkParams params, std::string peer, LogFn log)
    : conn_(std::move(conn)),
      params_(params),
      peer_(std::move(peer)),
      log_(std::move(log)),
      handshakeTimer_(conn_.executor()),
      pumpTimer_(conn_.executor()),
      stallTimer_(conn_.executor()),
      link_(false, params_.bitsPerSecond, params_.latencyMs) {}

void ViewerLink::Start(std::string token, bool allowZstd, HelloFn onHello, FailFn onHandshakeFailed) {
  token_ = std::move(token);
  allowZstd_ = allowZstd;
  onHello_ = std::move(onHello);
  onHandshakeFailed_ = std::move(onHandshakeFailed);
  // One deadline for the whole handshake: TLS, then the hello.
  handshakeTimer_.expires_after(params_.handshakeTimeout);
  handshakeTimer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
    if (ec || self->helloDone_ || self->closed_) return;
    self->Failed("handshake timed out");
    self->DropOnIo("");
  });
  // The first bytes tell a viewer that speaks from a connection held idle.
  conn_.WaitReadable([self = shared_from_this()](const asio::error_code& ec) {
    if (self->closed_) return;
    if (ec) return self->DropOnIo("");
    self->spoke_ = true;
    if (self->RefusedPlainHello()) return;
    self->conn_.Handshake(asio::ssl::stream_base::server, [self](const asio::error_code& ec2) {
      if (self->closed_) return;
      if (ec2) {
        self->Failed("TLS handshake failed: " + ec2.message());
        self->DropOnIo("");
        return;
      }
      self->ReadHelloHeader();
    });
  });
}

// At a host that takes TLS, a viewer that sends its hello in the clear is
// told so in the clear (it could not read a TLS answer).
bool ViewerLink::RefusedPlainHello() {
  if (!conn_.tls()) return false;
  uint8_t first = 0;
  asio::error_code ec;
  conn_.socket().receive(asio::buffer(&first, 1), asio::socket_base::message_peek, ec);
  if (ec || first != kHello) return false;
  Failed("refused, a hello without TLS");
  auto frame = std::make_shared<std::vector<uint8_t>>(
      Frame(kRefuse, EncodeRefusal({kRefuseTls, "this host takes TLS connections only: connect with --tls"})));
  asio::async_write(conn_.socket(), asio::buffer(*frame),
                    [self = shared_from_this(), frame](const asio::error_code&, size_t) { self->DropOnIo(""); });
  return true;
}

void ViewerLink::Failed(const std::string& why) {
  if (onHandshakeFailed_) onHandshakeFailed_(why);
}

void ViewerLink::Evict() { DropOnIo(""); }

void ViewerLink::HandshakeFailed(const std::string& why, bool answer) {
  Failed(why);
  if (answer) SendAndClose(Frame(kRefuse, EncodeRefusal({kRefuseMalformed, why})));
  else DropOnIo("");
}

void ViewerLink::ReadHelloHeader() {
  conn_.Read(asio::buffer(header_), [self = shared_from_this()](const asio::error_code& ec, size_t) {
    if (self->closed_) return;
    if (ec) return self->HandshakeFailed("closed during the handshake", false);
    const Header h = ParseHeader(self->header_);
    // A TLS handshake record: the viewer wants TLS, which this host does not
    // speak; it could not read a refusal in the clear.
    if (h.type == kTlsHandshakeRecord && !self->conn_.tls())
      return self->HandshakeFailed("a TLS handshake at a host without TLS", false);
    if (h.type != kHello)
      return self->HandshakeFailed("handshake: expected HELLO, got message type " + std::to_string(h.type), true);
    if (h.length > kMaxHello)
      return self->HandshakeFailed("handshake: HELLO of " + std::to_string(h.length) + " bytes, at most " +
                                       std::to_string(kMaxHello), true);
    self->payload_.resize(h.length);
    self->conn_.Read(asio::buffer(self->payload_), [self](const asio::error_code& ec2, size_t) {
      if (self->closed_) return;
      if (ec2) return self->HandshakeFailed("closed during the handshake", false);
      Hello hello;
      std::string error;
      if (!ParseHello(self->payload_, &hello, &error)) return self->HandshakeFailed("handshake: " + error, true);
      // The token first: a viewer without it learns nothing else.
      if (!TokensEqual(hello.token, self->token_)) {
        self->Failed("authentication failed");
        self->SendAndClose(Frame(kRefuse, EncodeRefusal({kRefuseAuth, "authentication failed"})));
        return;
      }
      if (hello.version != kVersion) {
        self->Failed("transport version " + std::to_string(hello.version) + " not spoken");
        self->SendAndClose(Frame(kRefuse, EncodeRefusal({kRefuseVersion, "transport version " +
                                                          std::to_string(hello.version) +
                                                          " not spoken; this host speaks 1"})));
        return;
      }
      self->helloDone_ = true;
      self->handshakeTimer_.cancel();
      self->zstd_ = self->allowZstd_ && (hello.options & kOptZstd) != 0;
      self->link_ = WireLink(self->zstd_, self->params_.bitsPerSecond, self->params_.latencyMs);
      auto onHello = std::move(self->onHello_);
      onHello(self, std::move(hello));
    });
  });
}

// The link does not own the session. Users copy the pointer under the mutex and skip the call when
// it is null.
void ViewerLink::Attach(SessionRunner* session) {
  std::lock_guard lock(mutex_);
  session_ = session;
}

void ViewerLink::Accept() {
  asio::post(conn_.executor(), [self = shared_from_this()] {
    if (self->closed_) return;
    const uint8_t welcome[2] = {kVersion, static_cast<uint8_t>(self->zstd_ ? kOptZstd : 0)};
    self->wire_.push_front({Frame(kWelcome, welcome), Clock::now(), 0});
    {
      std::lock_guard lock(self->mutex_);
      self->held_ = false;
    }
    self->ReadMessages();
    self->Pump();
  });
}

void ViewerLink::Refuse(uint8_t code, const std::string& text) { Answer(Frame(kRefuse, EncodeRefusal({code, text}))); }

void ViewerLink::Answer(std::vector<uint8_t> frame) {
  asio::post(conn_.executor(), [self = shared_from_this(), f = std::move(frame)]() mutable {
    if (self->closed_) return;
    self->SendAndClose(std::move(f));
  });
}

// Last message on a link: it closes whether the write succeeds or fails. The handshake timer is
// reused as the time limit, so a peer that stops reading cannot keep the link open. The shared
// buffer lives until the write handler is done.
void ViewerLink::SendAndClose(std::vector<uint8_t> frame) {
  auto buf = std::make_shared<std::vector<uint8_t>>(std::move(frame));
  handshakeTimer_.expires_after(params_.handshakeTimeout);
  handshakeTimer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
    if (!ec) self->DropOnIo("");
  });
  conn_.Write(asio::buffer(*buf), [self = shared_from_this(), buf](const asio::error_code&, size_t) {
    self->DropOnIo("");
  });
}

void ViewerLink::Enqueue(const BYTE* p, size_t n) {
  if (closed_ || n == 0) return;
  std::lock_guard lock(mutex_);
  queue_.Add(std::span(p, n));
  backlog_ += n;
  streamBytes_ += n;
  if (held_ || pumpPosted_) return;
  pumpPosted_ = true;
  asio::post(conn_.executor(), [self = shared_from_this()] {
    {
      std::lock_guard lock(self->mutex_);
      self->pumpPosted_ = false;
    }
    self->Pump();
  });
}

void ViewerLink::SendScene(uint8_t event) {
  if (closed_) return;
  {
    std::lock_guard lock(mutex_);
    const uint8_t payload[1] = {event};
    queue_.AddMessage(Frame(kScene, payload));
  }
  PostPump();
}

void ViewerLink::PostPump() {
  asio::post(conn_.executor(), [self = shared_from_this()] { self->Pump(); });
}

// The link can take a message: an emulated link that has sent what it was
// given, or a socket with nothing being written or waiting to be.
bool ViewerLink::LinkFree(Clock::time_point now) const {
  if (params_.bitsPerSecond != 0) return link_.Free(Nanos(now));
  return !writing_ && wire_.empty();
}

// The next message: a SCENE message that is due, or every stream byte
// gathered before the next SCENE message, compressed with one flush.
bool ViewerLink::TakeMessage(Clock::time_point now, Wire* w) {
  std::vector<uint8_t> batch, frame;
  {
    std::lock_guard lock(mutex_);
    if (held_ || !queue_.Take(&batch, &frame)) return false;
  }
  WireMessage m;
  if (!frame.empty()) {
    link_.SendFrame(std::move(frame), Nanos(now), &m);
  } else if (!link_.Send(batch, Nanos(now), &m)) {
    DropOnIo("compression failed: " + link_.error());
    return false;
  }
  w->bytes = std::move(m.bytes);
  w->streamBytes = m.streamBytes;
  w->due = TimeAt(m.dueNs);
  return true;
}

// What the driver wrote while the link was busy goes as one message once
// the link can take it, so the slower the link, the fewer the messages (and
// their headers and compression flushes). Messages wait out the latency,
// then the oldest due one is written.
void ViewerLink::Pump() {
  if (closed_) return;
  const Clock::time_point now = Clock::now();
  const uint64_t bps = params_.bitsPerSecond;
  while (LinkFree(now)) {
    Wire w;
    if (!TakeMessage(now, &w)) break;
    if (closed_) return;
    wire_.push_back(std::move(w));
  }
  if (!writing_ && !wire_.empty() && wire_.front().due <= now) {
    writing_ = true;
    writeBuf_ = std::move(wire_.front().bytes);
    const size_t carried = wire_.front().streamBytes;
    wire_.pop_front();
    stallTimer_.expires_after(params_.stallTimeout);
    stallTimer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (!ec && self->writing_) self->DropOnIo("stalled: a write did not finish in time");
    });
    conn_.Write(asio::buffer(writeBuf_), [self = shared_from_this(), carried](const asio::error_code& ec, size_t n) {
      self->writing_ = false;
      self->stallTimer_.cancel();
      if (self->closed_) return;
      if (ec) {
        self->DropOnIo("write failed: " + ec.message());
        return;
      }
      self->wireBytes_ += n;
      self->backlog_ -= carried;
      SessionRunner* s;
      {
        std::lock_guard lock(self->mutex_);
        s = self->session_;
      }
      if (s) s->WriteProgress();
      self->Pump();
    });
    return;
  }
  // Wake when the next message is due or the link frees up.
  std::optional<Clock::time_point> wake;
  if (!writing_ && !wire_.empty()) wake = wire_.front().due;
  bool more;
  {
    std::lock_guard lock(mutex_);
    more = !held_ && !queue_.empty();
  }
  if (more && bps != 0) {
    const Clock::time_point free = TimeAt(link_.freeAtNs());
    wake = wake ? std::min(*wake, free) : free;
  }
  if (wake) {
    pumpTimer_.expires_at(*wake);
    pumpTimer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (!ec) self->Pump();
    });
  }
}

void ViewerLink::ReadMessages() {
  conn_.Read(asio::buffer(header_), [self = shared_from_this()](const asio::error_code& ec, size_t) {
    if (self->closed_) return;
    if (ec)
      return self->DropOnIo(ec == asio::error::eof || ec == asio::ssl::error::stream_truncated
                                ? "left"
                                : "read failed: " + ec.message());
    const Header h = ParseHeader(self->header_);
    const uint32_t limit = HostLimit(h.type);
    if (h.type != kClientData && h.type != kPointer && h.type != kBye && h.type != kKey && h.type != kButton)
      return self->DropOnIo("malformed: message type " + std::to_string(h.type) + " (" +
                            TypeName(h.type) + ") not expected from a viewer");
    if (h.length > limit)
      return self->DropOnIo(std::string("malformed: ") + TypeName(h.type) + " of " +
                            std::to_string(h.length) + " bytes, at most " + std::to_string(limit));
    self->payload_.resize(h.length);
    self->conn_.Read(asio::buffer(self->payload_), [self, type = h.type](const asio::error_code& ec2, size_t) {
      if (self->closed_) return;
      if (ec2) return self->DropOnIo("read failed: " + ec2.message());
      self->OnMessage(type, std::move(self->payload_));
    });
  });
}

void ViewerLink::OnMessage(uint8_t type, std::vector<uint8_t> payload) {
  SessionRunner* s;
  {
    std::lock_guard lock(mutex_);
    s = session_;
  }
  switch (type) {
    case kBye: return DropOnIo("left");
    case kPointer: {
      uint16_t x = 0, y = 0;
      if (!ParsePointer(payload, &x, &y)) return DropOnIo("malformed: POINTER of " + std::to_string(payload.size()) + " bytes");
      if (s) s->Pointer(x, y);
      break;
    }
    case kKey: {
      KeyEvent k;
      if (!ParseKey(payload, &k)) return DropOnIo("malformed: KEY of " + std::to_string(payload.size()) + " bytes");
      if (s) {
        ++queued_;  // until the session has handled it
        s->Input(shared_from_this(), InputEvent{k});
      }
      break;
    }
    case kButton: {
      ButtonEvent b;
      if (!ParseButton(payload, &b))
        return DropOnIo("malformed: BUTTON of " + std::to_string(payload.size()) + " bytes or button " +
                        std::to_string(payload.empty() ? 0 : payload[0]));
      if (s) {
        ++queued_;  // until the session has handled it
        s->Input(shared_from_this(), InputEvent{b});
      }
      break;
    }
    case kClientData:
      if (payload.empty()) return DropOnIo("malformed: empty CLIENT_DATA");
      if (s) {
        ++queued_;  // until the session has handled it
        s->ClientData(shared_from_this(), std::move(payload));
      }
      break;
  }
  // With its most messages waiting at the session, the viewer is not read
  // until one is handled: TCP then holds it back.
  if (queued_.load() >= params_.maxQueued) readPaused_ = true;
  else ReadMessages();
}

void ViewerLink::MessageHandled() {
  if (queued_.fetch_sub(1) != params_.maxQueued) return;
  asio::post(conn_.executor(), [self = shared_from_this()] {
    if (self->closed_ || !self->readPaused_ || self->queued_.load() >= self->params_.maxQueued) return;
    self->readPaused_ = false;
    self->ReadMessages();
  });
}

void ViewerLink::SetLink(uint64_t bitsPerSecond, uint32_t latencyMs) {
  params_.bitsPerSecond = bitsPerSecond;
  params_.latencyMs = latencyMs;
  const Clock::time_point now = Clock::now();
  link_.SetLink(bitsPerSecond, latencyMs, Nanos(now));
  for (Wire& w : wire_) w.due = now;  // what waits on the old link goes now
  Pump();
}

void ViewerLink::Bye() {
  asio::post(conn_.executor(), [self = shared_from_this()] {
    if (self->closed_) return;
    if (self->writing_) return self->DropOnIo("");  // no second write over one in progress
    self->pumpTimer_.cancel();
    self->stallTimer_.cancel();
    self->SendAndClose(Frame(kBye, {}));
  });
}

void ViewerLink::Drop(const std::string& why) {
  asio::post(conn_.executor(), [self = shared_from_this(), why] { self->DropOnIo(why); });
}

void ViewerLink::DropOnIo(const std::string& why) {
  if (closed_.exchange(true)) return;
  if (!why.empty()) log_(peer_ + ": " + why);
  handshakeTimer_.cancel();
  pumpTimer_.cancel();
  stallTimer_.cancel();
  conn_.Close();
  SessionRunner* s;
  {
    std::lock_guard lock(mutex_);
    s = session_;
    queue_.Clear();
  }
  backlog_ = 0;
  if (s) s->ViewerGone(shared_from_this(), why != "left" && !why.empty());
}

}  // namespace vx::net
