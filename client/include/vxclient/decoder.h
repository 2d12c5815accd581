// The stream decoder: takes the server-to-client byte stream in pieces of
// any size and decodes it command by command into a ClientState.
//
// Commands carry no length, so the decoder buffers what it is given and
// tries to decode the next whole command from the buffered bytes. A command
// that is not complete yet changes nothing (its decoder reads every field
// before it touches the state) and is tried again when enough bytes have
// arrived; one byte at a time therefore gives the same result as the whole
// stream at once. What an attempt decoded of a pending command (its bitmap
// sections) is kept for the next, so each byte is decoded about once
// whatever the size of the pieces.
//
// An unknown command code, a field out of range, a command before INIT, or
// (at Finish) a command cut off by the end of the stream is a decode error:
// decoding stops there and the error names the command's offset in the
// stream, its code and what was wrong.
#pragma once

#include <vxclient/state.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vx::client {

struct DecodeError {
  uint64_t offset = 0;       // stream offset of the command's first byte
  uint64_t fieldOffset = 0;  // stream offset of the offending byte
  BYTE code = 0;             // the command code
  std::string what;          // what was wrong
  // "offset 25 (byte 38): INIT (0x83): colour caps 3 out of range"
  std::string message() const;
};

// The bitmap record a command carried: none, pixels the client stores (a
// bitmap sent the first time), a reference to a stored bitmap (a cached
// re-blit), or pixels it does not store (the shadow-screen fallback, and
// sources that must not be cached).
enum class BitmapForm : BYTE { kNone = 0, kStored, kReference, kUncached };
inline constexpr size_t kBitmapForms = 4;

// Commands and bytes per bitmap form, for one command code.
struct BitmapFormTally {
  std::array<uint64_t, kBitmapForms> count{};
  std::array<uint64_t, kBitmapForms> bytes{};
};

// What the decoder saw of one decoded command.
struct DecodedCommand {
  uint64_t offset = 0;
  BYTE code = 0;
  size_t length = 0;  // bytes, the command byte included
  BitmapForm bitmap = BitmapForm::kNone;
};

struct DecodeProgress;

class Decoder {
 public:
  Decoder();
  ~Decoder();
  Decoder(Decoder&&) noexcept;
  Decoder& operator=(Decoder&&) noexcept;

  // Decodes as many whole commands as the bytes allow. False once a decode
  // error has happened (now or before); later bytes are then ignored.
  bool Feed(std::span<const BYTE> bytes);
  // The end of the stream: a partly received command is a decode error.
  bool Finish();

  bool failed() const { return error_.has_value(); }
  const std::optional<DecodeError>& error() const { return error_; }

  // Bytes consumed by whole commands, and bytes waiting for the rest of a
  // command.
  uint64_t decodedBytes() const { return offset_; }
  size_t pendingBytes() const { return buffer_.size() - start_; }

  // Per command code: commands decoded and their bytes (code included).
  const std::array<uint64_t, 256>& commandCounts() const { return commandCounts_; }
  const std::array<uint64_t, 256>& commandBytes() const { return commandBytes_; }
  // Per command code: the commands and bytes of each bitmap form.
  const std::array<BitmapFormTally, 256>& bitmapForms() const { return bitmapForms_; }

  // Called after each decoded command (after the state changed).
  void SetObserver(std::function<void(const DecodedCommand&)> fn) { observer_ = std::move(fn); }

  ClientState& state() { return state_; }
  const ClientState& state() const { return state_; }

 private:
  void Compact();

  ClientState state_;
  std::vector<BYTE> buffer_;
  size_t start_ = 0;        // first byte of the next command in buffer_
  size_t wantBytes_ = 0;    // bytes the pending command needs at least
  uint64_t offset_ = 0;     // stream offset of buffer_[start_]
  std::optional<DecodeError> error_;
  std::array<uint64_t, 256> commandCounts_{};
  std::array<uint64_t, 256> commandBytes_{};
  std::array<BitmapFormTally, 256> bitmapForms_{};
  std::function<void(const DecodedCommand&)> observer_;
  std::unique_ptr<DecodeProgress> progress_;
};

}  // namespace vx::client
