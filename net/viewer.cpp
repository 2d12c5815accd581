/*
 * Connects to a host, decodes the stream it sends and carries input back. Connect makes the TCP,
 * TLS or web socket connection and exchanges hello and welcome while the caller's thread drives
 * the io loop; Start then hands that loop to a thread of its own. There ReadNext takes one message
 * after another, feeds stream bytes to the decoder and sends the decoder's replies. The waiting
 * methods and getters run on other threads and see progress through counters and flags under one
 * mutex, with a condition variable to wake them. Close ends the connection and joins the thread.
 */
#include <vxnet/viewer.h>

#include "conn.h"

#include <vxnet/security.h>

#include <vxcodec/zstream.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace vx::net {

namespace {

// An answer that is no message of this transport, shown as far as it is text.
std::string NotAHost(const std::string& where, std::span<const uint8_t> answer) {
  // Bytes outside printable ASCII show as dots, so a binary answer cannot disturb a terminal.
  std::string shown;
  for (uint8_t c : answer) shown += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
  return where + " is not a vexlane host: it answered \"" + shown +
         "...\" (check the port: vexlane serve prints the one it listens on)";
}

// A failed TLS handshake, with what it most likely means.
std::string TlsFailure(const asio::error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category()) {
    // OpenSSL reason codes mean something only within the ssl category, hence the check before. A
    // host that answers in plain text has its first bytes taken for a TLS record header, which
    // gives a wrong version or an impossible length.
    const int reason = ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
    if (reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_PACKET_LENGTH_TOO_LONG)
      return ec.message() + ": the host does not speak TLS (connect without --tls)";
  }
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
    return "the host closed the connection (if it does not speak TLS, connect without --tls)";
  return ec.message();
}

}  // namespace

// The state falls into two parts. The connection, the read buffers and the write queue belong to
// whichever thread runs the io loop; the decoder, the counters, the flags and the reason are
// shared and guarded by `mutex`. End and Send lock or post for themselves, so code that holds the
// mutex must release it before calling End.
struct Viewer::Impl {
  explicit Impl(ViewerOptions o) : options(std::move(o)) { decoder.state().store = options.store; }

