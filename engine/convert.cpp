/*
 * Converts rows of pixels between bit depths with loops specialised at compile time for each
 * supported pair of formats. Choose picks a converter from a constant table, and the caller then
 * runs it on each row with the lookup table or colour translation in Params. The converters share
 * one set of pixel readers, and those that write 4 bpp share a nibble writer. A GenericConversion
 * object in scope makes Choose return nullptr on its thread, which sends the caller to the generic
 * path.
 */
#include "convert.h"

#include <array>
#include <cstring>

#include "objects.h"

namespace vx::eng {

namespace {
// One flag for each thread, so forcing the generic path on one does not change blits running on
// another.
thread_local bool tGeneric = false;
}

// The earlier value is kept in was_, so an inner scope that ends does not switch off an outer one.
// Objects must end in reverse order, on the thread that made them.
GenericConversion::GenericConversion() : was_(tGeneric) { tGeneric = true; }
GenericConversion::~GenericConversion() { tGeneric = was_; }
bool GenericConversion::active() { return tGeneric; }

}  // namespace vx::eng

namespace vx::eng::convert {
namespace {

// Source pixel readers, one value at a time (inlined into each converter).
template <ULONG Bpp>
ULONG At(const BYTE* row, int64_t x) {
  const uint64_t i = static_cast<uint64_t>(x);
  // The leftmost pixel is the highest bit: x = 10 reads bit 5 of row[1].
  if constexpr (Bpp == 1) return (row[i >> 3] >> (7 - (i & 7))) & 1;
  // Even pixels are in the high nibble and odd ones in the low nibble.
  if constexpr (Bpp == 4) return (i & 1) ? (row[i >> 1] & 0x0F) : (row[i >> 1] >> 4);
  if constexpr (Bpp == 8) return row[i];
  // Wider pixels are put together byte by byte, lowest byte first, so the row needs no alignment.
  if constexpr (Bpp == 16) return row[2 * i] | (ULONG{row[2 * i + 1]} << 8);
  if constexpr (Bpp == 24)
    return row[3 * i] | (ULONG{row[3 * i + 1]} << 8) | (ULONG{row[3 * i + 2]} << 16);
  if constexpr (Bpp == 32)
    return row[4 * i] | (ULONG{row[4 * i + 1]} << 8) | (ULONG{row[4 * i + 2]} << 16) |
           (ULONG{row[4 * i + 3]} << 24);
  return 0;
}

// Nibbles into a 4-bpp row from bit offset `bit` (0 or 4 in its byte): the
// odd first nibble alone, then whole bytes, then an odd last nibble.
template <typename Value>
void PutNibbles(BYTE* out, size_t bit, size_t n, Value value) {
  BYTE* q = out + bit / 8;
  size_t k = 0;
  // With bit = 4 and n = 4, value 0 goes to the low nibble of the first byte, values 1 and 2 fill
  // the second, and value 3 takes the high nibble of the third. The two outer nibbles keep their
  // old contents.
  if ((bit & 4) && n > 0) {
    *q = static_cast<BYTE>((*q & 0xF0) | (value(0) & 0x0F));
    ++q;
    k = 1;
  }
  for (; k + 1 < n; k += 2) *q++ = static_cast<BYTE>(((value(k) & 0x0F) << 4) | (value(k + 1) & 0x0F));
  if (k < n) *q = static_cast<BYTE>((*q & 0x0F) | ((value(k) & 0x0F) << 4));
}

template <ULONG SrcBpp>
void TableTo8(const Params& p, const BYTE* row, int64_t x, size_t n, BYTE* out, size_t bit) {
  BYTE* q = out + bit / 8;
  // The index is not checked, so the lookup table must have an entry for every value the source
  // depth can hold.
  for (size_t k = 0; k < n; ++k) q[k] = static_cast<BYTE>(p.lut[At<SrcBpp>(row, x + static_cast<int64_t>(k))]);
}

template <ULONG SrcBpp>
void TableTo4(const Params& p, const BYTE* row, int64_t x, size_t n, BYTE* out, size_t bit) {
  PutNibbles(out, bit, n, [&](size_t k) { return p.lut[At<SrcBpp>(row, x + static_cast<int64_t>(k))]; });
}

// Runs of one colour are common (flat areas of pictures): the last answer is kept.
template <ULONG SrcBpp>
void InverseTo8(const Params& p, const BYTE* row, int64_t x, size_t n, BYTE* out, size_t bit) {
  BYTE* q = out + bit / 8;
  ULONG last = 0, answer = 0;
  // Needed because the first pixel may equal the initial value of last, 0, before any answer has
  // been worked out.
  bool have = false;
  for (size_t k = 0; k < n; ++k) {
    const ULONG v = At<SrcBpp>(row, x + static_cast<int64_t>(k));
    if (!have || v != last) {
      answer = p.xlate->ToIndexed(v);
      last = v;
      have = true;
    }
    q[k] = static_cast<BYTE>(answer);
  }
}

template <ULONG SrcBpp>
void InverseTo4(const Params& p, const BYTE* row, int64_t x, size_t n, BYTE* out, size_t bit) {
  ULONG last = 0, answer = 0;
  bool have = false;
  // PutNibbles calls this twice in one expression, in an order the language leaves open. That does
  // no harm, because each call compares its own pixel with the last one.
  PutNibbles(out, bit, n, [&](size_t k) {
    const ULONG v = At<SrcBpp>(row, x + static_cast<int64_t>(k));
    if (!have || v != last) {
      answer = p.xlate->ToIndexed(v);
      last = v;
      have = true;
    }
    return answer;
  });
}

// Whole-byte formats of equal layout: the row as it is.
template <ULONG Bpp>
void Copy(const Params&, const BYTE* row, int64_t x, size_t n, BYTE* out, size_t bit) {
  // Bpp / 8 must be exact, so only whole-byte formats can use this: at 24 bpp, x = 5 starts at
  // byte 15. As with any memcpy, source and destination must not overlap.
  std::memcpy(out + bit / 8, row + x * static_cast<int64_t>(Bpp / 8), n * (Bpp / 8));
}

// Formats BMF_1BPP (1) .. BMF_32BPP (6); index 0 unused.
constexpr size_t kFormats = 7;
using Table = std::array<std::array<std::array<RowFn, static_cast<size_t>(Kind::kCount)>, kFormats>, kFormats>;

constexpr Table MakeTable() {
  // Entries not set below stay nullptr, which is how Choose reports a pair without a converter.
  // Equal 1 bpp or 4 bpp layouts have no kTrivial entry, since Copy cannot start inside a byte.
  Table t{};
  constexpr auto kT = static_cast<size_t>(Kind::kTrivial);
  constexpr auto kL = static_cast<size_t>(Kind::kTable);
  constexpr auto kI = static_cast<size_t>(Kind::kToIndexed);
  t[BMF_1BPP][BMF_8BPP][kL] = TableTo8<1>;
  t[BMF_4BPP][BMF_8BPP][kL] = TableTo8<4>;
  t[BMF_8BPP][BMF_8BPP][kL] = TableTo8<8>;
  t[BMF_8BPP][BMF_4BPP][kL] = TableTo4<8>;
  t[BMF_4BPP][BMF_4BPP][kL] = TableTo4<4>;
  t[BMF_16BPP][BMF_8BPP][kI] = InverseTo8<16>;
  t[BMF_24BPP][BMF_8BPP][kI] = InverseTo8<24>;
  t[BMF_32BPP][BMF_8BPP][kI] = InverseTo8<32>;
  t[BMF_16BPP][BMF_4BPP][kI] = InverseTo4<16>;
  t[BMF_24BPP][BMF_4BPP][kI] = InverseTo4<24>;
  t[BMF_32BPP][BMF_4BPP][kI] = InverseTo4<32>;
  t[BMF_8BPP][BMF_8BPP][kT] = Copy<8>;
  t[BMF_16BPP][BMF_16BPP][kT] = Copy<16>;
  t[BMF_24BPP][BMF_24BPP][kT] = Copy<24>;
  t[BMF_32BPP][BMF_32BPP][kT] = Copy<32>;
  return t;
}
constexpr Table kTable = MakeTable();

}  // namespace

// Out-of-range formats and kinds give nullptr as well, so the caller needs just one test. The flag
// is read here only: a converter already chosen stays in use if the flag changes later.
RowFn Choose(ULONG srcFormat, ULONG dstFormat, Kind kind) {
  if (GenericConversion::active() || srcFormat >= kFormats || dstFormat >= kFormats || kind >= Kind::kCount)
    return nullptr;
  return kTable[srcFormat][dstFormat][static_cast<size_t>(kind)];
}

}  // namespace vx::eng::convert
