// Several hosts behind HAProxy, configured by the shipped docs/fleet.haproxy.cfg
// (its ports replaced by free ones): native viewers over WebSocket through
// the balancer, each session's viewers all on one host, a reconnection on
// the same host, and a stopped host taking only its own sessions.
#include "../poll.h"
#include "net_util.h"

#include <asio.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

extern char** environ;

namespace vx::net::test {
namespace {

namespace fs = std::filesystem;

uint16_t FreePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

bool Accepts(uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  asio::error_code ec;
  s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

void Replace(std::string* s, const std::string& from, const std::string& to) {
  const auto at = s->find(from);
  ASSERT_NE(at, std::string::npos) << from << " is not in the shipped configuration";
  s->replace(at, from.size(), to);
}

// HAProxy on the shipped configuration, in the foreground, ended at the end.
class Balancer {
 public:
  Balancer(uint16_t front, uint16_t host1, uint16_t host2) : front_(front) {
    std::ifstream in(std::string(VX_SOURCE_DIR) + "/docs/fleet.haproxy.cfg");
    std::string cfg{std::istreambuf_iterator<char>(in), {}};
    Replace(&cfg, "127.0.0.1:8080", "127.0.0.1:" + std::to_string(front));
    Replace(&cfg, "127.0.0.1:8081", "127.0.0.1:" + std::to_string(host1));
    Replace(&cfg, "127.0.0.1:8082", "127.0.0.1:" + std::to_string(host2));
    file_ = fs::temp_directory_path() / ("vexlane-fleet-" + std::to_string(getpid()) + ".cfg");
    std::ofstream(file_) << cfg;
    const std::string f = file_.string();
    char* argv[] = {const_cast<char*>("haproxy"), const_cast<char*>("-db"), const_cast<char*>("-q"),
                    const_cast<char*>("-f"), const_cast<char*>(f.c_str()), nullptr};
    if (posix_spawnp(&pid_, "haproxy", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~Balancer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    fs::remove(file_);
  }
  // Waits (bounded) until the balancer accepts connections.
  bool Ready() {
    bool accepts = false;
    vx::test::Eventually([&] {
      if (pid_ <= 0) return true;
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;  // the balancer ended
      return pid_ <= 0 || (accepts = Accepts(front_));
    }, 10s);
    return accepts;
  }

 private:
  uint16_t front_;
  fs::path file_;
  pid_t pid_ = -1;
};

HostOptions HostOn(uint16_t webPort, const fs::path& page) {
  HostOptions o;
  o.webPort = webPort;
  o.webRoot = page.string();
  return o;
}

// Names the shipped ring spreads over both hosts.
const std::array<std::string, 6> kSessions = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot"};

class FleetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const uint16_t w1 = FreePort(), w2 = FreePort(), front = FreePort();
    // The balancer's health check asks for the page; the viewers here are native.
    fs::create_directories(page_);
    std::ofstream(page_ / "index.html") << "<!doctype html><title>vexlane</title>\n";
    hosts_[0] = std::make_unique<Served>(HostOn(w1, page_));
    hosts_[1] = std::make_unique<Served>(HostOn(w2, page_));
    for (auto& h : hosts_) {
      for (const std::string& s : kSessions) h->Add(s, Demo());
      h->Start();
    }
    balancer_ = std::make_unique<Balancer>(front, w1, w2);
    ASSERT_TRUE(balancer_->Ready()) << "haproxy did not start";
    front_ = front;
  }

  std::unique_ptr<Viewer> Through(const std::string& session) {
    ViewerOptions o;
    o.host = "127.0.0.1";
    o.port = front_;
    o.session = session;
    o.webPath = "/session/" + session;
    o.token = kToken;
    o.prefs = vx::client::PrefsFor(true, {640, 480});
    auto v = std::make_unique<Viewer>(o);
    std::string error;
    EXPECT_TRUE(v->Connect(&error)) << session << ": " << error;
    v->Start();
    return v;
  }

  // The host whose session has viewers; -1 when none or both.
  int Home(const std::string& session) {
    const uint64_t a = hosts_[0]->host().Stats(session).joins, b = hosts_[1]->host().Stats(session).joins;
    return a && !b ? 0 : b && !a ? 1 : -1;
  }

  // At a quiet point of the session on its host, its viewers have received
  // all the host queued for them and show the shadow screen.
  void ExpectMatch(int home, const std::string& session, const std::vector<Viewer*>& viewers) {
    Host& host = hosts_[home]->host();
    ASSERT_TRUE(host.Pause(session, 30s)) << session;
    ScreenPixels shadow;
    ASSERT_TRUE(host.Shadow(session, &shadow));
    uint64_t queued = 0;
    for (const auto& [peer, bytes] : host.ViewerStreamBytes(session)) queued += bytes;
    const auto received = [&] {
      uint64_t n = 0;
      for (Viewer* v : viewers) n += v->stats().streamBytes;
      return n;
    };
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (received() < queued && std::chrono::steady_clock::now() < deadline) viewers[0]->WaitForBytes(~0ull, 10ms);
    EXPECT_EQ(received(), queued) << session;
    for (Viewer* v : viewers)
      v->WithDecoder([&](const vx::client::Decoder& d) {
        EXPECT_FALSE(d.failed()) << d.error()->message();
        EXPECT_EQ(CompareScreens(shadow, d.state().screen.surface()), "") << session;
      });
    host.Resume(session);
  }

  void TearDown() override { fs::remove_all(page_); }

  // The host a session's viewers reached, once `joins` have joined there.
  int WaitHome(const std::string& session, uint64_t joins) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline)
      for (int h = 0; h < 2; ++h)
        if (hosts_[h]->host().WaitStats(session, [&](const SessionStats& st) { return st.joins >= joins; }, 10ms))
          return Home(session);
    return -1;
  }

