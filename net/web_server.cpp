// Compiled as C++17: websocketpp 0.8 does not build as C++20.
#include "web_server.h"

#include <websocketpp/config/asio.hpp>
#include <websocketpp/config/asio_client.hpp>
#include <websocketpp/client.hpp>
#include <websocketpp/server.hpp>

#include <chrono>
#include <fstream>
#include <sstream>
#include <vector>

namespace vx::net {

namespace {

// Inbound bytes a pipe holds before its reader takes them: a viewer's
// messages are small, so more than this is a flood.
constexpr size_t kMaxInbound = 1u << 20;
// One WebSocket message from a viewer.
constexpr size_t kMaxMessage = 64u * 1024;
// Outbound bytes queued in the socket beyond which a write waits.
constexpr size_t kHighWater = 256u * 1024;
constexpr std::chrono::milliseconds kDrainPoll{5};
// The page's requests have no body.
constexpr size_t kMaxHttpBody = 4096;

template <class S>
class Pipe : public WsPipe, public std::enable_shared_from_this<Pipe<S>> {
 public:
  Pipe(S& server, websocketpp::connection_hdl hdl, asio::io_context& io, bool tls)
      : server_(server), hdl_(std::move(hdl)), io_(io), timer_(io), tls_(tls) {}

  void Read(asio::mutable_buffer b, Handler h) override {
    readBuf_ = b;
    reader_ = std::move(h);
    TryRead();
  }

  void Write(asio::const_buffer b, Handler h) override {
    websocketpp::lib::error_code ec;
    if (!closed_) server_.send(hdl_, b.data(), b.size(), websocketpp::frame::opcode::binary, ec);
    if (closed_ || ec) return Complete(std::move(h), asio::error::broken_pipe, 0);
    WaitDrained(b.size(), std::move(h));
  }

  void WaitReadable(std::function<void(const asio::error_code&)> h) override {
    waiter_ = std::move(h);
    TryRead();
  }

  void Close() override {
    if (!closed_) {
      closed_ = true;
      websocketpp::lib::error_code ec;
      server_.close(hdl_, websocketpp::close::status::going_away, "", ec);
    }
    timer_.cancel();
    TryRead();
  }

  bool tls() const override { return tls_; }
  // What the pipe keeps alive with it (a client's endpoint).
  void Keep(std::shared_ptr<void> p) { keep_ = std::move(p); }

  void OnMessage(typename S::message_ptr msg) {
    if (closed_) return;
    if (msg->get_opcode() != websocketpp::frame::opcode::binary || in_.size() - start_ + msg->get_payload().size() > kMaxInbound) {
      Close();
      return;
    }
    const std::string& p = msg->get_payload();
    in_.insert(in_.end(), p.begin(), p.end());
    TryRead();
  }

  void OnClosed() {
    closed_ = true;
    timer_.cancel();
    TryRead();
  }

 private:
  void Complete(Handler h, asio::error_code ec, size_t n) {
    asio::post(io_, [h = std::move(h), ec, n] { h(ec, n); });
  }

  void TryRead() {
    if (waiter_ && (in_.size() > start_ || closed_)) {
      auto w = std::move(waiter_);
      waiter_ = nullptr;
      const asio::error_code ec = in_.size() > start_ ? asio::error_code() : asio::error::eof;
      asio::post(io_, [w = std::move(w), ec] { w(ec); });
    }
    if (!reader_) return;
    const size_t want = readBuf_.size();
    if (in_.size() - start_ >= want) {
      std::memcpy(readBuf_.data(), in_.data() + start_, want);
      start_ += want;
      if (start_ == in_.size()) {
        in_.clear();
        start_ = 0;
      }
      Complete(std::move(reader_), {}, want);
      reader_ = nullptr;
    } else if (closed_) {
      Complete(std::move(reader_), asio::error::eof, 0);
      reader_ = nullptr;
    }
  }

  void WaitDrained(size_t n, Handler h) {
    websocketpp::lib::error_code ec;
    auto con = server_.get_con_from_hdl(hdl_, ec);
    if (closed_ || ec) return Complete(std::move(h), asio::error::broken_pipe, 0);
    if (con->get_buffered_amount() <= kHighWater) return Complete(std::move(h), {}, n);
    timer_.expires_after(kDrainPoll);
    timer_.async_wait([self = this->shared_from_this(), n, h = std::move(h)](const asio::error_code&) mutable {
      self->WaitDrained(n, std::move(h));
    });
  }

