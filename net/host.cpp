/*
 * Accepts viewers over TCP and the web port, holds them to a small budget until they authenticate,
 * then hands them to the session they name. Serve and ServeWeb make a link, StartLink lists and
 * starts it, and its hello comes back through Route, which answers, refuses or joins it to a
 * SessionRunner. The connection lists belong to the thread that runs io, so Stop and SetLink post
 * their work there. Other threads see the connections only through a copy that Publish makes under
 * statsMutex. Sessions must be added before Start, and the session map does not change afterwards.
 */
#include <vxnet/host.h>

#include "conn.h"
#include "session.h"
#include "viewer_link.h"

#include <vxclient/screen.h>
#include <vxdrv/session.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

namespace vx::net {

struct Host::Impl {
  explicit Impl(HostOptions o) : options(std::move(o)), acceptor(io), summaryTimer(io) {}

  void Log(const std::string& line) const {
    if (options.log) options.log(line);
  }

  // ---- connections that have not authenticated (io thread) ----
  // They have a small budget of their own, per address and in all, apart
  // from the viewers' places. When it is full, a new connection takes the
  // place of the oldest one that has said nothing (else the oldest): an
  // idle connection holds a place only until someone needs it, and a viewer
  // that speaks at once gets through however many are held open.
  struct PendingConn {
    // Weak, so a waiting entry does not keep its link alive; Prune clears the entries whose link
    // is gone.
    std::weak_ptr<ViewerLink> link;
    std::string address;
  };

  // Runs before places are counted, so that closed links and those that have since authenticated
  // no longer use up the pending budget.
  void Prune() {
    std::erase_if(links, [](const std::weak_ptr<ViewerLink>& w) { return w.expired(); });
    std::erase_if(pending, [](const PendingConn& p) {
      auto l = p.link.lock();
      return !l || l->closed() || l->authenticated();
    });
  }

  // Evicts the oldest idle (else oldest) of the pending connections that
  // `match` selects; false when there is none.
  template <class Match>
  bool EvictOldest(Match match) {
    // The deque is oldest first, so the first match is the fallback and the first silent match
    // beats it. With A and B having spoken and C silent, pick starts at A and ends at C; had C
    // spoken too, A would go.
    auto pick = pending.end();
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      if (!match(*it)) continue;
      auto l = it->link.lock();
      if (pick == pending.end()) pick = it;
      if (l && !l->spoke()) {
        pick = it;
        break;
      }
    }
    if (pick == pending.end()) return false;
    if (auto l = pick->link.lock()) l->Evict();
    // Erased here rather than left to the next Prune, so RoomFor's total check and the published
    // count see the free place at once.
    pending.erase(pick);
    NoteRefused();
    return true;
  }

  // Makes room for one more pending connection from the address.
  bool RoomFor(const std::string& address) {
    // A limit of 0 in the options counts as 1; otherwise no connection could ever get as far as
    // authenticating.
    const size_t perPeer = std::max<size_t>(1, options.maxPendingPerAddress);
    const size_t total = std::max<size_t>(1, options.maxPending);
    const auto same = [&](const PendingConn& p) { return p.address == address; };
    // The address's own limit comes first, because an eviction here also frees a place in the
    // total. With limits 16 and 64, 64 pending and 16 of them from this address, one goes, 63
    // remain, and the check below evicts nobody else.
    if (static_cast<size_t>(std::count_if(pending.begin(), pending.end(), same)) >= perPeer && !EvictOldest(same))
      return false;
    if (pending.size() >= total && !EvictOldest([](const PendingConn&) { return true; })) return false;
    return true;
  }

  // Counted afresh from the links each time, so there is no counter to keep in step when a viewer
  // closes or its link is destroyed.
  size_t Authenticated() const {
    return static_cast<size_t>(std::count_if(links.begin(), links.end(), [](const std::weak_ptr<ViewerLink>& w) {
      auto l = w.lock();
      return l && !l->closed() && l->authenticated();
    }));
  }

