// The viewer's end of the transport: connects to a host, authenticates,
// names a session, sends the client-to-host block and decodes the stream it
// receives with the reference client. Sends the pointer's position and
// client data messages back. Everything the host sends is outside input:
// a malformed message or an undecodable stream ends the connection with an
// error that says what and where.
#pragma once

#include <vxnet/transport.h>

#include <vxclient/c2h.h>
#include <vxclient/decoder.h>
#include <vxclient/dimstore.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace vx::net {

struct ViewerOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  std::string session;
  std::string token;
  // Non-empty: a WebSocket to the host's web port at this path
  // ("/session/NAME"), as a browser connects (through a load balancer).
  std::string webPath;
  bool tls = false;
  std::string caFile;  // with tls: verify the host against it (empty: no check)
  bool zstd = true;    // ask for compression
  vx::client::ClientPrefs prefs;
  // Take the session's own colour depth or resolution instead of the
  // preference's (prefs should then say, in its capability, that it can show
  // any: see TakeSessionMode).
  bool sessionColours = false;
  bool sessionResolution = false;
  std::chrono::milliseconds timeout{5000};  // connecting and each handshake step
  int receiveBuffer = 0;                    // SO_RCVBUF; 0: the system's
  // The persistent store the decoder keeps bitmaps in across connections
  // (prefs should then ask for the persistent cache). The messages the
  // client queues for the host (what the store holds, what it could not
  // read back) go to the host as client data.
  std::shared_ptr<vx::client::DimStore> store;
};

struct ViewerStats {
  uint64_t wireBytes = 0;    // bytes read from the socket
  uint64_t streamBytes = 0;  // stream bytes decoded (after decompression)
  uint64_t commands = 0;
  uint64_t clientData = 0;   // client data messages sent to the host
  double seconds = 0;        // since the connection
};

class Viewer {
 public:
  explicit Viewer(ViewerOptions options);
  ~Viewer();  // Close()
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  // Connects and runs the handshake. False with *error (for a refusal: the
  // host's reason; refusal() holds its code).
  bool Connect(std::string* error);
  uint8_t refusal() const { return refusal_; }
  bool compressed() const { return zstd_; }
  // This end's address ("ip:port"), as the host names the viewer.
  std::string local() const;
  // Receives on a thread of its own from now on.
  void Start();

  // Waits until at least `bytes` stream bytes have been decoded (true), or
  // the connection ended or the time ran out (false).
  bool WaitForBytes(uint64_t bytes, std::chrono::milliseconds timeout);
  // Waits until nothing has arrived for `quiet` after the stream began, or
  // the connection ended, or `limit` passed. True when quiet.
  bool WaitQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit);
  // Waits until the connection has ended.
  bool WaitClosed(std::chrono::milliseconds timeout);
  // Waits until the host says the session's scene has ended, or (with a
  // `quiet` above 0) nothing has arrived for that long after the stream
  // began, or the connection ends, or Interrupt() is called, or `limit`
  // passes; says which came first.
  enum class End { kSceneEnded, kQuiet, kClosed, kInterrupted, kLimit };
  End WaitForEnd(std::chrono::milliseconds quiet, std::chrono::milliseconds limit);
  // Ends WaitForEnd from any thread (a signal's handler thread).
  void Interrupt();
  bool interrupted() const;
  // SCENE messages received: the scene ended, a loop started again.
  uint64_t scenesEnded() const;
  uint64_t scenesAgain() const;

  void SendPointer(uint16_t x, uint16_t y);
  void SendKey(const KeyEvent& key);
  void SendButton(const ButtonEvent& button);
  void SendClientData(std::span<const uint8_t> message);
  void Close();

  // Runs fn with the decoder, under the receiver's lock.
  void WithDecoder(const std::function<void(const vx::client::Decoder&)>& fn) const;
  // Called (on the receiving thread, under the lock) after each piece of the
  // stream was decoded.
  void SetOnStream(std::function<void(const vx::client::Decoder&)> fn);

  ViewerStats stats() const;
  bool closed() const;
  // Why the connection ended ("" while open, or when Close() ended it).
  std::string error() const;

  struct Impl;

 private:
  bool Handshake(std::string* error);  // HELLO, then WELCOME or REFUSE
  std::unique_ptr<Impl> impl_;
  uint8_t refusal_ = 0;
  bool zstd_ = false;
};

}  // namespace vx::net
