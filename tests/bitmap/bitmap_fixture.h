// A driver instance that holds only the bitmap subsystem, with the
// connection's packing and RLE buffers, for the bitmap coder tests.
#pragma once

#include <gtest/gtest.h>
#include <platform/platform.h>
#include <vxbmp/bitmap.h>
#include <vxbmp/pixpack.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace bmptest {

using Bytes = std::vector<BYTE>;

class BitmapInstance {
 public:
  explicit BitmapInstance(ULONG colorCaps = Color_Cap_256)
      : vx_(std::make_unique<VXINSTANCE>()), state_(std::make_unique<BITMAPSTATE>()) {
    EXPECT_TRUE(VXInitInstance(vx_.get(), &platform_));
    platform_.TraceToNothing();
    platform_.EnableCapture(true);
    vx_->vColorCaps = colorCaps;
    vx_->pBitmap = state_.get();
    EXPECT_TRUE(BitmapAttach(vx_.get()));
  }
  ~BitmapInstance() { VXTermInstance(vx_.get()); }
  BitmapInstance(const BitmapInstance&) = delete;
  BitmapInstance& operator=(const BitmapInstance&) = delete;

  VXINSTANCE* vx() { return vx_.get(); }
  BITMAPSTATE& state() { return *state_; }
  PLATFORM& platform() { return platform_; }
  BYTE* pack() { return pack_.data(); }
  BYTE* rle() { return rle_.data(); }
  // The run-length code RleBitmap or PackPixels left in the RLE buffer.
  Bytes RleCode(ULONG cb) const {
    return Bytes(rle_.begin() + RLE_CODE_OFFSET, rle_.begin() + RLE_CODE_OFFSET + cb);
  }
  size_t Assertions() const { return platform_.Assertions().size(); }

 private:
  PLATFORM platform_;
  std::unique_ptr<VXINSTANCE> vx_;
  std::unique_ptr<BITMAPSTATE> state_;
  Bytes pack_ = Bytes(PIXELPACK_BUFFER_SIZE, 0xCD);
  Bytes rle_ = Bytes(RLE_BUFFER_SIZE, 0xCD);
};

// Deterministic section data.
inline Bytes RandomBytes(size_t n, uint32_t seed, BYTE modulo = 0) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& v : b) v = static_cast<BYTE>(modulo ? rng() % modulo : rng());
  return b;
}

// n bytes drawn from the given values.
inline Bytes FromValues(size_t n, const Bytes& values, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& v : b) v = values[rng() % values.size()];
  return b;
}

}  // namespace bmptest
