// The session's program: the module's messages drawn through the driver,
// and the viewers' input injected into the X server.
#include "impl.h"

#include <vxreplay/replay.h>
#include <vxdrv/session.h>

#include <engine/engine.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace vx::x11 {

namespace {

int IgnoreXError(Display*, XErrorEvent*) { return 0; }

uint16_t U16(const std::vector<uint8_t>& p, size_t at) { return static_cast<uint16_t>(p[at] | (p[at + 1] << 8)); }
int16_t S16(const std::vector<uint8_t>& p, size_t at) { return static_cast<int16_t>(U16(p, at)); }

ULONG Nearest(const std::vector<ULONG>& colours, uint32_t rgb) {
  ULONG best = 0;
  long bestD = -1;
  for (size_t i = 0; i < colours.size(); ++i) {
    auto ch = [](uint32_t c, int s) { return static_cast<long>((c >> s) & 0xFF); };
    const long dr = ch(colours[i], 0) - ch(rgb, 0), dg = ch(colours[i], 8) - ch(rgb, 8),
               db = ch(colours[i], 16) - ch(rgb, 16);
    const long d = dr * dr + dg * dg + db * db;
    if (bestD < 0 || d < bestD) bestD = d, best = static_cast<ULONG>(i);
  }
  return best;
}

constexpr LONG kPointerSize = 32;

class XProgram final : public vx::net::Program {
 public:
  XProgram(XSession::Impl& s, vx::replay::Replay& replay, std::function<void(vx::Platform&)> prepare)
      : s_(s), replay_(replay), prepare_(std::move(prepare)) {}

  void Prepare() override {
    if (prepare_) prepare_(replay_.platform());
  }

  bool Enable(std::string* error) override {
    if (!replay_.device().enabled() && !replay_.Enable()) {
      *error = "the engine could not enable the device";
      return false;
    }
    const SURFOBJ* pso = replay_.surface();
    format_ = pso->iBitmapFormat;
    screen_ = RECTL{0, 0, pso->sizlBitmap.cx, pso->sizlBitmap.cy};
    if (pso->sizlBitmap.cx != s_.width || pso->sizlBitmap.cy != s_.height)
      s_.Log("the viewer's mode is " + std::to_string(pso->sizlBitmap.cx) + "x" + std::to_string(pso->sizlBitmap.cy) +
             ", the X screen " + std::to_string(s_.width) + "x" + std::to_string(s_.height) + ": it is cut to fit");
    colours_ = eng::PaletteColors(replay_.device().devInfo().hpalDefault);
    colours_.resize(format_ == BMF_4BPP ? 16 : 256, 0);
    devicePalette_ = eng::Palette::Indexed(colours_);
    // Pixel values go unchanged where the X screen's depth is the device's;
    // otherwise they are matched to the device palette by colour.
    exact_ = (format_ == BMF_8BPP && s_.depth == 8) || (format_ == BMF_4BPP && s_.depth == 4);
    identity_ = eng::Xlate::Identity();
    ready_ = true;
    Apply(s_.link->BeginForwarding());
    return true;
  }

  bool ready() const override { return ready_; }
  // A viewer that states no mode of its own gets the X screen's.
  vx::net::SessionMode mode() const override {
    return {s_.depth == 8, static_cast<uint16_t>(s_.width), static_cast<uint16_t>(s_.height)};
  }
  size_t size() const override { return SIZE_MAX; }

  bool Step(size_t, std::string* error) override {
    std::vector<Message> messages;
    if (!s_.link->Take(&messages, std::chrono::milliseconds(10))) {
      *error = "the X server ended: " + s_.link->error();
      return false;
    }
    Apply(messages);
    return true;
  }

  void Operations(uint64_t* requested, uint64_t* sent, uint64_t* tossed) override {
    const vx::SessionOperations ops = replay_.session().Operations();
    *requested = ops.requested;
    *sent = ops.sent;
    *tossed = ops.tossed;
  }

