// The WebAssembly module's entry points for the page (web/page/vexlane.js):
// one WebViewer per canvas, named by the handle vxw_open returns. Strings
// come in as NUL-terminated UTF-8; buffers handed back stay valid until the
// next call on the same viewer.
#include <vxweb/viewer.h>

#include <emscripten/emscripten.h>

#include <chrono>
#include <map>
#include <memory>

namespace {

struct Slot {
  std::unique_ptr<vx::web::WebViewer> viewer;
  std::vector<uint8_t> screen, pointer, palette;
  int hotX = 0, hotY = 0;
};

// The module's viewers; the page is single-threaded, and this map is the
// module instance's own (one per page).
std::map<int, Slot>& Slots() {
  static std::map<int, Slot> slots;
  return slots;
}

Slot* Find(int handle) {
  auto it = Slots().find(handle);
  return it == Slots().end() ? nullptr : &it->second;
}

}  // namespace

extern "C" {

// A viewer of `session` (empty: the session list) in 16 or 256 colours
// (0: the session's own) at width x height (0 x 0: the session's own); with
// storeDir, a persistent store of storeBytes there.
EMSCRIPTEN_KEEPALIVE int vxw_open(const char* token, const char* session, int colours, int width, int height,
                                  int zstd, const char* storeDir, int storeBytes) {
  static int next = 0;
  vx::web::WebViewerOptions o;
  o.token = token ? token : "";
  o.session = session ? session : "";
  o.zstd = zstd != 0;
  o.sessionColours = colours == 0;
  o.sessionResolution = width == 0 && height == 0;
  if (o.sessionResolution) width = 640, height = 480;  // the host replaces them
  if (width <= 0 || height <= 0 || width > 0xFFFF || height > 0xFFFF) return 0;
  o.prefs = vx::client::PrefsFor(colours != 16,
                                 {static_cast<USHORT>(width), static_cast<USHORT>(height)});
  if (storeDir && *storeDir && storeBytes > 0) {
    auto store = std::make_shared<vx::client::DimStore>(storeDir, static_cast<uint64_t>(storeBytes));
    if (store->Open()) {
      vx::client::AskForPersistentCache(&o.prefs, static_cast<ULONG>(storeBytes), 2048);
      o.store = std::move(store);
    }
  }
  const int handle = ++next;
  Slots()[handle].viewer = std::make_unique<vx::web::WebViewer>(std::move(o));
  return handle;
}

EMSCRIPTEN_KEEPALIVE void vxw_close(int h) { Slots().erase(h); }

EMSCRIPTEN_KEEPALIVE int vxw_receive(int h, const uint8_t* bytes, int n) {
  Slot* s = Find(h);
  return s && n >= 0 ? s->viewer->Receive({bytes, static_cast<size_t>(n)}) : 0;
}

// The frames to send: the size of the oldest (-1: none), its bytes, drop it.
EMSCRIPTEN_KEEPALIVE int vxw_out_size(int h) {
  Slot* s = Find(h);
  return s && !s->viewer->outbox().empty() ? static_cast<int>(s->viewer->outbox().front().size()) : -1;
}
EMSCRIPTEN_KEEPALIVE const uint8_t* vxw_out_data(int h) {
  Slot* s = Find(h);
  return s && !s->viewer->outbox().empty() ? s->viewer->outbox().front().data() : nullptr;
}
EMSCRIPTEN_KEEPALIVE void vxw_out_pop(int h) {
  Slot* s = Find(h);
  if (s && !s->viewer->outbox().empty()) s->viewer->outbox().pop_front();
}

EMSCRIPTEN_KEEPALIVE void vxw_pointer_move(int h, int x, int y) {
  if (Slot* s = Find(h); s && x >= 0 && y >= 0 && x <= 0xFFFF && y <= 0xFFFF)
    s->viewer->Pointer(static_cast<uint16_t>(x), static_cast<uint16_t>(y));
}
EMSCRIPTEN_KEEPALIVE void vxw_key(int h, unsigned keysym, int pressed) {
  if (Slot* s = Find(h)) s->viewer->Key(keysym, pressed != 0);
}
EMSCRIPTEN_KEEPALIVE void vxw_button(int h, int button, int pressed, int x, int y) {
  if (Slot* s = Find(h); s && button > 0 && button < 256 && x >= 0 && y >= 0 && x <= 0xFFFF && y <= 0xFFFF)
    s->viewer->Button(static_cast<uint8_t>(button), pressed != 0, static_cast<uint16_t>(x),
                      static_cast<uint16_t>(y));
}

EMSCRIPTEN_KEEPALIVE const char* vxw_error(int h) {
  Slot* s = Find(h);
  return s ? s->viewer->error().c_str() : "";
}
EMSCRIPTEN_KEEPALIVE int vxw_refusal(int h) {
  Slot* s = Find(h);
  return s ? s->viewer->refusal().code : 0;
}
// The session list, one name per line.
EMSCRIPTEN_KEEPALIVE const char* vxw_sessions(int h) {
  Slot* s = Find(h);
  if (!s) return "";
  std::string text;
  for (const std::string& n : s->viewer->sessions()) text += n + "\n";
  s->palette.assign(text.begin(), text.end());
  s->palette.push_back(0);
  return reinterpret_cast<const char*>(s->palette.data());
}
EMSCRIPTEN_KEEPALIVE double vxw_decoded(int h) {
  Slot* s = Find(h);
  return s ? static_cast<double>(s->viewer->decoder().decodedBytes()) : 0;
}
EMSCRIPTEN_KEEPALIVE double vxw_wire(int h) {
  Slot* s = Find(h);
  return s ? static_cast<double>(s->viewer->wireBytes()) : 0;
}

// The screen: its size, then its RGBA rows.
EMSCRIPTEN_KEEPALIVE int vxw_width(int h) {
  Slot* s = Find(h);
  return s ? s->viewer->decoder().state().screen.width() : 0;
}
EMSCRIPTEN_KEEPALIVE int vxw_height(int h) {
  Slot* s = Find(h);
  return s ? s->viewer->decoder().state().screen.height() : 0;
}
EMSCRIPTEN_KEEPALIVE const uint8_t* vxw_render(int h) {
  Slot* s = Find(h);
  if (!s) return nullptr;
  s->viewer->RenderScreen(&s->screen);
  return s->screen.empty() ? nullptr : s->screen.data();
}
// The palette, 256 RGB triples.
EMSCRIPTEN_KEEPALIVE const uint8_t* vxw_palette(int h) {
  Slot* s = Find(h);
  if (!s) return nullptr;
  s->palette.clear();
  for (const auto& c : s->viewer->decoder().state().palette) s->palette.insert(s->palette.end(), {c.r, c.g, c.b});
  return s->palette.data();
}

// The pointer shape as 32x32 RGBA, nullptr when none shows; its hot spot.
EMSCRIPTEN_KEEPALIVE const uint8_t* vxw_pointer_image(int h) {
  Slot* s = Find(h);
  if (!s || !s->viewer->RenderPointer(&s->pointer, &s->hotX, &s->hotY)) return nullptr;
  return s->pointer.data();
}
EMSCRIPTEN_KEEPALIVE int vxw_pointer_hot_x(int h) {
  Slot* s = Find(h);
  return s ? s->hotX : 0;
}
EMSCRIPTEN_KEEPALIVE int vxw_pointer_hot_y(int h) {
  Slot* s = Find(h);
  return s ? s->hotY : 0;
}

// Decodes a recorded stream from its start `rounds` times with a fresh
// decoder each time (the benchmark); the milliseconds taken, -1 when the
// stream does not decode.
EMSCRIPTEN_KEEPALIVE double vxw_bench_decode(const uint8_t* bytes, int n, int rounds) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    vx::client::Decoder d;
    if (!d.Feed({bytes, static_cast<size_t>(n)}) || !d.Finish()) return -1;
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // extern "C"