  // Runs the io loop until op finishes or the time runs out.
  bool RunFor(bool* done, std::chrono::milliseconds timeout) {
    // A loop that ran out of work in an earlier step stays stopped, and run_one_until would return
    // at once without this.
    io.restart();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!*done && std::chrono::steady_clock::now() < deadline) {
      // No handler ran and the loop has stopped: nothing is left that could set done, so waiting
      // for the deadline would be pointless.
      if (io.run_one_until(deadline) == 0 && io.stopped()) break;
    }
    return *done;
  }

  // The WebSocket to the web port (TLS over it when asked for).
  bool ConnectWeb(std::string* error) {
    const ViewerOptions& o = options;
    struct Result {
      bool done = false;
      std::shared_ptr<WsPipe> pipe;
      std::string error;
    };
    // Shared with the callback, because io may still hold it after this function has timed out and
    // returned.
    auto r = std::make_shared<Result>();
    WsClientOptions w{o.host, o.port, o.webPath, tls.get(),
                      [host = o.host](SSL* ssl) { return ExpectHostName(ssl, host); }};
    ConnectWebSocket(io, std::move(w), [r](std::shared_ptr<WsPipe> p, const std::string& e) {
      r->done = true;
      r->pipe = std::move(p);
      r->error = e;
    });
    if (!RunFor(&r->done, options.timeout) || !r->pipe) {
      const std::string why = r->done ? r->error : "connection timed out";
      *error = (tls && !o.caFile.empty() && r->done ? "TLS or web socket: " : "web socket: ") + why;
      return false;
    }
    conn = std::make_unique<Conn>(std::move(r->pipe), io.get_executor());
    return true;
  }

  // Reads one header and its payload, then calls itself for the next message. Each path that calls
  // End returns without a new read, which is what stops the chain. Only one read is outstanding at
  // a time, so `header` and `payload` can be reused.
  void ReadNext() {
    conn->Read(asio::buffer(header), [this](const asio::error_code& ec, size_t n) {
      if (ec)
        return End(ec == asio::error::eof || ec == asio::ssl::error::stream_truncated
                       ? "the host closed the connection"
                       : "read failed: " + ec.message());
      wire += n;
      const Header h = ParseHeader(header);
      const uint32_t limit = ViewerLimit(h.type);
      // The type is checked before the length because ViewerLimit gives 0 for unknown types, which
      // would otherwise be reported as an oversized message. WELCOME and REFUSE belong to the
      // handshake and are refused from here on.
      if (h.type != kStream && h.type != kStreamZ && h.type != kBye && h.type != kScene)
        return End(std::string("malformed: message type ") + std::to_string(h.type) + " (" + TypeName(h.type) +
                   ") from the host");
      if (h.length > limit)
        return End(std::string("malformed: ") + TypeName(h.type) + " of " + std::to_string(h.length) +
                   " bytes, at most " + std::to_string(limit));
      if (h.type == kBye) return End("the host said goodbye");
      if (h.type == kStreamZ && !zstd) return End("malformed: compressed stream not agreed on");
      // The limit has been checked by now, so the host cannot make this allocate more than the
      // type allows.
      payload.resize(h.length);
      conn->Read(asio::buffer(payload), [this, type = h.type](const asio::error_code& ec2, size_t n2) {
        if (ec2) return End("read failed: " + ec2.message());
        wire += n2;
        if (type == kScene) {
          // The limit already stops longer ones; this catches an empty SCENE before payload[0] is
          // read.
          if (payload.size() != 1) return End("malformed: SCENE of " + std::to_string(payload.size()) + " bytes");
          OnScene(payload[0]);
        } else if (!OnStream(type)) {
          // OnStream has already called End with the reason.
          return;
        }
        ReadNext();
      });
    });
  }

  bool OnStream(uint8_t type) {
    std::span<const uint8_t> bytes = payload;
    if (type == kStreamZ) {
      plain.clear();
      if (!decompressor.Write(payload, &plain)) {
        End("compressed stream damaged: " + decompressor.error());
        return false;
      }
      // Only a view: it points into `plain` or `payload`, and both stay untouched until the next
      // read.
      bytes = plain;
    }
    std::unique_lock lock(mutex);
    lastData = std::chrono::steady_clock::now();
    began = true;
    // A decoding failure is kept until the end of the function, so that the byte count, the
    // callback and the waiters still see this message before the connection ends.
    const bool ok = decoder.Feed(bytes);
    streamBytes += bytes.size();
    // Runs on the io thread with the mutex held. The callback must not call Viewer methods that
    // lock it, such as stats() or WithDecoder(), or the thread blocks on itself.
    if (onStream) onStream(decoder);
    // What the client queued for the host goes out in its order.
    std::vector<std::vector<BYTE>> outbox = std::move(decoder.state().outbox);
    // A moved-from vector is valid but its contents are unspecified; clearing makes sure that no
    // reply is sent twice.
    decoder.state().outbox.clear();
    clientData += outbox.size();
    // End locks the mutex again and it is not recursive, so it has to be released before the
    // failure path below.
    lock.unlock();
    cv.notify_all();
    for (const auto& m : outbox)
      if (!m.empty() && m.size() <= kMaxClientData) Send(Frame(kClientData, m));
    if (!ok) {
      End("undecodable stream: " + decoder.error()->message());
      return false;
    }
    return true;
  }

  // Events of other values are a later host's business.
  void OnScene(uint8_t event) {
    {
      std::lock_guard lock(mutex);
      if (event == kSceneEnded) ++scenesEnded;
      if (event == kSceneAgain) ++scenesAgain;
    }
    cv.notify_all();
  }

  void End(const std::string& why) {
    {
      std::lock_guard lock(mutex);
      // The first cause wins. A write that fails because a read error has already closed the
      // connection does not replace the reason.
      if (ended) return;
      ended = true;
      // When our own Close is under way the reason stays empty, so error() tells a failure from a
      // wanted end.
      if (!closing) reason = why;
    }
    conn->Close();
    cv.notify_all();
  }

  void Send(std::vector<uint8_t> frame) {
    // Callable from other threads: the frame moves to the io loop, which alone touches `out`.
    // Frames go out in the order they were posted.
    asio::post(io, [this, f = std::move(frame)]() mutable {
      if (ended) return;
      out.push_back(std::move(f));
      // A size of 1 means no write was running. With three quick sends the first starts writing,
      // the other two only queue, and each completion starts the next, so writes never overlap.
      if (out.size() == 1) WriteNext();
    });
  }
  void WriteNext() {
    conn->Write(asio::buffer(out.front()), [this](const asio::error_code& ec, size_t) {
      if (ec) return End("write failed: " + ec.message());
      // The frame is removed only when its write is complete, as asio reads from its memory until
      // then. Adding to the back of a deque does not move the front element.
      out.pop_front();
      if (!out.empty()) WriteNext();
    });
  }

  ViewerOptions options;
  asio::io_context io;
  std::unique_ptr<asio::ssl::context> tls;
  std::unique_ptr<Conn> conn;
  std::thread thread;
  std::array<uint8_t, kHeaderSize> header{};
  std::vector<uint8_t> payload, plain;
  std::deque<std::vector<uint8_t>> out;  // io thread
  codec::Decompressor decompressor{kMaxStream * 64};
  bool zstd = false;

  mutable std::mutex mutex;
  std::condition_variable cv;
  vx::client::Decoder decoder;
  std::function<void(const vx::client::Decoder&)> onStream;
  std::atomic<uint64_t> wire{0};  // counted on the reading thread, outside the mutex
  uint64_t streamBytes = 0, clientData = 0;
  uint64_t scenesEnded = 0, scenesAgain = 0;
  bool began = false, ended = false, closing = false, interrupted = false;
  std::string reason;
  std::chrono::steady_clock::time_point start, lastData;
};

