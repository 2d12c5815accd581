// Private helpers of the text encoders.
#pragma once

#include <vxtext/text.h>

#include <cstdint>

// Little-endian records of n bytes written at a pointer.
class TxBytes {
 public:
  explicit TxBytes(BYTE* p) : p_(p) {}
  void Put(ULONG v, ULONG n) { Put64(v, n); }
  void Put64(uint64_t v, ULONG n) {
    for (ULONG k = 0; k < n; ++k) p_[n_++] = static_cast<BYTE>(v >> (8 * k));
  }
  void Bytes(const BYTE* p, ULONG n) {
    for (ULONG k = 0; k < n; ++k) p_[n_++] = p[k];
  }
  ULONG count() const { return n_; }
  BYTE* data() const { return p_; }

 private:
  BYTE* p_;
  ULONG n_ = 0;
};
