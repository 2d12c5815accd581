// The STROKEPATH generator: the line packet (0x80) with its header (pen,
// style, clip bounds) and one sub-path record per section or clipped line,
// points in the smallest record form; a lone straight solid line as the
// short 0x81 packet. StrokeState mirrors the client's memory of the last pen
// and the last point.
#include <vxlines/stroke.h>
#include <platform/bytes.h>
#include <vxtx/transmit.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <vector>

namespace {

STROKESTATE* State(VXINSTANCE* pvx) { return &pvx->pLines->StrokeState; }

// Stores the low 24 bits of v, lowest byte first; higher bits are dropped.
void Put24(BYTE* p, ULONG v) {
  for (int i = 0; i < 3; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}

// Two records name the same point whatever their bit 2 (last).
bool SamePoint(const BYTE* a, ULONG cbA, const STROKESTATE* s) {
  // Sizes are compared first, so the memcmp below stays inside both records. A size of 0 means no
  // point is remembered and nothing matches. Two 4-byte records of different forms still differ in
  // bits 0-1 of the first byte.
  if (s->cbLastPoint == 0 || s->cbLastPoint != cbA) return false;
  return ((a[0] ^ s->LastPoint[0]) & ~PT_LAST) == 0 &&
         std::memcmp(a + 1, s->LastPoint + 1, cbA - 1) == 0;
}

// rec may carry PT_LAST or not: TrivialPath passes records with the bit set, ComplexPath passes
// them without it. SamePoint masks the bit for that reason.
void Remember(STROKESTATE* s, const BYTE* rec, ULONG cb) {
  std::memcpy(s->LastPoint, rec, cb);
  s->cbLastPoint = cb;
}

// The ROP2's use of the pen colour (all but white, black, not and nop).
bool UsesColor(ULONG rop2) {
  // rop2 is the mix already masked to four bits, so R2_WHITE (16) arrives here as 0 and has to be
  // masked in the comparison too.
  return rop2 != (R2_WHITE & 0x0F) && rop2 != R2_BLACK && rop2 != R2_NOT && rop2 != R2_NOP;
}

struct StyleHeader {
  // 0 is solid, 1 alternate, 2 to 5 four fixed masks that need no further bytes, 6 a mask sent in
  // the header, 7 the style array itself.
  ULONG code = 0;
  BYTE mask = 0;
  ULONG density = 1;
  uint64_t period = 0;  // style positions of one period; 0 solid
};

// The style code, mask and period; FALSE for a style the packet cannot
// carry exactly (too many elements, elements out of range).
bool Style(const LINEATTRS& la, StyleHeader* h) {
  *h = StyleHeader{};
  // Alternate is tested before the array, so pstyle is ignored when the flag is set. Density stays
  // 1: one position on, one off, hence a period of 2.
  if (la.fl & LA_ALTERNATE) {
    h->code = 1;
    h->period = 2;
    return true;
  }
  if (la.pstyle == nullptr || la.cstyle == 0) return true;
  if (la.cstyle > VX_MAX_STYLE_ELEMENTS) return false;
  h->density = STYLE_DENSITY;
  uint64_t sum = 0;
  for (ULONG i = 0; i < la.cstyle; ++i) {
    if (la.pstyle[i] < 1 || static_cast<ULONG>(la.pstyle[i]) > STYLE_MAX_VALUE) return false;
    sum += static_cast<ULONG>(la.pstyle[i]);
  }
  // With an odd count, dashes and gaps swap roles on the second pass, so the pattern repeats only
  // after two passes: {1,2,3} has the period 12 * STYLE_DENSITY, not 6 * STYLE_DENSITY.
  h->period = sum * STYLE_DENSITY * ((la.cstyle & 1) ? 2 : 1);
  h->code = 7;
  // A pattern of eight units made of dash and gap pairs fits one byte, with gaps as 1 bits and the
  // first unit in bit 0. Each pair shifts the earlier ones down and puts its gap bits on top.
  // {2,1,2,3} gives 0x80 after the first pair, then 0x80 >> 5 | 0xE0 = 0xE4, so code 4; {4,4}
  // gives 0xF0, which has no code of its own and goes as code 6.
  if (sum == 8 && (la.cstyle & 1) == 0) {
    ULONG mask = 0;
    for (ULONG i = 0; i < la.cstyle; i += 2) {
      const ULONG d = static_cast<ULONG>(la.pstyle[i]), g = static_cast<ULONG>(la.pstyle[i + 1]);
      mask = ((mask >> (d + g)) | (0xFF00u >> g)) & 0xFF;
    }
    h->mask = static_cast<BYTE>(mask);
    switch (mask) {
      case 0xAA: h->code = 3; break;
      case 0xCC: h->code = 2; break;
      case 0xE4: h->code = 4; break;
      case 0xEA: h->code = 5; break;
      default: h->code = 6; break;
    }
  }
  return true;
}

// The StyleState byte of a style state: its position within one period,
// which must fit the byte for the client to continue the pattern exactly.
bool StyleByte(const StyleHeader& h, LONG lStyleState, BYTE* pOut) {
  // A solid line has period 0, so this return also keeps the modulo below from dividing by zero.
  // *pOut is left untouched.
  if (h.code == 0) return true;
  const auto u = static_cast<ULONG>(lStyleState);
  // The low word counts positions and the high word counts style units of density positions. For
  // an alternate line (density 1, period 2) the state 0x00030002 gives (2 + 3) % 2 = 1.
  const uint64_t pos = ((u & 0xFFFF) + static_cast<uint64_t>(u >> 16) * h.density) % h.period;
  // The position decides, not the period: a pattern longer than 256 positions still passes while
  // the stroke starts within its first 256.
  if (pos > 0xFF) return false;
  *pOut = static_cast<BYTE>(pos);
  return true;
}

// The packet as it is built: the header once, then parts.
class Packet {
 public:
  // The header is kept by reference and read only in Start, so it must be complete by then and
  // must outlive the packet.
  Packet(VXINSTANCE* pvx, const std::vector<BYTE>& header) : pvx_(pvx), header_(header) {}
  bool started() const { return started_; }
  void Start() {
    if (started_) return;
    SubmitVXPacket(pvx_, header_.data(), static_cast<ULONG>(header_.size()), VX_PACKET_START,
                   LINE_PACKET);
    started_ = true;
  }
  // Start has to come before the first part, and fEnd has to be given exactly once, on the last
  // part; the class enforces neither.
  void Part(const std::vector<BYTE>& bytes, bool fEnd) {
    SubmitVXPacket(pvx_, bytes.data(), static_cast<ULONG>(bytes.size()), fEnd ? VX_PACKET_END : 0,
                   LINE_PACKET);
  }

 private:
  VXINSTANCE* pvx_;
  const std::vector<BYTE>& header_;
  bool started_ = false;
};

// A point list: the records back to back, and where each one starts.
struct PointList {
  std::vector<BYTE> bytes;
  std::vector<ULONG> offsets;
  // The last record has no successor, so its end is the end of the bytes.
  ULONG size(size_t i) const {
    const ULONG end = i + 1 < offsets.size() ? offsets[i + 1] : static_cast<ULONG>(bytes.size());
    return end - offsets[i];
  }
};

// Needs at least one point: with none, offsets stays empty and SectionRecord::lastRecord would
// read its back(). TrivialPath keeps this by stopping at the first section without points.
PointList MakeList(const POINTFIX* pts, ULONG count, bool fEllipse) {
  PointList l;
  // Room for the largest record per point; the buffer is cut to the size really used after
  // compression.
  l.bytes.resize(static_cast<size_t>(count) * VX_POINT_RECORD_MAX);
  ULONG cb = 0, n = count;
  BYTE last[VX_POINT_RECORD_MAX];
  CompressPoints(l.bytes.data(), pts, &n, fEllipse ? TRUE : FALSE, &cb, last);
  l.bytes.resize(cb);
  // Records vary in length, so the starts are found by walking from one first byte to the next.
  for (ULONG off = 0; off < cb; off += PointRecordSize(l.bytes[off])) l.offsets.push_back(off);
  return l;
}

// The ellipse's three points rebuild exactly these 13 points.
bool IsRebuildableEllipse(const PATHDATA& pd) {
  // Thirteen points are a start point and four Bezier curves of three points each. PO_ELLIPSE
  // alone does not suffice, because the three points sent must give back these exact values. The
  // indices below must stay the same as those in CompressPoints.
  if (pd.count != 13 || !(pd.flags & PD_BEGINSUBPATH)) return false;
  const POINTFIX* q = pd.pptfx;
  const auto rebuilt =
      vx::eng::EllipseBeziers({q[5].x, q[3].y}, {q[0].x, q[8].y}, {q[2].x, q[1].y});
  return std::equal(rebuilt.begin(), rebuilt.end(), q);
}

// Values of one command shared by the header and the sections. clipKind is 0 for no clip, 1 for a
// rectangle and 2 for clipped lines with runs; pgDrvStrokePath sets it and the style before the
// rest is filled in.
struct Common {
  std::vector<BYTE> header;
  StyleHeader style;
  ULONG rop2 = 0;
  bool penSame = false;
  BYTE clipKind = 0;
};

// The header without its StyleState (added by the caller for trivial and rectangle clips).
void BuildHeader(VXINSTANCE* pvx, const StrokePathData* d, Common* c, BYTE styleState) {
  const STROKESTATE* s = State(pvx);
  const LINEATTRS& la = d->LineAttrs;
  // Bit 7 is set in every header; bit 6 is the unchanged pen, bit 5 the starting gap, bits 2-4 the
  // style code and bits 0-1 the clip kind. An alternate line with the same pen and a rectangle
  // clip gives 0x80 | 0x40 | 0x04 | 0x01 = 0xC5.
  BYTE flags = 0x80;
  if (la.fl & LA_STARTGAP) flags |= 0x20;
  c->rop2 = d->mix & 0x0F;
  // The colour counts only when the ROP2 uses it. After a reset ulLastRop2 is 0xFFFFFFFF, which no
  // four-bit rop2 equals, so the next header carries its pen.
  c->penSame = (!UsesColor(c->rop2) || d->iSolidColor == s->ulLastPenColor) &&
               c->rop2 == s->ulLastRop2;
  if (c->penSame) flags |= 0x40;
  flags |= c->clipKind;
  flags |= static_cast<BYTE>(c->style.code << 2);
  std::vector<BYTE>& h = c->header;
  h.clear();
  h.push_back(flags);
  if (!c->penSame) {
    if (pvx->vColorCaps == Color_Cap_256) {
      h.push_back(static_cast<BYTE>(c->rop2));
      h.push_back(static_cast<BYTE>(d->iSolidColor));
    } else {
      h.push_back(static_cast<BYTE>(c->rop2 | ((d->iSolidColor & 0x0F) << 4)));
    }
  }
  if (c->style.code == 6) h.push_back(c->style.mask);
  // With clipped lines the style state differs from line to line, so ComplexPath writes it in each
  // sub-path record instead.
  if (c->style.code != 0 && c->clipKind != 2) h.push_back(styleState);
  if (c->style.code == 7) {
    // Style has limited cstyle to VX_MAX_STYLE_ELEMENTS, so the count fits one byte. Elements
    // follow as 16-bit values, low byte first.
    h.push_back(static_cast<BYTE>(la.cstyle));
    for (ULONG i = 0; i < la.cstyle; ++i) {
      h.push_back(static_cast<BYTE>(la.pstyle[i]));
      h.push_back(static_cast<BYTE>(la.pstyle[i] >> 8));
    }
  }
  if (c->clipKind == 1) {
    const RECTL& r = d->Clip.rclBounds;
    // Extents are sent as size minus one; the clamp keeps an empty rectangle from wrapping to a
    // huge unsigned value.
    const ULONG W = static_cast<ULONG>(std::max<LONG>(0, r.right - 1 - r.left));
    const ULONG H = static_cast<ULONG>(std::max<LONG>(0, r.bottom - 1 - r.top));
    ULONG code, v, n;
    // The one-byte size forms are tried first, then the two-byte ones, and three bytes are the
    // last resort; the order keeps the header short. A clip from (10,20) to (26,30) has W = 15 and
    // H = 9, so code 4 and the single byte 15 | 9 << 4 = 0x9F. A full 640 by 480 clip has W = 639
    // and H = 479 and falls through to code 3.
    if (W <= 15 && H <= 15) code = 4, v = W | H << 4, n = 1;
    else if (W <= 7 && H <= 31) code = 0, v = W | H << 3, n = 1;
    else if (W <= 31 && H <= 7) code = 1, v = W | H << 5, n = 1;
    else if (W <= 255 && H <= 255) code = 7, v = W | H << 8, n = 2;
    else if (W <= 63) code = 6, v = W | H << 6, n = 2;
    else if (W <= 1023 && H <= 63) code = 5, v = W | H << 10, n = 2;
    else if (H <= 31) code = 2, v = W | H << 11, n = 2;
    else code = 3, v = W | H << 11, n = 3;
    // Code in bits 0-2, left in bits 3-13, top in bits 14-23. For the corner (10,20) with code 4
    // this is 0x050054, sent as 54 00 05.
    const ULONG pos = code | (static_cast<ULONG>(r.left) & 0x7FF) << 3 |
                      (static_cast<ULONG>(r.top) & 0x3FF) << 14;
    for (int i = 0; i < 3; ++i) h.push_back(static_cast<BYTE>(pos >> (8 * i)));
    for (ULONG i = 0; i < n; ++i) h.push_back(static_cast<BYTE>(v >> (8 * i)));
  }
}

// One section as a sub-path record: its type, its points, and what it omits.
struct SectionRecord {
  BYTE fType = SP_POINTS;
  bool fBez = false, fSame = false, fLast = false;
  USHORT usSpecial = 0;       // types 1 and 2: the end point's x or y
  bool specialWhole = false;  // usSpecial is a whole pixel
  PointList list;
  size_t firstRec = 0;        // 1 when fSame drops the first record
  // Points into this record's own list, so it is valid only while the record lives; Remember
  // copies the bytes out.
  const BYTE* lastRecord() const { return list.bytes.data() + list.offsets.back(); }
  ULONG lastSize() const { return list.size(list.offsets.size() - 1); }
};

SectionRecord DescribeSection(const PATHDATA& pd, FLONG flPath, const STROKESTATE* s, bool fLast) {
  SectionRecord r;
  r.fLast = fLast;
  r.fBez = (pd.flags & PD_BEZIERS) != 0;
  if (r.fBez && (flPath & PO_ELLIPSE) && IsRebuildableEllipse(pd)) r.fType = SP_ELLIPSE;
  if (pd.count == 2) {
    const POINTFIX& a = pd.pptfx[0];
    const POINTFIX& b = pd.pptfx[1];
    // Vertical is tested first, so a two-point section of zero length also becomes SP_VERTICAL.
    // The coordinate that equals the start's is not sent.
    if (a.x == b.x) {
      r.fType = SP_VERTICAL;
      r.usSpecial = static_cast<USHORT>(b.y);
      r.specialWhole = (b.y & 15) == 0;
    } else if (a.y == b.y) {
      r.fType = SP_HORIZONTAL;
      r.usSpecial = static_cast<USHORT>(b.x);
      r.specialWhole = (b.x & 15) == 0;
    } else {
      r.fType = SP_LINE;
    }
  }
  // The list is built even for horizontal and vertical lines, whose end goes out as usSpecial:
  // SubPathBytes takes the start record from it and Remember the end record.
  r.list = MakeList(pd.pptfx, pd.count, r.fType == SP_ELLIPSE);
  if (!(pd.flags & PD_BEGINSUBPATH)) {
    r.fSame = true;  // continues from the last point sent: every point is a new segment's end
    // The special types describe one segment between the section's own two points. Here the two
    // points end two segments, the first of which starts at the remembered point, so both must be
    // sent.
    if (r.fType == SP_HORIZONTAL || r.fType == SP_VERTICAL || r.fType == SP_LINE) r.fType = SP_POINTS;
  } else if (r.list.offsets.size() > 1 && SamePoint(r.list.bytes.data(), r.list.size(0), s)) {
    r.fSame = true;  // starts where the last record ended; a lone point is still sent
    r.firstRec = 1;
  }
  return r;
}

// A lone two-point solid line with the pen unchanged and no clip, whose
// points fit the straight-line packet. A closed figure is no such line: its
// way back draws the end point, which the packet leaves out.
bool FitsStraightLine(const SectionRecord& r, const PATHDATA& pd, const Common& c) {
  // fLast on the first section means it is the only one. The short packet has no room for a pen,
  // clip or style, so these must be unchanged or absent.
  if (!r.fLast || pd.count != 2 || !c.penSame || c.clipKind != 0 || c.style.code != 0) return false;
  if (pd.flags & PD_CLOSEFIGURE) return false;
  if (r.fType != SP_HORIZONTAL && r.fType != SP_VERTICAL && r.fType != SP_LINE) return false;
  // The packet carries whole pixels: a sloping line needs its end in the three-byte unsigned form,
  // the other two need an end coordinate divisible by 16.
  const bool endOk = r.fType == SP_LINE ? (r.list.bytes[r.list.offsets[1]] & 3) == PT_UNSIGN
                                        : r.specialWhole;
  return endOk && (r.fSame || (r.list.bytes[0] & 3) == PT_UNSIGN);
}

void SendStraightLine(VXINSTANCE* pvx, const SectionRecord& r) {
  // Bit 0 says the start is omitted, bits 1-2 hold the type (1 to 3). They replace the form and
  // last bits of the first value in the packet, which is why FitsStraightLine demands one known
  // form.
  const BYTE bits = static_cast<BYTE>((r.fSame ? 1 : 0) | (r.fType << 1));
  auto withBits = [bits](const BYTE* rec) {
    return std::vector<BYTE>{static_cast<BYTE>((rec[0] & ~7) | bits), rec[1], rec[2]};
  };
  const BYTE* start = r.list.bytes.data();
  std::vector<BYTE> out;
  if (r.fType == SP_LINE) {
    const BYTE* end = start + r.list.offsets[1];
    out = withBits(r.fSame ? end : start);
    if (!r.fSame) out.insert(out.end(), end, end + 3);
  } else {
    // The division is exact because specialWhole was required. An end x of 1600 is pixel 100, so v
    // = 100 << 3 = 0x320; with the start omitted, a horizontal line adds bits 3 and the whole
    // packet is 23 03.
    const LONG px = static_cast<SHORT>(r.usSpecial) / 16;
    const USHORT v = static_cast<USHORT>((static_cast<ULONG>(px) & 0x1FFF) << 3);
    if (!r.fSame) out = withBits(start);
    out.push_back(static_cast<BYTE>(r.fSame ? (v | bits) : v));
    out.push_back(static_cast<BYTE>(v >> 8));
  }
  SubmitVXPacket(pvx, out.data(), static_cast<ULONG>(out.size()), VX_PACKET_START | VX_PACKET_END,
                 STRAIGHTLINE_PACKET);
}

std::vector<BYTE> SubPathBytes(const SectionRecord& r, FLONG flags) {
  // The type sits in bits 5-7. A last horizontal section that begins a sub-path at the remembered
  // point gives 0x20 | SP_LAST | SP_SAME | SP_NEWSTART = 0x33, followed only by the end x.
  BYTE sub = static_cast<BYTE>(r.fType << SP_TYPE_SHIFT);
  if (r.fLast) sub |= SP_LAST;
  if (r.fSame) sub |= SP_SAME;
  if (r.fBez) sub |= SP_BEZ;
  if (flags & PD_CLOSEFIGURE) sub |= SP_CLOSE;
  if (flags & PD_BEGINSUBPATH) sub |= SP_NEWSTART;
  std::vector<BYTE> out{sub};
  if (r.fType == SP_HORIZONTAL || r.fType == SP_VERTICAL) {
    if (!r.fSame) {
      // The start point alone, as the last record of its one-point list.
      BYTE start[VX_POINT_RECORD_MAX];
      const ULONG cbStart = r.list.size(0);
      std::memcpy(start, r.list.bytes.data(), cbStart);
      start[0] |= PT_LAST;
      out.insert(out.end(), start, start + cbStart);
    }
    // Sent in POINTFIX units, unlike the pixels of the straight-line packet. DrvStrokePath turns
    // paths outside the 16-bit range into bitmaps, so two bytes hold the value.
    out.push_back(static_cast<BYTE>(r.usSpecial));
    out.push_back(static_cast<BYTE>(r.usSpecial >> 8));
  } else {
    // firstRec is 1 only when the list has a second record, so at least one record with PT_LAST
    // set always follows the sub-path byte.
    out.insert(out.end(), r.list.bytes.begin() + r.list.offsets[r.firstRec], r.list.bytes.end());
  }
  return out;
}

BOOL TrivialPath(VXINSTANCE* pvx, StrokePathData* d, Common& c, bool* pWritten) {
  STROKESTATE* s = State(pvx);
  auto* pSections = reinterpret_cast<PATHDATA*>(d->pSections);
  // The walk ends at the first section without points; fLast goes on the
  // last section sent.
  ULONG cUsable = 0;
  while (cUsable < d->cSections && pSections[cUsable].count > 0) ++cUsable;
  if (cUsable == 0) return TRUE;
  // Style positions restart only where the header can say so: on the first section.
  BYTE styleState = 0;
  // The style is settled before anything is submitted, so a refusal leaves no half-built packet
  // behind.
  if (c.style.code != 0) {
    for (ULONG i = 1; i < cUsable; ++i)
      if (pSections[i].flags & PD_RESETSTYLE) return FALSE;
    const LONG st = (pSections[0].flags & PD_RESETSTYLE) ? 0 : d->LineAttrs.elStyleState;
    if (!StyleByte(c.style, st, &styleState)) return FALSE;
  }
  BuildHeader(pvx, d, &c, styleState);
  Packet packet(pvx, c.header);

  for (ULONG i = 0; i < cUsable; ++i) {
    d->iSectionCurrent = i;
    d->pSectionCurrent = reinterpret_cast<BYTE*>(&pSections[i]);
    const PATHDATA& pd = pSections[i];
    // Must run before Remember below: it compares the section's start with the point the previous
    // section ended on.
    const SectionRecord r = DescribeSection(pd, d->flPath, s, i + 1 == cUsable);
    if (i == 0 && FitsStraightLine(r, pd, c)) {
      SendStraightLine(pvx, r);
      Remember(s, r.lastRecord(), r.lastSize());
      return TRUE;  // no header: the pen is unchanged
    }
    // Starting is put off until here so that a lone straight line goes out without a header.
    // pWritten then tells pgDrvStrokePath that the client has received the pen.
    packet.Start();
    *pWritten = true;
    packet.Part(SubPathBytes(r, pd.flags), r.fLast);
    Remember(s, r.lastRecord(), r.lastSize());
  }
  return TRUE;
}

BOOL ComplexPath(VXINSTANCE* pvx, StrokePathData* d, Common& c, bool* pWritten) {
  STROKESTATE* s = State(pvx);
  // Buffers without runs are skipped; fLast goes on the last one with runs.
  ULONG iLastWithRuns = d->cSections;
  for (ULONG i = 0; i < d->cSections; ++i)
    if (reinterpret_cast<CLIPLINE*>(d->pSections + i * d->cbSection)->c > 0) iLastWithRuns = i;
  if (iLastWithRuns == d->cSections) return TRUE;
  // First pass over the buffers: run counts and style positions are tested and the style bytes
  // kept, so that nothing is sent if one line fails.
  std::vector<BYTE> styleBytes(d->cSections, 0);
  for (ULONG i = 0; i < d->cSections; ++i) {
    const auto* pcl = reinterpret_cast<const CLIPLINE*>(d->pSections + i * d->cbSection);
    // The runs are copied below into an array of CLIPLINE_RUNS entries, which a larger count would
    // overrun.
    if (pcl->c > CLIPLINE_RUNS) return FALSE;
    if (pcl->c > 0 && !StyleByte(c.style, pcl->lStyleState, &styleBytes[i])) return FALSE;
  }
  // The style state passed here is a dummy, as a header with clip kind 2 leaves it out.
  BuildHeader(pvx, d, &c, 0);
  Packet packet(pvx, c.header);
  for (ULONG i = 0; i <= iLastWithRuns; ++i) {
    d->iSectionCurrent = i;
    d->pSectionCurrent = d->pSections + i * d->cbSection;
    const auto* pcl = reinterpret_cast<const CLIPLINE*>(d->pSectionCurrent);
    if (pcl->c == 0) continue;
    const POINTFIX a = pcl->ptfxA, b = pcl->ptfxB;
    BYTE fType = SP_LINE;
    USHORT usSpecial = 0;
    if (a.x == b.x) fType = SP_VERTICAL, usSpecial = static_cast<USHORT>(b.y);
    else if (a.y == b.y) fType = SP_HORIZONTAL, usSpecial = static_cast<USHORT>(b.x);
    BYTE recA[VX_POINT_RECORD_MAX], recB[VX_POINT_RECORD_MAX];
    ULONG cbA = 0, cbB = 0;
    CompressPoint(a.x, a.y, recA, &cbA);
    CompressPoint(b.x, b.y, recB, &cbB);
    // Neighbouring clipped lines often join; when this line starts where the last one sent ended,
    // its start point is omitted.
    const bool fSame = SamePoint(recA, cbA, s);
    const bool fLast = i == iLastWithRuns;
    packet.Start();
    *pWritten = true;
    std::vector<BYTE> out;
    out.push_back(static_cast<BYTE>((fType << SP_TYPE_SHIFT) | (fLast ? SP_LAST : 0) |
                                    (fSame ? SP_SAME : 0)));
    if (c.style.code != 0) out.push_back(styleBytes[i]);
    if (!fSame) out.insert(out.end(), recA, recA + cbA);
    if (fType == SP_LINE) {
      out.insert(out.end(), recB, recB + cbB);
    } else {
      out.push_back(static_cast<BYTE>(usSpecial));
      out.push_back(static_cast<BYTE>(usSpecial >> 8));
    }
    RUN runs[CLIPLINE_RUNS];
    std::memcpy(runs, pcl->arun, pcl->c * sizeof(RUN));
    for (ULONG k = 0; k < pcl->c; ++k) {
      // Bit 0 marks the line's last run, bits 2-16 hold iStart and bits 17-31 iStop. A single run
      // from 3 to 10 is 1 | 3 << 2 | 10 << 17 = 0x0014000D.
      const ULONG v = (k + 1 == pcl->c ? 1u : 0u) | (static_cast<ULONG>(runs[k].iStart) & 0x7FFF) << 2 |
                      (static_cast<ULONG>(runs[k].iStop) & 0x7FFF) << 17;
      BYTE r[4];
      vx::PutLE32(r, v);
      out.insert(out.end(), r, r + 4);
    }
    packet.Part(out, fLast);
    Remember(s, recB, cbB);
  }
  return TRUE;
}

// StrokeState is changed in place while a command is generated, so commit has nothing to do. Abort
// must restore it, or later packets would omit a pen or point that the client never received.
void SaveStroke(VXINSTANCE* pvx) { pvx->pLines->Saved = pvx->pLines->StrokeState; }
void CommitStroke(VXINSTANCE*) {}
void AbortStroke(VXINSTANCE* pvx) { pvx->pLines->StrokeState = pvx->pLines->Saved; }
const VXCMDHOOK StrokeCmdHook = {SaveStroke, CommitStroke, AbortStroke};

}  // namespace

// Repeats the style tests of TrivialPath and ComplexPath while DrvStrokePath can still fall back
// to a bitmap; in the generator a refusal fails the command. Keep the two in step. The clip
// complexity decides whether pSections is read as CLIPLINE buffers or PATHDATA records.
BOOL LinePacketCanCarry(const StrokePathData* d) {
  StyleHeader h;
  if (!Style(d->LineAttrs, &h)) return FALSE;
  if (h.code == 0) return TRUE;
  BYTE b = 0;
  if (d->Clip.iDComplexity == DC_COMPLEX) {
    for (ULONG i = 0; i < d->cSections; ++i) {
      const auto* pcl = reinterpret_cast<const CLIPLINE*>(d->pSections + i * d->cbSection);
      if (pcl->c > 0 && !StyleByte(h, pcl->lStyleState, &b)) return FALSE;
    }
    return TRUE;
  }
  const auto* pSections = reinterpret_cast<const PATHDATA*>(d->pSections);
  ULONG cUsable = 0;
  while (cUsable < d->cSections && pSections[cUsable].count > 0) ++cUsable;
  if (cUsable == 0) return TRUE;
  for (ULONG i = 1; i < cUsable; ++i)
    if (pSections[i].flags & PD_RESETSTYLE) return FALSE;
  const LONG st = (pSections[0].flags & PD_RESETSTYLE) ? 0 : d->LineAttrs.elStyleState;
  return StyleByte(h, st, &b) ? TRUE : FALSE;
}

ULONG PointRecordSize(BYTE first) {
  // Only bits 0-1 are looked at, so PT_LAST does not matter. MakeList relies on these sizes
  // matching what CompressPoint writes.
  switch (first & 3) {
    case PT_FIX: return 4;
    case PT_FIXSIGN: return 9;
    case PT_UNSIGN: return 3;
    default: return 4;
  }
}

void CompressPoint(FIX x, FIX y, BYTE* pRecord, ULONG* pcb) {
  // True also for positive values too large for the unsigned fields: 15 bits of x and 14 bits of
  // y, in sixteenths of a pixel.
  const bool fSigned = x < 0 || y < 0 || x > 0x7FFF || y > 0x3FFF;
  bool fInteger = (x & 15) == 0 && (y & 15) == 0;
  // The signed pixel form is used for x from -1024 to 1023 and y from -512 to 511 pixels. Whole
  // pixels beyond that lose fInteger here and take the nine-byte form.
  if (fSigned && fInteger) fInteger = x >= -0x4000 && x <= 0x3FFF && y >= -0x2000 && y <= 0x1FFF;
  // The sum is the PT_ constant itself: 0 PT_FIX, 1 PT_FIXSIGN, 2 PT_UNSIGN, 3 PT_SIGN. The point
  // (160,320) is pixel (10,20) and takes three bytes, 52 00 05; (161,320) takes PT_FIX with four,
  // and (-16,8) PT_FIXSIGN with nine.
  const ULONG form = (fSigned ? 1u : 0u) + (fInteger ? 2u : 0u);
  const auto ux = static_cast<ULONG>(x), uy = static_cast<ULONG>(y);
  ULONG cb = 0;
  switch (form) {
    case PT_FIX:
      vx::PutLE32(pRecord, PT_FIX | (ux & 0x7FFF) << 3 | (uy & 0x3FFF) << 18);
      cb = 4;
      break;
    case PT_FIXSIGN:
      pRecord[0] = PT_FIXSIGN;
      vx::PutLE32(pRecord + 1, ux);
      vx::PutLE32(pRecord + 5, uy);
      cb = 9;
      break;
    case PT_UNSIGN:
      Put24(pRecord, PT_UNSIGN | ((ux >> 4) & 0x7FF) << 3 | ((uy >> 4) & 0x3FF) << 14);
      cb = 3;
      break;
    default: {
      // Both values are multiples of 16 here, so the division is exact for negative ones too; the
      // masks then keep their two's complement low bits.
      const auto px = static_cast<ULONG>(x / 16), py = static_cast<ULONG>(y / 16);
      vx::PutLE32(pRecord, PT_SIGN | (px & 0x7FFF) << 3 | (py & 0x3FFF) << 18);
      cb = 4;
      break;
    }
  }
  // Adds to the caller's count, so the caller must set it to 0 first.
  if (pcb) *pcb += cb;
}

void CompressPoints(BYTE* pOut, const POINTFIX* pPoints, ULONG* pCount, BOOL fEllipse,
                    ULONG* pcbOut, BYTE* pLast) {
  POINTFIX ellipse[3];
  // Reads q[0] to q[8], so the caller must have made sure of the 13 ellipse points, as
  // IsRebuildableEllipse does.
  if (fEllipse) {
    const POINTFIX* q = pPoints;
    ellipse[0] = {q[5].x, q[3].y};
    ellipse[1] = {q[0].x, q[8].y};
    ellipse[2] = {q[2].x, q[1].y};
    pPoints = ellipse;
    *pCount = 3;
  }
  ULONG cb = 0, cbRec = 0;
  for (ULONG i = 0; i < *pCount; ++i) {
    cbRec = 0;
    CompressPoint(pPoints[i].x, pPoints[i].y, pOut + cb, &cbRec);
    if (i + 1 == *pCount) {
      // The bit is set before the copy, so pLast carries it as well. With a count of 0 neither is
      // written and the size is 0.
      pOut[cb] |= PT_LAST;
      if (pLast) std::memcpy(pLast, pOut + cb, cbRec);
    }
    cb += cbRec;
  }
  *pcbOut = cb;
}

void ResetStrokeState(VXINSTANCE* pvx) {
  STROKESTATE* s = State(pvx);
  s->ulLastPenColor = 0xFFFFFFFF;
  s->ulLastRop2 = 0xFFFFFFFF;
  // A size of 0 makes SamePoint fail, so the next sub-path sends its start point in full.
  s->cbLastPoint = 0;
  std::memset(s->LastPoint, 0, sizeof(s->LastPoint));
}

BOOL pgDrvStrokePath(VXINSTANCE* pvx, VXCOMMAND* pCmd) {
  if (pvx->pTransmit == nullptr || pvx->pTransmit->ptransmit_buffer == nullptr) return FALSE;
  StrokePathData* d = VXOpData<StrokePathData>(pCmd);
  Common c;
  if (!Style(d->LineAttrs, &c.style)) {
    VXTrace(pvx, TT_ERROR, "pgDrvStrokePath: a style the line packet cannot carry");
    return FALSE;
  }
  c.clipKind = d->Clip.iDComplexity == DC_COMPLEX ? 2 : d->Clip.iDComplexity == DC_RECT ? 1 : 0;
  bool fHeader = false;
  BOOL ok = FALSE;
  // The vectors used to build packets can throw; the exception must not leave this function, which
  // reports failure by its return value.
  try {
    ok = c.clipKind == 2 ? ComplexPath(pvx, d, c, &fHeader) : TrivialPath(pvx, d, c, &fHeader);
  } catch (const std::bad_alloc&) {
    VXTrace(pvx, TT_ERROR, "pgDrvSrokePath: Error allocating memory");
    return FALSE;  // the command fails whole: its held bytes and memories are rolled back
  }
  if (!ok) return FALSE;
  // Only a header carries a pen. A straight-line packet or an empty path leaves the pen memory as
  // it was.
  if (fHeader) {
    STROKESTATE* s = State(pvx);
    // A ROP2 without colour stores 0xFFFFFFFF, a value DrvStrokePath refuses as a brush colour, so
    // no later stroke can match it by chance.
    s->ulLastPenColor = UsesColor(c.rop2) ? d->iSolidColor : 0xFFFFFFFF;
    s->ulLastRop2 = c.rop2;
  }
  return TRUE;
}

BOOL LinesAttach(VXINSTANCE* pvx) {
  // pLines must already be allocated; this function only puts it into the state of a client that
  // has received nothing.
  if (pvx->pLines == nullptr) return FALSE;
  ResetStrokeState(pvx);
  return TRUE;
}

const VXCOMMANDKIND StrokePathCommandKind = {
    VXCOMMAND_STROKEPATH, pgDrvStrokePath, StrokePathCleanup, sizeof(StrokePathData),
    ResetStrokeState,     &StrokeCmdHook,  nullptr,           0};
