// The replay check: plays the session host and the engine around one driver
// instance. It creates the instance, connects clients (their blocks from the
// block builder), runs the engine's enable sequence, hands every byte the
// driver writes to each connected client's decoder, and, once a test has made
// its drawing calls and no command is outstanding, compares every client's
// screen with the shadow screen pixel for pixel. On a mismatch it names the
// first differing pixel and writes PNG images of both screens and their
// difference. It counts the bytes of every command code per client.
//
// After every connection change the host repaints the whole screen (the
// shadow screen sent through the shadow-buffer fallback), as the window
// system would, so that a client that stays and a client that joins both
// match the shadow screen again.
#pragma once

#include <vxclient/c2h.h>
#include <vxclient/decoder.h>

#include <engine/engine.h>
#include <platform/platform.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace vx {
class Session;
}
struct VXINSTANCE;
struct VEXLANECACHESTATS;

namespace vx::client {

struct ReplayOptions {
  std::string name = "replay";  // prefix of the PNG files
  std::string outputDir;        // empty: $VX_TEST_OUTPUT, else the temp folder
  bool repaintOnConnectionChange = true;
  bool captureTraces = true;    // traces go to the capture, not to stderr
  bool manualClock = true;      // the driver's sleeps return at once
  bool bytewise = false;        // feed the decoders one byte at a time
  bool recordStreams = false;   // keep the bytes each client received (Stream())
  // Called with every piece of bytes before a client's decoder gets it
  // (`offset`: the piece's offset in that client's stream); it may change
  // the bytes, e.g. to force a real mismatch in a test. What it leaves is
  // what the client receives and records.
  std::function<void(size_t client, uint64_t offset, std::span<BYTE> bytes)> tamper;
};

class Replay {
 public:
  explicit Replay(ReplayOptions options = {});
  ~Replay();
  Replay(const Replay&) = delete;
  Replay& operator=(const Replay&) = delete;

  vx::Platform& platform() { return platform_; }
  VXINSTANCE* instance() const;
  eng::Device& device() { return *device_; }
  bool ok() const { return instance() != nullptr; }

  // Connects a new client (DrvConnect with its block; the first connection
  // of the session hands over the host's statistics block). Returns the
  // client's number, or -1 when the driver refused it.
  int Connect(const ClientPrefs& prefs);
  // The same for a client that keeps a persistent store (shared with its
  // later connections); it reports the store when its INIT grants it.
  int Connect(const ClientPrefs& prefs, std::shared_ptr<DimStore> store);
  // Disconnects a client; it receives nothing afterwards.
  bool Disconnect(int client);
  // The engine's enable sequence (after the first connection).
  bool Enable();
  // The device surface, for drawing calls through device().
  SURFOBJ* surface() const { return device_->Surface(); }

  // Waits until no command is outstanding, delivering the clients' data
  // messages to the driver (DrvClientData) until none is left.
  void Drain();
  // Hands one client data message to the driver as if a client sent it (any
  // thread, as the host's).
  ULONG ClientData(std::span<const BYTE> message);
  // Messages delivered so far, and their results that were 0 (refused).
  uint64_t clientMessages() const { return clientMessages_; }
  uint64_t clientMessagesRefused() const { return clientMessagesRefused_; }
  // DrvInvalidateRect.
  void InvalidateRect(const RECTL& rcl);
  // Sends the whole shadow screen to every client and drains.
  void Repaint();

  // Drains, then compares every connected client's screen with the shadow
  // screen. True when all match; otherwise *report (when given) names the
  // client, the first differing pixel and the PNG files written. A client
  // whose decoder failed is a mismatch too.
  bool Compare(std::string* report = nullptr);

  size_t clientCount() const { return clients_.size(); }
  bool connected(int client) const;
  const Decoder& decoder(int client) const;
  const std::vector<BYTE>& block(int client) const;

  // Bytes per command code a client has decoded, in all and since the last
  // MarkCounts().
  uint64_t Bytes(int client, BYTE code) const;
  uint64_t BytesSinceMark(int client, BYTE code) const;
  uint64_t TotalBytesSinceMark(int client) const;
  void MarkCounts();
  // Bytes the driver has written to the transport.
  uint64_t bytesWritten() const;
  // The bytes a client has received, with recordStreams (else empty).
  std::vector<BYTE> Stream(int client) const;

 private:
  struct Client {
    ClientPrefs prefs;
    std::vector<BYTE> block;
    Decoder decoder;
    bool connected = false;
    std::array<uint64_t, 256> mark{};
    std::vector<BYTE> stream;  // with recordStreams
    uint64_t received = 0;     // bytes received so far
  };

  void OnWrite(const BYTE* p, ULONG cb);
  void AfterConnectionChange();
  std::string OutputPath(size_t client, const char* what) const;

  ReplayOptions options_;
  vx::Platform platform_;
  std::unique_ptr<vx::Session> session_;
  std::unique_ptr<eng::Device> device_;
  std::unique_ptr<VEXLANECACHESTATS> hostStats_;  // the host's statistics block
  mutable std::mutex mutex_;  // guards the clients against the generator thread's writes
  std::vector<std::unique_ptr<Client>> clients_;
  uint64_t written_ = 0;
  std::atomic<uint64_t> clientMessages_{0};
  std::atomic<uint64_t> clientMessagesRefused_{0};
  bool DeliverClientData();
};

}  // namespace vx::client
