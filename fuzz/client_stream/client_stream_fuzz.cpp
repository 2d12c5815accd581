// Arbitrary bytes after a valid INIT, fed whole and in pieces whose sizes
// come from the input: the decoder must never read or write out of bounds,
// and both feeds must end in the same place.
//
// The seeds in fuzz/corpus/client_stream are streams recorded from scenes
// (`vexlane replay SCENE --stream FILE`) behind one piece-size byte; their
// own INIT takes over from the one here, so the fuzzer starts from real
// commands in a real mode.
#include <vxclient/decoder.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// INIT: version 1, 2 KB tiny cache, 64 KB large cache, 256 colours, 64 x 48.
constexpr BYTE kInit[] = {0x83, 1, 0, 0x00, 0x08, 0x00, 0x00, 0x01, 0x00, 0, 0, 0, 0,
                          2,    0, 0, 0,    20,   0,    1,    0,    64,   0, 48, 0};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the piece size of the second feed.
  const size_t piece = 1 + data[0] % 17;
  std::vector<BYTE> stream(kInit, kInit + sizeof kInit);
  stream.insert(stream.end(), data + 1, data + size);

  vx::client::Decoder whole;
  whole.Feed(stream);
  whole.Finish();

  vx::client::Decoder pieces;
  for (size_t at = 0; at < stream.size(); at += piece) {
    size_t n = stream.size() - at < piece ? stream.size() - at : piece;
    pieces.Feed(std::span<const BYTE>(stream).subspan(at, n));
  }
  pieces.Finish();

  if (whole.decodedBytes() != pieces.decodedBytes() || whole.failed() != pieces.failed() ||
      (whole.failed() && whole.error()->message() != pieces.error()->message()))
    std::abort();
  return 0;
}