  bool Input(const vx::net::InputEvent& event) override {
    if (const auto* k = std::get_if<vx::net::KeyEvent>(&event)) {
      s_.input.Key(k->keysym, k->pressed, [this](const std::string& line) { s_.Log(line); });
    } else if (const auto* b = std::get_if<vx::net::ButtonEvent>(&event)) {
      s_.input.Button(b->button, b->pressed, b->x, b->y);
    }
    return true;
  }

  bool Pointer(uint16_t x, uint16_t y) override {
    s_.input.Motion(x, y);
    return true;
  }

 private:
  void Apply(const std::vector<Message>& messages) {
    for (const Message& m : messages) {
      switch (m.type) {
        case VXX_PALETTE: Palette(m.payload); break;
        case VXX_PIXELS: Pixels(m.payload); break;
        case VXX_COPY: Copy(m.payload); break;
        case VXX_CURSOR: Cursor(m.payload); break;
        case VXX_MOVE: Move(m.payload); break;
        default: break;
      }
    }
  }

  // The X colormap is the device palette.
  void Palette(const std::vector<uint8_t>& p) {
    const ULONG first = U16(p, 0), count = U16(p, 2);
    for (ULONG i = 0; i < count; ++i) xColours_[first + i] = p[4 + 3 * i] | (p[5 + 3 * i] << 8) | (p[6 + 3 * i] << 16);
    xlateDirty_ = true;
    if (!exact_ || first >= colours_.size()) return;
    const ULONG n = std::min<ULONG>(count, static_cast<ULONG>(colours_.size()) - first);
    for (ULONG i = 0; i < n; ++i) colours_[first + i] = xColours_[first + i];
    devicePalette_.set(first, std::span<const ULONG>(&colours_[first], n));
    s_.Count([&](XChanges& c) { c.paletteEntries += n; });
    replay_.device().SetPalette(devicePalette_, 0, first, n);
  }

  XLATEOBJ* SourceXlate() {
    if (exact_ && format_ == BMF_8BPP) return identity_.get();
    if (exact_) {  // 4-bit values held in bytes
      if (!nibbles_) {
        std::vector<ULONG> table(256);
        for (ULONG i = 0; i < 256; ++i) table[i] = i & 15;
        nibbles_ = eng::Xlate::Table(table);
      }
      return nibbles_.get();
    }
    if (xlateDirty_ || !toDevice_) {
      xPalette_ = eng::Palette::Indexed(xColours_);
      toDevice_ = eng::Xlate::Between(BMF_8BPP, xPalette_.handle(), format_, devicePalette_.handle());
      xlateDirty_ = false;
    }
    return toDevice_.get();
  }

  // A changed area goes as a source blit of a bitmap holding its pixels.
  void Pixels(const std::vector<uint8_t>& p) {
    const LONG x = U16(p, 0), y = U16(p, 2), w = U16(p, 4), h = U16(p, 6);
    eng::Bitmap bmp = eng::Bitmap::Create(w, h, BMF_8BPP);
    if (!bmp) return;
    SURFOBJ* so = bmp.so();
    for (LONG r = 0; r < h; ++r)
      std::memcpy(static_cast<BYTE*>(so->pvScan0) + static_cast<ptrdiff_t>(r) * so->lDelta,
                  &p[8 + static_cast<size_t>(r) * static_cast<size_t>(w)], static_cast<size_t>(w));
    RECTL dst{x, y, x + w, y + h};
    POINTL src{0, 0};
    eng::Clip clip = Within(dst) ? eng::Clip() : eng::Clip::Rect(screen_);
    s_.Count([&](XChanges& c) {
      ++c.pixelBlits;
      c.pixelArea += static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
    });
    replay_.device().CopyBits(replay_.surface(), so, clip ? clip.get() : nullptr, SourceXlate(), &dst, &src);
  }

