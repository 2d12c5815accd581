// The 256 ROP3 row combiners. Each is generated from its truth table at compile time: the
// table is split on P, then S, then D, and every split that collapses (equal halves,
// complementary halves, a constant half) becomes a single AND, OR, XOR or NOT, so common
// codes compile to one or two word operations per 8 bytes.
#include "raster.h"

#include <array>
#include <cstring>
#include <utility>

namespace vx::eng::raster {
namespace {

// The truth table split on one operand at a time. T is the word type the row is combined in.

// 2-entry table over d: bit 0 = result for d = 0, bit 1 = result for d = 1.
template <unsigned N, typename T>
constexpr T F1(T d) {
  if constexpr (N == 0) {
    return 0;
  } else if constexpr (N == 1) {
    return static_cast<T>(~d);
  } else if constexpr (N == 2) {
    return d;
  } else {
    return static_cast<T>(~T{0});
  }
}

// 4-entry table over (s, d), index s * 2 + d.
template <unsigned N, typename T>
constexpr T F2(T s, T d) {
  constexpr unsigned lo = N & 3;
  constexpr unsigned hi = N >> 2;
  if constexpr (lo == hi) {
    return F1<lo>(d);
  } else if constexpr (hi == (lo ^ 3)) {
    return static_cast<T>(s ^ F1<lo>(d));
  } else if constexpr (lo == 0) {
    return static_cast<T>(s & F1<hi>(d));
  } else if constexpr (hi == 0) {
    return static_cast<T>(~s & F1<lo>(d));
  } else if constexpr (lo == 3) {
    return static_cast<T>(~s | F1<hi>(d));
  } else if constexpr (hi == 3) {
    return static_cast<T>(s | F1<lo>(d));
  } else {
    return static_cast<T>((s & F1<hi>(d)) | (~s & F1<lo>(d)));
  }
}

// 8-entry table over (p, s, d), index p * 4 + s * 2 + d.
template <unsigned R, typename T>
constexpr T F3(T p, T s, T d) {
  constexpr unsigned lo = R & 15;
  constexpr unsigned hi = R >> 4;
  if constexpr (lo == hi) {
    return F2<lo>(s, d);
  } else if constexpr (hi == (lo ^ 15)) {
    return static_cast<T>(p ^ F2<lo>(s, d));
  } else if constexpr (lo == 0) {
    return static_cast<T>(p & F2<hi>(s, d));
  } else if constexpr (hi == 0) {
    return static_cast<T>(~p & F2<lo>(s, d));
  } else if constexpr (lo == 15) {
    return static_cast<T>(~p | F2<hi>(s, d));
  } else if constexpr (hi == 15) {
    return static_cast<T>(p | F2<lo>(s, d));
  } else {
    return static_cast<T>((p & F2<hi>(s, d)) | (~p & F2<lo>(s, d)));
  }
}

// A plain byte loop over non-overlapping rows, which the compiler turns into vector code.
template <unsigned R>
void Row(BYTE* __restrict d, [[maybe_unused]] const BYTE* __restrict s,
         [[maybe_unused]] const BYTE* __restrict p, size_t n) {
  constexpr bool kS = RopUsesSource(R);
  constexpr bool kP = RopUsesPattern(R);
  constexpr bool kD = RopReadsDest(R);
  for (size_t i = 0; i < n; ++i) {
    BYTE vd = 0, vs = 0, vp = 0;
    if constexpr (kD) vd = d[i];
    if constexpr (kS) vs = s[i];
    if constexpr (kP) vp = p[i];
    d[i] = F3<R>(vp, vs, vd);
  }
}

// Straight copies and constant fills go through the C library's tuned block routines.
void CopySource(BYTE* d, const BYTE* s, const BYTE*, size_t n) { std::memmove(d, s, n); }
void CopyPattern(BYTE* d, const BYTE*, const BYTE* p, size_t n) { std::memcpy(d, p, n); }
void FillZero(BYTE* d, const BYTE*, const BYTE*, size_t n) { std::memset(d, 0, n); }
void FillOnes(BYTE* d, const BYTE*, const BYTE*, size_t n) { std::memset(d, 0xFF, n); }
void Nothing(BYTE*, const BYTE*, const BYTE*, size_t) {}

template <unsigned R>
constexpr RopRowFn Pick() {
  if constexpr (R == 0xCC) {
    return &CopySource;
  } else if constexpr (R == 0xF0) {
    return &CopyPattern;
  } else if constexpr (R == 0x00) {
    return &FillZero;
  } else if constexpr (R == 0xFF) {
    return &FillOnes;
  } else if constexpr (R == 0xAA) {
    return &Nothing;
  } else {
    return &Row<R>;
  }
}

template <size_t... I>
constexpr std::array<RopRowFn, sizeof...(I)> MakeTable(std::index_sequence<I...>) {
  return {Pick<I>()...};
}

constexpr std::array<RopRowFn, 256> kRopRows = MakeTable(std::make_index_sequence<256>{});

}  // namespace

RopRowFn RopRow(ULONG rop3) { return kRopRows[rop3 & 0xFF]; }

}  // namespace vx::eng::raster