  // ---- rate-limited lines about refused connections and failed handshakes ----
  void NoteRefused() {
    // Two counts of the same event: this one runs on for the statistics, the next is set back to
    // zero by each summary.
    ++refusedConnections;
    ++refusedInInterval;
    ArmSummary();
    Publish();
  }
  // The first five failures of an interval are logged in full and the rest only counted: of eight,
  // five lines appear and the summary reports three more.
  void HandshakeFailed(const std::string& line) {
    ++refused;
    if (linesInInterval < kHandshakeLinesPerInterval) {
      ++linesInInterval;
      Log(line);
    } else {
      ++unshownInInterval;
    }
    ArmSummary();
    Publish();
  }
  void ArmSummary() {
    // Setting the expiry again would cancel the wait under way, so a steady flow of refusals could
    // put the summary off without end. The flag lets the first event fix the time.
    if (summaryArmed) return;
    summaryArmed = true;
    summaryTimer.expires_after(options.logInterval);
    summaryTimer.async_wait([this](const asio::error_code& ec) {
      // Cleared first, or the ArmSummary call at the end of this handler would return without
      // doing anything.
      summaryArmed = false;
      if (ec || stopping) return;
      if (refusedInInterval || unshownInInterval) {
        std::string line = "refused " + std::to_string(refusedInInterval) +
                           " connections that had not authenticated (too many at once)";
        if (unshownInInterval) line += ", " + std::to_string(unshownInInterval) + " more failed handshakes not shown";
        Log(line);
      }
      // Taken before the counters are zeroed. Shown lines count as well, so an interval that
      // needed no summary is still followed by a limited one; after a quiet interval the timer
      // rests until the next event.
      const bool busy = refusedInInterval || unshownInInterval || linesInInterval;
      refusedInInterval = unshownInInterval = linesInInterval = 0;
      if (busy) ArmSummary();  // the next interval's lines are limited too
    });
  }

  // The connection counters for other threads.
  void Publish() {
    {
      // Held only while the numbers are copied. The lists are read here too, so this must run on
      // the io thread; waiters are woken after the unlock and can take the mutex at once.
      std::lock_guard lock(statsMutex);
      connStats.pending = pending.size();
      connStats.authenticated = Authenticated();
      connStats.refused = refusedConnections;
      connStats.handshakeFailures = refused.load();
    }
    statsCv.notify_all();
  }

