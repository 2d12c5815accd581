// The host and the viewer on loopback: viewers match the shadow screen for
// every scene, as shadows and after reconnections; bad viewers are refused
// or dropped while a good one goes on matching; TLS; a soak of viewers
// joining and leaving a looped scene.
#include "net_util.h"

#include <vxnet/security.h>
#include <vxnet/transport.h>

#include <asio.hpp>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <thread>

namespace vx::net::test {
namespace {

namespace fs = std::filesystem;

// ---- every scene, plain and compressed --------------------------------------

// A scene that sends client data messages speaks for its own clients (their
// persistent stores); a viewer that joins over the network is another client.
bool SpeaksForItsClients(const fs::path& file) {
  // A file that cannot be opened yields no lines and so returns false; it stays in the list, and
  // loading it is left to the test.
  std::ifstream in(file);
  std::string line;
  // rfind with position 0 looks only at the start of the line, so an indented "clientdata" or one
  // mentioned later in a line does not count.
  while (std::getline(in, line))
    if (line.rfind("clientdata", 0) == 0) return true;
  return false;
}

// The list becomes the test parameters, so it is built before the tests run. The iterator takes no
// error code: a missing scenes directory throws here instead of failing a single test.
std::vector<std::string> SceneFiles() {
  std::vector<std::string> files{std::string(VX_SOURCE_DIR) + "/scenes/demo.scene"};
  for (const auto& e : fs::directory_iterator(std::string(VX_SOURCE_DIR) + "/tests/scenes"))
    if (e.path().extension() == ".scene" && !SpeaksForItsClients(e.path())) files.push_back(e.path().string());
  // Directory order is unspecified; sorting keeps the order of the parameterised tests the same
  // from run to run.
  std::sort(files.begin(), files.end());
  return files;
}

// A short scene with waits, so that it loops many times during the soak.
SceneRef ShortScene() {
  auto scene = std::make_shared<vx::tool::Scene>();
  vx::tool::SceneError e;
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value.
  EXPECT_TRUE(vx::tool::ParseScene(R"(connect c colors=256 res=640x480
brush red solid #FF0000
brush blue solid #0000FF
brush cross hatch cross fg=#0000FF bg=#FFFF00
paint clip=0,0,640,480 brush=red
wait 1
paint clip=100,100,300,200 brush=blue
bitblt dst=0,0,640,40 rop=patinvert brush=cross
wait 1
copybits dst=200,200,400,300 src=screen at=100,100
paint clip=50,300,600,400 brush=cross mix=xorpen
)", "short.scene", nullptr, scene.get(), &e)) << e.message();
  return scene;
}

// The parameter pairs a scene file's path with whether the viewer asks for compression.
class SceneOverTcp : public ::testing::TestWithParam<std::tuple<std::string, bool>> {};

TEST_P(SceneOverTcp, ViewerMatchesTheShadowScreen) {
  const auto& [file, zstd] = GetParam();
  auto scene = std::make_shared<vx::tool::Scene>();
  vx::tool::SceneError e;
  ASSERT_TRUE(vx::tool::LoadSceneFile(file, scene.get(), &e)) << e.message();
  Served s;
  s.Add("s", scene);
  s.Start();
  auto v = s.Join("s", FirstClientPrefs(*scene), zstd);
  // Checked both ways: compression asked for must be agreed on, and compression not asked for must
  // stay off.
  EXPECT_EQ(v->compressed(), zstd);
  ASSERT_TRUE(s.host().WaitFinished("s", 30s)) << s.host().Stats("s").error;
  EXPECT_EQ(s.host().Stats("s").error, "");
  s.ExpectMatch("s", {v.get()});
  // Keeps the match from passing trivially on a scene that sent no drawing at all.
  EXPECT_GT(s.host().Stats("s").opsSent, 0u);
}

// Combine runs each file twice, so demo.scene becomes demo_plain and demo_zstd. The name is made
// from the file's stem alone: stems must be distinct across both scene directories and hold only
// letters, digits and underscores, or the test framework rejects them.
INSTANTIATE_TEST_SUITE_P(Scenes, SceneOverTcp, ::testing::Combine(::testing::ValuesIn(SceneFiles()), ::testing::Bool()),
                         [](const auto& info) {
                           return fs::path(std::get<0>(info.param)).stem().string() +
                                  (std::get<1>(info.param) ? "_zstd" : "_plain");
                         });

// ---- shadows and reconnections ----------------------------------------------

TEST(Host, ShadowLeaveAndReconnectionMatchAndKeepThePicture) {
  Served s;
  s.Add("demo", Demo());
  s.Start();
  const auto prefs = FirstClientPrefs(*Demo());
  auto a = s.Join("demo", prefs);
  // The scene has to be over before the picture is kept in "before"; later drawing would make the
  // comparison at the end meaningless.
  ASSERT_TRUE(s.host().WaitFinished("demo", 30s));
  ScreenPixels before;
  s.ExpectMatch("demo", {a.get()}, &before);

  // A shadow with smaller caches joins: both match.
  auto b = s.Join("demo", vx::client::PrefsFor(true, {800, 600}, 256 * 1024, 4096));
  s.ExpectMatch("demo", {a.get(), b.get()});

  // The first leaves; the shadow stays and matches.
  a->Close();
  // Close acts on the viewer's side, and the host notices in its own time, so the test waits for
  // the count to fall before it compares the remaining viewer.
  ASSERT_TRUE(s.host().WaitStats("demo", [](const SessionStats& st) { return st.viewers == 1; }, 10s));
  s.ExpectMatch("demo", {b.get()});

  // Everyone leaves; a reconnection sees the picture the session had.
  b->Close();
  ASSERT_TRUE(s.host().WaitStats("demo", [](const SessionStats& st) { return st.viewers == 0; }, 10s));
  auto c = s.Join("demo", prefs);
  ScreenPixels after;
  s.ExpectMatch("demo", {c.get()}, &after);
  // No viewer was connected when c joined and the scene had already ended, so c's pixels can only
  // come from what the host kept.
  EXPECT_EQ(after.pixels, before.pixels);
  // joins adds up over the session's life and does not fall when a viewer leaves: a, b and c make
  // 3.
  EXPECT_EQ(s.host().Stats("demo").joins, 3u);
}

TEST(Host, SessionsOfOneHostAreApart) {
  auto colours16 = std::make_shared<vx::tool::Scene>();
  vx::tool::SceneError e;
  ASSERT_TRUE(vx::tool::LoadSceneFile(std::string(VX_SOURCE_DIR) + "/tests/scenes/colours16.scene", colours16.get(), &e))
      << e.message();
  Served s;
  s.Add("demo", Demo());
  s.Add("sixteen", colours16);
  s.Start();
  auto a = s.Join("demo", FirstClientPrefs(*Demo()));
  auto b = s.Join("sixteen", FirstClientPrefs(*colours16));
  ASSERT_TRUE(s.host().WaitFinished("demo", 30s));
  ASSERT_TRUE(s.host().WaitFinished("sixteen", 30s));
  s.ExpectMatch("demo", {a.get()});
  s.ExpectMatch("sixteen", {b.get()});
  // One viewer in each session: a join is counted only where it was made.
  EXPECT_EQ(s.host().Stats("demo").viewers, 1u);
  EXPECT_EQ(s.host().Stats("sixteen").viewers, 1u);
}

TEST(Host, RefusesWhatTheSessionCannotTake) {
  HostOptions o;
  o.maxViewers = 1;
  Served s(o);
  s.Add("demo", Demo());
  s.Start();
  auto a = s.Join("demo", FirstClientPrefs(*Demo()));
  struct Case {
    const char* what;
    std::string session;
    vx::client::ClientPrefs prefs;
    uint8_t code;
    std::string text;  // in the refusal
  };
  auto wrongVersion = FirstClientPrefs(*Demo());
  wrongVersion.versionLow = 2;
  wrongVersion.versionHigh = 3;
  const Case cases[] = {
      {"unknown session", "nosuch", FirstClientPrefs(*Demo()), kRefuseSession, "no session named 'nosuch'"},
      {"session full", "demo", FirstClientPrefs(*Demo()), kRefuseFull, "session demo is full (1 viewer)"},
  };
  for (const Case& c : cases) {
    Viewer v(s.ViewerFor(c.session, c.prefs));
    std::string error;
    EXPECT_FALSE(v.Connect(&error)) << c.what;
    EXPECT_EQ(v.refusal(), c.code) << c.what << ": " << error;
    EXPECT_NE(error.find(c.text), std::string::npos) << c.what << ": " << error;
  }
  ASSERT_TRUE(s.host().WaitFinished("demo", 30s));
  s.ExpectMatch("demo", {a.get()});
}

TEST(Host, ADriverRefusalReachesTheViewer) {
  Served s;
  s.Add("demo", Demo());
  s.Start();
  auto prefs = FirstClientPrefs(*Demo());
  prefs.versionLow = 2;
  prefs.versionHigh = 3;
  Viewer v(s.ViewerFor("demo", prefs));
  std::string error;
  EXPECT_FALSE(v.Connect(&error));
  EXPECT_EQ(v.refusal(), kRefuseDriver) << error;
  // A viewer the driver turns down is not counted as joined, although its session exists and has
  // room.
  EXPECT_EQ(s.host().Stats("demo").joins, 0u);
}

// ---- viewer to host messages ------------------------------------------------

// A recorded session keeps every byte its driver wrote, which is the stream
// its one viewer received, starting with the INIT of its connection.
TEST(Host, ARecordedSessionKeepsTheDriversStream) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("vexlane-record-" + std::to_string(::getpid()) + ".stream")).string();
  HostOptions o;
  o.records["demo"] = path;
  {
    Served s(o);
    s.Add("demo", Demo());
    s.Start();
    auto v = s.Join("demo", FirstClientPrefs(*Demo()));
    ASSERT_TRUE(s.host().WaitFinished("demo", 60s));
    s.ExpectMatch("demo", {v.get()});
    const uint64_t written = s.host().Stats("demo").bytesWritten;
    s.host().Stop();
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(bytes.size(), written);
    EXPECT_EQ(bytes.size(), v->stats().streamBytes);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 0x83) << "INIT first";
  }
  std::filesystem::remove(path);
}

