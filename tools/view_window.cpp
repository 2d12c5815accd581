// The window viewer: the client's screen in an SDL2 window, redrawn as the
// stream arrives; the pointer's moves over it go back to the host.
#include <vxtool/serve.h>

#include <vxclient/png.h>

#include <SDL.h>

#include <chrono>
#include <optional>

namespace vx::tool {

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
  viewer.WithDecoder([&](const vx::client::Decoder& d) {
    *decoded = d.decodedBytes();
    if (const SURFOBJ* s = d.state().screen.surface()) {
      img = vx::client::SurfaceImage(s, d.state().palette);
      if (at) vx::client::DrawPointer(img, d.state().pointer, d.state().palette, at->x, at->y);
    }
  });
  return img;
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
