// `vexlane serve` and `vexlane view`: scenes played live for viewers over
// TCP, and the reference client as a network viewer.
#pragma once

#include <vxtool/common.h>
#include <vxtool/runner.h>
#include <vxtool/scene.h>

#include <vxnet/host.h>
#include <vxnet/viewer.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vx::tool {

// The built-in demo scene.
bool LoadDemoScene(Scene* out, std::string* error);

// How a scene is played live.
struct LiveOptions {
  bool noToss = false;
  DWORD paceMs = 0;  // a scene without wait lines rests this long after each drawing call
  std::shared_ptr<const SettingsFile> settings;  // loaded before the scene's own settings
};

// A session's program: the scene played live on the host's fixture.
vx::net::ProgramFactory SceneProgram(std::shared_ptr<const Scene> scene, const LiveOptions& options);
inline vx::net::ProgramFactory SceneProgram(std::shared_ptr<const Scene> scene, bool noToss) {
  LiveOptions o;
  o.noToss = noToss;
  return SceneProgram(std::move(scene), o);
}

// "BITS[,LATENCY_MS]", e.g. "9600" or "28800,120".
bool ParseLink(const std::string& text, uint64_t* bitsPerSecond, uint32_t* latencyMs, std::string* error);
// "WxH".
bool ParseResolution(const std::string& text, vx::client::Resolution* out);

struct ServeOptions {
  std::vector<std::string> scenes;  // scene files or folders; one session each, named by file stem
  bool demo = false;                // the built-in demo as session "demo"
  bool loop = false;
  int loopPauseMs = 3000;  // the rest at the end of each pass of a looped scene
  int paceMs = 20;         // the rest after each drawing call of a scene without wait lines
  bool noToss = false;
  std::string settingsFile;  // loaded into every session's settings
  std::string address = "127.0.0.1";
  uint16_t port = 5930;
  std::optional<uint16_t> webPort;  // the browser viewer's port
  std::string webRoot;              // its page's folder; empty: DefaultWebRoot()
  std::string tokenFile;  // read the token from it; empty: a new one
  std::string tokenOut;   // where a new token is written (empty: ConfigDirectory()/token)
  bool tls = false;
  // PEM files (empty: ConfigDirectory()/cert.pem and key.pem); with
  // selfSigned a pair is made when neither exists, or always with newCert.
  std::string cert, key;
  bool selfSigned = false;
  bool newCert = false;
  std::string link;  // BITS[,LATENCY_MS]
  bool noZstd = false;
  size_t maxViewers = 4;
  int handshakeMs = 5000;
  int stallMs = 10000;
  double seconds = 0;  // stop after this long; 0: at SIGINT or SIGTERM
  bool quietLog = false;
  bool traces = false;
};
int Serve(const ServeOptions& options);
// The host's options from serve's flags (token, TLS, link, limits, the log
// under *logMutex); *tokenPath is where a new token went. False after a
// message on stderr that starts with `tool`.
bool HostOptionsFor(const ServeOptions& options, const std::string& tool, vx::net::HostOptions* out,
                    std::string* tokenPath, std::mutex* logMutex);
void PrintStats(const std::string& session, const vx::net::SessionStats& stats);
// Sets the host's web port from the options; false with *error when the
// page's folder holds no page.
bool SetWebPort(const ServeOptions& options, vx::net::HostOptions* host, std::string* error);
// "browser viewer on http://ADDRESS:PORT/" when the host has a web port.
void PrintWebPort(const ServeOptions& options, const vx::net::Host& host);
// The page ./run web builds: build/wasm/page beside this program's build.
std::string DefaultWebRoot();

struct ViewOptions {
  std::string hostPort;  // HOST:PORT
  std::string session = "demo";
  std::string tokenFile;  // empty: ConfigDirectory()/token
  bool tls = false;
  std::string caFile;
  bool noZstd = false;
  int colours = 0;          // 16 or 256; 0: the session's
  std::string resolution;   // WxH; empty: the session's
  uint32_t largeCache = 1024 * 1024;
  uint32_t tinyCache = 8192;
  bool useStore = false;  // keep a persistent bitmap store
  std::string store;      // its folder (empty: the default folder)
  uint32_t storeBytes = 4 * 1024 * 1024;  // its size
  uint32_t storeMinBitmap = 2048;         // the smallest bitmap it keeps
  std::string png;       // headless: write the screen here when quiet
  int untilQuiet = 0;    // headless: end after this many ms without data
  int limitMs = 600000;  // headless: give up after this long
  std::string screenshot;  // window: write what the window shows when quiet, then end
  bool headless = false;
  // Called on the receiving thread after each piece of the stream was
  // decoded (for programs that embed the viewer).
  std::function<void(const vx::client::Decoder&)> onStream;
};
int View(const ViewOptions& options);

// The user's folder for the host's token, certificate and key:
// $XDG_CONFIG_HOME/vexlane, else ~/.config/vexlane; empty without either.
std::filesystem::path ConfigDirectory();
// A default file in that folder, which is made (0700) if need be; false
// with *error when there is no such folder or it cannot be made.
bool ConfigFile(const std::string& name, std::string* path, std::string* error);
// --self-signed: makes a certificate and key into the files when neither
// exists, or when renew asks for a new pair; a pair that exists is kept
// (*made false), so that a second host never breaks the first one's
// viewers. One file without the other is an error.
bool SelfSignedPair(const vx::net::TlsFiles& files, bool renew, bool* made, std::string* error);

// Time to screen of the demo over an emulated link at each rate, queue and
// toss on and off; prints a Markdown table. Exit status 1 on a mismatch.
int LinkBench(const std::vector<uint64_t>& rates, bool zstd);
// Both tables (plain and zstd) written over the section "Time to screen over
// TCP" of docPath (docs/performance.md), which this command owns.
int LinkBenchDocs(const std::vector<uint64_t>& rates, const std::string& docPath);

// Where the window drew the session's pointer in its last picture.
struct WindowPointer {
  bool shown = false;  // the mouse was over the window
  int x = 0, y = 0;    // the hot spot, in screen pixels
};

// The window viewer (SDL2): shows the screen with the pointer shape the
// client holds where the mouse is, sends the pointer's position. With a
// screenshot path, writes the window's pixels once the stream has been
// quiet for quietMs and returns (the pointer as drawn in it to *pointer).
// False with *error.
bool RunWindow(vx::net::Viewer& viewer, const std::string& title, const std::string& screenshot,
               int quietMs, std::string* error, WindowPointer* pointer = nullptr);

}  // namespace vx::tool