  // Keeps one accept outstanding, each handler starting the next. When Stop closes the acceptor
  // the pending accept completes with an error, and the stopping test ends the chain.
  void AcceptNext() {
    acceptor.async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket socket) {
      if (stopping) return;
      if (!ec) Serve(std::move(socket));
      AcceptNext();
    });
  }

  void Serve(asio::ip::tcp::socket socket) {
    asio::error_code ec;
    // Fails when the peer has already gone. Such connections get an empty address, and so share
    // one per-address budget among themselves.
    const auto remote = socket.remote_endpoint(ec);
    const std::string address = ec ? std::string() : remote.address().to_string();
    const std::string peer = ec ? std::string("viewer") : address + ":" + std::to_string(remote.port());
    Prune();
    if (!RoomFor(address)) {
      socket.close(ec);
      NoteRefused();
      return;
    }
    // Sends small frames without Nagle's delay. The result of setting socket options is not
    // checked: the connection goes on with the system's defaults.
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    if (options.sendBuffer > 0) socket.set_option(asio::socket_base::send_buffer_size(options.sendBuffer), ec);
    Conn conn = tls ? Conn(std::move(socket), *tls) : Conn(std::move(socket));
    StartLink(std::make_shared<ViewerLink>(std::move(conn), Params(), peer, [this](const std::string& l) { Log(l); }),
              address);
  }

  // A WebSocket of the web port: a viewer like one over TCP, whose hello
  // must name the session its path names.
  void ServeWeb(std::shared_ptr<WsPipe> pipe, const std::string& session, const std::string& peer) {
    // Cuts at the last colon, since an IPv6 address has colons of its own: "::1:5000" gives "::1".
    // Without a colon the whole text is the address.
    const std::string address = peer.substr(0, peer.rfind(':'));
    Prune();
    // stopping is tested first, so that a late web socket does not evict a waiting connection
    // while the host shuts down.
    if (stopping || !RoomFor(address)) {
      pipe->Close();
      NoteRefused();
      return;
    }
    auto link = std::make_shared<ViewerLink>(Conn(std::move(pipe), io.get_executor()), Params(), peer,
                                             [this](const std::string& l) { Log(l); });
    // Must come before StartLink, as Route compares the hello with this name.
    link->SetPathSession(session);
    StartLink(link, address);
  }

  // Read anew for each link, so viewers that come after SetLink get the values it stored in
  // options.
  LinkParams Params() const {
    return {options.linkBitsPerSecond, options.linkLatencyMs, options.handshakeTimeout, options.stallTimeout,
            std::max<uint32_t>(1, options.queuedPerViewer)};
  }

  // The link goes into both lists before it starts, so its callbacks find it counted. The failure
  // callback carries a copy of the peer text and does not need the link for its line.
  void StartLink(const std::shared_ptr<ViewerLink>& link, const std::string& address) {
    links.push_back(link);
    pending.push_back({link, address});
    const std::string peer = link->peer();
    link->Start(options.token, options.allowZstd,
                [this](const std::shared_ptr<ViewerLink>& v, Hello hello) { Route(v, std::move(hello)); },
                [this, peer](const std::string& why) { HandshakeFailed(peer + ": " + why); });
    Publish();
  }

  void Route(const std::shared_ptr<ViewerLink>& v, Hello hello) {
    // The link that just authenticated leaves the pending list here, which frees its place for
    // another newcomer.
    Prune();
    Publish();
    // The newcomer is already among the links counted, hence > and not >=: the 256th viewer passes
    // and the 257th is refused.
    if (Authenticated() > kMaxViewers) {
      Log(v->peer() + ": refused, the host has its most viewers");
      ++refused;
      v->Refuse(kRefuseFull, "the host has its most viewers (" + std::to_string(kMaxViewers) + ")");
      return;
    }
    // Only an empty name together with the list option asks for the list. An empty name alone goes
    // on and is refused, since AddSession takes no session without a name.
    if (hello.session.empty() && (hello.options & kOptList)) {
      std::vector<std::string> names;
      for (const auto& [name, s] : sessions) names.push_back(name);
      Log(v->peer() + ": listed the sessions");
      v->Answer(Frame(kSessions, EncodeSessions(names)));
      return;
    }
    // Links without a path session, such as those made by Serve, skip this test.
    if (v->pathSession() && hello.session != *v->pathSession()) {
      Log(v->peer() + ": refused, the hello names another session than the web socket's path");
      ++refused;
      v->Refuse(kRefuseSession, "the hello names another session than the web socket's path");
      return;
    }
    auto it = sessions.find(hello.session);
    if (it == sessions.end()) {
      std::string shown;  // the name is outside input: printable only in logs
      for (char c : hello.session) shown += (c >= 0x20 && c < 0x7F) ? c : '?';
      Log(v->peer() + ": refused, no session named '" + shown + "'");
      ++refused;
      v->Refuse(kRefuseSession, "no session named '" + shown + "'");
      return;
    }
    // The link gets a bare pointer; the runner stays owned by the sessions map, from which no
    // entry is removed while the host lives.
    v->Attach(it->second.get());
    it->second->Join(v, std::move(hello.block), hello.options);
  }

  // Other threads call this without a lock, which works because the map is fixed once the host has
  // started. Null for an unknown name.
  SessionRunner* Find(const std::string& name) const {
    auto it = sessions.find(name);
    return it == sessions.end() ? nullptr : it->second.get();
  }

  static constexpr size_t kMaxViewers = 256;  // authenticated, over all sessions
  static constexpr unsigned kHandshakeLinesPerInterval = 5;

  HostOptions options;
  // Declared before the acceptor and the timer, which are built on it and must be destroyed before
  // it.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor;
  // Declared before web, which holds a bare pointer to this context, so that the web server is
  // destroyed first.
  std::unique_ptr<asio::ssl::context> tls;
  std::unique_ptr<WebServer> web;
  std::map<std::string, std::unique_ptr<SessionRunner>> sessions;
  std::vector<std::weak_ptr<ViewerLink>> links;  // io thread only: every connection
  std::deque<PendingConn> pending;               // io thread only: not authenticated, oldest first
  asio::steady_timer summaryTimer;
  bool summaryArmed = false;
  uint64_t refusedConnections = 0;
  uint64_t refusedInInterval = 0, unshownInInterval = 0, linesInInterval = 0;
  // Guards connStats alone; the lists and plain counters above are kept to the io thread instead.
  mutable std::mutex statsMutex;
  mutable std::condition_variable statsCv;
  ConnectionStats connStats;
  std::thread thread;
  // Set by the thread that calls Stop and read by handlers on the io thread.
  std::atomic<bool> stopping{false};
  std::atomic<uint64_t> refused{0};
  bool started = false;
};