  // A window moved or scrolled: a screen-to-screen copy clipped to the
  // destination the X server drew.
  void Copy(const std::vector<uint8_t>& p) {
    const LONG dx = S16(p, 0), dy = S16(p, 2);
    const size_t n = U16(p, 4);
    std::vector<RECTL> rects;
    RECTL bounds{0x7FFF, 0x7FFF, -0x7FFF, -0x7FFF};
    for (size_t i = 0; i < n; ++i) {
      RECTL r{S16(p, 6 + 8 * i), S16(p, 8 + 8 * i), S16(p, 10 + 8 * i), S16(p, 12 + 8 * i)};
      // What falls outside the device's screen on either side is not drawn.
      r.left = std::max({r.left, screen_.left, screen_.left - dx});
      r.top = std::max({r.top, screen_.top, screen_.top - dy});
      r.right = std::min({r.right, screen_.right, screen_.right - dx});
      r.bottom = std::min({r.bottom, screen_.bottom, screen_.bottom - dy});
      if (r.left >= r.right || r.top >= r.bottom) continue;
      rects.push_back(r);
      bounds = {std::min(bounds.left, r.left), std::min(bounds.top, r.top), std::max(bounds.right, r.right),
                std::max(bounds.bottom, r.bottom)};
    }
    if (rects.empty()) return;
    eng::Clip clip = rects.size() == 1 ? eng::Clip::Rect(rects[0]) : eng::Clip::Region(rects);
    POINTL src{bounds.left + dx, bounds.top + dy};
    uint64_t area = 0;
    for (const RECTL& r : rects) area += static_cast<uint64_t>(r.right - r.left) * static_cast<uint64_t>(r.bottom - r.top);
    s_.Count([&](XChanges& c) {
      ++c.copies;
      c.copyArea += area;
    });
    replay_.device().CopyBits(replay_.surface(), replay_.surface(), clip.get(), identity_.get(), &bounds, &src);
  }

  // The X cursor as a colour pointer of at most 32x32 around its hot spot.
  void Cursor(const std::vector<uint8_t>& p) {
    const LONG w = U16(p, 0), h = U16(p, 2), hx = U16(p, 4), hy = U16(p, 6);
    const LONG ox = std::clamp<LONG>(hx - kPointerSize / 2, 0, std::max<LONG>(0, w - kPointerSize));
    const LONG oy = std::clamp<LONG>(hy - kPointerSize / 2, 0, std::max<LONG>(0, h - kPointerSize));
    eng::Bitmap mask = eng::Bitmap::Create(kPointerSize, 2 * kPointerSize, BMF_1BPP);
    eng::Bitmap colour = eng::Bitmap::Create(kPointerSize, kPointerSize, format_);
    if (!mask || !colour) return;
    for (LONG y = 0; y < kPointerSize; ++y) {
      for (LONG x = 0; x < kPointerSize; ++x) {
        const LONG sx = ox + x, sy = oy + y;
        bool opaque = false;
        uint32_t rgb = 0;
        if (sx < w && sy < h) {
          const size_t at = 8 + 4 * (static_cast<size_t>(sy) * static_cast<size_t>(w) + static_cast<size_t>(sx));
          opaque = p[at + 3] != 0;
          rgb = p[at] | (p[at + 1] << 8) | (static_cast<uint32_t>(p[at + 2]) << 16);
        }
        mask.set(x, y, opaque ? 0 : 1);  // AND mask: the screen shows where transparent
        mask.set(x, y + kPointerSize, 0);
        colour.set(x, y, opaque ? Nearest(colours_, rgb) : 0);
      }
    }
    pointerShape_ = std::move(mask);
    pointerColour_ = std::move(colour);
    s_.Count([](XChanges& c) { ++c.cursorShapes; });
    hot_ = {std::clamp<LONG>(hx - ox, 0, kPointerSize - 1), std::clamp<LONG>(hy - oy, 0, kPointerSize - 1)};
    replay_.SetPointerShape(pointerShape_.so(), pointerColour_.so(), nullptr, hot_.x, hot_.y,
                            pointerVisible_ ? pointer_.x : -1, pointer_.y, 0);
  }

  void Move(const std::vector<uint8_t>& p) {
    pointer_ = {S16(p, 0), S16(p, 2)};
    pointerVisible_ = p[4] != 0;
    s_.Count([](XChanges& c) { ++c.cursorMoves; });
    replay_.MovePointer(pointerVisible_ ? std::clamp<LONG>(pointer_.x, 0, screen_.right - 1) : -1,
                        pointerVisible_ ? std::clamp<LONG>(pointer_.y, 0, screen_.bottom - 1) : 0);
  }

