// The browser viewer's end of the transport, natively: what it sends, what
// it takes from the host in pieces of any size, and what it refuses.
#include <vxweb/viewer.h>

#include <vxnet/transport.h>
#include <vxtool/runner.h>
#include <vxtool/serve.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vx::web {
namespace {

using namespace vx::net;

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<uint8_t> Welcome(uint8_t options = 0) { return Frame(kWelcome, std::vector<uint8_t>{kVersion, options}); }

const std::vector<BYTE>& DemoStream() {
  static const std::vector<BYTE> stream = [] {
    vx::tool::Scene scene;
    std::string error;
    EXPECT_TRUE(vx::tool::LoadDemoScene(&scene, &error)) << error;
    vx::tool::RunOptions o;
    o.locate = false;
    return vx::tool::RunScene(scene, o).stream;
  }();
  return stream;
}

WebViewerOptions Options(const std::string& session = "demo") {
  WebViewerOptions o;
  o.token = "secret";
  o.session = session;
  o.prefs = vx::client::PrefsFor(true, {640, 480});
  return o;
}

TEST(WebViewer, SendsItsHelloAndInputOnlyOnceWelcomed) {
  WebViewer v(Options());
  ASSERT_EQ(v.outbox().size(), 1u);
  const auto& hello = v.outbox().front();
  ASSERT_GE(hello.size(), kHeaderSize);
  EXPECT_EQ(hello[0], kHello);
  Hello h;
  std::string error;
  ASSERT_TRUE(ParseHello(std::span<const uint8_t>(hello).subspan(kHeaderSize), &h, &error)) << error;
  EXPECT_EQ(h.token, "secret");
  EXPECT_EQ(h.session, "demo");
  EXPECT_EQ(h.options, kOptZstd);
  EXPECT_EQ(h.block, vx::client::BuildClientBlock(Options().prefs));
  v.outbox().clear();

  v.Key(0x61, true);  // before WELCOME: nothing goes
  EXPECT_TRUE(v.outbox().empty());
  EXPECT_EQ(v.Receive(Welcome()), kEvWelcome);
  v.Key(0xff0d, true);
  v.Button(3, false, 10, 20);
  v.Button(9, true, 0, 0);  // no such button
  v.Pointer(5, 6);
  ASSERT_EQ(v.outbox().size(), 3u);
  KeyEvent k;
  ButtonEvent b;
  uint16_t x = 0, y = 0;
  EXPECT_TRUE(ParseKey(std::span<const uint8_t>(v.outbox()[0]).subspan(kHeaderSize), &k));
  EXPECT_EQ(k.keysym, 0xff0du);
  EXPECT_TRUE(k.pressed);
  EXPECT_TRUE(ParseButton(std::span<const uint8_t>(v.outbox()[1]).subspan(kHeaderSize), &b));
  EXPECT_EQ(b.button, 3);
  EXPECT_FALSE(b.pressed);
  EXPECT_EQ(b.y, 20);
  EXPECT_TRUE(ParsePointer(std::span<const uint8_t>(v.outbox()[2]).subspan(kHeaderSize), &x, &y));
  EXPECT_EQ(x, 5);
}

TEST(WebViewer, DecodesTheStreamInPiecesAsWholeAndCompressed) {
  const auto& stream = DemoStream();
  ASSERT_FALSE(stream.empty());
  std::vector<uint8_t> whole;
  {
    WebViewer v(Options());
    EXPECT_EQ(v.Receive(Cat({Welcome(), Frame(kStream, stream)})), kEvWelcome | kEvStream);
    EXPECT_EQ(v.decoder().decodedBytes(), stream.size());
    v.RenderScreen(&whole);
    const auto& screen = v.decoder().state().screen;
    ASSERT_GT(screen.width(), 0);
    ASSERT_EQ(whole.size(), static_cast<size_t>(screen.width() * screen.height()) * 4);
  }
  // The same stream compressed in two messages, given one byte at a time.
  const size_t half = stream.size() / 2;
  vx::codec::Compressor c;
  std::vector<uint8_t> z1, z2;
  ASSERT_TRUE(c.Write(std::span<const uint8_t>(stream).first(half), true, &z1));
  ASSERT_TRUE(c.Write(std::span<const uint8_t>(stream).subspan(half), true, &z2));
  const auto bytes = Cat({Welcome(kOptZstd), Frame(kStreamZ, z1), Frame(kStreamZ, z2),
                          Frame(kScene, std::vector<uint8_t>{kSceneEnded})});
  WebViewer v(Options());
  int events = 0;
  for (uint8_t b : bytes) events |= v.Receive({&b, 1});
  EXPECT_EQ(events, kEvWelcome | kEvStream | kEvSceneEnded) << v.error();
  std::vector<uint8_t> pieces;
  v.RenderScreen(&pieces);
  EXPECT_EQ(pieces, whole);
}

TEST(WebViewer, RefusesWhatTheHostMustNotSend) {
  const std::vector<uint8_t> tooLong = {kStream, 0x01, 0x00, 0x10, 0x00};  // 1 MiB + 1
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* error;
  } cases[] = {
      {"stream before welcome", Frame(kStream, std::vector<uint8_t>{0}), "handshake: unexpected STREAM"},
      {"another version", Frame(kWelcome, std::vector<uint8_t>{2, 0}), "another transport version"},
      {"too long", Cat({Welcome(), tooLong}), "malformed: STREAM"},
      {"unknown type", Cat({Welcome(), Frame(99, {})}), "type 99"},
      {"a viewer's message", Cat({Welcome(), Frame(kHello, {})}), "malformed"},
      {"compression not agreed", Cat({Welcome(), Frame(kStreamZ, std::vector<uint8_t>{1, 2, 3})}), "not agreed"},
      {"damaged compression", Cat({Welcome(kOptZstd), Frame(kStreamZ, std::vector<uint8_t>{1, 2, 3})}), "damaged"},
      {"scene state", Cat({Welcome(), Frame(kScene, std::vector<uint8_t>{3})}), "SCENE"},
      {"undecodable", Cat({Welcome(), Frame(kStream, std::vector<uint8_t>{0xFF})}), "undecodable stream"},
      {"sessions to a viewer", Cat({Frame(kSessions, {})}), "unexpected SESSIONS"},
  };
  for (const Case& c : cases) {
    WebViewer v(Options());
    EXPECT_NE(v.Receive(c.bytes) & kEvError, 0) << c.name;
    EXPECT_TRUE(v.ended()) << c.name;
    EXPECT_NE(v.error().find(c.error), std::string::npos) << c.name << ": " << v.error();
    EXPECT_EQ(v.Receive(Welcome()), 0) << c.name << ": an ended viewer takes nothing more";
  }
}

