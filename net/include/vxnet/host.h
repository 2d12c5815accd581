// The network host: one process serving many sessions, each a driver
// instance of its own (a replay fixture whose clients are remote viewers)
// driven by a program (a scene played live) on the session's own thread.
//
// Viewers connect over TCP (optionally TLS), authenticate with the host's
// token, name a session and send their client-to-host block; the first
// viewer of a session is its client, later ones shadow it, one that leaves
// and comes back reconnects. After every connection change the session
// repaints its screen as the window system would. What the driver writes
// reaches every viewer of the session through its own paced queue; a viewer
// that falls behind holds up WindowsWrite (and so the command queue) until
// it catches up, and one that stops reading is dropped after the stall
// timeout. The transport is described in docs/transport.md.
#pragma once

#include <vxnet/security.h>
#include <vxnet/transport.h>

#include <engine/ddi.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

struct VXINSTANCE;

namespace vx::replay {
class Replay;
}

namespace vx::net {

// A viewer's keyboard or mouse button event.
using InputEvent = std::variant<KeyEvent, ButtonEvent>;

// The display mode a session's program is made for; a viewer that states no
// preference of its own is given it.
struct SessionMode {
  bool is256 = true;  // 256 colours, else 16
  uint16_t width = 640, height = 480;
};

// What plays on a session's driver instance. Every call comes on the
// session's thread, between the host's connection calls.
class Program {
 public:
  virtual ~Program() = default;
  virtual void Prepare() = 0;                   // before the first client connects
  virtual bool Enable(std::string* error) = 0;  // after the first client connected
  virtual bool ready() const = 0;               // enabled
  virtual size_t size() const = 0;              // statements
  virtual SessionMode mode() const { return {}; }
  virtual bool Step(size_t i, std::string* error) = 0;
  // The generator's operations so far.
  virtual void Operations(uint64_t* requested, uint64_t* sent, uint64_t* tossed) = 0;
  // The viewers' input, between two steps. A program that takes no input
  // returns false (the host counts the event as ignored).
  virtual bool Input(const InputEvent&) { return false; }
  // A program that moves the session's pointer itself (a window system that
  // owns it) takes the viewers' pointer positions here and returns true;
  // otherwise the host moves the pointer through the engine.
  virtual bool Pointer(uint16_t, uint16_t) { return false; }
};

// Makes a session's program on its fixture; `wait` waits for real time while
// the session goes on serving its viewers.
using ProgramFactory = std::function<std::unique_ptr<Program>(
    vx::replay::Replay& replay, std::function<void(DWORD ms)> wait)>;

struct SessionConfig {
  std::string name;
  ProgramFactory program;
  bool loop = false;  // play the program again from its start, forever
  // A looped program rests this long at the end of each pass, once its
  // viewers have received everything, before it starts again.
  std::chrono::milliseconds loopPause{0};
};

struct HostOptions {
  std::string address = "127.0.0.1";
  uint16_t port = 0;  // 0: a free port (see Host::port())
  // The web port (the browser viewer's page and WebSocket endpoint, TLS
  // when the host has it); 0: a free port (see Host::webPort()). Unset: none.
  std::optional<uint16_t> webPort;
  std::string webRoot;  // the page's folder
  std::string token;  // every viewer must present it; must not be empty
  std::optional<TlsFiles> tls;
  bool allowZstd = true;
  size_t maxViewers = 4;  // per session
  std::chrono::milliseconds handshakeTimeout{5000};  // the whole handshake (TLS and hello)
  // Connections that have not authenticated yet: at most this many in all
  // and from one address; beyond that a new one takes the place of the
  // oldest idle one. They never take the places of viewers.
  size_t maxPending = 64;
  size_t maxPendingPerAddress = 16;
  // Refused connections and failed handshakes are logged as a summary per
  // interval (a few failed handshakes each interval by name).
  std::chrono::milliseconds logInterval{1000};
  std::chrono::milliseconds stallTimeout{10000};     // a write that does not finish
  uint64_t linkBitsPerSecond = 0;  // 0: no link emulation
  uint32_t linkLatencyMs = 0;
  // Stream bytes a viewer may have waiting before WindowsWrite waits for it;
  // 0: a quarter second of the emulated link (at least 2 KB), or 1 MB.
  size_t window = 0;
  int sendBuffer = 0;  // SO_SNDBUF of viewer sockets; 0: the system's
  // Client data messages and input events of one viewer that may wait for
  // the session's thread; beyond that the viewer is not read until one is
  // handled, so TCP holds it back.
  uint32_t queuedPerViewer = 64;
  // Delivers a viewer's client data message to the driver (DrvClientData);
  // unset: the messages are refused and counted.
  std::function<ULONG(VXINSTANCE* pvx, std::span<const BYTE> message)> clientData;
  bool traces = false;  // the drivers' trace lines to stderr (named by session)
  // Session name -> file: every byte that session's driver writes is kept there.
  std::map<std::string, std::string> records;
  // One line per event (viewer joins, leaves, is refused or dropped).
  std::function<void(const std::string& line)> log;
};

struct SessionStats {
  uint64_t streamBytes = 0;  // stream bytes queued for viewers, over all viewers
  uint64_t wireBytes = 0;    // bytes written to viewer sockets (frames, compression)
  uint64_t bytesWritten = 0; // bytes the driver wrote (WindowsWrite)
  uint64_t opsRequested = 0, opsSent = 0, opsTossed = 0;
  uint64_t viewers = 0;      // connected now
  uint64_t joins = 0;        // viewers accepted so far
  uint64_t refused = 0;      // viewers the session or the driver refused
  uint64_t dropped = 0;      // viewers dropped (malformed, oversized, stalled)
  uint64_t clientData = 0, clientDataRefused = 0, pointerMoves = 0;
  uint64_t inputEvents = 0;   // KEY and BUTTON messages the program took
  uint64_t inputIgnored = 0;  // KEY and BUTTON messages of a program that takes no input
  // Viewer messages (client data, input) waiting for the session's thread,
  // now and at most so far, in messages and payload bytes.
  uint64_t queuedMessages = 0, queuedBytes = 0, peakQueuedMessages = 0, peakQueuedBytes = 0;
  uint64_t loops = 0;        // times the program ran to its end
  std::string error;         // the program's failure, if it failed
  // Debug allocator blocks still held once the session ended (after Stop);
  // -1 before.
  long outstandingAtEnd = -1;
};

// The host's connections (io thread's view, published after each change).
struct ConnectionStats {
  uint64_t pending = 0;            // not authenticated yet, now
  uint64_t authenticated = 0;      // viewers past the token, now
  uint64_t refused = 0;            // closed for want of a place (at accept, or evicted)
  uint64_t handshakeFailures = 0;  // as refusedHandshakes()
};

// The shadow screen's pixel values.
struct ScreenPixels {
  LONG width = 0, height = 0;
  ULONG format = 0;
  std::vector<ULONG> pixels;  // rows top first
};

class Host {
 public:
  explicit Host(HostOptions options);
  ~Host();  // Stop()
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  bool AddSession(SessionConfig config, std::string* error);
  bool Start(std::string* error);  // binds, listens, starts the threads
  uint16_t port() const;
  uint16_t webPort() const;  // 0 without a web port
  void Stop();  // drops every viewer, ends every session