  bool Within(const RECTL& r) const {
    return r.left >= screen_.left && r.top >= screen_.top && r.right <= screen_.right && r.bottom <= screen_.bottom;
  }

  XSession::Impl& s_;
  vx::replay::Replay& replay_;
  std::function<void(vx::Platform&)> prepare_;
  bool ready_ = false;
  bool exact_ = true;
  ULONG format_ = BMF_8BPP;
  RECTL screen_{};
  std::vector<ULONG> colours_;                // the device palette
  std::vector<ULONG> xColours_ = std::vector<ULONG>(256, 0);  // the X colormap
  eng::Palette devicePalette_, xPalette_;
  eng::Xlate identity_, toDevice_, nibbles_;
  bool xlateDirty_ = true;
  eng::Bitmap pointerShape_, pointerColour_;
  POINTL hot_{}, pointer_{};
  bool pointerVisible_ = false;
};

}  // namespace

void Input::Close() {
  if (dpy_) XCloseDisplay(dpy_);
  dpy_ = nullptr;
}

bool Input::Open(const std::string& display, const std::vector<uint8_t>& cookie, std::string* error) {
  char name[] = "MIT-MAGIC-COOKIE-1";
  std::vector<char> data(cookie.begin(), cookie.end());
  XSetAuthorization(name, static_cast<int>(std::strlen(name)), data.data(), static_cast<int>(data.size()));
  dpy_ = XOpenDisplay(display.c_str());
  XSetAuthorization(nullptr, 0, nullptr, 0);
  if (dpy_ == nullptr) return *error = "cannot open the X display " + display, false;
  XSetErrorHandler(IgnoreXError);
  int event = 0, err = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(dpy_, &event, &err, &major, &minor)) {
    Close();
    return *error = "the X server has no XTEST extension", false;
  }
  return true;
}

void Input::Key(uint32_t keysym, bool pressed, const std::function<void(const std::string&)>& log) {
  if (!dpy_) return;
  const KeyCode kc = XKeysymToKeycode(dpy_, keysym);
  if (kc == 0) {
    char text[96];
    std::snprintf(text, sizeof text, "keysym 0x%x has no key in the X server's keyboard map; dropped", keysym);
    log(text);
    return;
  }
  // A keysym on a key's shifted level (from a viewer that sends characters)
  // is typed with Shift held, unless the viewer holds it already.
  const bool shifted = XkbKeycodeToKeysym(dpy_, kc, 0, 0) != keysym && XkbKeycodeToKeysym(dpy_, kc, 0, 1) == keysym;
  const KeyCode shift = XKeysymToKeycode(dpy_, XK_Shift_L);
  const bool wrap = pressed && shifted && !shiftDown_ && shift != 0;
  if (wrap) XTestFakeKeyEvent(dpy_, shift, True, 0);
  XTestFakeKeyEvent(dpy_, kc, pressed ? True : False, 0);
  if (wrap) XTestFakeKeyEvent(dpy_, shift, False, 0);
  if (keysym == XK_Shift_L || keysym == XK_Shift_R) shiftDown_ = pressed;
  XFlush(dpy_);
}

void Input::Button(uint8_t button, bool pressed, int x, int y) {
  if (!dpy_) return;
  XTestFakeMotionEvent(dpy_, 0, x, y, 0);
  XTestFakeButtonEvent(dpy_, button, pressed ? True : False, 0);
  XFlush(dpy_);
}

void Input::Motion(int x, int y) {
  if (!dpy_) return;
  XTestFakeMotionEvent(dpy_, 0, x, y, 0);
  XFlush(dpy_);
}

vx::net::ProgramFactory MakeProgram(XSession::Impl& session, std::function<void(vx::Platform&)> prepare) {
  return [&session, prepare = std::move(prepare)](vx::replay::Replay& replay, std::function<void(DWORD)>) {
    return std::make_unique<XProgram>(session, replay, prepare);
  };
}

}  // namespace vx::x11