Host::Host(HostOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// The io thread's handlers hold bare pointers to Impl, so the thread must be joined before impl_
// is destroyed.
Host::~Host() { Stop(); }

// On refusal the reason is written to *error unchecked, so error must point to a string.
bool Host::AddSession(SessionConfig config, std::string* error) {
  if (impl_->started) {
    *error = "sessions are added before the host starts";
    return false;
  }
  if (config.name.empty() || config.name.size() > kMaxSessionName) {
    *error = "a session name has 1 to " + std::to_string(kMaxSessionName) + " characters";
    return false;
  }
  if (!config.program) {
    *error = "session " + config.name + " has no program";
    return false;
  }
  if (impl_->sessions.count(config.name)) {
    *error = "two sessions named " + config.name;
    return false;
  }
  // Copied because config is moved into the runner in the same call that needs the name as key.
  const std::string name = config.name;
  impl_->sessions.emplace(name, std::make_unique<SessionRunner>(std::move(config), impl_->options));
  return true;
}

// The steps that report failure come before any thread is started, and started is set only after
// them; a second call on a running host just returns true.
bool Host::Start(std::string* error) {
  Impl& m = *impl_;
  if (m.started) return true;
  if (m.options.token.empty()) {
    *error = "the host needs a token";
    return false;
  }
  if (m.options.tls) {
    // Made before the web server, which is given a pointer to the same context.
    m.tls = ServerTlsContext(*m.options.tls, error);
    if (!m.tls) return false;
  }
  asio::error_code ec;
  const auto address = asio::ip::make_address(m.options.address, ec);
  if (ec) {
    *error = "address " + m.options.address + ": " + ec.message();
    return false;
  }
  const asio::ip::tcp::endpoint ep(address, m.options.port);
  m.acceptor.open(ep.protocol(), ec);
  // Has to be set before bind to have effect. Each step runs only if those before it succeeded, so
  // ec keeps the first failure for the message.
  if (!ec) m.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) m.acceptor.bind(ep, ec);
  if (!ec) m.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    *error = m.options.address + ":" + std::to_string(m.options.port) + ": " + ec.message();
    return false;
  }
  if (m.options.webPort) {
    // Refused paths and unknown pages are not logged: anyone can ask for them.
    WebOptions w{m.options.address, *m.options.webPort, m.options.webRoot, m.tls.get(), SessionFromPath};
    m.web = MakeWebServer(m.io, std::move(w), [&m](std::shared_ptr<WsPipe> p, const std::string& session,
                                                    const std::string& peer) { m.ServeWeb(std::move(p), session, peer); });
    if (!m.web->Start(error)) {
      // The TCP port is already listening by now; closing it keeps viewers from connecting to a
      // host that will not accept them.
      m.acceptor.close(ec);
      return false;
    }
  }
  for (auto& [name, s] : m.sessions) s->Start();
  // Queued before the thread starts, because io.run() returns as soon as it has no work; the
  // outstanding accept keeps it going.
  m.AcceptNext();
  m.started = true;
  m.thread = std::thread([&m] { m.io.run(); });
  return true;
}

uint16_t Host::webPort() const { return impl_->web ? impl_->web->port() : 0; }

uint16_t Host::port() const {
  // Asks the socket rather than the options, so with port 0 configured the caller learns the port
  // the system chose. 0 when the acceptor is not open.
  asio::error_code ec;
  const auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Host::Stop() {
  Impl& m = *impl_;
  // Only the first call on a started host goes on. Since started is tested first, a Stop before
  // Start leaves stopping unset and the host can still be started.
  if (!m.started || m.stopping.exchange(true)) return;
  for (auto& [name, s] : m.sessions) s->Stop();
  // Posted because the acceptor and the links are used by handlers on the io thread.
  asio::post(m.io, [&m] {
    asio::error_code ec;
    m.acceptor.close(ec);
    if (m.web) m.web->Stop();
    for (auto& w : m.links)
      if (auto l = w.lock()) l->Drop("");
  });
  // Let the drops run, then end the loop.
  asio::post(m.io, [&m] { asio::post(m.io, [&m] { m.io.stop(); }); });
  // Waits for the io thread, so Stop must not be called on it, for instance from the log callback,
  // which Route and HandshakeFailed run there.
  if (m.thread.joinable()) m.thread.join();
}

// Returns before the change is made. The options are updated for later links and the present ones
// are told directly, both on the io thread, so no link falls between the two.
void Host::SetLink(uint64_t bitsPerSecond, uint32_t latencyMs) {
  Impl& m = *impl_;
  asio::post(m.io, [&m, bitsPerSecond, latencyMs] {
    m.options.linkBitsPerSecond = bitsPerSecond;
    m.options.linkLatencyMs = latencyMs;
    for (auto& w : m.links)
      if (auto l = w.lock()) l->SetLink(bitsPerSecond, latencyMs);
  });
}

std::vector<std::string> Host::Sessions() const {
  std::vector<std::string> names;
  for (const auto& [name, s] : impl_->sessions) names.push_back(name);
  return names;
}

SessionStats Host::Stats(const std::string& session) const {
  const SessionRunner* s = impl_->Find(session);
  // An unknown session gives default statistics, not an error.
  return s ? s->Stats() : SessionStats{};
}

uint64_t Host::refusedHandshakes() const { return impl_->refused.load(); }

ConnectionStats Host::Connections() const {
  // Copied under the lock, so the four numbers come from the same Publish.
  std::lock_guard lock(impl_->statsMutex);
  return impl_->connStats;
}

bool Host::WaitConnections(const std::function<bool(const ConnectionStats&)>& pred,
                           std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->statsMutex);
  // pred runs on the caller's thread with statsMutex held: it must not call Connections(), which
  // takes the same mutex, and while it runs the io thread waits in Publish. At the timeout pred is
  // asked a last time and its answer returned.
  return impl_->statsCv.wait_for(lock, timeout, [&] { return pred(impl_->connStats); });
}

