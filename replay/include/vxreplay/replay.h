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
// shadow screen sent as tiles through the bitmap caches), as the window
// system would, so that a client that stays and a client that joins both
// match the shadow screen again.
#pragma once

#include <vxclient/c2h.h>
#include <vxclient/decoder.h>

#include <engine/engine.h>
#include <platform/platform.h>

#include <vxcodec/zstream.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct VXINSTANCE;

namespace vx {
class Session;
struct ShadowCopy;
}

namespace vx::replay {


// A slow link between host and clients. Each write the driver makes takes its
// bytes' time on the link (the next one queues behind it) and reaches the
// clients `latencyMs` later. 0 bits per second: a link without a limit.
struct LinkModel {
  uint64_t bitsPerSecond = 0;
  uint32_t latencyMs = 0;
};

// The pointer the engine last set, as a client must show it: the masks and
// colours of the last shape the driver accepted (animation frames it drops
// and shapes it cannot send leave the previous one), its hot spot, and
// whether the pointer was hidden since.
struct ExpectedPointer {
  bool set = false;
  bool hidden = false;
  bool colour = false;
  LONG hotX = 0;
  LONG hotY = 0;
  std::vector<BYTE> andMask;  // 32 rows of 4 bytes
  std::vector<BYTE> xorMask;  // monochrome
  std::vector<BYTE> pixels;   // colour: palette index per pixel
};

// A position the driver handed to the window server (TavrelSetMousePosition).
struct MousePosition {
  LONG x = 0;
  LONG y = 0;
  ULONG flags = 0;
};

struct ReplayOptions {
  std::string name = "replay";  // prefix of the PNG files
  std::string outputDir;        // empty: $VX_TEST_OUTPUT, else the temp folder
  bool repaintOnConnectionChange = true;
  bool captureTraces = true;    // traces go to the capture, not to stderr
  bool manualClock = true;      // the driver's sleeps return at once
  bool bytewise = false;        // feed the decoders one byte at a time
  bool recordStreams = false;   // keep the bytes each client received (Stream())
  bool comparePalette = true;   // 256 colours: Compare checks the client's palette too
  // Called with every piece of bytes before a client's decoder gets it
  // (`offset`: the piece's offset in that client's stream); it may change
  // the bytes, e.g. to force a real mismatch in a test. What it leaves is
  // what the client receives and records.
  std::function<void(size_t client, uint64_t offset, std::span<BYTE> bytes)> tamper;
  // Called with the platform before the driver instance is created (to arm
  // failure injection), and after the instance is destroyed (to look for
  // what it left behind).
  std::function<void(vx::Platform&)> beforeInstance;
  std::function<void(vx::Platform&)> afterInstance;
  // With a link the whole replay runs in virtual time (the platform's
  // simulation): the generator and the caller take turns at fixed points,
  // so the same calls give the same bytes on every run and machine. The
  // replay must then be used from the thread that created it.
  std::optional<LinkModel> link;
  // Compresses each client's stream (one context per connection, flushed
  // whenever the driver hands over a buffer with its queue empty); the client
  // decompresses before it decodes. 0: no compression.
  int compressLevel = 0;
  // Called with every write of the driver before any client sees it, on the
  // writer's thread and outside the fixture's lock, so it may block (a host
  // that sends the bytes to remote clients over a slow link).
  std::function<void(const BYTE* p, ULONG cb, BOOLEAN fEnd)> onWrite;
};

class Replay {
 public:
  explicit Replay(ReplayOptions options = {});
  ~Replay();
  Replay(const Replay&) = delete;
  Replay& operator=(const Replay&) = delete;

  vx::Platform& platform() { return platform_; }
  // The driver instance's host interface.
  vx::Session& session() { return *session_; }
  // The instance itself, for tests that look inside the driver.
  VXINSTANCE* instance() const;
  eng::Device& device() { return *device_; }
  bool ok() const { return instance() != nullptr; }

  // Connects a new client (DrvConnect with its block; the first connection
  // of the session hands over the host's statistics block). Returns the
  // client's number, or -1 when the driver refused it.
  int Connect(const client::ClientPrefs& prefs);
  // The same for a client that keeps a persistent store (shared with its
  // later connections); it reports the store when its INIT grants it.
  int Connect(const client::ClientPrefs& prefs, std::shared_ptr<client::DimStore> store);
  // The client leaves and connects again with these preferences and store,
  // as a network host's viewer returns: the screen it left is kept and
  // repainted for it. Returns its new number, or -1.
  int Return(int client, const client::ClientPrefs& prefs, std::shared_ptr<client::DimStore> store);
  // Connects a remote client by the block it sent (outside input). Its
  // bytes go to onWrite only; Compare leaves it out. -1 when refused.
  int ConnectRemote(std::span<const BYTE> block);
  // Disconnects a client; it receives nothing afterwards.
  bool Disconnect(int client);
  // The engine's enable sequence (after the first connection).
  bool Enable();
  // The device surface, for drawing calls through device().
  SURFOBJ* surface() const { return device_->Surface(); }

