// The host's web port: serves the browser viewer's page (its files from a
// folder) over HTTP and carries the transport's framed messages over
// WebSocket (RFC 6455, websocketpp on the host's Asio loop), plain or TLS.
//
// A WebSocket opens at /session/NAME (a viewer of session NAME; the path is
// what a load balancer routes by) or /sessions (the session list). Each
// binary message carries framed messages; the host reads them as one byte
// stream, the same as from a TCP connection, and sends each frame as one
// binary message. Text messages end the connection.
//
// This header is also compiled as C++17 (websocketpp does not build as
// C++20), so it uses nothing newer.
#pragma once

#include <asio.hpp>
#include <asio/ssl.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vx::net {

// One WebSocket as a byte stream: Read completes once the buffer is full,
// Write once the bytes were handed to the socket's queue and that queue is
// short (so a viewer that stops reading holds up its writer, as TCP does).
class WsPipe {
 public:
  using Handler = std::function<void(const asio::error_code&, size_t)>;
  virtual ~WsPipe() = default;
  virtual void Read(asio::mutable_buffer b, Handler h) = 0;
  virtual void Write(asio::const_buffer b, Handler h) = 0;
  // Completes once bytes have arrived, or with an error once the socket closed.
  virtual void WaitReadable(std::function<void(const asio::error_code&)> h) = 0;
  virtual void Close() = 0;
  virtual bool tls() const = 0;
};

struct WebOptions {
  std::string address = "127.0.0.1";
  uint16_t port = 0;  // 0: a free one
  std::string root;   // the page's folder (index.html, vexlane.js, vexlane.wasm, vexlane-page.js)
  asio::ssl::context* tls = nullptr;  // the host's TLS context, when it has one
  // The session a WebSocket's path names ("" for the list); false: no such path.
  std::function<bool(const std::string& path, std::string* session)> route;
};

// A WebSocket was opened: its pipe, the session its path names (empty for
// /sessions), the peer's address.
using WsOpenFn = std::function<void(std::shared_ptr<WsPipe> pipe, const std::string& session,
                                    const std::string& peer)>;

class WebServer {
 public:
  virtual ~WebServer() = default;
  virtual bool Start(std::string* error) = 0;  // binds and listens
  virtual uint16_t port() const = 0;
  virtual void Stop() = 0;  // io thread: stops listening
};

std::unique_ptr<WebServer> MakeWebServer(asio::io_context& io, WebOptions options, WsOpenFn onOpen);

// The viewer's end: a WebSocket to host:port at path (wss with tls, whose
// SSL prepareTls readies for the host's name before the handshake).
struct WsClientOptions {
  std::string host;
  uint16_t port = 0;
  std::string path;
  asio::ssl::context* tls = nullptr;
  std::function<bool(SSL*)> prepareTls;
};
// Called once: the open pipe, or none and why.
using WsConnectFn = std::function<void(std::shared_ptr<WsPipe> pipe, const std::string& error)>;
void ConnectWebSocket(asio::io_context& io, WsClientOptions options, WsConnectFn done);


}  // namespace vx::net
