// Test helpers that assemble protocol bytes by hand from the wire layouts.
#pragma once

#include <vxclient/protocol.h>
#include <vxclient/state.h>

#include <vector>

namespace vx::client::test {

// Appends the low byte first: 0x2233 becomes 0x33, 0x22.
inline void Put16(std::vector<BYTE>& b, unsigned v) {
  b.push_back(static_cast<BYTE>(v));
  b.push_back(static_cast<BYTE>(v >> 8));
}
inline void Put32(std::vector<BYTE>& b, ULONG v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<BYTE>(v >> (8 * i)));
}

// The defaults describe a 640 x 480 session. resOffset 20 is where hRes starts, counted from the
// byte after the 0x83 command byte.
struct InitFields {
  BYTE version = 1;
  BYTE byte1 = 0x11;
  USHORT tiny = 8192;
  ULONG large = 1024 * 1024;
  ULONG graphicsCaps = 0x201;
  USHORT colorCaps = 2;
  USHORT word14 = 0x2233;
  USHORT resOffset = 20;
  USHORT resCount = 1;
  USHORT hRes = 640;
  USHORT vRes = 480;
  ULONG signatureLevel = 0;  // written only with the DIM cache bit
};

// Fields go out in wire order without padding, so the result is 25 bytes, or 29 when graphicsCaps
// has the DIM cache bit and signatureLevel follows. A test that changes one field keeps the rest
// valid.
inline std::vector<BYTE> InitCommand(const InitFields& f = {}) {
  std::vector<BYTE> b{0x83, f.version, f.byte1};
  Put16(b, f.tiny);
  Put32(b, f.large);
  Put32(b, f.graphicsCaps);
  Put16(b, f.colorCaps);
  Put16(b, f.word14);
  Put16(b, f.resOffset);
  Put16(b, f.resCount);
  Put16(b, f.hRes);
  Put16(b, f.vRes);
  if (f.graphicsCaps & caps::kDimCache) Put32(b, f.signatureLevel);
  return b;
}

// Joins commands in argument order into one stream.
inline std::vector<BYTE> Concat(std::initializer_list<std::vector<BYTE>> parts) {
  std::vector<BYTE> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

}  // namespace vx::client::test
