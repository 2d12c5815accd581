// Pixel packing and run-length coding of bitmap sections.
#include <vxbmp/pixpack.h>
#include <platform/bytes.h>

#include <bit>
#include <cstdint>
#include <cstring>

namespace {

// Eight bytes as a little-endian word: byte k of memory is bits 8k-8k+7.
inline uint64_t Load64(const BYTE* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kEscapes = kOnes * RLE_ESCAPE;
// Non-zero exactly when some byte of x is zero; the lowest set bit lies in
// the first zero byte.
inline uint64_t ZeroBytes(uint64_t x) { return (x - kOnes) & ~x & (kOnes << 7); }
// The index of the first byte holding a set bit of x (x != 0).
inline ULONG FirstByte(uint64_t x) { return static_cast<ULONG>(std::countr_zero(x)) >> 3; }

// Marks every byte value present in the section, eight bytes per step; a
// step that repeats the one before (background, runs) marks nothing new.
void MarkPresent(const BYTE* p, ULONG count, BYTE* mark) {
  ULONG i = 0;
  uint64_t prev = 0;
  bool havePrev = false;
  for (; i + 8 <= count; i += 8) {
    const uint64_t w = Load64(p + i);
    if (havePrev && w == prev) continue;
    prev = w;
    havePrev = true;
    mark[p[i]] = 1;
    mark[p[i + 1]] = 1;
    mark[p[i + 2]] = 1;
    mark[p[i + 3]] = 1;
    mark[p[i + 4]] = 1;
    mark[p[i + 5]] = 1;
    mark[p[i + 6]] = 1;
    mark[p[i + 7]] = 1;
  }
  for (; i < count; ++i) mark[p[i]] = 1;
}

// Writes the one-colour section of count bytes b as a long run.
USHORT OneColourRun(ULONG count, BYTE b, PBYTE pRle) {
  BYTE* out = pRle + RLE_CODE_OFFSET;
  out[0] = RLE_ESCAPE;
  out[2] = static_cast<BYTE>(count & 0xFF);
  if (b == 0x00 || b == 0xFF) {
    out[1] = static_cast<BYTE>((b == 0 ? RLE_LONG_ZERO : RLE_LONG_FF) + (count >> 8));
    return static_cast<USHORT>(PACKED_PIXEL_RLE | 3);
  }
  out[1] = static_cast<BYTE>(RLE_LONG_RUN + (count >> 8));
  out[3] = b;
  return static_cast<USHORT>(PACKED_PIXEL_RLE | 4);
}

USHORT Result(ULONG form, ULONG cb) {
  return static_cast<USHORT>((form << PACKED_PIXEL_FORM_SHIFT) | (cb & PACKED_PIXEL_COUNT_MASK));
}

// Packs the B-bit codes of the input bytes (code[b] for byte b), most
// significant first; a last incomplete byte is left-aligned. Eight input
// bytes give B output bytes; a block equal to the one before repeats its
// output.
template <ULONG B>
ULONG PackCodes(const BYTE* p, ULONG count, const BYTE* code, BYTE* out) {
  ULONG o = 0;
  ULONG i = 0;
  uint64_t prev = 0;
  bool havePrev = false;
  for (; i + 8 <= count; i += 8, o += B) {
    const uint64_t w = Load64(p + i);
    if (havePrev && w == prev) {
      std::memcpy(out + o, out + o - B, B);
      continue;
    }
    prev = w;
    havePrev = true;
    ULONG v = 0;
    for (ULONG k = 0; k < 8; ++k) v = (v << B) | code[p[i + k]];
    for (ULONG k = 0; k < B; ++k) out[o + k] = static_cast<BYTE>(v >> (8 * (B - 1 - k)));
  }
  if (i < count) {
    ULONG v = 0;
    ULONG bits = 0;
    for (; i < count; ++i, bits += B) v = (v << B) | code[p[i]];
    const ULONG cb = (bits + 7) / 8;
    v <<= cb * 8 - bits;
    for (ULONG k = 0; k < cb; ++k) out[o++] = static_cast<BYTE>(v >> (8 * (cb - 1 - k)));
  }
  return o;
}

// A nibble stream, high nibble first, bounded by the buffer's end.
class NibbleWriter {
 public:
  NibbleWriter(BYTE* p, ULONG cb) : p_(p), cb_(cb) {}
  void Nibble(ULONG n) {
    if (half_) {
      p_[pos_++] |= static_cast<BYTE>(n);
      half_ = false;
    } else {
      p_[pos_] = static_cast<BYTE>(n << 4);
      half_ = true;
    }
  }
  void Byte(ULONG b) {
    if (half_) {
      p_[pos_++] |= static_cast<BYTE>(b >> 4);
      p_[pos_] = static_cast<BYTE>(b << 4);
    } else {
      p_[pos_++] = static_cast<BYTE>(b);
    }
  }
  // Room for n more nibbles, counting the one a partial byte has left.
  bool Room(ULONG n) const { return 2 * pos_ + (half_ ? 1 : 0) + n <= 2 * cb_; }
  // Bytes written; a final odd nibble is followed by a zero nibble.
  ULONG Length() const { return pos_ + (half_ ? 1 : 0); }

 private:
  BYTE* p_;
  ULONG cb_;
  ULONG pos_ = 0;
  bool half_ = false;
};

// The frequency nibble code of the 8-bpp section behind the 14-colour
// table; FALSE if it would not fit in cbOut bytes (it always does for a
// section the table covers to 70 percent).
BOOL FrequencyCode(const BYTE* p, ULONG count, const BYTE* map, BYTE* out, ULONG cbOut,
                   ULONG* pcb) {
  NibbleWriter w(out, cbOut);
  ULONG i = 0;
  while (i < count) {
    const BYTE v = p[i];
    if (map[v] < FREQ_TABLE_SIZE) {
      if (!w.Room(1)) return FALSE;
      w.Nibble(map[v]);
      ++i;
      continue;
    }
    ULONG j = i + 1;
    while (j < count && j - i < FREQ_RUN_MAX && map[p[j]] >= FREQ_TABLE_SIZE) ++j;
    const ULONG n = j - i;
    if (!w.Room((n == 1 ? 1 : n <= FREQ_RUN_LONG ? 2 : 4) + 2 * n)) return FALSE;
    if (n == 1) {
      w.Nibble(FREQ_LITERAL);
    } else if (n <= FREQ_RUN_LONG) {
      w.Nibble(FREQ_RUN);
      w.Nibble(n - 1);
    } else {
      w.Nibble(FREQ_RUN);
      w.Nibble(FREQ_RUN_LONG);
      w.Byte(n - 9);
    }
    for (; i < j; ++i) w.Byte(p[i]);
  }
  *pcb = w.Length();
  return TRUE;
}

}  // namespace

USHORT PackPixels(VXINSTANCE* pvx, PBYTE pData, ULONG count, ULONG ulBPP, PBYTE pPackBuffer,
                  PBYTE pRleBuffer) {
  const USHORT unpacked = static_cast<USHORT>(count & PACKED_PIXEL_COUNT_MASK);
  VXASSERT(pvx, pvx->vColorCaps == Color_Cap_256);
  VXASSERT(pvx, count >= PACKPIXELS_MIN_COUNT && count <= BITMAP_SECTION_MAX);
  if (ulBPP != 1 && ulBPP != 2) return unpacked;
  // A section never exceeds one chunk; a longer one could not be packed
  // into the 2048-byte buffer nor counted in 12 bits.
  if (count == 0 || count > BITMAP_SECTION_MAX) return unpacked;

  BYTE mark[256] = {};
  MarkPresent(pData, count, mark);

  BYTE colours[16];
  ULONG cColours = 0;
  if (ulBPP == 1) {
    ULONG nibbles = 0;
    for (ULONG b = 0; b < 256; ++b)
      if (mark[b]) nibbles |= (1u << (b >> 4)) | (1u << (b & 0xF));
    for (ULONG c = 0; c < 16; ++c)
      if (nibbles & (1u << c)) colours[cColours++] = static_cast<BYTE>(c);
  } else {
    for (ULONG b = 0; b < 256; ++b) {
      if (!mark[b]) continue;
      if (cColours < 16) colours[cColours] = static_cast<BYTE>(b);
      ++cColours;
    }
  }
  VXASSERT(pvx, cColours != 0);
  if (cColours == 0) return unpacked;

  if (cColours == 1)
    return OneColourRun(count, ulBPP == 1 ? static_cast<BYTE>(colours[0] * 0x11) : colours[0],
                        pRleBuffer);

  BYTE* out = pPackBuffer;
  ULONG form;
  ULONG cb;
  BYTE code[256];
  if (ulBPP == 1) {
    if (cColours > 4) return unpacked;
    // Index of each nibble value; with three colours c0 is coded 3 and the
    // table repeats c0 as c3.
    BYTE index[16] = {};
    for (ULONG k = 0; k < cColours; ++k) index[colours[k]] = static_cast<BYTE>(k);
    if (cColours == 2) {
      form = PACKED_PIXEL_1BPP;
      out[0] = static_cast<BYTE>(colours[0] << 4 | colours[1]);
      for (ULONG b = 0; b < 256; ++b)
        code[b] = static_cast<BYTE>(index[b >> 4] << 1 | index[b & 0xF]);
      cb = 1 + PackCodes<2>(pData, count, code, out + 1);
    } else {
      form = PACKED_PIXEL_2BPP;
      if (cColours == 3) {
        colours[3] = colours[0];
        index[colours[0]] = 3;
      }
      out[0] = static_cast<BYTE>(colours[0] << 4 | colours[1]);
      out[1] = static_cast<BYTE>(colours[2] << 4 | colours[3]);
      for (ULONG b = 0; b < 256; ++b)
        code[b] = static_cast<BYTE>(index[b >> 4] << 2 | index[b & 0xF]);
      cb = 2 + PackCodes<4>(pData, count, code, out + 2);
    }
  } else if (cColours <= 16) {
    ULONG cTable;
    ULONG bits;
    if (cColours == 2) {
      form = PACKED_PIXEL_1BPP, cTable = 2, bits = 1;
    } else if (cColours <= 4) {
      form = PACKED_PIXEL_2BPP, cTable = 4, bits = 2;
    } else {
      form = PACKED_PIXEL_4BPP, cTable = 16, bits = 4;
    }
    std::memset(out, 0, cTable);
    for (ULONG k = 0; k < cColours; ++k) {
      out[k] = colours[k];
      code[colours[k]] = static_cast<BYTE>(k);
    }
    cb = cTable + (bits == 1   ? PackCodes<1>(pData, count, code, out + cTable)
                   : bits == 2 ? PackCodes<2>(pData, count, code, out + cTable)
                               : PackCodes<4>(pData, count, code, out + cTable));
  } else if (cColours < 128) {
    // The 14 most frequent values, by count descending; a value displaces
    // an entry only with a strictly greater count, so among equal counts
    // the lower value stays ahead.
    USHORT freq[256] = {};
    for (ULONG i = 0; i < count; ++i) ++freq[pData[i]];
    BYTE top[FREQ_TABLE_SIZE] = {};
    USHORT topCount[FREQ_TABLE_SIZE] = {};
    for (ULONG v = 0; v < 256; ++v) {
      const USHORT f = freq[v];
      if (f <= topCount[FREQ_TABLE_SIZE - 1]) continue;
      ULONG k = FREQ_TABLE_SIZE - 1;
      while (k > 0 && f > topCount[k - 1]) {
        top[k] = top[k - 1];
        topCount[k] = topCount[k - 1];
        --k;
      }
      top[k] = static_cast<BYTE>(v);
      topCount[k] = f;
    }
    ULONG covered = 0;
    for (ULONG k = 0; k < FREQ_TABLE_SIZE; ++k) covered += topCount[k];
    if (covered * 100 / count < FREQ_MIN_PERCENT) return unpacked;

    form = PACKED_PIXEL_FREQUENCY;
    std::memset(code, 0xFF, sizeof code);
    for (ULONG k = 0; k < FREQ_TABLE_SIZE; ++k) {
      out[k] = top[k];
      code[top[k]] = static_cast<BYTE>(k);
    }
    ULONG cbCode;
    if (!FrequencyCode(pData, count, code, out + FREQ_TABLE_SIZE,
                       PIXELPACK_BUFFER_SIZE - FREQ_TABLE_SIZE, &cbCode)) {
      VXTrace(pvx, TT_ERROR, "PackPixels: frequency code overflows the packing buffer");
      return unpacked;
    }
    cb = FREQ_TABLE_SIZE + cbCode;
  } else {
    return unpacked;
  }

  std::memcpy(pData, out, cb);
  return Result(form, cb);
}

ULONG RleBitmap(VXINSTANCE* pvx, const BYTE* pData, ULONG count, PBYTE pRleBuffer) {
  if (count <= 6) return RLE_NOT_CODED;
  // The RLE buffer holds the worst case of one chunk (two bytes per byte).
  VXASSERT(pvx, count <= BITMAP_SECTION_MAX);
  if (count > BITMAP_SECTION_MAX) return RLE_NOT_CODED;

  BYTE* out = pRleBuffer + RLE_CODE_OFFSET;
  ULONG o = 0;
  ULONG i = 0;
  while (i < count) {
    // Eight literal bytes at a time while no byte equals its successor and
    // none is the escape byte; the output never overtakes twice the input,
    // so the 8-byte store stays within the buffer.
    while (i + 10 <= count) {
      const uint64_t a = Load64(pData + i);
      const uint64_t event = ZeroBytes(a ^ Load64(pData + i + 1)) | ZeroBytes(a ^ kEscapes);
      if (event != 0) {
        const ULONG k = FirstByte(event);
        std::memcpy(out + o, pData + i, 8);  // only the first k bytes count
        o += k;
        i += k;
        break;
      }
      std::memcpy(out + o, pData + i, 8);
      o += 8;
      i += 8;
    }
    const BYTE b = pData[i];
    if (count - i < 3 || pData[i + 1] != b) {
      out[o++] = b;
      if (b == RLE_ESCAPE) out[o++] = RLE_LITERAL_ESCAPE;
      ++i;
      continue;
    }
    // The run's end, eight bytes at a time: the first byte that differs.
    ULONG j = i + 2;
    const uint64_t bb = kOnes * b;
    bool ended = false;
    while (j + 8 <= count) {
      const uint64_t d = Load64(pData + j) ^ bb;
      if (d != 0) {
        j += FirstByte(d);
        ended = true;
        break;
      }
      j += 8;
    }
    if (!ended)
      while (j < count && pData[j] == b) ++j;
    ULONG n = j - i;
    if (n > RLE_LONG_MAX) n = RLE_LONG_MAX;
    i += n;
    // The code is chosen without branches, runs being short and of every
    // length: a pair stays literal (unless of escapes), zero and 0xFF runs
    // have their own codes and carry no byte. Four bytes are stored and the
    // code's length counted.
    const uint32_t kind = b == 0x00 ? RLE_SHORT_ZERO : b == 0xFF ? RLE_SHORT_FF : RLE_SHORT_RUN;
    const uint32_t hasByte = kind == RLE_SHORT_RUN;
    const uint32_t shortCode = RLE_ESCAPE | (kind + n - 2) << 8 | uint32_t{b} << 16;
    const uint32_t longCode = RLE_ESCAPE | (kind + (RLE_LONG_RUN - RLE_SHORT_RUN) + (n >> 8)) << 8 |
                              (n & 0xFF) << 16 | uint32_t{b} << 24;
    const bool pair = n == 2 && b != RLE_ESCAPE;
    const bool isShort = n <= RLE_SHORT_MAX;
    const uint32_t code = pair ? (uint32_t{b} * 0x0101u) : isShort ? shortCode : longCode;
    vx::PutLE32(out + o, code);
    o += pair ? 2 : isShort ? 2 + hasByte : 3 + hasByte;
  }
  return o;
}