TEST(Host, ClientDataGoesToTheDriverHookOrIsRefused) {
  for (const bool hook : {false, true}) {
    HostOptions o;
    std::atomic<int> delivered{0};
    if (hook) o.clientData = [&](VXINSTANCE* pvx, std::span<const BYTE> m) {
      EXPECT_NE(pvx, nullptr);
      EXPECT_EQ(m.size(), 9u);
      ++delivered;
      return ULONG{1};
    };
    Served s(o);
    s.Add("demo", Demo());
    s.Start();
    auto v = s.Join("demo", FirstClientPrefs(*Demo()));
    const uint8_t remove[9] = {3, 1, 2, 3, 4, 5, 6, 7, 8};
    v->SendClientData(remove);
    v->SendPointer(100, 50);
    // A scene takes no keyboard or mouse buttons: they are counted and ignored.
    v->SendKey({0x61, true});
    v->SendButton({1, true, 10, 20});
    ASSERT_TRUE(s.host().WaitStats("demo", [&](const SessionStats& st) {
      return st.clientData + st.clientDataRefused == 1 && st.pointerMoves == 1 && st.inputIgnored == 2;
    }, 10s));
    const SessionStats st = s.host().Stats("demo");
    EXPECT_EQ(st.inputEvents, 0u);
    EXPECT_EQ(st.clientData, hook ? 1u : 0u);
    EXPECT_EQ(st.clientDataRefused, hook ? 0u : 1u);
    EXPECT_EQ(delivered.load(), hook ? 1 : 0);
    s.ExpectMatch("demo", {v.get()});
  }
}

