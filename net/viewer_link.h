// The host's end of one viewer: its connection, the handshake, the paced
// queue of what it is to receive, and the messages it sends.
#pragma once

#include "conn.h"

#include <vxcodec/zstream.h>
#include <vxnet/transport.h>
#include <vxnet/wire_link.h>

#include <platform/types.h>

#include <array>
#include <atomic>
#include <optional>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vx::net {

class SessionRunner;
struct LinkParams {
  uint64_t bitsPerSecond = 0;
  uint32_t latencyMs = 0;
  std::chrono::milliseconds handshakeTimeout{5000};
  std::chrono::milliseconds stallTimeout{10000};
  uint32_t maxQueued = 64;  // messages waiting at the session before reading stops
};

class ViewerLink : public std::enable_shared_from_this<ViewerLink> {
 public:
  using Clock = std::chrono::steady_clock;
  // Called once the hello has been read and checked against the token.
  using HelloFn = std::function<void(const std::shared_ptr<ViewerLink>&, Hello)>;
  using LogFn = std::function<void(const std::string&)>;
  // A handshake that failed, and why (the link logs nothing of it itself).
  using FailFn = std::function<void(const std::string& why)>;

  ViewerLink(Conn conn, LinkParams params, std::string peer, LogFn log);

  // Waits for the viewer's first bytes, runs the handshake (TLS, then the
  // hello, within one deadline) and hands the hello on; a failed step
  // closes the connection.
  void Start(std::string token, bool allowZstd, HelloFn onHello, FailFn onHandshakeFailed);
  // io thread: the host needs the place of this unauthenticated connection.
  void Evict();
  // io thread: the viewer has sent something; its token was accepted.
  bool spoke() const { return spoke_; }
  bool authenticated() const { return helloDone_; }

  // The viewer was routed to a session, which learns when it goes.
  void Attach(SessionRunner* session);
  // The session accepted this viewer: WELCOME first, then what was queued.
  void Accept();
  // A refusal, then the connection closes.
  void Refuse(uint8_t code, const std::string& text);
  // One message, then the connection closes (the session list).
  void Answer(std::vector<uint8_t> frame);
  // The session the viewer's WebSocket path names ("" for the session
  // list; none over TCP); its hello must name the same.
  void SetPathSession(std::string name) { pathSession_ = std::move(name); }
  const std::optional<std::string>& pathSession() const { return pathSession_; }
  // Stream bytes (any thread). Queued while the viewer is held.
  void Enqueue(const BYTE* p, size_t n);
  // A SCENE message (any thread), sent after every stream byte queued so far.
  void SendScene(uint8_t event);
  // Closes the connection and tells the session (io thread or any thread).
  void Drop(const std::string& why);
  // The host stops: BYE, then the close.
  void Bye();

  // Session thread: one of this viewer's messages was handled.
  void MessageHandled();

  // io thread: a new pace for what is still to go.
  void SetLink(uint64_t bitsPerSecond, uint32_t latencyMs);

  uint64_t backlog() const { return backlog_.load(); }
  uint64_t streamBytes() const { return streamBytes_.load(); }
  uint64_t wireBytes() const { return wireBytes_.load(); }
  bool closed() const { return closed_.load(); }
  const std::string& peer() const { return peer_; }
  bool zstd() const { return zstd_; }

 private:
  struct Wire {
    std::vector<uint8_t> bytes;
    Clock::time_point due;
    size_t streamBytes = 0;  // stream bytes it carries
  };

  bool RefusedPlainHello();
  void ReadHelloHeader();
  void HandshakeFailed(const std::string& why, bool answer);
  void ReadMessages();
  void OnMessage(uint8_t type, std::vector<uint8_t> payload);
  void Failed(const std::string& why);
  void SendAndClose(std::vector<uint8_t> frame);
  void Pump();
  void PostPump();
  bool LinkFree(Clock::time_point now) const;
  bool TakeMessage(Clock::time_point now, Wire* w);
  void DropOnIo(const std::string& why);

  Conn conn_;
  LinkParams params_;
  std::string peer_;
  std::optional<std::string> pathSession_;
  LogFn log_;
  asio::steady_timer handshakeTimer_;
  asio::steady_timer pumpTimer_;
  asio::steady_timer stallTimer_;
  std::string token_;
  bool allowZstd_ = true;
  HelloFn onHello_;
  FailFn onHandshakeFailed_;
  bool spoke_ = false;
  bool helloDone_ = false;
  bool zstd_ = false;

  std::array<uint8_t, kHeaderSize> header_{};
  std::vector<uint8_t> payload_;

  // Shared with the writers (session and generator threads).
  std::mutex mutex_;
  WireQueue queue_;              // stream bytes and SCENE messages not yet on the link
  bool held_ = true;             // until Accept
  bool pumpPosted_ = false;
  SessionRunner* session_ = nullptr;
  std::atomic<uint64_t> backlog_{0};
  std::atomic<uint64_t> streamBytes_{0};
  std::atomic<uint64_t> wireBytes_{0};
  std::atomic<bool> closed_{false};

  std::atomic<uint32_t> queued_{0};  // messages at the session, not yet handled

  // io thread only.
  bool readPaused_ = false;
  std::deque<Wire> wire_;
  bool writing_ = false;
  WireLink link_;  // compression and the emulated link's pace
  std::vector<uint8_t> writeBuf_;
};

}  // namespace vx::net