  // Waits until no command is outstanding, delivering the clients' data
  // messages to the driver (DrvClientData) until none is left.
  // The engine's pointer calls, recorded so that Compare can check the
  // pointer each client shows. After every connection change the host sets
  // the last shape again, as the window system would.
  ULONG SetPointerShape(SURFOBJ* psoMask, SURFOBJ* psoColor, XLATEOBJ* pxlo, LONG xHot, LONG yHot,
                        LONG x, LONG y, FLONG fl = 0, RECTL* prcl = nullptr);
  void MovePointer(LONG x, LONG y, RECTL* prcl = nullptr);
  ExpectedPointer expectedPointer() const;
  // Positions handed to the window server, oldest first.
  std::vector<MousePosition> mousePositions() const;

  // Waits until no command is outstanding.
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
  const client::Decoder& decoder(int client) const;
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
  // With compressLevel: the compressed bytes sent to a client, and (with
  // recordStreams) those bytes themselves.
  uint64_t CompressedBytes(int client) const;
  std::vector<BYTE> CompressedStream(int client) const;

  // Lets virtual time pass (a user's pause); with no link only the manual
  // clock moves.
  void Wait(DWORD ms);
  // Virtual time since the start, in nanoseconds (0 without a link).
  uint64_t Now() const;
  // Virtual time at which the last byte written so far reaches the clients
  // (its link time and latency included).
  uint64_t LastArrival() const;

 private:
  struct Client {
    client::ClientPrefs prefs;
    std::vector<BYTE> block;
    client::Decoder decoder;
    bool connected = false;
    std::array<uint64_t, 256> mark{};
    std::vector<BYTE> stream;  // with recordStreams
    uint64_t received = 0;     // bytes received so far
    std::optional<codec::Compressor> compressor;
    codec::Decompressor decompressor;
    std::vector<BYTE> compressed;  // with recordStreams
    uint64_t compressedBytes = 0;
    bool remote = false;       // fed through onWrite, not by this fixture
    bool joining = false;      // connecting: receives from the write that starts with its INIT
  };

  int ConnectBlock(std::unique_ptr<Client> client);
  // Frees a remote client's record once it has left (mutex_ held).
  void Release(size_t client);
  // The record of a client that has not been released.
  const Client& At(int client) const;
  void OnWrite(const BYTE* p, ULONG cb, bool fEnd);
  // Hands bytes to one client: through its compressor and decompressor when
  // compressing. Returns the bytes that crossed the link.
  uint64_t Deliver(Client& c, std::span<const BYTE> bytes, bool flush);
  // The last accepted shape's bits, to set it again after a connection change.
  struct PointerBits {
    bool valid = false;
    std::vector<BYTE> mask;    // 64 rows of 4 bytes, top first
    ULONG colorFormat = 0;     // 0: monochrome
    std::vector<BYTE> colour;  // 32 rows, top first
    LONG xHot = 0, yHot = 0, x = 0, y = 0;
  };
  void RecordShape(const PointerBits& bits);
  bool ComparePointer(const client::ClientState& s, std::string& text, const std::string& who) const;
  bool ComparePalette(const client::ClientState& s, const SURFOBJ* pvb, std::string& text,
                      const std::string& who) const;
  void AfterConnectionChange();
  std::string OutputPath(size_t client, const char* what) const;

  ReplayOptions options_;
  vx::Platform platform_;
  std::unique_ptr<vx::Session> session_;
  std::unique_ptr<eng::Device> device_;
  mutable std::mutex mutex_;  // guards the clients against the generator thread's writes
  std::vector<std::unique_ptr<Client>> clients_;
  uint64_t written_ = 0;
  std::atomic<uint64_t> clientMessages_{0};
  std::atomic<uint64_t> clientMessagesRefused_{0};
  bool DeliverClientData();
  uint64_t linkFree_ = 0;     // virtual time at which the link is free again
  uint64_t lastArrival_ = 0;  // of the last byte written
  std::shared_ptr<vx::ManualClock> manualClock_;
  mutable std::mutex pointerMutex_;  // the pointer records: the engine's pointer thread
  ExpectedPointer expected_;
  PointerBits lastShape_;
  DWORD lastAnimate_ = 0;
  std::vector<MousePosition> moves_;
  const ShadowCopy* keptScreen_ = nullptr;  // written back before the repaint (Return)
};

}  // namespace vx::replay