// ---- bad viewers -------------------------------------------------------------

// A viewer that speaks the transport by hand.
class RawViewer {
 public:
  explicit RawViewer(uint16_t port, int receiveBuffer = 0) : socket_(io_) {
    socket_.open(asio::ip::tcp::v4());
    if (receiveBuffer) socket_.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
    timeval tv{20, 0};  // a bound on every read: the test fails instead of hanging
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    socket_.connect({asio::ip::address_v4::loopback(), port});
  }
  void Send(std::span<const uint8_t> bytes) { asio::write(socket_, asio::buffer(bytes.data(), bytes.size())); }
  // False once the connection is closed or shut down.
  bool TrySend(std::span<const uint8_t> bytes) {
    asio::error_code ec;
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }
  // Ends the connection under a write blocked in another thread.
  void Shutdown() { ::shutdown(socket_.native_handle(), SHUT_RDWR); }
  // Everything until the host closes.
  std::vector<uint8_t> ReadToEnd() {
    std::vector<uint8_t> all;
    uint8_t buf[4096];
    for (;;) {
      asio::error_code ec;
      const size_t n = socket_.read_some(asio::buffer(buf), ec);
      all.insert(all.end(), buf, buf + n);
      if (ec) break;
    }
    return all;
  }
  // The next whole message.
  bool ReadMessage(Header* h, std::vector<uint8_t>* payload) {
    std::array<uint8_t, kHeaderSize> head;
    asio::error_code ec;
    asio::read(socket_, asio::buffer(head), ec);
    if (ec) return false;
    *h = ParseHeader(head);
    payload->resize(h->length);
    asio::read(socket_, asio::buffer(*payload), ec);
    return !ec;
  }

 private:
  // Declared before the socket, which is built on it and must be destroyed first.
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
};

// A hello that is valid except for what the caller passes in, so a refusal can be traced to the
// token or the session. The default session is the one the BadViewers fixture serves.
std::vector<uint8_t> HelloFrame(const std::string& token, const std::string& session = "loop") {
  Hello h;
  h.token = token;
  h.session = session;
  h.block = vx::client::BuildClientBlock(FirstClientPrefs(*Demo()));
  return Frame(kHello, EncodeHello(h));
}

// Only a refusal of this code, then the end: nothing of any session.
void ExpectOnlyRefusal(const std::vector<uint8_t>& got, uint8_t code, const char* what) {
  // The code is the first byte after the header, so at least one payload byte must be there before
  // it is read. The assertion returns from this helper only, not from the test that called it.
  ASSERT_GE(got.size(), kHeaderSize + 1) << what;
  const Header h = ParseHeader(std::span<const uint8_t, kHeaderSize>(got.data(), kHeaderSize));
  EXPECT_EQ(h.type, kRefuse) << what;
  // The exact size matters: a welcome or any stream byte sent along with the refusal would make
  // the total larger.
  EXPECT_EQ(got.size(), kHeaderSize + h.length) << what << ": bytes after the refusal";
  EXPECT_EQ(got[kHeaderSize], code) << what;
}

// Each test runs beside a healthy viewer of a looped session. TearDown checks that this viewer is
// still open and matching, so every bad connection is also tested for harm to its neighbour.
class BadViewers : public ::testing::Test {
 protected:
  void SetUp() override {
    HostOptions o;
    // Kept short because the truncated and silent handshakes each have to wait it out.
    o.handshakeTimeout = 500ms;
    s_ = std::make_unique<Served>(o);
    s_->Add("loop", Demo(), true);
    s_->Start();
    good_ = s_->Join("loop", FirstClientPrefs(*Demo()));
  }
  void TearDown() override {
    s_->ExpectMatch("loop", {good_.get()});
    EXPECT_FALSE(good_->closed()) << good_->error();
  }
  // The order counts: good_ is destroyed before the host it is connected to.
  std::unique_ptr<Served> s_;
  std::unique_ptr<Viewer> good_;
};