  // Changes the emulated link (0: none) for the viewers connected now and
  // those to come.
  void SetLink(uint64_t bitsPerSecond, uint32_t latencyMs);

  std::vector<std::string> Sessions() const;
  SessionStats Stats(const std::string& session) const;
  uint64_t refusedHandshakes() const;  // failed before naming a session (token, format, time)
  ConnectionStats Connections() const;
  bool WaitConnections(const std::function<bool(const ConnectionStats&)>& pred,
                       std::chrono::milliseconds timeout) const;

  // Quiet points, for tests and tools. Pause stops the session between two
  // statements once nothing is outstanding and every viewer's queue is empty
  // (false after the timeout); Resume lets it go on.
  bool Pause(const std::string& session, std::chrono::milliseconds timeout);
  void Resume(const std::string& session);
  // A session whose program is not looped: true once it has played to its
  // end, nothing is outstanding and every viewer's queue is empty.
  bool WaitFinished(const std::string& session, std::chrono::milliseconds timeout);
  // While paused or finished: the shadow screen, and the stream bytes queued
  // for each connected viewer so far, by the viewer's address ("ip:port").
  bool Shadow(const std::string& session, ScreenPixels* out) const;
  std::map<std::string, uint64_t> ViewerStreamBytes(const std::string& session) const;
  // Waits until the session's statistics satisfy pred (true) or the time
  // runs out (false).
  bool WaitStats(const std::string& session, const std::function<bool(const SessionStats&)>& pred,
                 std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The host's delivery of a viewer's client data message: the driver's
// DrvClientData. Set as HostOptions::clientData by hosts that serve real
// viewers.
ULONG ClientDataToDriver(VXINSTANCE* pvx, std::span<const BYTE> message);

// The first pixel where a screen differs from the shadow screen, as text;
// empty when they match.
std::string CompareScreens(const ScreenPixels& shadow, const SURFOBJ* screen);

}  // namespace vx::net