  fs::path page_ = fs::temp_directory_path() / ("vexlane-fleet-page-" + std::to_string(getpid()));
  std::array<std::unique_ptr<Served>, 2> hosts_;
  std::unique_ptr<Balancer> balancer_;
  uint16_t front_ = 0;
};

TEST_F(FleetTest, EachSessionHasOneHomeThatKeepsItsViewersAndOutlivesTheOtherHost) {
  std::map<std::string, std::vector<std::unique_ptr<Viewer>>> viewers;
  for (const std::string& s : kSessions) {
    viewers[s].push_back(Through(s));
    viewers[s].push_back(Through(s));  // a shadow
  }
  std::array<std::vector<std::string>, 2> homed;
  for (const std::string& s : kSessions) {
    const int home = WaitHome(s, 2);
    ASSERT_GE(home, 0) << s << " has not both viewers on one host";
    homed[home].push_back(s);
    ExpectMatch(home, s, {viewers[s][0].get(), viewers[s][1].get()});
  }
  ASSERT_FALSE(homed[0].empty());
  ASSERT_FALSE(homed[1].empty());

  // A viewer that goes and comes back reaches the same host.
  const std::string again = homed[1].front();
  viewers[again][0]->Close();
  viewers[again][0] = Through(again);
  EXPECT_TRUE(hosts_[1]->host().WaitStats(again, [](const SessionStats& st) { return st.joins == 3 && st.viewers == 2; }, 10s));
  EXPECT_EQ(Home(again), 1);
  ExpectMatch(1, again, {viewers[again][0].get(), viewers[again][1].get()});

  // The first host stops: its viewers end, the second's go on untouched.
  hosts_[0]->host().Stop();
  for (const std::string& s : homed[0])
    for (auto& v : viewers[s]) EXPECT_TRUE(v->WaitClosed(10s)) << s;
  for (const std::string& s : homed[1]) {
    for (auto& v : viewers[s]) EXPECT_FALSE(v->closed()) << s << ": " << v->error();
    EXPECT_EQ(hosts_[1]->host().Stats(s).viewers, 2u) << s;
    ExpectMatch(1, s, {viewers[s][0].get(), viewers[s][1].get()});
  }
}

}  // namespace
}  // namespace vx::net::test
