// The browser viewer's end of the transport, without a socket: the page's
// WebSocket hands it whatever bytes arrive and sends whatever frames it
// queues. It reads the host's framed messages, checks every one against its
// type and limit, decompresses STREAM_Z and decodes the stream with the
// reference client. Everything the host sends is outside input: a message
// that does not belong ends the viewer with an error naming it.
#pragma once

#include <vxnet/transport.h>

#include <vxclient/c2h.h>
#include <vxclient/decoder.h>
#include <vxclient/dimstore.h>

#include <vxcodec/zstream.h>

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vx::web {

// What a call to Receive brought; bits.
enum Event : int {
  kEvWelcome = 1,      // the host accepted the viewer
  kEvRefused = 2,      // the host refused it (refusal() says why)
  kEvStream = 4,       // stream bytes were decoded
  kEvSceneEnded = 8,   // the session's scene has ended
  kEvSceneAgain = 16,  // the scene starts again
  kEvSessions = 32,    // the session list arrived (sessions())
  kEvClosed = 64,      // the host said goodbye
  kEvError = 128,      // the viewer ended with error()
};

struct WebViewerOptions {
  std::string token;
  std::string session;  // empty: ask for the session list
  bool zstd = true;
  vx::client::ClientPrefs prefs;
  // Take the session's own colour depth, resolution instead of prefs'.
  bool sessionColours = false, sessionResolution = false;
  std::shared_ptr<vx::client::DimStore> store;
};

class WebViewer {
 public:
  explicit WebViewer(WebViewerOptions options);

  // The frames to send, oldest first: HELLO at the start, then client data
  // and input.
  std::deque<std::vector<uint8_t>>& outbox() { return outbox_; }

  // Bytes from the host in pieces of any size; the events they brought.
  int Receive(std::span<const uint8_t> bytes);

  void Pointer(uint16_t x, uint16_t y);
  void Key(uint32_t keysym, bool pressed);
  void Button(uint8_t button, bool pressed, uint16_t x, uint16_t y);

  bool ended() const { return ended_; }
  const std::string& error() const { return error_; }
  const vx::net::Refusal& refusal() const { return refusal_; }
  const std::vector<std::string>& sessions() const { return sessions_; }
  const vx::client::Decoder& decoder() const { return decoder_; }
  uint64_t wireBytes() const { return wire_; }

  // The screen as RGBA rows (empty before INIT).
  void RenderScreen(std::vector<uint8_t>* rgba) const;
  // The pointer shape as 32x32 RGBA (transparent where the screen shows
  // through); false when there is none to show.
  bool RenderPointer(std::vector<uint8_t>* rgba, int* hotX, int* hotY) const;

 private:
  int OnMessage(uint8_t type, std::span<const uint8_t> payload);
  int OnStream(uint8_t type, std::span<const uint8_t> payload);
  int Fail(std::string why);
  void Send(uint8_t type, std::span<const uint8_t> payload);

  WebViewerOptions options_;
  vx::client::Decoder decoder_;
  vx::codec::Decompressor decompressor_{vx::net::kMaxStream * 64};
  std::vector<uint8_t> in_;  // bytes of messages not yet whole
  std::vector<uint8_t> plain_;
  std::deque<std::vector<uint8_t>> outbox_;
  bool welcomed_ = false, zstd_ = false, ended_ = false;
  std::string error_;
  vx::net::Refusal refusal_;
  std::vector<std::string> sessions_;
  uint64_t wire_ = 0;
};

}  // namespace vx::web
