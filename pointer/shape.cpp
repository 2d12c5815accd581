// DrvSetPointerShape: the pointer packet (0x05) with cached masks and images.
#include <vxpointer/pointer.h>

#include <vxbmp/bitmap.h>
#include <vxcache/cache.h>
#include <vxcache/identity.h>
#include <vxcache/crc32.h>
#include <vxinst/gate.h>
#include <vxtx/transmit.h>

#include <cstring>

namespace {

constexpr ULONG kMaskRow = 4;
constexpr ULONG kSide = 32;
constexpr ULONG kRows4 = 16;  // bytes per row of a 4-bpp image
constexpr ULONG kRows8 = 32;  // bytes per row of an 8-bpp image

// Copies `rows` rows of `cb` bytes from the surface's top row on. Each row is
// read at pvScan0 + y * lDelta, so bottom-up surfaces come out top row first
// and nothing outside the surface is read.
BOOL CopyRows(const SURFOBJ* pso, ULONG firstRow, ULONG rows, ULONG cb, PBYTE out) {
  const LONG delta = pso->lDelta;
  const ULONG absDelta = static_cast<ULONG>(delta < 0 ? -delta : delta);
  // Checked before the first copy, so a refused surface leaves the output untouched.
  if (pso->pvScan0 == nullptr || absDelta < cb ||
      static_cast<ULONG>(pso->sizlBitmap.cy) < firstRow + rows) {
    return FALSE;
  }
  const BYTE* base = static_cast<const BYTE*>(pso->pvScan0);
  for (ULONG y = 0; y < rows; ++y) {
    // The row number is made signed before the product: with lDelta = -4, row 2 is read 8 bytes
    // before base, where unsigned arithmetic would wrap.
    memcpy(out + y * cb, base + static_cast<ptrdiff_t>(firstRow + y) * delta, cb);
  }
  return TRUE;
}

// Keeps the low five bits, the range 0 to 31 of a 32-pixel side. SameHot compares the full values
// instead.
BYTE HotByte(LONG v) { return static_cast<BYTE>(v & 0x1F); }

bool SameHot(const PTRHOTSPOT& h, LONG x, LONG y) { return h.fValid && h.x == x && h.y == y; }

// The kind of a colour pointer, or FALSE for a format that is not supported.
BOOL ColourKind(VXINSTANCE* pvx, const SURFOBJ* psoColor, const XLATEOBJ* pxlo, PBYTE pImage8,
                ULONG* pKind) {
  if (pvx->vColorCaps != Color_Cap_256) {
    *pKind = POINTER_4BPP;
    return TRUE;
  }
  switch (psoColor->iBitmapFormat) {
    case BMF_4BPP:
      *pKind = POINTER_4BPP;
      return TRUE;
    case BMF_8BPP: {
      // Copied here because the colours have to be looked at; BuildColour goes on with this copy
      // for both 8-bpp kinds.
      if (!CopyRows(psoColor, 0, kSide, kRows8, pImage8)) return FALSE;
      if (pxlo != nullptr && !(pxlo->flXlate & XO_TRIVIAL)) {
        *pKind = POINTER_8BPP_256_COLOR;  // sent untranslated
        return TRUE;
      }
      bool used[256] = {};
      for (ULONG i = 0; i < kSide * kRows8; ++i) used[pImage8[i]] = true;
      ULONG count = 0;
      bool wide = false;
      for (ULONG c = 0; c < 256; ++c) {
        if (!used[c]) continue;
        ++count;
        // Only indices 0 to 7 and 248 to 255 pass as the 16 colours: an image of 0, 7 and 255 is
        // POINTER_8BPP_16_COLOR, and a single pixel of index 8 makes it a 256-colour one. The
        // count serves the trace alone.
        if (c >= 8 && c <= 247) wide = true;
      }
      VXTrace(pvx, TT_POINTER, "BMF_8BPP bitmap with null or trivial xlo using %u colors",
              static_cast<unsigned>(count));
      *pKind = wide ? POINTER_8BPP_256_COLOR : POINTER_8BPP_16_COLOR;
      return TRUE;
    }
    case BMF_1BPP:
      VXTrace(pvx, TT_POINTER, "BMF_1BPP color bitmap, not supported");
      return FALSE;
    case BMF_4RLE:
      VXTrace(pvx, TT_POINTER, "BMF_4RLE color bitmap, not supported");
      return FALSE;
    case BMF_8RLE:
      VXTrace(pvx, TT_POINTER, "BMF_8RLE color bitmap, not supported");
      return FALSE;
    default:
      VXTrace(pvx, TT_POINTER, "color bitmap format %lu, not supported",
              static_cast<unsigned long>(psoColor->iBitmapFormat));
      return FALSE;
  }
}

// One packet being built in the pointer buffer.
struct Packet {
  // Put checks no bounds, so the buffer must have room for the longest packet, a new 256-colour
  // pointer: 2 bytes of command and flags, 2 of hot spot, 2 + 128 for the mask and 2 + 1024 for
  // the image, 1160 in all.
  PBYTE p;
  ULONG n = 0;
  void Put(BYTE b) { p[n++] = b; }
  void Put(const BYTE* src, ULONG cb) {
    memcpy(p + n, src, cb);
    n += cb;
  }
};

// What a packet changed in the model that the client only learns if the
// packet reaches it.
struct Created {
  // Set for an object the lookup has just created, not for a match, so ForgetParked deletes only
  // what this packet added.
  BOOL fMask = FALSE;
  BOOL fImage = FALSE;
  PTRHOTSPOT* pHot = nullptr;  // the memory the packet's hot spot updates
  PTRHOTSPOT* pHotStored = nullptr;  // and, when it stores a mask, the slot's stored one
  PTRHOTSPOT hot{};
};

// The AND and XOR masks are taken together as one object of 64 rows of 4 bytes. A match sends the
// slot without the mask. Otherwise the mask goes along, and if the lookup created no object
// either, the packet names no slot.
BOOL BuildMono(VXINSTANCE* pvx, const SURFOBJ* psoMask, LONG xHot, LONG yHot, Packet& pk,
                Created& made) {
  POINTERSTATE* pp = pvx->pPointer;
  BYTE mask[2 * kSide * kMaskRow];
  if (!CopyRows(psoMask, 0, 2 * kSide, kMaskRow, mask)) return FALSE;
  BYTE flags = PTR_HOTSPOT;
  // Kept in the pointer state because ForgetParked needs the keys after this function has
  // returned.
  pp->LastMask = {VXCrc32(VX_CRC_PRESET, mask, sizeof mask), PTR_MONO_CRC2, _256B};
  ULONG obj = 0;
  const ULONG rc = Cache_FindObject(pvx, pp->LastMask.crc1, pp->LastMask.crc2, _256B, TRUE,
                                    CACHE_LOCK_NONE, &obj);
  BOOL fFound = FALSE;
  if (rc == RETURN_CACHE_MATCH) {
    fFound = TRUE;
    // The slot fills the three bits below PTR_STORE: a match in slot 3 gives 0x33, or 0x13 without
    // the hot spot, and a new mask there gives 0x2B.
    flags |= PTR_FOUND | static_cast<BYTE>(obj & 7);
    if (SameHot(pp->MonoHot[obj & 7], xHot, yHot) && SameHot(pp->MonoHotStored[obj & 7], xHot, yHot))
      flags &= ~PTR_HOTSPOT;
  } else if (rc == RETURN_CACHE_CREATED) {
    flags |= PTR_STORE | static_cast<BYTE>(obj & 7);
    made.fMask = TRUE;
    // PTR_HOTSPOT is still set on this path, so made.hot is filled in below before it is copied to
    // this memory.
    made.pHotStored = &pp->MonoHotStored[obj & 7];
  }
  // Without a slot there is no memory to note the hot spot in, so it is sent but not remembered.
  if ((flags & PTR_HOTSPOT) && (flags & (PTR_FOUND | PTR_STORE))) {
    made.pHot = &pp->MonoHot[obj & 7];
    made.hot = {TRUE, xHot, yHot};
  }
  pk.Put(VXCMD_POINTER);
  pk.Put(flags);
  if (flags & PTR_HOTSPOT) {
    pk.Put(HotByte(xHot));
    pk.Put(HotByte(yHot));
  }
  if (!fFound) pk.Put(mask, sizeof mask);
  return TRUE;
}

// Settles the kind, reads the image and the mask, looks both up and only then writes the packet,
// since the flag byte near its start depends on the mask lookup. The mask's number and bits come
// before those of the image.
BOOL BuildColour(VXINSTANCE* pvx, const SURFOBJ* psoMask, const SURFOBJ* psoColor,
                 const XLATEOBJ* pxlo, LONG xHot, LONG yHot, Packet& pk, Created& made) {
  POINTERSTATE* pp = pvx->pPointer;
  BYTE image8[kSide * kRows8];
  BYTE image4[kSide * kRows4];
  ULONG kind = POINTER_4BPP;
  if (!ColourKind(pvx, psoColor, pxlo, image8, &kind)) return FALSE;

  // The image first: a colour pointer that cannot be sent changes nothing.
  const BYTE* image = image4;
  ULONG cbImage = sizeof image4;
  if (kind == POINTER_4BPP) {
    if (!CopyRows(psoColor, 0, kSide, kRows4, image4)) return FALSE;
  } else if (kind == POINTER_8BPP_16_COLOR) {
    // The image uses only the 16 outer indices, so it is reduced to 4 bits per pixel: 1024 bytes
    // in image8 become 512 in image4.
    DSBITMAP ds{};
    ds.ulBPP = BMF_DS_8BPP;
    ds.height = kSide - 1;
    ds.width = kSide - 1;
    ds.diblinesize = ds.ddblinesize = kRows8;
    ds.firstmask = ds.lastmask = 0xFF;
    ds.pfirstByte = image8;
    ds.lDelta = kRows8;
    if (!Convert256to16(pvx, &ds, image4, sizeof image4)) {
      VXTrace(pvx, TT_POINTER, "PointerShape: 256 to 16 colour conversion failed");
      return FALSE;
    }
  } else {
    image = image8;
    cbImage = sizeof image8;
  }

  BYTE andMask[kSide * kMaskRow];
  // Only the upper half of the mask surface, the AND mask, goes with a colour image.
  if (!CopyRows(psoMask, 0, kSide, kMaskRow, andMask)) return FALSE;

  BYTE flags = PTR_COLOR | PTR_HOTSPOT;
  // Colour pointers share one remembered hot spot, whichever mask or image they use.
  if (SameHot(pp->ColorHot, xHot, yHot)) flags &= ~PTR_HOTSPOT;
  if (flags & PTR_HOTSPOT) {
    made.pHot = &pp->ColorHot;
    made.hot = {TRUE, xHot, yHot};
  }
  pp->LastMask = {VXCrc32(VX_CRC_PRESET, andMask, sizeof andMask), PTR_MONO_CRC2, _128B};
  ULONG maskObj = 0;
  const ULONG rcMask = Cache_FindObject(pvx, pp->LastMask.crc1, pp->LastMask.crc2, _128B, TRUE,
                                        CACHE_LOCK_PTR2, &maskObj);
  // With the hot spot, a known mask makes the flags 0x70 and a new one 0x68; PTR_8BPP adds 2.
  if (rcMask == RETURN_CACHE_MATCH) {
    flags |= PTR_FOUND;
  } else if (rcMask == RETURN_CACHE_CREATED) {
    flags |= PTR_STORE;
    made.fMask = TRUE;
  }
  if (kind == POINTER_8BPP_256_COLOR) flags |= PTR_8BPP;

  const bool is8 = kind == POINTER_8BPP_256_COLOR;
  const BITMAPATTRIN in{is8 ? 2u : 1u, 0, kSide, kSide};
  ULONG crc2 = 0, chunks = 0, chunkType = _2K;
  if (!Cache_BitmapAttributes(pvx, &in, is8 ? BITMAP_CONTROLINFO : 0, &crc2, &chunks,
                              &chunkType)) {
    return FALSE;
  }
  VXASSERT(pvx, !is8 || (chunkType == _2K && chunks == 1));
  pp->LastImage = {VXCrc32(VX_CRC_PRESET, image, cbImage), crc2, chunkType};
  ULONG imageObj = 0;
  const ULONG rcImage =
      Cache_FindObject(pvx, pp->LastImage.crc1, crc2, chunkType, TRUE, CACHE_LOCK_PTR1, &imageObj);
  BYTE imageByte = 0;
  if (rcImage == RETURN_CACHE_MATCH) {
    imageByte = PTR_IMAGE_FOUND;
  } else if (rcImage == RETURN_CACHE_CREATED) {
    imageByte = PTR_IMAGE_STORE;
    made.fImage = TRUE;
  }

  pk.Put(VXCMD_POINTER);
  pk.Put(flags);
  if (flags & PTR_HOTSPOT) {
    pk.Put(HotByte(xHot));
    pk.Put(HotByte(yHot));
  }
  if (flags & (PTR_FOUND | PTR_STORE)) {
    // The object number goes high byte first and in full, not in the flag bits as a monochrome
    // slot does.
    pk.Put(static_cast<BYTE>(maskObj >> 8));
    pk.Put(static_cast<BYTE>(maskObj));
  }
  if (!(flags & PTR_FOUND)) pk.Put(andMask, sizeof andMask);
  if (imageByte) {
    // The top two bits tell found from stored and leave 14 for the object number: 0x0123 is sent
    // as 0x81 0x23 when found and as 0x41 0x23 when stored. An image without an object has a
    // single 0 here and then its bits.
    pk.Put(static_cast<BYTE>(imageByte | ((imageObj >> 8) & 0x3F)));
    pk.Put(static_cast<BYTE>(imageObj));
  } else {
    pk.Put(0);
  }
  if (!(imageByte & PTR_IMAGE_FOUND)) pk.Put(image, cbImage);
  return TRUE;
}

// A parked packet may be replaced before it is sent: the client must not be
// assumed to hold what it created, nor the hot spot it carries.
void ForgetParked(VXINSTANCE* pvx, BOOL fColour, const Created& made) {
  POINTERSTATE* pp = pvx->pPointer;
  // Cleared even when the mask and image were only matched; the next packet then carries its hot
  // spot again.
  if (made.pHot) *made.pHot = PTRHOTSPOT{};
  if (made.pHotStored) *made.pHotStored = PTRHOTSPOT{};
  if (!made.fMask && !made.fImage) return;
  VXTrace(pvx, TT_POINTER, "Delete Mouse image - %s, 0x%x, 0x%x", fColour ? "color" : "mono",
          static_cast<unsigned>(pp->LastMask.crc1), static_cast<unsigned>(pp->LastImage.crc1));
  // Comes before the deletions because BuildColour looks its objects up with the pointer locks.
  Cache_PtrUnlock(pvx);
  if (made.fMask) CRC_DeleteObject(pvx, pp->LastMask.crc1, pp->LastMask.crc2, pp->LastMask.chunk_type);
  if (made.fImage) {
    CRC_DeleteObject(pvx, pp->LastImage.crc1, pp->LastImage.crc2, pp->LastImage.chunk_type);
  }
}

}  // namespace