Viewer::Viewer(ViewerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// The io thread uses Impl by reference, so it has to be joined before impl_ is destroyed.
Viewer::~Viewer() { Close(); }

bool Viewer::Connect(std::string* error) {
  Impl& m = *impl_;
  const auto& o = m.options;
  if (o.tls) {
    m.tls = ClientTlsContext(o.caFile, error);
    if (!m.tls) return false;
  }
  if (!o.webPath.empty()) {
    // The web path goes straight to the hello: its TLS and web socket setup are done inside
    // ConnectWeb.
    if (!m.ConnectWeb(error)) return false;
    return Handshake(error);
  }
  asio::ip::tcp::socket socket(m.io);
  asio::error_code ec;
  asio::ip::tcp::resolver resolver(m.io);
  const auto endpoints = resolver.resolve(o.host, std::to_string(o.port), ec);
  if (ec) {
    *error = o.host + ": " + ec.message();
    return false;
  }
  bool done = false;
  // Preset to a failure, so a callback that never ran counts as one; `done` then tells a timeout
  // from a real error.
  asio::error_code result = asio::error::timed_out;
  // The buffer size is set before connecting because TCP agrees on its window scale while the
  // connection is being set up. This route tries only the first resolved address; the other one
  // goes through the addresses in turn.
  if (o.receiveBuffer > 0) {
    socket.open(endpoints.begin()->endpoint().protocol(), ec);
    socket.set_option(asio::socket_base::receive_buffer_size(o.receiveBuffer), ec);
  }
  if (o.receiveBuffer > 0) {
    // An opened socket keeps its options only when connected as it is.
    socket.async_connect(*endpoints.begin(), [&](const asio::error_code& e) {
      result = e;
      done = true;
    });
  } else {
    asio::async_connect(socket, endpoints, [&](const asio::error_code& e, const asio::ip::tcp::endpoint&) {
      result = e;
      done = true;
    });
  }
  if (!m.RunFor(&done, o.timeout) || result) {
    *error = o.host + ":" + std::to_string(o.port) + ": " + (done ? result.message() : "connection timed out");
    return false;
  }
  // Turns off Nagle's algorithm, so small pointer and key messages are not held back to be merged.
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  m.conn = m.tls ? std::make_unique<Conn>(std::move(socket), *m.tls) : std::make_unique<Conn>(std::move(socket));
  // Has to come before the handshake: settings for certificate checks made on the SSL object
  // afterwards would come too late for it.
  if (m.conn->tls() && !ExpectHostName(m.conn->tlsStream()->native_handle(), o.host)) {
    *error = "TLS: " + o.host + " cannot be checked against a certificate";
    return false;
  }

  done = false;
  result = asio::error::timed_out;
  m.conn->Handshake(asio::ssl::stream_base::client, [&](const asio::error_code& e) {
    result = e;
    done = true;
  });
  if (!m.RunFor(&done, o.timeout) || result) {
    // The certificate's own verdict is asked for only when the TLS handshake finished with an
    // error and a CA file was given; other errors go through TlsFailure.
    const std::string why = done && m.conn->tls() && !o.caFile.empty() ? VerifyFailure(m.conn->tlsStream()->native_handle(), o.host) : "";
    *error = "TLS handshake: " + (!why.empty() ? why : done ? TlsFailure(result) : std::string("timed out"));
    return false;
  }
  return Handshake(error);
}

// Sends the hello and reads the answer as a chain of callbacks: write, header, payload. One RunFor
// drives all of them, so the timeout covers the whole exchange and not each step.
bool Viewer::Handshake(std::string* error) {
  Impl& m = *impl_;
  const auto& o = m.options;
  Hello hello;
  hello.options = static_cast<uint8_t>((o.zstd ? kOptZstd : 0) | (o.sessionColours ? kOptSessionColours : 0) |
                                       (o.sessionResolution ? kOptSessionResolution : 0));
  hello.token = o.token;
  hello.session = o.session;
  hello.block = vx::client::BuildClientBlock(o.prefs);
  const std::vector<uint8_t> frame = Frame(kHello, EncodeHello(hello));
  bool done = false;
  asio::error_code result = asio::error::timed_out;
  Header h;
  m.conn->Write(asio::buffer(frame), [&](const asio::error_code& e, size_t) {
    if (e) {
      result = e;
      done = true;
      return;
    }
    m.conn->Read(asio::buffer(m.header), [&](const asio::error_code& e2, size_t) {
      if (e2) {
        result = e2;
        done = true;
        return;
      }
      h = ParseHeader(m.header);
      // Checked before the payload is sized. A web server's "HTTP/" would read as type 'H' with
      // length bytes "TTP/", or 0x2F505454, about 794 million bytes.
      if (h.length > ViewerLimit(h.type) || (h.type != kWelcome && h.type != kRefuse)) {
        // Serves as a marker: the error text below turns it into NotAHost, which shows the header
        // bytes received.
        result = asio::error::invalid_argument;
        done = true;
        return;
      }
      m.payload.resize(h.length);
      m.conn->Read(asio::buffer(m.payload), [&](const asio::error_code& e3, size_t) {
        result = e3;
        done = true;
      });
    });
  });
  if (!m.RunFor(&done, o.timeout) || result) {
    const std::string where = o.host + ":" + std::to_string(o.port);
    *error = !done ? "handshake: timed out (is " + where + " a vexlane host?)"
             : result == asio::error::invalid_argument ? NotAHost(where, m.header)
             : result == asio::error::eof
                 ? "handshake: the host closed the connection without an answer" +
                       std::string(o.tls ? "" : " (if it takes TLS, connect with --tls)")
                 : "handshake: " + result.message();
    m.conn->Close();
    return false;
  }
  if (h.type == kRefuse) {
    Refusal r;
    ParseRefusal(m.payload, &r);
    refusal_ = r.code;
    *error = "refused: " + r.text;
    m.conn->Close();
    return false;
  }
  // WELCOME holds the version and the options the host agreed to. The limit of 2 rules out longer
  // ones, so the size test is there for shorter ones.
  if (m.payload.size() != 2 || m.payload[0] != kVersion) {
    *error = "handshake: the host speaks another transport version";
    m.conn->Close();
    return false;
  }
  // Compression needs both sides: the host must confirm it and this viewer must have asked.
  // Otherwise ReadNext treats a kStreamZ as malformed.
  zstd_ = m.zstd = (m.payload[1] & kOptZstd) != 0 && o.zstd;
  m.start = std::chrono::steady_clock::now();
  return true;
}

void Viewer::Start() {
  Impl& m = *impl_;
  // Does nothing without a connection or when the thread already exists, so a second call cannot
  // start a second read chain.
  if (!m.conn || m.thread.joinable()) return;
  m.io.restart();
  // The first read is queued before the thread starts, because io.run() returns at once when it
  // has no work.
  m.ReadNext();
  m.thread = std::thread([&m] { m.io.run(); });
}

bool Viewer::WaitForBytes(uint64_t bytes, std::chrono::milliseconds timeout) {
  Impl& m = *impl_;
  std::unique_lock lock(m.mutex);
  // The wait also wakes when the connection ends, so the count is tested again. It counts stream
  // bytes after decompression, not bytes on the wire.
  return m.cv.wait_for(lock, timeout, [&] { return m.streamBytes >= bytes || m.ended; }) && m.streamBytes >= bytes;
}

bool Viewer::WaitQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
  Impl& m = *impl_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(m.mutex);
  while (!m.ended) {
    const auto now = std::chrono::steady_clock::now();
    // Silence counts only after the first stream message, so a host that is slow to start is not
    // taken for a quiet one.
    if (m.began && now - m.lastData >= quiet) return true;
    if (now >= deadline) return false;
    // Sleeps until the earliest moment the answer can change. With quiet at 200 ms and the last
    // data 50 ms ago, it wakes in 150 ms; if new data came meanwhile, the loop works out a later
    // time.
    const auto wake = m.began ? std::min(deadline, m.lastData + quiet) : deadline;
    m.cv.wait_until(lock, wake);
  }
  return false;
}