  S& server_;
  websocketpp::connection_hdl hdl_;
  asio::io_context& io_;
  asio::steady_timer timer_;
  bool tls_;
  bool closed_ = false;
  std::vector<uint8_t> in_;
  size_t start_ = 0;
  asio::mutable_buffer readBuf_;
  Handler reader_;
  std::function<void(const asio::error_code&)> waiter_;
  std::shared_ptr<void> keep_;
};

struct PageFile {
  const char* path;
  const char* file;
  const char* type;
};
constexpr PageFile kPage[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/index.html", "index.html", "text/html; charset=utf-8"},
    {"/vexlane-page.js", "vexlane-page.js", "text/javascript; charset=utf-8"},
    {"/vexlane.js", "vexlane.js", "text/javascript; charset=utf-8"},
    {"/vexlane.wasm", "vexlane.wasm", "application/wasm"},
};

bool ReadWhole(const std::string& path, std::string* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream s;
  s << f.rdbuf();
  *out = s.str();
  return true;
}

template <class Config, bool kTls>
class Server : public WebServer {
  using S = websocketpp::server<Config>;

 public:
  Server(asio::io_context& io, WebOptions options, WsOpenFn onOpen)
      : io_(io), options_(std::move(options)), onOpen_(std::move(onOpen)) {
    server_.clear_access_channels(websocketpp::log::alevel::all);
    server_.clear_error_channels(websocketpp::log::elevel::all);
    server_.init_asio(&io_);
    server_.set_reuse_addr(true);
    server_.set_max_message_size(kMaxMessage);
    server_.set_max_http_body_size(kMaxHttpBody);
    server_.set_validate_handler([this](websocketpp::connection_hdl h) { return Validate(h); });
    server_.set_open_handler([this](websocketpp::connection_hdl h) { Open(h); });
    server_.set_http_handler([this](websocketpp::connection_hdl h) { Http(h); });
    if constexpr (kTls) {
      asio::ssl::context* ctx = options_.tls;
      server_.set_tls_init_handler([ctx](websocketpp::connection_hdl) {
        // The host owns the context and outlives every connection.
        return std::shared_ptr<asio::ssl::context>(ctx, [](asio::ssl::context*) {});
      });
    }
  }

  bool Start(std::string* error) override {
    asio::error_code aec;
    const auto address = asio::ip::make_address(options_.address, aec);
    if (aec) {
      *error = "address " + options_.address + ": " + aec.message();
      return false;
    }
    websocketpp::lib::error_code ec;
    server_.listen(asio::ip::tcp::endpoint(address, options_.port), ec);
    if (!ec) server_.start_accept(ec);
    if (ec) {
      *error = "web port " + options_.address + ":" + std::to_string(options_.port) + ": " + ec.message();
      return false;
    }
    return true;
  }

  uint16_t port() const override {
    websocketpp::lib::asio::error_code ec;
    const auto ep = const_cast<S&>(server_).get_local_endpoint(ec);
    return ec ? 0 : ep.port();
  }

  void Stop() override {
    websocketpp::lib::error_code ec;
    server_.stop_listening(ec);
  }

 private:
  static std::string Peer(typename S::connection_ptr con) {
    websocketpp::lib::asio::error_code ec;
    const auto ep = con->get_raw_socket().remote_endpoint(ec);
    return ec ? std::string("web viewer") : ep.address().to_string() + ":" + std::to_string(ep.port());
  }

  bool Validate(websocketpp::connection_hdl h) {
    auto con = server_.get_con_from_hdl(h);
    std::string session;
    if (!options_.route(con->get_resource(), &session)) {
      con->set_status(websocketpp::http::status_code::not_found);
      return false;
    }
    return true;
  }

  void Open(websocketpp::connection_hdl h) {
    auto con = server_.get_con_from_hdl(h);
    std::string session;
    options_.route(con->get_resource(), &session);
    auto pipe = std::make_shared<Pipe<S>>(server_, h, io_, kTls);
    con->set_message_handler([pipe](websocketpp::connection_hdl, typename S::message_ptr m) { pipe->OnMessage(m); });
    con->set_close_handler([pipe](websocketpp::connection_hdl) { pipe->OnClosed(); });
    con->set_fail_handler([pipe](websocketpp::connection_hdl) { pipe->OnClosed(); });
    onOpen_(pipe, session, Peer(con));
  }

