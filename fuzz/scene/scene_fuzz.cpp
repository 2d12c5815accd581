// Feeds arbitrary text to the scene parser. A scene either parses whole or
// is refused with "t.scene:LINE: expected ..." (or "t.scene: expected ..."),
// printable: no control byte of the input reaches the message. Pictures a
// scene names are a small PNG the reader always returns, so that lines that
// use images parse too.
#include <vxtool/scene.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A 2 x 2 RGB PNG.
const std::vector<BYTE> kPng = {
    0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52,
    0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x02, 0x00, 0x00, 0x00, 0xFD, 0xD4, 0x9A,
    0x73, 0x00, 0x00, 0x00, 0x11, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0xF8, 0xCF, 0xC0, 0x00,
    0x44, 0x60, 0xE2, 0x3F, 0x03, 0x00, 0x1D, 0xF0, 0x03, 0xFD, 0xA0, 0x33, 0x09, 0x89, 0x00, 0x00,
    0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  vx::tool::FileReader reader = [](const std::string& name, std::vector<BYTE>* bytes) {
    if (name == "missing.png") return false;
    *bytes = kPng;
    return true;
  };
  vx::tool::Scene scene;
  vx::tool::SceneError error;
  if (vx::tool::ParseScene(text, "t.scene", reader, &scene, &error)) return 0;
  const std::string m = error.message();
  if (m.rfind("t.scene:", 0) != 0 || m.find("expected") == std::string::npos) std::abort();
  for (const char c : m)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) std::abort();
  return 0;
}