TEST_F(BadViewers, HandshakesThatFailAreRefusedWithNothingOfAnySession) {
  const std::vector<uint8_t> valid = HelloFrame(kToken);
  // The length follows the type byte, low byte first: 0, 0, 0x10, 0 is 0x100000, or 1048576. No
  // payload is ever sent, so the refusal must come from the announced length alone.
  std::vector<uint8_t> bigHello = {kHello, 0, 0, 0x10, 0};  // 1 MB announced
  struct Case {
    const char* what;
    std::vector<uint8_t> send;
    int code;  // the refusal, or -1: closed without a word
  } cases[] = {
      {"wrong token", HelloFrame(std::string(kToken.size(), 'x')), kRefuseAuth},
      {"missing token", HelloFrame(""), kRefuseAuth},
      {"wrong token, unknown session", HelloFrame("nope", "nosuch"), kRefuseAuth},
      {"garbage instead of a hello", std::vector<uint8_t>(64, 0xFF), kRefuseMalformed},
      {"oversized hello", bigHello, kRefuseMalformed},
      {"truncated hello (timed out)", std::vector<uint8_t>(valid.begin(), valid.begin() + 12), -1},
      {"truncated header (timed out)", std::vector<uint8_t>(valid.begin(), valid.begin() + 3), -1},
      {"nothing at all (timed out)", {}, -1},
  };
  // A wrong token with an unknown session must give the token's refusal: the token is judged
  // first, and a caller without it does not learn which sessions exist.
  for (const Case& c : cases) {
    RawViewer raw(s_->port());
    raw.Send(c.send);
    const std::vector<uint8_t> got = raw.ReadToEnd();
    if (c.code < 0) EXPECT_TRUE(got.empty()) << c.what << ": " << got.size() << " bytes";
    else ExpectOnlyRefusal(got, static_cast<uint8_t>(c.code), c.what);
  }
  // The one join is the fixture's own viewer.
  EXPECT_EQ(s_->host().Stats("loop").joins, 1u);
  // Of the 8 cases 5 are refused with a code, so the floor of 7 also needs at least two of the
  // three timeouts to be counted.
  EXPECT_GE(s_->host().refusedHandshakes(), std::size(cases) - 1);
}