// Each path returns SPS_ACCEPT_NOEXCLUDE, also those that send nothing. The builders leave the hot
// spot memories alone and list the changes in a Created, which is applied or undone once
// Send_Mouse_Image has answered.
ULONG DrvSetPointerShape(SURFOBJ* pso, SURFOBJ* psoMask, SURFOBJ* psoColor, XLATEOBJ* pxlo,
                         LONG xHot, LONG yHot, LONG x, LONG y, RECTL* prcl, FLONG fl) {
  VXINSTANCE* pvx = pso != nullptr ? VXInstanceFromPdev(pso->dhpdev) : nullptr;
  VXEntryGate gate(pvx);
  if (!gate || pvx->ppdev == nullptr || psoMask == nullptr) return SPS_ACCEPT_NOEXCLUDE;
  PDEV* ppdev = pvx->ppdev;
  POINTERSTATE* pp = pvx->pPointer;
  Cache_PtrUnlock(pvx);

  if (fl & SPS_ANIMATEUPDATE) {
    const DWORD now = GetTickCount(pvx->pPlatform);
    // The unsigned difference stays right when the tick count wraps. After a frame accepted at
    // 1000, one at 1250 is dropped and one at 1251 goes through. A dropped frame does not move the
    // mark, so a fast animation still advances.
    if (pp->dwLastAnimate != 0 && now - pp->dwLastAnimate <= PTR_ANIMATE_INTERVAL) {
      ++pp->cDroppedFrames;
      return SPS_ACCEPT_NOEXCLUDE;  // the frame is dropped
    }
    // 0 stands for no earlier frame, so a tick of 0 is kept as 1.
    pp->dwLastAnimate = now ? now : 1;
  } else {
    // A shape set outside an animation clears the mark, so the next animation's first frame passes
    // at once.
    pp->dwLastAnimate = 0;
  }
  if (fl & SPS_ANIMATESTART) VXTrace(pvx, TT_POINTER, "PointerShape: Animate started ");

  const LONG cx = psoMask->sizlBitmap.cx;
  // The mask surface stacks two masks, so one of 32 x 64 describes a 32 x 32 pointer.
  const LONG cy = psoMask->sizlBitmap.cy / 2;
  // Stored before the size check: later moves work with this hot spot even if the shape itself is
  // not sent.
  ppdev->xPointer = static_cast<SHORT>(x);
  ppdev->yPointer = static_cast<SHORT>(y);
  ppdev->xHot = static_cast<SHORT>(xHot);
  ppdev->yHot = static_cast<SHORT>(yHot);
  if (cx != static_cast<LONG>(kSide) || cy != static_cast<LONG>(kSide)) {
    VXTrace(pvx, TT_POINTER, "PointerShape: %ldx%ld pointer not sent", static_cast<long>(cx),
            static_cast<long>(cy));
    return SPS_ACCEPT_NOEXCLUDE;
  }

  Packet pk{pvx->pMouseBuffer};
  Created made;
  const BOOL fColour = psoColor != nullptr;
  const BOOL ok = fColour ? BuildColour(pvx, psoMask, psoColor, pxlo, xHot, yHot, pk, made)
                          : BuildMono(pvx, psoMask, xHot, yHot, pk, made);
  if (!ok) {
    Cache_PtrUnlock(pvx);
    return SPS_ACCEPT_NOEXCLUDE;
  }
  ++pp->cShapePackets;
  if (Send_Mouse_Image(pvx, pk.p, pk.n)) {
    // Noted only now that the packet was not parked; noted earlier, a later packet could leave out
    // a hot spot the client never received.
    if (made.pHot) *made.pHot = made.hot;
    if (made.pHotStored) *made.pHotStored = made.hot;
  } else {
    ++pp->cParked;
    ForgetParked(pvx, fColour, made);
  }
  // Also clears POINTER_HIDDEN, and is reached for a parked packet too, since the position does
  // not travel in the packet.
  vShowCursor(pvx, ppdev);
  vPointerRect(ppdev, prcl);
  return SPS_ACCEPT_NOEXCLUDE;
}
