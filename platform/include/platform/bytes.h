// Little-endian fields in byte buffers, and a bounds-checked reader over
// bytes that came from outside (a client's stream, a peer's frame).
#pragma once

#include <platform/types.h>

#include <cstddef>
#include <span>
#include <vector>

namespace vx {

inline USHORT GetLE16(const BYTE* p) { return static_cast<USHORT>(p[0] | (p[1] << 8)); }
inline ULONG GetLE32(const BYTE* p) {
  return static_cast<ULONG>(p[0]) | (static_cast<ULONG>(p[1]) << 8) |
         (static_cast<ULONG>(p[2]) << 16) | (static_cast<ULONG>(p[3]) << 24);
}
inline void PutLE16(BYTE* p, ULONG v) {
  p[0] = static_cast<BYTE>(v);
  p[1] = static_cast<BYTE>(v >> 8);
}
inline void PutLE32(BYTE* p, ULONG v) {
  PutLE16(p, v);
  PutLE16(p + 2, v >> 16);
}
inline void AppendLE16(std::vector<BYTE>& out, ULONG v) {
  out.push_back(static_cast<BYTE>(v));
  out.push_back(static_cast<BYTE>(v >> 8));
}
inline void AppendLE32(std::vector<BYTE>& out, ULONG v) {
  AppendLE16(out, v);
  AppendLE16(out, v >> 16);
}

// Reads little-endian fields front to back. A read past the end fails,
// records how many bytes the reader would have needed at least, and every
// later read fails too, so a caller can read a whole record and test once.
class ByteReader {
 public:
  explicit ByteReader(std::span<const BYTE> data) : data_(data) {}

  bool U8(BYTE& v) {
    if (!Want(1)) return false;
    v = data_[pos_++];
    return true;
  }
  bool U16(USHORT& v) {
    if (!Want(2)) return false;
    v = GetLE16(&data_[pos_]);
    pos_ += 2;
    return true;
  }
  bool U32(ULONG& v) {
    if (!Want(4)) return false;
    v = GetLE32(&data_[pos_]);
    pos_ += 4;
    return true;
  }
  // n bytes in place; valid while the underlying bytes are.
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
  size_t size() const { return data_.size(); }
  // Every byte read, none left.
  bool done() const { return !exhausted_ && pos_ == data_.size(); }
  // True once a read ran past the end.
  bool exhausted() const { return exhausted_; }
  // After a failed read: the number of bytes needed at least before another
  // attempt can get further.
  size_t needed() const { return needed_; }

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

}  // namespace vx