TEST_F(BadViewers, MalformedMessagesAfterTheHandshakeDropTheViewer) {
  struct Case {
    const char* what;
    std::vector<uint8_t> send;
  } cases[] = {
      {"garbage", std::vector<uint8_t>(32, 0x55)},
      {"a second hello", HelloFrame(kToken)},
      {"oversized client data", {kClientData, 0, 0, 0x10, 0}},
      {"pointer of 3 bytes", {kPointer, 3, 0, 0, 0, 1, 2, 3}},
      {"empty client data", {kClientData, 0, 0, 0, 0}},
      {"key of 4 bytes", {kKey, 4, 0, 0, 0, 0x61, 0, 0, 0}},
      {"key pressed 2", {kKey, 5, 0, 0, 0, 0x61, 0, 0, 0, 2}},
      {"button 6", {kButton, 6, 0, 0, 0, 6, 1, 0, 0, 0, 0}},
      {"button 0", {kButton, 6, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"button of 7 bytes", {kButton, 7, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0}},
  };
  uint64_t dropped = 0;
  for (const Case& c : cases) {
    RawViewer raw(s_->port());
    raw.Send(HelloFrame(kToken));
    Header h;
    std::vector<uint8_t> payload;
    ASSERT_TRUE(raw.ReadMessage(&h, &payload)) << c.what;
    ASSERT_EQ(h.type, kWelcome) << c.what;
    raw.Send(c.send);
    raw.ReadToEnd();  // the host closes
    ++dropped;
    EXPECT_TRUE(s_->host().WaitStats("loop", [&](const SessionStats& st) { return st.dropped == dropped; }, 10s))
        << c.what;
  }
}

// Connections that say nothing, held open and opened again as soon as the
// host closes them, from an io thread of their own; bounded in count.
class IdleCrowd {
 public:
  IdleCrowd(uint16_t port, size_t n, uint64_t maxOpens) : port_(port), maxOpens_(maxOpens) {
    for (size_t i = 0; i < n; ++i) sockets_.push_back(std::make_unique<asio::ip::tcp::socket>(io_));
    for (size_t i = 0; i < n; ++i) Open(i);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~IdleCrowd() {
    io_.stop();
    thread_.join();
  }
  uint64_t opens() const { return opens_.load(); }

 private:
  void Open(size_t i) {
    if (opens_++ >= maxOpens_) return;
    auto& s = *sockets_[i];
    asio::error_code ec;
    s.close(ec);
    s.async_connect({asio::ip::address_v4::loopback(), port_}, [this, i](const asio::error_code& e) {
      if (e) return Open(i);
      sockets_[i]->async_read_some(asio::buffer(buf_), [this, i](const asio::error_code&, size_t) { Open(i); });
    });
  }

  asio::io_context io_;
  uint16_t port_;
  uint64_t maxOpens_;
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> sockets_;
  std::array<uint8_t, 1> buf_{};
  std::atomic<uint64_t> opens_{0};
  std::thread thread_;
};

// Enough descriptors for both ends of n connections (the soft limit raised
// towards the hard one); the number of connections that fit.
size_t RaiseDescriptorLimit(size_t n) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  const rlim_t want = static_cast<rlim_t>(2 * n + 256);
  if (rl.rlim_cur < want) {
    rl.rlim_cur = std::min(want, rl.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &rl);
    ::getrlimit(RLIMIT_NOFILE, &rl);
  }
  return std::min<size_t>(n, rl.rlim_cur > 256 ? static_cast<size_t>((rl.rlim_cur - 256) / 2) : 0);
}

// Five hundred connections without the token, held open and reopened as
// the host closes them, keep no viewer out, on the plain and the TLS port;
// the host's log gets a summary, not a line for each.
class Crowd : public ::testing::TestWithParam<bool> {};

TEST_P(Crowd, IdleConnectionsKeepNoViewerOut) {
  const size_t n = RaiseDescriptorLimit(500);
  ASSERT_GE(n, 200u) << "too few file descriptors";
  HostOptions o;
  if (GetParam()) {
    const fs::path dir = OutputDir("crowdtls");
    o.tls = TlsFiles{(dir / "cert.pem").string(), (dir / "key.pem").string()};
    std::string error;
    ASSERT_TRUE(MakeSelfSigned(*o.tls, &error)) << error;
  }
  o.logInterval = 100ms;
  std::mutex logMutex;
  std::condition_variable logged;
  std::vector<std::string> lines;
  o.log = [&](const std::string& l) {
    {
      std::lock_guard lock(logMutex);
      lines.push_back(l);
    }
    logged.notify_all();
  };
  Served s(o);
  const SceneRef scene = ShortScene();
  s.Add("loop", scene, true);
  s.Start();
  IdleCrowd crowd(s.port(), n, 20 * n);
  // The crowd has filled the places for connections that did not
  // authenticate, and goes on pushing.
  ASSERT_TRUE(s.host().WaitConnections([&](const ConnectionStats& c) { return c.refused >= n; }, 30s))
      << s.host().Connections().refused;
  const uint64_t before = s.host().Connections().refused;
  // A viewer that speaks at once gets through. Retried a few times: a
  // viewer stalled between its connect and its hello for as long as the
  // crowd takes to fill its address's places again is one of the crowd.
  std::unique_ptr<Viewer> v;
  std::string error;
  for (int attempt = 0; attempt < 10 && !v; ++attempt) {
    auto candidate = std::make_unique<Viewer>(s.ViewerFor("loop", FirstClientPrefs(*scene)));
    if (candidate->Connect(&error)) v = std::move(candidate);
  }
  ASSERT_TRUE(v) << error;
  v->Start();
  const uint64_t loops = s.host().Stats("loop").loops;
  ASSERT_TRUE(s.host().WaitStats("loop", [&](const SessionStats& st) { return st.loops > loops; }, 30s));
  s.ExpectMatch("loop", {v.get()});
  EXPECT_GT(s.host().Connections().refused, before) << "the crowd stopped before the viewer joined";
  EXPECT_LE(s.host().Connections().pending, o.maxPending);
  // A summary comes; far fewer lines than refused connections.
  std::unique_lock lock(logMutex);
  ASSERT_TRUE(logged.wait_for(lock, 30s, [&] {
    return std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.find("refused") == 0; });
  }));
  EXPECT_LT(lines.size() * 20, s.host().Connections().refused) << lines.size() << " log lines";
}

INSTANTIATE_TEST_SUITE_P(Ports, Crowd, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "tls" : "plain"; });

TEST(Host, AViewerThatStopsReadingIsDroppedAndTheOthersGoOn) {
  HostOptions o;
  // Small buffers on both sides fill soon once reading stops, and the looped scene keeps producing
  // output, so the one-second stall limit is reached quickly.
  o.window = 16 * 1024;
  o.sendBuffer = 4096;
  o.stallTimeout = 1s;
  Served s(o);
  s.Add("loop", Demo(), true);
  s.Start();
  auto good = s.Join("loop", FirstClientPrefs(*Demo()));
  RawViewer stuck(s.port(), 4096);
  stuck.Send(HelloFrame(kToken));
  // Both conditions are needed: a count of one viewer alone would already hold before the stuck
  // viewer had joined.
  ASSERT_TRUE(s.host().WaitStats(
      "loop", [](const SessionStats& st) { return st.dropped == 1 && st.viewers == 1; }, 30s));
  EXPECT_EQ(s.host().Stats("loop").viewers, 1u);
  s.ExpectMatch("loop", {good.get()});
}

// A slow link holds up the driver's writer, so queued commands wait long
// enough to be painted over and tossed. The link is slow enough (8 bit/s)
// for the queue to fill however fast the machine draws; once commands have
// been tossed it speeds up and the viewer must match.
TEST(Host, ASlowLinkBacksUpIntoTheQueue) {
  std::string text = "connect c colors=256 res=640x480\nbrush a hatch cross fg=#0000FF bg=#FFFF00\n"
                     "brush b hatch fdiagonal fg=#FF0000 bg=#00FF00\n";
  for (int i = 0; i < 120; ++i)
    text += "paint clip=0,0,640,480 brush=" + std::string(i % 2 ? "a" : "b") + "\n";
  const SceneRef scene = ParseText(text, "overpaint.scene");
  HostOptions o;
  o.linkBitsPerSecond = 8;
  o.window = 64;
  Served s(o);
  s.Add("s", scene);
  s.Start();
  auto v = s.Join("s", FirstClientPrefs(*scene), false);
  ASSERT_TRUE(s.host().WaitStats("s", [](const SessionStats& st) { return st.opsTossed > 0; }, 30s));
  s.host().SetLink(0, 0);
  ASSERT_TRUE(s.host().WaitFinished("s", 30s));
  s.ExpectMatch("s", {v.get()});
  const SessionStats st = s.host().Stats("s");
  EXPECT_GT(st.opsTossed, 0u);
  EXPECT_EQ(st.opsRequested, st.opsSent + st.opsTossed);
}

