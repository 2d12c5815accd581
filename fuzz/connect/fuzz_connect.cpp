// Connects, disconnects and reconnects arbitrary client-to-host blocks
// against a live instance whose first client is sound.
#include <vxcache/cache.h>
#include <vxdrv/session.h>
#include <vxtx/transmit.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

std::vector<BYTE> SoundBlock() {
  std::vector<BYTE> b(172, 0);
  b[5] = 1;
  memcpy(&b[19], "VDVX30", 6);
  auto mode = [&](size_t at, ULONG resAt, USHORT colour) {
    b[at + 2] = 0x00, b[at + 3] = 0x20;        // tiny cache 8192
    b[at + 6] = 0x10;                          // large cache 1 MiB
    b[at + 8] = 0x01;                          // complex curves
    b[at + 12] = static_cast<BYTE>(colour);
    b[at + 16] = static_cast<BYTE>(resAt - at);
    b[at + 18] = 1;
    b[resAt] = 0x80, b[resAt + 1] = 0x02, b[resAt + 2] = 0xE0, b[resAt + 3] = 0x01;
  };
  mode(48, 164, 1);
  mode(72, 168, 3);
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vx::Platform platform;
  platform.TraceToNothing();
  platform.SetAbortOnAssert(true);
  platform.SetClock(std::make_shared<vx::ManualClock>());
  vx::Session session(platform);
  auto first = SoundBlock();
  auto stats = std::make_unique<VEXLANECACHESTATS>();
  session.Connect(first.data(), static_cast<ULONG>(first.size()), stats.get());
  vx::eng::Device device(session.enableDriver(), session.driverHandle());
  device.Enable();

  // The input is the block itself: as a shadow, after the first leaves, and again.
  std::vector<BYTE> block(data, data + size);
  const ULONG cb = static_cast<ULONG>(block.size());
  session.Connect(block.data(), cb);
  session.Disconnect(block.data());
  session.Connect(block.data(), cb);
  session.Disconnect(first.data());
  session.Connect(block.data(), cb);
  session.Connect(first.data(), static_cast<ULONG>(first.size()));
  session.Disconnect(block.data());
  session.Disconnect(block.data());

  // The block as the first client of a fresh session: it chooses the mode
  // (colour, resolution, persistent cache) with which the device is enabled.
  vx::Platform fresh;
  fresh.TraceToNothing();
  fresh.SetAbortOnAssert(true);
  fresh.SetClock(std::make_shared<vx::ManualClock>());
  vx::Session alone(fresh);
  auto ownStats = std::make_unique<VEXLANECACHESTATS>();
  if (alone.Connect(block.data(), cb, ownStats.get())) {
    vx::eng::Device own(alone.enableDriver(), alone.driverHandle());
    own.Enable();
    own.Disable();
    alone.Disconnect(block.data());
  }
  return 0;
}
