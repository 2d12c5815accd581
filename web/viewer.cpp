#include <vxweb/viewer.h>

#include <vxclient/screen.h>

namespace vx::web {

using namespace vx::net;

WebViewer::WebViewer(WebViewerOptions options) : options_(std::move(options)) {
  decoder_.state().store = options_.store;
  Hello hello;
  hello.token = options_.token;
  hello.session = options_.session;
  if (options_.session.empty()) {
    hello.options = kOptList;
  } else {
    hello.options = static_cast<uint8_t>((options_.zstd ? kOptZstd : 0) |
                                         (options_.sessionColours ? kOptSessionColours : 0) |
                                         (options_.sessionResolution ? kOptSessionResolution : 0));
    hello.block = vx::client::BuildClientBlock(options_.prefs);
  }
  Send(kHello, EncodeHello(hello));
}

void WebViewer::Send(uint8_t type, std::span<const uint8_t> payload) {
  if (!ended_) outbox_.push_back(Frame(type, payload));
}

void WebViewer::Pointer(uint16_t x, uint16_t y) {
  if (welcomed_) Send(kPointer, EncodePointer(x, y));
}

void WebViewer::Key(uint32_t keysym, bool pressed) {
  if (welcomed_) Send(kKey, EncodeKey({keysym, pressed}));
}

void WebViewer::Button(uint8_t button, bool pressed, uint16_t x, uint16_t y) {
  if (welcomed_ && button >= 1 && button <= kMaxButton) Send(kButton, EncodeButton({button, pressed, x, y}));
}

int WebViewer::Fail(std::string why) {
  if (!ended_) error_ = std::move(why);
  ended_ = true;
  return kEvError;
}

int WebViewer::Receive(std::span<const uint8_t> bytes) {
  if (ended_) return 0;
  wire_ += bytes.size();
  in_.insert(in_.end(), bytes.begin(), bytes.end());
  int events = 0;
  size_t pos = 0;
  while (!ended_ && in_.size() - pos >= kHeaderSize) {
    const Header h = ParseHeader(std::span<const uint8_t, kHeaderSize>(in_.data() + pos, kHeaderSize));
    if (h.length > ViewerLimit(h.type) || (ViewerLimit(h.type) == 0 && h.type != kBye)) {
      events |= Fail(std::string("malformed: ") + TypeName(h.type) + " (type " + std::to_string(h.type) + ") of " +
                     std::to_string(h.length) + " bytes from the host");
      break;
    }
    if (in_.size() - pos - kHeaderSize < h.length) break;
    events |= OnMessage(h.type, std::span<const uint8_t>(in_).subspan(pos + kHeaderSize, h.length));
    pos += kHeaderSize + h.length;
  }
  in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(pos));
  return events;
}

int WebViewer::OnMessage(uint8_t type, std::span<const uint8_t> payload) {
  const bool listing = options_.session.empty();
  if (!welcomed_) {
    if (type == kRefuse) {
      ParseRefusal(payload, &refusal_);
      ended_ = true;
      error_ = "refused: " + refusal_.text;
      return kEvRefused;
    }
    if (listing && type == kSessions) {
      if (!ParseSessions(payload, &sessions_)) return Fail("malformed: unreadable session list");
      ended_ = true;
      return kEvSessions;
    }
    if (type != kWelcome || listing) return Fail(std::string("handshake: unexpected ") + TypeName(type) + " from the host");
    if (payload.size() != 2 || payload[0] != kVersion) return Fail("handshake: the host speaks another transport version");
    welcomed_ = true;
    zstd_ = (payload[1] & kOptZstd) != 0 && options_.zstd;
    return kEvWelcome;
  }
  switch (type) {
    case kStream:
    case kStreamZ: return OnStream(type, payload);
    case kScene:
      if (payload.size() != 1 || (payload[0] != kSceneEnded && payload[0] != kSceneAgain))
        return Fail("malformed: SCENE with an unknown state");
      return payload[0] == kSceneEnded ? kEvSceneEnded : kEvSceneAgain;
    case kBye:
      ended_ = true;
      return kEvClosed;
    default: return Fail(std::string("malformed: unexpected ") + TypeName(type) + " from the host");
  }
}

int WebViewer::OnStream(uint8_t type, std::span<const uint8_t> payload) {
  std::span<const uint8_t> bytes = payload;
  if (type == kStreamZ) {
    if (!zstd_) return Fail("malformed: compressed stream not agreed on");
    plain_.clear();
    if (!decompressor_.Write(payload, &plain_)) return Fail("compressed stream damaged: " + decompressor_.error());
    bytes = plain_;
  }
  const bool ok = decoder_.Feed(bytes);
  // What the client queued for the host goes out in its order.
  std::vector<std::vector<BYTE>> queued = std::move(decoder_.state().outbox);
  decoder_.state().outbox.clear();
  for (const auto& m : queued)
    if (!m.empty() && m.size() <= kMaxClientData) Send(kClientData, m);
  if (!ok) return kEvStream | Fail("undecodable stream: " + decoder_.error()->message());
  return kEvStream;
}

void WebViewer::RenderScreen(std::vector<uint8_t>* rgba) const {
  rgba->clear();
  const SURFOBJ* s = decoder_.state().screen.surface();
  if (s == nullptr || vx::client::SurfaceBpp(s) == 0) return;
  const LONG w = s->sizlBitmap.cx, h = s->sizlBitmap.cy;
  const auto& pal = decoder_.state().palette;
  rgba->resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  uint8_t* out = rgba->data();
  for (LONG y = 0; y < h; ++y) {
    for (LONG x = 0; x < w; ++x) {
      const BYTE index = static_cast<BYTE>(vx::client::PixelIndex(s, x, y));
      const vx::client::Rgb c = pal[index];
      *out++ = c.r;
      *out++ = c.g;
      *out++ = c.b;
      *out++ = 255;
    }
  }
}

bool WebViewer::RenderPointer(std::vector<uint8_t>* rgba, int* hotX, int* hotY) const {
  const auto& p = decoder_.state().pointer;
  const auto& pal = decoder_.state().palette;
  if (p.hidden || !p.hasShape || p.andMask.size() < vx::client::kPointerMaskBytes) return false;
  constexpr ULONG side = vx::client::kPointerSide;
  auto bit = [](const std::vector<BYTE>& plane, ULONG x, ULONG y) { return (plane[y * 4 + x / 8] >> (7 - x % 8)) & 1; };
  rgba->assign(side * side * 4, 0);
  for (ULONG y = 0; y < side; ++y)
    for (ULONG x = 0; x < side; ++x) {
      uint8_t* out = &(*rgba)[(y * side + x) * 4];
      const int a = bit(p.andMask, x, y);
      vx::client::Rgb c{0, 0, 0};
      if (p.colour) {
        if (a || p.pixels.size() != side * side) continue;
        c = pal[p.pixels[y * side + x]];
      } else {
        const int v = p.xorMask.size() >= vx::client::kPointerMaskBytes ? bit(p.xorMask, x, y) : 0;
        if (a && !v) continue;  // the screen shows through
        // AND 1, XOR 1 inverts the screen, which a cursor image cannot: black.
        if (!a && v) c = {255, 255, 255};
      }
      out[0] = c.r;
      out[1] = c.g;
      out[2] = c.b;
      out[3] = 255;
    }
  *hotX = static_cast<int>(p.hotX);
  *hotY = static_cast<int>(p.hotY);
  return true;
}

}  // namespace vx::web