Viewer::End Viewer::WaitForEnd(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
  Impl& m = *impl_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(m.mutex);
  for (;;) {
    // The order decides when several hold at once: an interrupt comes first, and an ended scene is
    // reported as such even if the host has since closed the connection.
    if (m.interrupted) return End::kInterrupted;
    if (m.scenesEnded > 0) return End::kSceneEnded;
    if (m.ended) return End::kClosed;
    const auto now = std::chrono::steady_clock::now();
    // A quiet of 0 turns this test off, leaving the scene's end, a close, an interrupt or the
    // limit.
    if (quiet.count() > 0 && m.began && now - m.lastData >= quiet) return End::kQuiet;
    if (now >= deadline) return End::kLimit;
    const auto wake = quiet.count() > 0 && m.began ? std::min(deadline, m.lastData + quiet) : deadline;
    m.cv.wait_until(lock, wake);
  }
}

void Viewer::Interrupt() {
  {
    std::lock_guard lock(impl_->mutex);
    // Only WaitForEnd acts on this flag; the connection stays open. It is never reset, so later
    // calls to WaitForEnd return at once too.
    impl_->interrupted = true;
  }
  impl_->cv.notify_all();
}

bool Viewer::interrupted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->interrupted;
}

uint64_t Viewer::scenesEnded() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->scenesEnded;
}