// False for an unknown session as well as for a timeout.
bool Host::Pause(const std::string& session, std::chrono::milliseconds timeout) {
  SessionRunner* s = impl_->Find(session);
  return s && s->Pause(timeout);
}

void Host::Resume(const std::string& session) {
  if (SessionRunner* s = impl_->Find(session)) s->Resume();
}

bool Host::WaitFinished(const std::string& session, std::chrono::milliseconds timeout) {
  SessionRunner* s = impl_->Find(session);
  return s && s->WaitFinished(timeout);
}

// For an unknown session *out is left as it was.
bool Host::Shadow(const std::string& session, ScreenPixels* out) const {
  const SessionRunner* s = impl_->Find(session);
  return s && s->Shadow(out);
}

std::map<std::string, uint64_t> Host::ViewerStreamBytes(const std::string& session) const {
  const SessionRunner* s = impl_->Find(session);
  return s ? s->ViewerStreamBytes() : std::map<std::string, uint64_t>{};
}

bool Host::WaitStats(const std::string& session, const std::function<bool(const SessionStats&)>& pred,
                     std::chrono::milliseconds timeout) const {
  const SessionRunner* s = impl_->Find(session);
  return s && s->WaitStats(pred, timeout);
}

ULONG ClientDataToDriver(VXINSTANCE* pvx, std::span<const BYTE> message) {
  // An empty message or a missing instance never reaches the driver; 0 is returned in its place.
  if (pvx == nullptr || message.empty()) return 0;
  return DrvClientData(pvx, message.data(), static_cast<ULONG>(message.size()));
}

std::string CompareScreens(const ScreenPixels& shadow, const SURFOBJ* screen) {
  if (screen == nullptr) return "the viewer has no screen";
  // Size and format are compared first, since the loops below use the shadow's bounds to read both
  // screens.
  if (screen->sizlBitmap.cx != shadow.width || screen->sizlBitmap.cy != shadow.height ||
      screen->iBitmapFormat != shadow.format)
    return "viewer screen " + std::to_string(screen->sizlBitmap.cx) + "x" + std::to_string(screen->sizlBitmap.cy) +
           " format " + std::to_string(screen->iBitmapFormat) + ", shadow screen " + std::to_string(shadow.width) +
           "x" + std::to_string(shadow.height) + " format " + std::to_string(shadow.format);
  for (LONG y = 0; y < shadow.height; ++y)
    for (LONG x = 0; x < shadow.width; ++x) {
      // Rows lie one after another, top first: at width 640, pixel (5, 2) is entry 2 * 640 + 5 =
      // 1285. The factors are widened before multiplying so the product is not limited to LONG's
      // range.
      const ULONG want = shadow.pixels[static_cast<size_t>(y) * static_cast<size_t>(shadow.width) + static_cast<size_t>(x)];
      const ULONG got = vx::client::PixelIndex(screen, x, y);
      if (got != want)
        return "first differing pixel (" + std::to_string(x) + ", " + std::to_string(y) + "): viewer " +
               std::to_string(got) + ", shadow screen " + std::to_string(want);
    }
  // Empty text means the screens match, so callers test for emptiness.
  return {};
}

}  // namespace vx::net
