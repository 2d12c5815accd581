// The window viewer: the client's screen in an SDL2 window, redrawn as the
// stream arrives; the pointer's moves over it go back to the host.
#include <vxtool/serve.h>

#include <vxclient/png.h>

#include <SDL.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>

namespace vx::tool {

// Polls in a loop: each pass drains SDL events, takes a fresh copy of the decoder's screen and
// redraws only if the decoded byte count changed or the mouse moved. Mouse motion goes to the
// viewer and is also remembered, so that the next copy has the pointer shape drawn into it. When a
// screenshot path is given, the loop ends by itself once the picture has been quiet long enough or
// the viewer has closed, and the rendered frame is written as a PNG. The assertion matters because
// pixel arrays are passed to SDL as raw bytes with a pitch of width * 3.
static_assert(sizeof(vx::client::Rgb) == 3, "pixels are handed to SDL as RGB24");

namespace {

struct SdlDelete {
  void operator()(SDL_Window* w) const { SDL_DestroyWindow(w); }
  void operator()(SDL_Renderer* r) const { SDL_DestroyRenderer(r); }
  void operator()(SDL_Texture* t) const { SDL_DestroyTexture(t); }
};

// The screen as RGB, or empty before INIT; with the pointer shape the
// client holds drawn at *at when the mouse is over the window.
vx::client::RgbImage ScreenImage(vx::net::Viewer& viewer, uint64_t* decoded, const std::optional<SDL_Point>& at) {
  vx::client::RgbImage img;
  // The byte count is read in the same callback as the pixels, so the two describe the same
  // decoder state. Read separately, a newer count could be recorded as shown although its pixels
  // never were.
  viewer.WithDecoder([&](const vx::client::Decoder& d) {
    *decoded = d.decodedBytes();
    if (const SURFOBJ* s = d.state().screen.surface()) {
      img = vx::client::SurfaceImage(s, d.state().palette);
      // Draws into the copy, so the decoder's own surface stays free of the pointer and moving it
      // leaves no trail.
      if (at) vx::client::DrawPointer(img, d.state().pointer, d.state().palette, at->x, at->y);
    }
  });
  return img;
}

// SDL keys without a character, and their X keysyms.
struct KeyName {
  SDL_Keycode sdl;
  uint32_t keysym;
};
constexpr KeyName kSpecialKeys[] = {
    {SDLK_RETURN, 0xFF0D},    {SDLK_ESCAPE, 0xFF1B},   {SDLK_BACKSPACE, 0xFF08}, {SDLK_TAB, 0xFF09},
    {SDLK_DELETE, 0xFFFF},    {SDLK_INSERT, 0xFF63},   {SDLK_HOME, 0xFF50},      {SDLK_END, 0xFF57},
    {SDLK_LEFT, 0xFF51},      {SDLK_UP, 0xFF52},       {SDLK_RIGHT, 0xFF53},     {SDLK_DOWN, 0xFF54},
    {SDLK_PAGEUP, 0xFF55},    {SDLK_PAGEDOWN, 0xFF56}, {SDLK_LSHIFT, 0xFFE1},    {SDLK_RSHIFT, 0xFFE2},
    {SDLK_LCTRL, 0xFFE3},     {SDLK_RCTRL, 0xFFE4},    {SDLK_CAPSLOCK, 0xFFE5},  {SDLK_LALT, 0xFFE9},
    {SDLK_RALT, 0xFFEA},      {SDLK_LGUI, 0xFFEB},     {SDLK_RGUI, 0xFFEC},      {SDLK_MENU, 0xFF67},
    {SDLK_PRINTSCREEN, 0xFF61}, {SDLK_SCROLLLOCK, 0xFF14}, {SDLK_PAUSE, 0xFF13}, {SDLK_NUMLOCKCLEAR, 0xFF7F},
    {SDLK_KP_ENTER, 0xFF8D},  {SDLK_KP_PLUS, 0xFFAB},  {SDLK_KP_MINUS, 0xFFAD},  {SDLK_KP_MULTIPLY, 0xFFAA},
    {SDLK_KP_DIVIDE, 0xFFAF}, {SDLK_KP_PERIOD, 0xFFAE}, {SDLK_KP_0, 0xFFB0},     {SDLK_KP_1, 0xFFB1},
    {SDLK_KP_2, 0xFFB2},      {SDLK_KP_3, 0xFFB3},     {SDLK_KP_4, 0xFFB4},      {SDLK_KP_5, 0xFFB5},
    {SDLK_KP_6, 0xFFB6},      {SDLK_KP_7, 0xFFB7},     {SDLK_KP_8, 0xFFB8},      {SDLK_KP_9, 0xFFB9},
};

// The X keysym of an SDL key, or 0. Printable keys are their (unshifted)
// Latin-1 character, which is also their keysym; the X server applies the
// modifiers, which travel as keys of their own.
uint32_t KeysymOf(SDL_Keycode k) {
  if ((k >= 0x20 && k <= 0x7E) || (k >= 0xA0 && k <= 0xFF)) return static_cast<uint32_t>(k);
  if (k >= SDLK_F1 && k <= SDLK_F12) return 0xFFBE + static_cast<uint32_t>(k - SDLK_F1);
  for (const KeyName& n : kSpecialKeys)
    if (n.sdl == k) return n.keysym;
  return 0;
}

uint8_t ButtonOf(uint8_t sdl) {
  switch (sdl) {
    case SDL_BUTTON_LEFT: return 1;
    case SDL_BUTTON_MIDDLE: return 2;
    case SDL_BUTTON_RIGHT: return 3;
    default: return 0;
  }
}

uint16_t Coord(int v) { return static_cast<uint16_t>(std::clamp(v, 0, 0xFFFF)); }

// The viewer's keyboard and mouse, sent to the host.
void SendInput(vx::net::Viewer& viewer, const SDL_Event& e, std::optional<SDL_Point> mouse) {
  switch (e.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
      if (e.key.repeat) return;  // the X server repeats keys itself
      const uint32_t keysym = KeysymOf(e.key.keysym.sym);
      if (keysym == 0) {
        std::fprintf(stderr, "vexlane view: key %s (SDL %d) has no X keysym; dropped\n",
                     SDL_GetKeyName(e.key.keysym.sym), static_cast<int>(e.key.keysym.sym));
        return;
      }
      viewer.SendKey({keysym, e.type == SDL_KEYDOWN});
      return;
    }
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      if (const uint8_t b = ButtonOf(e.button.button))
        viewer.SendButton({b, e.type == SDL_MOUSEBUTTONDOWN, Coord(e.button.x), Coord(e.button.y)});
      return;
    case SDL_MOUSEWHEEL: {
      if (e.wheel.y == 0) return;
      const SDL_Point at = mouse.value_or(SDL_Point{0, 0});
      const uint8_t b = e.wheel.y > 0 ? 4 : 5;  // a notch is a press and a release
      viewer.SendButton({b, true, Coord(at.x), Coord(at.y)});
      viewer.SendButton({b, false, Coord(at.x), Coord(at.y)});
      return;
    }
    default: return;
  }
}

}  // namespace

