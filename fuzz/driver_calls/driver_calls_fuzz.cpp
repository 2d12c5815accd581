// The whole driver under arbitrary sessions: an input is a scene, either as
// text ('S' then the scene) or as bytes that choose every line of a random
// session (clients and their preferences, settings, pictures in every
// format, brushes of every kind, clip regions, palettes, and then fills,
// blits with any ROP3 or ROP4, masks, copies, palette changes, shadows and
// reconnections). The session runs through the driver with the reference
// client attached. Every failed assertion aborts, and so does a client that
// does not match the shadow screen at a check or at the end.
//
// The seeds in fuzz/corpus/driver_calls are the project's scenes ('S'
// files) and a few byte inputs.
#include <vxtool/runner.h>
#include <vxtool/scene.h>
#include <vxtool/soak.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>

namespace {

// Pictures by their file name, from the project's scenes/images folder. A
// name such as "." or ".." names the folder itself, which a stream opens but
// cannot read: only regular files are pictures.
bool ReadPicture(const std::string& name, std::vector<BYTE>* bytes) {
  const std::string file = std::filesystem::path(name).filename().string();
  const std::filesystem::path path = std::filesystem::path(VX_SOURCE_DIR) / "scenes" / "images" / file;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 64 * 1024) return 0;
  const std::span<const uint8_t> in(data, size);
  const std::string text = in[0] == 'S' ? std::string(reinterpret_cast<const char*>(data + 1), size - 1)
                                        : vx::tool::SceneFromBytes(in.subspan(1), 150);
  vx::tool::Scene scene;
  vx::tool::SceneError error;
  if (!vx::tool::ParseScene(text, "fuzz.scene", ReadPicture, &scene, &error)) return 0;
  if (scene.drawingCalls() > 400) return 0;  // keeps each input quick

  vx::tool::RunOptions o;
  o.locate = false;
  o.tolerateFailedCalls = true;
  o.countChangedPixels = false;
  o.beforeInstance = [](vx::Platform& p) { p.SetAbortOnAssert(true); };
  const vx::tool::RunResult r = vx::tool::RunScene(scene, o);
  // A scene may fail for reasons of its own (a client it expects refused is
  // accepted); a mismatch is the driver's fault.
  if (!r.match && r.report.find("mismatch") != std::string::npos) {
    std::fprintf(stderr, "%s\n", r.report.c_str());
    std::abort();
  }
  return 0;
}