uint64_t Viewer::scenesAgain() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->scenesAgain;
}

bool Viewer::WaitClosed(std::chrono::milliseconds timeout) {
  Impl& m = *impl_;
  std::unique_lock lock(m.mutex);
  return m.cv.wait_for(lock, timeout, [&] { return m.ended; });
}

void Viewer::SendPointer(uint16_t x, uint16_t y) {
  // Before a connection exists the event is dropped, not kept for later.
  if (impl_->conn) impl_->Send(Frame(kPointer, EncodePointer(x, y)));
}

void Viewer::SendKey(const KeyEvent& key) {
  if (impl_->conn) impl_->Send(Frame(kKey, EncodeKey(key)));
}

void Viewer::SendButton(const ButtonEvent& button) {
  if (impl_->conn) impl_->Send(Frame(kButton, EncodeButton(button)));
}

void Viewer::SendClientData(std::span<const uint8_t> message) {
  if (impl_->conn) impl_->Send(Frame(kClientData, message));
}

void Viewer::Close() {
  Impl& m = *impl_;
  if (!m.conn) return;
  {
    std::lock_guard lock(m.mutex);
    // Set before End runs, so that End leaves the reason empty.
    m.closing = true;
  }
  if (m.thread.joinable()) {
    // End runs on the io thread, which owns the connection, and the join waits for the loop to run
    // out of work. Close must therefore not be called from the stream callback, where the thread
    // would join itself. A repeated Close finds no thread to join, and End returns early.
    asio::post(m.io, [&m] { m.End(""); });
    m.thread.join();
  } else {
    m.End("");
  }
}

void Viewer::WithDecoder(const std::function<void(const vx::client::Decoder&)>& fn) const {
  std::lock_guard lock(impl_->mutex);
  // Holds off the io thread, so the decoder cannot change while fn looks at it. A long fn delays
  // the stream, and one that calls a locking method of this Viewer deadlocks.
  fn(impl_->decoder);
}

void Viewer::SetOnStream(std::function<void(const vx::client::Decoder&)> fn) {
  std::lock_guard lock(impl_->mutex);
  impl_->onStream = std::move(fn);
}

ViewerStats Viewer::stats() const {
  const Impl& m = *impl_;
  std::lock_guard lock(m.mutex);
  ViewerStats s;
  s.wireBytes = m.wire.load();
  s.streamBytes = m.streamBytes;
  s.clientData = m.clientData;
  for (uint64_t c : m.decoder.commandCounts()) s.commands += c;
  // Time since the welcome was accepted, so connecting and the handshake are not included.
  s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m.start).count();
  return s;
}

std::string Viewer::local() const {
  // Empty for web socket connections as well as before connecting, so callers cannot take an empty
  // string to mean unconnected.
  if (!impl_->conn || !impl_->options.webPath.empty()) return {};
  asio::error_code ec;
  const auto ep = impl_->conn->socket().local_endpoint(ec);
  return ec ? std::string() : ep.address().to_string() + ":" + std::to_string(ep.port());
}

bool Viewer::closed() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ended;
}

std::string Viewer::error() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->reason;
}

}  // namespace vx::net
