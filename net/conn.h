// One viewer connection: TCP, plain or wrapped in TLS, or a WebSocket of
// the web port, with the same asynchronous read, write and handshake calls
// every way.
#pragma once

#include <asio.hpp>
#include <asio/ssl.hpp>

#include "web_server.h"

#include <memory>
#include <optional>

namespace vx::net {

class Conn {
 public:
  using Tls = asio::ssl::stream<asio::ip::tcp::socket>;

  explicit Conn(asio::ip::tcp::socket s) : plain_(std::move(s)) {}
  Conn(asio::ip::tcp::socket s, asio::ssl::context& ctx)
      : tls_(std::make_unique<Tls>(std::move(s), ctx)) {}
  // A WebSocket's TLS (if any) was done before it opened.
  Conn(std::shared_ptr<WsPipe> ws, asio::any_io_executor executor) : ws_(std::move(ws)), executor_(executor) {}

  asio::any_io_executor executor() { return ws_ ? executor_ : socket().get_executor(); }

  asio::ip::tcp::socket& socket() { return tls_ ? tls_->next_layer() : *plain_; }
  bool tls() const { return tls_ != nullptr; }
  Tls* tlsStream() { return tls_.get(); }

  template <class Buffers, class Handler>
  void Read(const Buffers& b, Handler&& h) {
    if (ws_) ws_->Read(b, std::forward<Handler>(h));
    else if (tls_) asio::async_read(*tls_, b, std::forward<Handler>(h));
    else asio::async_read(*plain_, b, std::forward<Handler>(h));
  }
  template <class Buffers, class Handler>
  void Write(const Buffers& b, Handler&& h) {
    if (ws_) ws_->Write(b, std::forward<Handler>(h));
    else if (tls_) asio::async_write(*tls_, b, std::forward<Handler>(h));
    else asio::async_write(*plain_, b, std::forward<Handler>(h));
  }
  template <class Handler>
  void Handshake(asio::ssl::stream_base::handshake_type role, Handler&& h) {
    if (tls_) tls_->async_handshake(role, std::forward<Handler>(h));
    else asio::post(executor(), [h = std::forward<Handler>(h)]() mutable { h(asio::error_code{}); });
  }
  // Completes once bytes can be read (or the connection failed).
  template <class Handler>
  void WaitReadable(Handler&& h) {
    if (ws_) ws_->WaitReadable(std::forward<Handler>(h));
    else socket().async_wait(asio::socket_base::wait_read, std::forward<Handler>(h));
  }
  // Closes at once (no TLS close-notify: a dropped peer may never answer).
  void Close() {
    if (ws_) return ws_->Close();
    asio::error_code ec;
    socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket().close(ec);
  }

 private:
  std::optional<asio::ip::tcp::socket> plain_;
  std::unique_ptr<Tls> tls_;
  std::shared_ptr<WsPipe> ws_;
  asio::any_io_executor executor_;
};

}  // namespace vx::net