bool RunWindow(vx::net::Viewer& viewer, const std::string& title, const std::string& screenshot, int quietMs,
               std::string* error, WindowPointer* pointer) {
  if (SDL_Init(SDL_INIT_VIDEO) != 0) {
    *error = std::string("SDL: ") + SDL_GetError();
    return false;
  }
  bool ok = true;
  {
    std::unique_ptr<SDL_Window, SdlDelete> window;
    std::unique_ptr<SDL_Renderer, SdlDelete> renderer;
    std::unique_ptr<SDL_Texture, SdlDelete> texture;
    ULONG texW = 0, texH = 0;
    uint64_t shown = ~uint64_t{0};
    auto lastChange = std::chrono::steady_clock::now();
    bool running = true;
    // The window draws the session's pointer shape itself, where the mouse
    // is, instead of the system cursor.
    SDL_ShowCursor(SDL_DISABLE);
    std::optional<SDL_Point> mouse;
    bool pointerMoved = false;
    while (running) {
      SDL_Event e;
      while (SDL_PollEvent(&e)) {
        if (e.type == SDL_QUIT) running = false;
        SendInput(viewer, e, mouse);
        if (e.type == SDL_MOUSEMOTION && e.motion.x >= 0 && e.motion.y >= 0) {
          viewer.SendPointer(static_cast<uint16_t>(e.motion.x), static_cast<uint16_t>(e.motion.y));
          mouse = SDL_Point{e.motion.x, e.motion.y};
          pointerMoved = true;
        }
        if (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_LEAVE) {
          mouse.reset();
          pointerMoved = true;
        }
      }
      // Read before the picture: what the stream held until then is in it.
      const bool over = viewer.closed() || viewer.interrupted();
      uint64_t decoded = 0;
      vx::client::RgbImage img = ScreenImage(viewer, &decoded, mouse);
      const auto now = std::chrono::steady_clock::now();
      if ((decoded != shown || pointerMoved) && img.width > 0) {
        pointerMoved = false;
        if (!window || img.width != texW || img.height != texH) {
          texture.reset();
          renderer.reset();
          window.reset(SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                        static_cast<int>(img.width), static_cast<int>(img.height), 0));
          if (window) renderer.reset(SDL_CreateRenderer(window.get(), -1, SDL_RENDERER_SOFTWARE));
          if (renderer)
            texture.reset(SDL_CreateTexture(renderer.get(), SDL_PIXELFORMAT_RGB24, SDL_TEXTUREACCESS_STREAMING,
                                            static_cast<int>(img.width), static_cast<int>(img.height)));
          if (!texture) {
            *error = std::string("SDL: ") + SDL_GetError();
            ok = false;
            break;
          }
          texW = img.width;
          texH = img.height;
        }
        SDL_UpdateTexture(texture.get(), nullptr, img.pixels.data(), static_cast<int>(img.width * 3));
        SDL_RenderClear(renderer.get());
        SDL_RenderCopy(renderer.get(), texture.get(), nullptr, nullptr);
        SDL_RenderPresent(renderer.get());
        shown = decoded;
        lastChange = now;
        if (pointer) *pointer = mouse ? WindowPointer{true, mouse->x, mouse->y} : WindowPointer{};
      }
      if ((viewer.closed() || viewer.interrupted()) && screenshot.empty()) running = false;
      // The screenshot is taken when the picture has been still for quietMs,
      // or at the end.
      const bool settled = over || now - lastChange >= std::chrono::milliseconds(quietMs);
      if (!screenshot.empty() && renderer && settled) {
        // What the window shows, read back from the renderer.
        vx::client::RgbImage shot;
        shot.width = texW;
        shot.height = texH;
        shot.pixels.resize(static_cast<size_t>(texW) * static_cast<size_t>(texH));
        SDL_RenderCopy(renderer.get(), texture.get(), nullptr, nullptr);
        if (SDL_RenderReadPixels(renderer.get(), nullptr, SDL_PIXELFORMAT_RGB24, shot.pixels.data(),
                                 static_cast<int>(texW * 3)) != 0) {
          *error = std::string("SDL: ") + SDL_GetError();
          ok = false;
        } else {
          ok = vx::client::WritePng(screenshot, shot, error);
        }
        running = false;
      }
      SDL_Delay(15);
    }
  }
  SDL_Quit();
  return ok;
}

}  // namespace vx::tool
