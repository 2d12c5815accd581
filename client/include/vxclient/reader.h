// A bounds-checked little-endian reader over the bytes buffered for one
// command. Commands carry no length, so a decoder reads field by field; a
// read past the buffered bytes fails, records how many bytes the command
// needs at least, and every later read fails too, so a decoder can read a
// whole record and test once.
#pragma once

#include <platform/types.h>

#include <cstddef>
#include <span>

namespace vx::client {

class Reader {
 public:
  explicit Reader(std::span<const BYTE> data) : data_(data) {}

  bool U8(BYTE& v) {
    if (!Want(1)) return false;
    v = data_[pos_++];
    return true;
  }
  bool U16(USHORT& v) {
    if (!Want(2)) return false;
    v = static_cast<USHORT>(data_[pos_] | (data_[pos_ + 1] << 8));
    pos_ += 2;
    return true;
  }
  bool U32(ULONG& v) {
    if (!Want(4)) return false;
    v = static_cast<ULONG>(data_[pos_]) | (static_cast<ULONG>(data_[pos_ + 1]) << 8) |
        (static_cast<ULONG>(data_[pos_ + 2]) << 16) | (static_cast<ULONG>(data_[pos_ + 3]) << 24);
    pos_ += 4;
    return true;
  }
  // n bytes in place; valid while the buffered bytes are.
  bool Bytes(size_t n, std::span<const BYTE>& out) {
    if (!Want(n)) return false;
    out = data_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  bool Skip(size_t n) {
    if (!Want(n)) return false;
    pos_ += n;
    return true;
  }

  size_t pos() const { return pos_; }
  // True once a read ran past the buffered bytes.
  bool exhausted() const { return exhausted_; }
  // After a failed read: the number of buffered bytes the command needs at
  // least before another attempt can get further.
  size_t needed() const { return needed_; }
  size_t size() const { return data_.size(); }

 private:
  bool Want(size_t n) {
    if (exhausted_) return false;
    if (n > data_.size() - pos_) {
      exhausted_ = true;
      needed_ = pos_ + n;
      return false;
    }
    return true;
  }

  std::span<const BYTE> data_;
  size_t pos_ = 0;
  size_t needed_ = 0;
  bool exhausted_ = false;
};

}  // namespace vx::client
