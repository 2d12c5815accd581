// The browser viewer's end of the transport on anything a host could send,
// split where the input's first byte says: it refuses or decodes, and never
// crashes or reads past what it was given.
#include <vxweb/viewer.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  vx::web::WebViewerOptions o;
  o.token = "t";
  o.session = (data[0] & 0x80) ? "" : "demo";
  o.prefs = vx::client::PrefsFor((data[0] & 0x40) != 0, {640, 480});
  vx::web::WebViewer v(o);
  // The host's bytes in pieces: a piece size from the first byte.
  const size_t piece = 1 + (data[0] & 0x3F) * 37;
  for (size_t at = 1; at < size; at += piece) {
    const size_t n = size - at < piece ? size - at : piece;
    v.Receive({data + at, n});
  }
  std::vector<uint8_t> rgba;
  v.RenderScreen(&rgba);
  int hx = 0, hy = 0;
  v.RenderPointer(&rgba, &hx, &hy);
  return 0;
}