TEST(WebViewer, TakesARefusalAGoodbyeAndTheSessionList) {
  WebViewer refused(Options());
  EXPECT_EQ(refused.Receive(Frame(kRefuse, EncodeRefusal({kRefuseAuth, "authentication failed"}))), kEvRefused);
  EXPECT_EQ(refused.refusal().code, kRefuseAuth);

  WebViewer bye(Options());
  EXPECT_EQ(bye.Receive(Cat({Welcome(), Frame(kBye, {})})), kEvWelcome | kEvClosed);
  EXPECT_TRUE(bye.ended());

  WebViewer list(Options(""));
  Hello h;
  std::string error;
  ASSERT_TRUE(ParseHello(std::span<const uint8_t>(list.outbox().front()).subspan(kHeaderSize), &h, &error));
  EXPECT_EQ(h.options, kOptList);
  EXPECT_TRUE(h.session.empty());
  EXPECT_TRUE(h.block.empty());
  EXPECT_EQ(list.Receive(Frame(kSessions, EncodeSessions({"demo", "x11"}))), kEvSessions);
  EXPECT_EQ(list.sessions(), (std::vector<std::string>{"demo", "x11"}));
  WebViewer listed(Options(""));
  EXPECT_NE(listed.Receive(Frame(kSessions, std::vector<uint8_t>{0})) & kEvError, 0);
  WebViewer welcomed(Options(""));
  EXPECT_NE(welcomed.Receive(Welcome()) & kEvError, 0);
}

TEST(WebSocketPath, NamesASessionOrTheList) {
  struct Case {
    const char* path;
    bool ok;
    const char* session;
  } cases[] = {
      {"/session/demo", true, "demo"},     {"/session/a.b_c-9", true, "a.b_c-9"}, {"/sessions", true, ""},
      {"/session/", false, ""},            {"/session/a/b", false, ""},           {"/session/a%20b", false, ""},
      {"/session/demo?x=1", false, ""},    {"/", false, ""},                      {"/sessionsx", false, ""},
      {"/session/../demo", false, ""},
  };
  for (const Case& c : cases) {
    std::string s = "unset";
    EXPECT_EQ(SessionFromPath(c.path, &s), c.ok) << c.path;
    if (c.ok) {
      EXPECT_EQ(s, c.session) << c.path;
    }
  }
  std::string s;
  EXPECT_FALSE(SessionFromPath("/session/" + std::string(65, 'a'), &s));
  EXPECT_TRUE(SessionFromPath("/session/" + std::string(64, 'a'), &s));
}

}  // namespace
}  // namespace vx::web
