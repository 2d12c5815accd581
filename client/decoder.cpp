/*
 * Turns a byte stream that arrives in pieces of any size into commands applied to the client
 * state. Feed appends to a buffer, looks up the code at its front and runs that decoder, repeating
 * until the bytes run out or an error sets error_, after which Feed and Finish return false.
 * Finish is for the end of the stream, where a command still in the buffer counts as truncated.
 */
#include <vxclient/decoder.h>

#include "commands.h"
#include "progress.h"

#include <cstdio>

namespace vx::client {

std::string DecodeError::message() const {
  char head[96];
  std::snprintf(head, sizeof head, "offset %llu (byte %llu): %s (0x%02X): ",
                static_cast<unsigned long long>(offset),
                static_cast<unsigned long long>(fieldOffset), CommandName(code), code);
  return head + what;
}

Decoder::Decoder() : progress_(std::make_unique<DecodeProgress>()) {}
Decoder::~Decoder() = default;
Decoder::Decoder(Decoder&&) noexcept = default;
Decoder& Decoder::operator=(Decoder&&) noexcept = default;

bool Decoder::Feed(std::span<const BYTE> bytes) {
  if (error_) return false;
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  while (start_ < buffer_.size()) {
    size_t avail = buffer_.size() - start_;
    // wantBytes_ counts from the command byte and is 0 when no command is pending. With needed()
    // at 10 it becomes 11, and a shorter buffer does not run the decoder again.
    if (avail < wantBytes_) break;  // the pending command cannot get further yet
    BYTE code = buffer_[start_];
    const CommandEntry& entry = LookupCommand(code);
    auto fail = [&](size_t fieldPos, std::string what) {
      error_ = DecodeError{offset_, offset_ + fieldPos, code, std::move(what)};
    };
    if (entry.name == nullptr) {
      fail(0, "unknown command code");
      return false;
    }
    if (!state_.initialised && !entry.beforeInit) {
      fail(0, "command before INIT");
      return false;
    }
    if (entry.decode == nullptr) {
      fail(0, "command not decoded by this client");
      return false;
    }
    ByteReader in(std::span<const BYTE>(buffer_).subspan(start_ + 1));
    // A retry after kNeedMore passes the same offset_, since only a finished command moves it.
    progress_->Begin(offset_);
    CommandContext ctx{in, state_, 0, {}, progress_.get()};
    Step step = entry.decode(ctx);
    if (step == Step::kError) {
      // errorPos counts from the body, so 1 is added for the command byte.
      fail(1 + ctx.errorPos, std::move(ctx.error));
      return false;
    }
    if (step == Step::kNeedMore) {
      wantBytes_ = 1 + in.needed();
      break;
    }
    size_t length = 1 + in.pos();
    const BitmapForm form =
        ctx.bitmapForm < kBitmapForms ? static_cast<BitmapForm>(ctx.bitmapForm) : BitmapForm::kNone;
    DecodedCommand done{offset_, code, length, form};
    ++commandCounts_[code];
    commandBytes_[code] += length;
    ++bitmapForms_[code].count[static_cast<size_t>(form)];
    bitmapForms_[code].bytes[static_cast<size_t>(form)] += length;
    start_ += length;
    offset_ += length;
    wantBytes_ = 0;
    progress_->Begin(UINT64_MAX);
    // Called last, when the state, counts and offsets already include this command.
    if (observer_) observer_(done);
  }
  Compact();
  return true;
}

bool Decoder::Finish() {
  if (error_) return false;
  if (start_ < buffer_.size()) {
    BYTE code = buffer_[start_];
    error_ = DecodeError{offset_, offset_ + (buffer_.size() - start_), code,
                         "truncated at the end of the stream (" +
                             std::to_string(buffer_.size() - start_) + " of at least " +
                             std::to_string(wantBytes_) + " bytes)"};
    return false;
  }
  return true;
}

// Erases consumed bytes only when they outnumber the ones to be moved: start_ 5000 of 9000 moves
// 4000 bytes, while 5000 of 12000 stays put.
void Decoder::Compact() {
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ > 4096 && start_ * 2 > buffer_.size()) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
}

}  // namespace vx::client
