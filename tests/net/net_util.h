// A host with sessions and viewers on loopback, for the network tests.
#pragma once

#include <vxtool/serve.h>

#include <vxnet/host.h>
#include <vxnet/viewer.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vx::net::test {

using namespace std::chrono_literals;
using SceneRef = std::shared_ptr<const vx::tool::Scene>;

// Served puts this in the host's options when they carry no token, and in the options of every
// viewer it makes.
inline const std::string kToken = "0123456789abcdef0123456789abcdef";

// A fresh folder for a test's files under $VX_TEST_OUTPUT (else the temp folder).
inline std::filesystem::path OutputDir(const std::string& name) {
  const char* env = std::getenv("VX_TEST_OUTPUT");
  std::filesystem::path dir =
      (env && *env ? std::filesystem::path(env) : std::filesystem::temp_directory_path()) / "net" / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// A scene given as text (no pictures).
inline SceneRef ParseText(const std::string& text, const std::string& file = "inline.scene") {
  auto scene = std::make_shared<vx::tool::Scene>();
  vx::tool::SceneError e;
  EXPECT_TRUE(vx::tool::ParseScene(text, file, nullptr, scene.get(), &e)) << e.message();
  return scene;
}

// The scene is loaded on the first call and shared by later ones. A load error fails the test then
// running, but the pointer is still kept and returned.
inline SceneRef Demo() {
  static SceneRef demo = [] {
    auto s = std::make_shared<vx::tool::Scene>();
    std::string error;
    EXPECT_TRUE(vx::tool::LoadDemoScene(s.get(), &error)) << error;
    return s;
  }();
  return demo;
}

// The preferences of the scene's first client, as its connect line says.
inline vx::client::ClientPrefs FirstClientPrefs(const vx::tool::Scene& scene) {
  // Connect lines that expect a refusal are skipped, since their preferences are not meant to give
  // a working viewer.
  for (const auto& st : scene.statements)
    if (const auto* c = std::get_if<vx::tool::ConnectStmt>(&st.op); c && !c->expectRefused) return c->prefs;
  return vx::client::PrefsFor(true, {640, 480});
}

class Served {
 public:
  explicit Served(HostOptions o = {}) : options_(Defaults(std::move(o))) {}

  void Add(const std::string& name, SceneRef scene, bool loop = false) {
    scenes_.push_back(scene);
    std::string error;
    // ASSERT returns from Add only; the calling test runs on.
    ASSERT_TRUE(host_().AddSession({name, vx::tool::SceneProgram(scene, false), loop}, &error)) << error;
  }
  void Start() {
    std::string error;
    ASSERT_TRUE(host_().Start(&error)) << error;
  }
  Host& host() { return host_(); }
  uint16_t port() { return host_().port(); }

  ViewerOptions ViewerFor(const std::string& session, const vx::client::ClientPrefs& prefs, bool zstd = true) {
    ViewerOptions v;
    v.port = port();
    v.session = session;
    v.token = kToken;
    v.prefs = prefs;
    v.zstd = zstd;
    // Follows the host's options, so both ends agree on whether TLS is used.
    v.tls = options_.tls.has_value();
    return v;
  }
  std::unique_ptr<Viewer> Join(const std::string& session, const vx::client::ClientPrefs& prefs, bool zstd = true) {
    auto v = std::make_unique<Viewer>(ViewerFor(session, prefs, zstd));
    std::string error;
    // EXPECT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(v->Connect(&error)) << error;
    v->Start();
    return v;
  }

  // A viewer with a persistent store in dir, connected and reading; null,
  // with the test failed, when the store or the connection could not be had.
  std::unique_ptr<Viewer> JoinWithStore(const std::string& session, const vx::client::ClientPrefs& prefs,
                                        const std::filesystem::path& dir) {
    ViewerOptions o = ViewerFor(session, prefs);
    o.store = std::make_shared<vx::client::DimStore>(dir, prefs.dimCacheSize);
    std::string error;
    if (!o.store->Open(&error)) {
      ADD_FAILURE() << error;
      return nullptr;
    }
    auto v = std::make_unique<Viewer>(o);
    if (!v->Connect(&error)) {
      ADD_FAILURE() << error;
      return nullptr;
    }
    v->Start();
    return v;
  }

  // At a quiet point of the session, every viewer has received all it was
  // sent and shows the shadow screen.
  // The shadow screen compared goes to *compared when given.
  void ExpectMatch(const std::string& session, const std::vector<Viewer*>& viewers,
                   ScreenPixels* compared = nullptr) {
    // The pause comes first so that the shadow screen and the byte counts below describe the same
    // moment.
    ASSERT_TRUE(host_().Pause(session, 30s)) << "session " << session << " did not come to a quiet point";
    ScreenPixels shadow;
    ASSERT_TRUE(host_().Shadow(session, &shadow));
    const auto bytes = host_().ViewerStreamBytes(session);
    for (Viewer* v : viewers) {
      auto it = bytes.find(v->local());
      ASSERT_NE(it, bytes.end()) << v->local() << " is not a viewer of " << session;
      // Bytes may still be on their way after the pause; comparing before they arrive would show
      // an older screen.
      EXPECT_TRUE(v->WaitForBytes(it->second, 30s))
          << v->local() << ": " << v->stats().streamBytes << " of " << it->second << " bytes; " << v->error();
      v->WithDecoder([&](const vx::client::Decoder& d) {
        EXPECT_FALSE(d.failed()) << d.error()->message();
        // Leftover bytes would mean that the stream ended inside an unfinished piece.
        EXPECT_EQ(d.pendingBytes(), 0u);
        EXPECT_EQ(CompareScreens(shadow, d.state().screen.surface()), "") << v->local();
      });
    }
    if (compared) *compared = shadow;
    host_().Resume(session);
  }

 private:
  static HostOptions Defaults(HostOptions o) {
    if (o.token.empty()) o.token = kToken;
    return o;
  }
  Host& host_() {
    if (!hostPtr_) hostPtr_ = std::make_unique<Host>(options_);
    return *hostPtr_;
  }
  HostOptions options_;
  std::vector<SceneRef> scenes_;
  // Declared last, so it is destroyed first, while the scenes are still held.
  std::unique_ptr<Host> hostPtr_;
};

}  // namespace vx::net::test