  void Http(websocketpp::connection_hdl h) {
    auto con = server_.get_con_from_hdl(h);
    const std::string resource = con->get_resource();
    const PageFile* found = nullptr;
    for (const PageFile& f : kPage)
      if (resource == f.path) found = &f;
    std::string body;
    if (con->get_request().get_method() != "GET" || !found || !ReadWhole(options_.root + "/" + found->file, &body)) {
      con->set_status(websocketpp::http::status_code::not_found);
      con->set_body("not found\n");
      con->append_header("Content-Type", "text/plain");
      return;
    }
    con->set_status(websocketpp::http::status_code::ok);
    con->set_body(body);
    con->append_header("Content-Type", found->type);
    con->append_header("Cache-Control", "no-cache");
    con->append_header("X-Content-Type-Options", "nosniff");
    con->append_header("Referrer-Policy", "no-referrer");
    con->append_header("Content-Security-Policy",
                       "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; connect-src 'self'; "
                       "img-src 'self' data:; style-src 'self' 'unsafe-inline'");
  }

  asio::io_context& io_;
  WebOptions options_;
  WsOpenFn onOpen_;
  S server_;
};

// What the host sends in one message: a frame of the largest payload.
constexpr size_t kMaxHostMessage = (1u << 20) + 64;

template <class Config, bool kTls>
void Connect(asio::io_context& io, const WsClientOptions& o, WsConnectFn done) {
  using C = websocketpp::client<Config>;
  auto client = std::make_shared<C>();
  client->clear_access_channels(websocketpp::log::alevel::all);
  client->clear_error_channels(websocketpp::log::elevel::all);
  client->init_asio(&io);
  client->set_max_message_size(kMaxHostMessage);
  if constexpr (kTls) {
    asio::ssl::context* ctx = o.tls;
    client->set_tls_init_handler([ctx](websocketpp::connection_hdl) {
      // The viewer owns the context and outlives its connection.
      return std::shared_ptr<asio::ssl::context>(ctx, [](asio::ssl::context*) {});
    });
    auto prepare = o.prepareTls;
    client->set_socket_init_handler([prepare](websocketpp::connection_hdl, asio::ssl::stream<asio::ip::tcp::socket>& s) {
      if (prepare) prepare(s.native_handle());
    });
  }
  const bool v6 = o.host.find(':') != std::string::npos;
  const std::string uri = std::string(kTls ? "wss://" : "ws://") + (v6 ? "[" + o.host + "]" : o.host) + ":" +
                          std::to_string(o.port) + o.path;
  websocketpp::lib::error_code ec;
  auto con = client->get_connection(uri, ec);
  if (ec) return done(nullptr, uri + ": " + ec.message());
  auto pipe = std::make_shared<Pipe<C>>(*client, con->get_handle(), io, kTls);
  pipe->Keep(client);
  auto once = std::make_shared<WsConnectFn>(std::move(done));
  auto finish = [once](std::shared_ptr<WsPipe> p, const std::string& error) {
    if (!*once) return;
    auto f = std::move(*once);
    *once = nullptr;
    f(std::move(p), error);
  };
  con->set_open_handler([pipe, finish](websocketpp::connection_hdl) { finish(pipe, ""); });
  std::weak_ptr<typename C::connection_type> weak = con;
  con->set_fail_handler([pipe, finish, weak, uri](websocketpp::connection_hdl) {
    auto c = weak.lock();
    std::string why = c ? c->get_ec().message() : "failed";
    if (c && c->get_response_code() != websocketpp::http::status_code::uninitialized)
      why += " (HTTP " + std::to_string(static_cast<int>(c->get_response_code())) + ")";
    pipe->OnClosed();
    finish(nullptr, uri + ": " + why);
  });
  con->set_message_handler([pipe](websocketpp::connection_hdl, typename C::message_ptr m) { pipe->OnMessage(m); });
  con->set_close_handler([pipe, finish](websocketpp::connection_hdl) {
    pipe->OnClosed();
    finish(nullptr, "the host closed the connection");
  });
  client->connect(con);
}

}  // namespace

void ConnectWebSocket(asio::io_context& io, WsClientOptions options, WsConnectFn done) {
  if (options.tls) return Connect<websocketpp::config::asio_tls_client, true>(io, options, std::move(done));
  Connect<websocketpp::config::asio_client, false>(io, options, std::move(done));
}

std::unique_ptr<WebServer> MakeWebServer(asio::io_context& io, WebOptions options, WsOpenFn onOpen) {
  if (options.tls) return std::make_unique<Server<websocketpp::config::asio_tls, true>>(io, std::move(options), std::move(onOpen));
  return std::make_unique<Server<websocketpp::config::asio, false>>(io, std::move(options), std::move(onOpen));
}

}  // namespace vx::net
