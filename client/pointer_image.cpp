// The client's pointer drawn into an image of its screen.
#include <vxclient/png.h>

namespace vx::client {

// (x, y) is where the hot spot lands in the image, so the shape's top left corner lies hotX left
// of it and hotY above.
void DrawPointer(RgbImage& image, const PointerState& p, const std::array<Rgb, 256>& palette,
                 LONG x, LONG y) {
  if (p.hidden || !p.hasShape || p.andMask.size() < kPointerMaskBytes) return;
  auto bit = [](const std::vector<BYTE>& plane, ULONG px, ULONG py) {
    // Rows are 4 bytes and bit 7 is leftmost: px 10, py 2 is bit 5 of byte 9.
    return (plane[py * 4 + px / 8] >> (7 - px % 8)) & 1;
  };
  for (ULONG py = 0; py < kPointerSide; ++py) {
    for (ULONG px = 0; px < kPointerSide; ++px) {
      const LONG sx = x - p.hotX + static_cast<LONG>(px), sy = y - p.hotY + static_cast<LONG>(py);
      if (sx < 0 || sy < 0 || sx >= static_cast<LONG>(image.width) || sy >= static_cast<LONG>(image.height))
        continue;
      Rgb& out = image.pixels[static_cast<size_t>(sy) * image.width + static_cast<size_t>(sx)];
      const int a = bit(p.andMask, px, py);
      if (p.colour) {
        // A set AND bit leaves the screen pixel as it is.
        if (!a && p.pixels.size() == kPointerSide * kPointerSide) out = palette[p.pixels[py * kPointerSide + px]];
        continue;
      }
      const int v = p.xorMask.size() >= kPointerMaskBytes ? bit(p.xorMask, px, py) : 0;
      // Monochrome: AND 0 paints black or white by the XOR bit; AND 1 with XOR 1 inverts the
      // screen, with XOR 0 keeps it.
      if (!a) {
        out = v ? Rgb{255, 255, 255} : Rgb{0, 0, 0};
      } else if (v) {
        out = Rgb{static_cast<BYTE>(255 - out.r), static_cast<BYTE>(255 - out.g), static_cast<BYTE>(255 - out.b)};
      }
    }
  }
}

}  // namespace vx::client