// ---- TLS ---------------------------------------------------------------------

TEST(Host, TlsOnAndOff) {
  const fs::path dir = OutputDir("tls");
  TlsFiles files{(dir / "cert.pem").string(), (dir / "key.pem").string()};
  std::string error;
  ASSERT_TRUE(MakeSelfSigned(files, &error)) << error;
  struct stat st {};
  ASSERT_EQ(::stat(files.keyFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  HostOptions o;
  o.tls = files;
  o.handshakeTimeout = 500ms;
  Served s(o);
  s.Add("demo", Demo());
  s.Start();
  auto v = s.Join("demo", FirstClientPrefs(*Demo()));
  ASSERT_TRUE(s.host().WaitFinished("demo", 30s));
  s.ExpectMatch("demo", {v.get()});

  // Checked against the certificate, with a wrong token, and without TLS.
  ViewerOptions checked = s.ViewerFor("demo", FirstClientPrefs(*Demo()));
  checked.caFile = files.certFile;
  checked.host = "localhost";  // a name of the certificate, as well as its address
  Viewer shadow(checked);
  EXPECT_TRUE(shadow.Connect(&error)) << error;
  shadow.Start();
  checked.host = "127.0.0.1";
  ViewerOptions wrong = checked;
  wrong.token = "wrong";
  Viewer w(wrong);
  EXPECT_FALSE(w.Connect(&error));
  EXPECT_EQ(w.refusal(), kRefuseAuth);
  ViewerOptions plain = checked;
  plain.tls = false;
  Viewer p(plain);
  EXPECT_FALSE(p.Connect(&error));
  EXPECT_EQ(p.refusal(), kRefuseTls) << error;
  EXPECT_NE(error.find("connect with --tls"), std::string::npos) << error;
  s.ExpectMatch("demo", {v.get(), &shadow});

  // A TLS viewer at a host without TLS is told to go without.
  Served clear;
  clear.Add("demo", Demo());
  clear.Start();
  ViewerOptions tls = clear.ViewerFor("demo", FirstClientPrefs(*Demo()));
  tls.tls = true;
  Viewer t(tls);
  EXPECT_FALSE(t.Connect(&error));
  EXPECT_NE(error.find("connect without --tls"), std::string::npos) << error;
}

// A viewer that checks the host's certificate checks the name it connects
// to as well: the same chain for another name is refused.
TEST(Host, TlsCheckedViewersCheckTheHostName) {
  const fs::path dir = OutputDir("tlsname");
  TlsFiles files{(dir / "cert.pem").string(), (dir / "key.pem").string()};
  std::string error;
  ASSERT_TRUE(MakeSelfSigned(files, &error, "DNS:other.example,IP:10.1.2.3")) << error;
  HostOptions o;
  o.tls = files;
  Served s(o);
  s.Add("demo", Demo());
  s.Start();
  ViewerOptions v = s.ViewerFor("demo", FirstClientPrefs(*Demo()));
  v.caFile = files.certFile;
  for (const char* host : {"127.0.0.1", "localhost"}) {
    v.host = host;
    Viewer viewer(v);
    EXPECT_FALSE(viewer.Connect(&error)) << host;
    EXPECT_NE(error.find(std::string("certificate is not for ") + host), std::string::npos) << error;
  }
  // Unchecked, the same host is taken (the viewer warns elsewhere).
  v.caFile.clear();
  Viewer unchecked(v);
  EXPECT_TRUE(unchecked.Connect(&error)) << error;
  EXPECT_TRUE(s.host().WaitStats("demo", [](const SessionStats& st) { return st.joins == 1; }, 10s));
}

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sets environment variables for the life of the object (a temporary home,
// never the real one), then puts them back.
class ScopedEnv {
 public:
  void Set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The token, certificate and key live in the user's configuration folder
// (0700), never the working folder; a second --self-signed keeps the pair
// the first host's viewers check, and makes a new one only when asked.
TEST(Serve, DefaultFilesLiveInTheUsersFolderAndAPairIsKept) {
  const fs::path home = OutputDir("confighome");
  ScopedEnv env;
  env.Set("HOME", home.c_str());
  env.Set("XDG_CONFIG_HOME", nullptr);
  EXPECT_EQ(vx::tool::ConfigDirectory(), home / ".config" / "vexlane");
  env.Set("XDG_CONFIG_HOME", (home / "xdg").c_str());
  EXPECT_EQ(vx::tool::ConfigDirectory(), home / "xdg" / "vexlane");
  std::string cert, key, error;
  ASSERT_TRUE(vx::tool::ConfigFile("cert.pem", &cert, &error)) << error;
  ASSERT_TRUE(vx::tool::ConfigFile("key.pem", &key, &error)) << error;
  EXPECT_EQ(cert, (home / "xdg" / "vexlane" / "cert.pem").string());
  struct stat st {};
  ASSERT_EQ(::stat((home / "xdg" / "vexlane").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const TlsFiles files{cert, key};
  bool made = false;
  ASSERT_TRUE(vx::tool::SelfSignedPair(files, false, &made, &error)) << error;
  EXPECT_TRUE(made);
  const std::string first = FileText(cert);
  ASSERT_TRUE(vx::tool::SelfSignedPair(files, false, &made, &error)) << error;
  EXPECT_FALSE(made);
  EXPECT_EQ(FileText(cert), first);
  ASSERT_TRUE(vx::tool::SelfSignedPair(files, true, &made, &error)) << error;
  EXPECT_TRUE(made);
  EXPECT_NE(FileText(cert), first);
  fs::remove(key);
  EXPECT_FALSE(vx::tool::SelfSignedPair(files, false, &made, &error));
  EXPECT_NE(error.find("--new-cert"), std::string::npos) << error;

  env.Set("HOME", nullptr);
  env.Set("XDG_CONFIG_HOME", "relative");
  EXPECT_TRUE(vx::tool::ConfigDirectory().empty());
  EXPECT_FALSE(vx::tool::ConfigFile("token", &cert, &error));
}

// ---- the viewer against a host that misbehaves --------------------------------

// Accepts one viewer, reads its hello and answers with the given bytes.
class FakeHost {
 public:
  // Port 0 lets the system pick a free port, which port() then reports. The acceptor is already
  // listening when the constructor returns, so a viewer may connect before the thread reaches
  // accept.
  explicit FakeHost(std::vector<uint8_t> answer)
      : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}), answer_(std::move(answer)) {
    thread_ = std::thread([this] {
      asio::error_code ec;
      asio::ip::tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec) return;
      std::array<uint8_t, kHeaderSize> head;
      asio::read(s, asio::buffer(head), ec);
      // The hello is read to its announced length and thrown away; the answer is the same whatever
      // it said.
      std::vector<uint8_t> hello(ParseHeader(head).length);
      asio::read(s, asio::buffer(hello), ec);
      asio::write(s, asio::buffer(answer_), ec);
      // Keep the connection open until the viewer closes it.
      uint8_t buf[256];
      while (!ec) s.read_some(asio::buffer(buf), ec);
    });
  }
  // Waits for the thread, which ends only after a viewer has connected and gone again. A test must
  // therefore connect one and close it before the FakeHost is destroyed.
  ~FakeHost() { thread_.join(); }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<uint8_t> answer_;
  std::thread thread_;
};

TEST(Viewer, EndsWithAClearErrorOnWhatItCannotTake) {
  const uint8_t welcome[2] = {kVersion, 0};
  auto with = [&](std::vector<uint8_t> rest) {
    std::vector<uint8_t> all = Frame(kWelcome, welcome);
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  };
  const uint8_t unknown[3] = {0x55, 1, 2};
  const uint8_t initBadCaps[25] = {0x83, 1, 0, 0, 0x20, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 20, 0, 1, 0, 0x80, 2};
  struct Case {
    const char* what;
    std::vector<uint8_t> answer;
    std::string expect;  // in the viewer's error
  } cases[] = {
      {"unknown command", with(Frame(kStream, unknown)), "undecodable stream: offset 0 (byte 0)"},
      {"bad INIT", with(Frame(kStream, initBadCaps)), "undecodable stream: offset 0 (byte"},
      {"oversized message", with({kStream, 0, 0, 0x20, 0}), "malformed: STREAM of 2097152 bytes"},
      {"unexpected message", with(Frame(kHello, welcome)), "malformed: message type 1 (HELLO)"},
      {"compressed without agreement", with(Frame(kStreamZ, unknown)), "compressed stream not agreed on"},
  };
  // Something that is no vexlane host is named as such.
  const std::string http = "HTTP/1.1 400 Bad Request\r\n\r\n";
  {
    FakeHost fake(std::vector<uint8_t>(http.begin(), http.end()));
    ViewerOptions o;
    o.port = fake.port();
    o.token = kToken;
    Viewer v(o);
    std::string error;
    EXPECT_FALSE(v.Connect(&error));
    EXPECT_NE(error.find("is not a vexlane host: it answered \"HTTP/"), std::string::npos) << error;
  }
  for (const Case& c : cases) {
    FakeHost fake(c.answer);
    ViewerOptions o;
    o.port = fake.port();
    o.token = kToken;
    o.session = "s";
    o.zstd = false;
    Viewer v(o);
    std::string error;
    ASSERT_TRUE(v.Connect(&error)) << c.what << ": " << error;
    v.Start();
    ASSERT_TRUE(v.WaitClosed(10s)) << c.what;
    EXPECT_NE(v.error().find(c.expect), std::string::npos) << c.what << ": " << v.error();
    v.Close();
  }
}

// ---- tokens ------------------------------------------------------------------

TEST(Security, TokensAreLongPrivateAndComparedWhole) {
  const std::string a = NewToken(), b = NewToken();
  // 64 characters for 256 bits means 4 bits in each.
  EXPECT_EQ(a.size(), 64u);  // 256 bits
  EXPECT_NE(a, b);
  const fs::path file = OutputDir("token") / "token";
  std::string error, read;
  ASSERT_TRUE(WriteTokenFile(file.string(), a, &error)) << error;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(ReadTokenFile(file.string(), &read, &error)) << error;
  EXPECT_EQ(read, a);
  EXPECT_TRUE(TokensEqual(a, read));
  EXPECT_FALSE(TokensEqual(a, b));
  // A prefix one character short must fail, so the comparison covers the length as well as the
  // shared characters.
  EXPECT_FALSE(TokensEqual(a, a.substr(0, 63)));
  // Two empty tokens must not count as equal, or a host and a viewer that both lack one would
  // agree.
  EXPECT_FALSE(TokensEqual("", ""));
}

// ---- soak --------------------------------------------------------------------


// A viewer that floods client data is held back: the host keeps at most a
// bounded number of its messages, TCP holds back the rest, the session goes
// on drawing and another viewer matches.
TEST(Host, AClientDataFloodIsHeldBackWhileTheSessionDraws) {
  HostOptions o;
  o.clientData = ClientDataToDriver;
  Served s(o);
  const SceneRef scene = ShortScene();
  s.Add("loop", scene, true);
  s.Start();
  auto good = s.Join("loop", FirstClientPrefs(*scene));
  RawViewer flood(s.port());
  flood.Send(HelloFrame(kToken));
  Header h;
  std::vector<uint8_t> payload;
  ASSERT_TRUE(flood.ReadMessage(&h, &payload));
  ASSERT_EQ(h.type, kWelcome);
  std::vector<uint8_t> handles{4, 255};
  for (uint32_t i = 0; i < 255 * 14; ++i) handles.push_back(static_cast<uint8_t>(i * 7));
  std::vector<uint8_t> batch;
  for (int i = 0; i < 16; ++i) AppendFrame(&batch, kClientData, handles);

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent{0};
  std::thread writer([&] {
    while (!stop && sent < 400'000 && flood.TrySend(batch)) sent += 16;
  });
  const uint64_t most = o.queuedPerViewer;
  EXPECT_TRUE(s.host().WaitStats("loop", [&](const SessionStats& st) { return st.peakQueuedMessages >= most; }, 30s));
  const uint64_t loops = s.host().Stats("loop").loops;
  EXPECT_TRUE(s.host().WaitStats("loop", [&](const SessionStats& st) { return st.loops >= loops + 3; }, 30s));
  s.ExpectMatch("loop", {good.get()});
  const uint64_t during = sent.load();
  stop = true;
  flood.Shutdown();
  writer.join();
  const SessionStats st = s.host().Stats("loop");
  EXPECT_LE(st.peakQueuedMessages, most);
  EXPECT_LE(st.peakQueuedBytes, most * handles.size());
  EXPECT_GT(during, 2 * most) << "the flood did not last while the session drew";
  EXPECT_FALSE(good->closed()) << good->error();
}

TEST(Soak, ViewersJoinAndLeaveALoopedSceneAndAllMatchAtEveryQuietPoint) {
  // A fixed seed gives the same sequence of joins and leaves on every run, so a failing round can
  // be repeated.
  std::mt19937 rng(21);
  // Outlives the inner block on purpose of order: the host stops and is destroyed while viewers
  // are still connected.
  std::vector<std::unique_ptr<Viewer>> viewers;
  {
    Served s;
    const SceneRef scene = ShortScene();
    s.Add("loop", scene, true);
    s.Start();
    const auto prefs = FirstClientPrefs(*scene);
    viewers.push_back(s.Join("loop", prefs));
    for (int round = 0; round < 16; ++round) {
      // Let the scene play on a little: until it has looped once more.
      const uint64_t loops = s.host().Stats("loop").loops;
      ASSERT_TRUE(s.host().WaitStats("loop", [loops](const SessionStats& st) { return st.loops > loops; }, 10s));
      // Keeps between 1 and 4 viewers: a lone viewer always gets company, a fourth always leads to
      // a leave, and with 2 or 3 the generator decides. It is drawn from only in that middle case.
      const bool join = viewers.size() < 2 || (viewers.size() < 4 && rng() % 2 == 0);
      if (join) {
        // Compression is chosen at random, so plain and compressed viewers can share the session.
        viewers.push_back(s.Join("loop", prefs, rng() % 2 == 0));
      } else {
        const size_t i = rng() % viewers.size();
        viewers[i]->Close();
        viewers.erase(viewers.begin() + static_cast<std::ptrdiff_t>(i));
        const uint64_t n = viewers.size();
        // The host must have let go of the closed viewer before the rest are compared.
        ASSERT_TRUE(s.host().WaitStats("loop", [n](const SessionStats& st) { return st.viewers == n; }, 10s));
      }
      std::vector<Viewer*> all;
      for (auto& v : viewers) all.push_back(v.get());
      s.ExpectMatch("loop", all);
      // A fatal failure inside a helper returns only from that helper, so the loop has to stop
      // itself.
      if (HasFatalFailure()) return;
    }
    EXPECT_GT(s.host().Stats("loop").loops, 0u);
    s.host().Stop();
    // Read after Stop, with at least one viewer still connected: the count left at the end must be
    // exactly zero.
    EXPECT_EQ(s.host().Stats("loop").outstandingAtEnd, 0);
  }
}

}  // namespace
}  // namespace vx::net::test
