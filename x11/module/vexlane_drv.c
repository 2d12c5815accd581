/* The vexlane video driver for the X.Org server: a headless screen drawn by
 * fb into memory shared with the x11 session (a file the session names), at
 * 8 bits per pixel. The module reports every change of the screen to the
 * session over a local socket, in the order the X server made it: the
 * damaged areas as pixels, window moves as copies, colormap changes as
 * palette entries, the cursor's shape and position. The messages are in
 * <vxx11/wire.h>.
 *
 * Every hook below (the damage flush, CopyWindow, the sprite functions) is
 * where an X operation meets the session; what is not described otherwise
 * goes as the pixels it changed. The module is written in C because the
 * server's headers are C. */
#include <xorg-server.h>

#include <xf86.h>
#include <xf86_OSproc.h>
#include <xf86cmap.h>

#include <cursorstr.h>
#include <gcstruct.h>
#include <privates.h>
#include <damage.h>
#include <fb.h>
#include <micmap.h>
#include <mipointer.h>
#include <regionstr.h>
#include <scrnintstr.h>
#include <servermd.h>
#include <windowstr.h>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <vxx11/wire.h>

/* vxProbe matches the configuration's device sections against this name. */
#define VX_NAME "vexlane"
#define VX_VERSION 1

/* The values tie the entries of vxOptions to the lookups in vxPreInit. */
typedef enum { OPT_SOCKET, OPT_FRAMEBUFFER, OPT_SIZE, OPT_REPORT } VxOpt;

/* A template that stays constant: vxPreInit copies it for each screen, since processing the
   options stores their values in the table. The entry with -1 ends it. */
static const OptionInfoRec vxOptions[] = {
    {OPT_SOCKET, "Socket", OPTV_STRING, {0}, FALSE},
    {OPT_FRAMEBUFFER, "Framebuffer", OPTV_STRING, {0}, FALSE},
    {OPT_SIZE, "Size", OPTV_STRING, {0}, FALSE},
    {OPT_REPORT, "Report", OPTV_BOOLEAN, {0}, FALSE},
    {-1, NULL, OPTV_NONE, {0}, FALSE},
};

/* An output buffer of messages, written to the session at the block handler. */
typedef struct {
    /* The first size bytes are whole messages or one being built. A flush sets size to 0 and keeps
       the memory for the next round. */
    unsigned char *bytes;
    size_t size, cap;
} VxOut;

/* The state of one screen, made in vxPreInit, reached through driverPrivate and freed in
   vxFreeScreen. The socket and the mapping live shorter: vxScreenInit opens them and vxCloseScreen
   lets them go. */
typedef struct {
    OptionInfoRec *options;
    char *socketPath, *fbPath;
    /* The stride is the bytes from one framebuffer row to the next and may exceed the width. */
    int width, height, stride, depth;
    Bool report;            /* off: fb alone, for measuring the X server by itself */
    int fd;                 /* the session's socket; -1 once it failed */
    unsigned char *fb;
    size_t fbSize;
    /* NULL while reports are off and until the screen's resources exist; the hooks test it before
       they use it. */
    DamagePtr damage;
    /* The functions that were in the screen before ours. The hooks call through them, and
       vxCloseScreen puts them back. */
    CreateScreenResourcesProcPtr CreateScreenResources;
    CloseScreenProcPtr CloseScreen;
    CopyWindowProcPtr CopyWindow;
    CreateGCProcPtr CreateGC;
    /* Finds the VxGCRec inside a GC's private storage; registered only when reports are on. */
    DevPrivateKeyRec gcKey;
    /* The sprite may move on the input thread: its messages go into the
     * buffer under the lock, and leave on the server's thread. */
    pthread_mutex_t lock;
    VxOut out;
} VxRec, *VxPtr;

#define VXPTR(p) ((VxPtr)((p)->driverPrivate))

/* ---- the message buffer ------------------------------------------------- */

static int vxReserve(VxOut *o, size_t n) {
    /* Grows by doubling: with 60000 bytes held and 10000 more wanted, 65536 becomes 131072. If
       realloc fails, the old block and its messages stay as they are. */
    if (o->size + n <= o->cap) return 1;
    size_t cap = o->cap ? o->cap : 65536;
    while (cap < o->size + n) cap *= 2;
    unsigned char *b = realloc(o->bytes, cap);
    if (!b) return 0;
    o->bytes = b;
    o->cap = cap;
    return 1;
}

/* Does not check the capacity. vxBegin must have reserved the room, so its len has to cover every
   put that follows. */
static void vxPut8(VxOut *o, unsigned v) { o->bytes[o->size++] = (unsigned char)v; }
/* A negative value goes out in two's complement: -30 becomes E2 FF. */
static void vxPut16(VxOut *o, int v) {
    vxPut8(o, (unsigned)v & 0xFF);
    vxPut8(o, ((unsigned)v >> 8) & 0xFF);
}

/* Starts a message of `len` payload bytes; 0 when there is no memory. */
static int vxBegin(VxOut *o, unsigned type, uint32_t len) {
    /* Header and payload are reserved together, so a message that was begun can be finished
       without another check and is never cut short. A length of 770 is written as 02 03 00 00. */
    if (!vxReserve(o, VXX_HEADER + (size_t)len)) return 0;
    vxPut8(o, type);
    vxPut8(o, len & 0xFF);
    vxPut8(o, (len >> 8) & 0xFF);
    vxPut8(o, (len >> 16) & 0xFF);
    vxPut8(o, (len >> 24) & 0xFF);
    return 1;
}

/* Writes what is buffered; a session that is gone ends the reports. */
static void vxFlushOut(VxPtr vx) {
    /* Held across the writes: a cursor message from the input thread could otherwise move the
       buffer through realloc while write reads it. */
    pthread_mutex_lock(&vx->lock);
    size_t done = 0;
    /* A write may take just part of the buffer, so done marks how far it got. Once fd is -1 the
       loop is skipped and the bytes are dropped, which keeps the buffer from growing without a
       reader. */
    while (vx->fd >= 0 && done < vx->out.size) {
        ssize_t n = write(vx->fd, vx->out.bytes + done, vx->out.size - done);
        if (n > 0) {
            done += (size_t)n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            ErrorF("vexlane: the session's socket failed (%s); no more reports\n", strerror(errno));
            close(vx->fd);
            vx->fd = -1;
        }
    }
    vx->out.size = 0;
    pthread_mutex_unlock(&vx->lock);
}

/* ---- the screen's changes ----------------------------------------------- */

static void vxPixels(VxPtr vx, const BoxRec *b) {
    int x1 = max(b->x1, 0), y1 = max(b->y1, 0);
    int x2 = min(b->x2, vx->width), y2 = min(b->y2, vx->height);
    if (vx->depth == 4) {  /* whole bytes of a 4-bit screen */
        /* Widens the box to even columns, as two 4-bit pixels share a byte: columns 5 to 7 become
           4 to 8. The right edge is still held to the width. */
        x1 &= ~1;
        x2 = min((x2 + 1) & ~1, vx->width);
    }
    if (x1 >= x2 || y1 >= y2) return;
    int w = x2 - x1, h = y2 - y1;
    pthread_mutex_lock(&vx->lock);
    if (vxBegin(&vx->out, VXX_PIXELS, 8u + (uint32_t)w * (uint32_t)h)) {
        vxPut16(&vx->out, x1);
        vxPut16(&vx->out, y1);
        vxPut16(&vx->out, w);
        vxPut16(&vx->out, h);
        for (int y = y1; y < y2; ++y) {
            /* Rows are packed in the message, w bytes each, while the framebuffer steps by the
               stride. */
            memcpy(vx->out.bytes + vx->out.size, vx->fb + (size_t)y * (size_t)vx->stride + (size_t)x1, (size_t)w);
            vx->out.size += (size_t)w;
        }
    }
    pthread_mutex_unlock(&vx->lock);
}

/* The damage so far goes as pixels, read from the framebuffer now. */
static void vxFlushDamage(VxPtr vx) {
    if (!vx->damage) return;
    RegionPtr r = DamageRegion(vx->damage);
    int n = RegionNumRects(r);
    const BoxRec *b = RegionRects(r);
    /* The rectangles belong to the damage's region, so they must all be sent before DamageEmpty
       clears it. */
    for (int i = 0; i < n; ++i) vxPixels(vx, &b[i]);
    DamageEmpty(vx->damage);
}

static void vxBlockHandler(void *data, void *timeout) {
    (void)timeout;
    VxPtr vx = data;
    /* The order matters: the damage becomes messages in the buffer first, and then the whole
       buffer goes to the socket, before the server waits for its clients. */
    vxFlushDamage(vx);
    vxFlushOut(vx);
}

/* Does nothing, but the server registers block and wakeup handlers as a pair. */
static void vxWakeupHandler(void *data, int result) {
    (void)data;
    (void)result;
}

/* A screen-to-screen copy the X server just made: each pixel of `dst` took
 * the value of the pixel (dx, dy) away. It leaves the damage, which would
 * otherwise send its pixels. */
static void vxSendCopy(VxPtr vx, RegionPtr dst, int dx, int dy) {
    const int n = RegionNumRects(dst);
    if (n <= 0 || !vx->damage) return;
    const BoxRec *b = RegionRects(dst);
    pthread_mutex_lock(&vx->lock);
    /* The count travels in 16 bits. With more rectangles, or without memory, sent stays false and
       dst stays in the damage, so the area goes as pixels at the next flush. Three rectangles make
       a payload of 30 bytes. */
    const Bool sent = n <= 0xFFFF && vxBegin(&vx->out, VXX_COPY, 6u + 8u * (uint32_t)n);
    if (sent) {
        vxPut16(&vx->out, dx);
        vxPut16(&vx->out, dy);
        vxPut16(&vx->out, n);
        for (int i = 0; i < n; ++i) {
            vxPut16(&vx->out, b[i].x1);
            vxPut16(&vx->out, b[i].y1);
            vxPut16(&vx->out, b[i].x2);
            vxPut16(&vx->out, b[i].y2);
        }
    }
    pthread_mutex_unlock(&vx->lock);
    /* Both callers flush the damage before they copy, so what dst covers here was added by the
       copy itself and no other drawing is lost. */
    if (sent) RegionSubtract(DamageRegion(vx->damage), DamageRegion(vx->damage), dst);
}

/* A window moved or was scrolled by the window system: what was drawn
 * before goes first, then the copy itself; its destination leaves the
 * damage, since the copy describes it. */
static void vxCopyWindow(WindowPtr pWin, DDXPointRec ptOldOrg, RegionPtr prgnSrc) {
    ScreenPtr pScreen = pWin->drawable.pScreen;
    ScrnInfoPtr pScrn = xf86ScreenToScrn(pScreen);
    VxPtr vx = VXPTR(pScrn);
    /* From the new place back to the old one: a window moved from x = 100 to x = 130 gives dx =
       -30, and each pixel came from 30 columns to the left. */
    const int dx = ptOldOrg.x - pWin->drawable.x, dy = ptOldOrg.y - pWin->drawable.y;
    /* A window redirected to a pixmap of its own does not draw on the screen, so its move is no
       copy there. */
    const Bool onScreen = pScreen->GetWindowPixmap(pWin) == pScreen->GetScreenPixmap(pScreen);
    RegionRec dst;
    RegionNull(&dst);
    if (onScreen) {
        /* Has to run before the copy. The flush reads the framebuffer as it is now, and the
           session needs these pixels in place before it repeats the copy. */
        vxFlushDamage(vx);
        /* Worked out on a region of our own and before the wrapped call, since fb's CopyWindow
           shifts prgnSrc in place. The source moves by (-dx, -dy) to its destination, and
           borderClip keeps the part that shows. */
        RegionCopy(&dst, prgnSrc);
        RegionTranslate(&dst, -dx, -dy);
        RegionIntersect(&dst, &dst, &pWin->borderClip);
    }
    /* The usual wrapping: put the saved function back, call it, save whatever stands there
       afterwards, and install ours again. Saving it anew keeps a change that a lower layer made
       during the call. */
    pScreen->CopyWindow = vx->CopyWindow;
    pScreen->CopyWindow(pWin, ptOldOrg, prgnSrc);
    vx->CopyWindow = pScreen->CopyWindow;
    pScreen->CopyWindow = vxCopyWindow;
    if (onScreen) vxSendCopy(vx, &dst, dx, dy);
    RegionUninit(&dst);
}


/* ---- GC operations -------------------------------------------------------
 * Every GC gets our functions; a GC that draws on a window of the screen
 * gets a copy of its operations in which CopyArea is ours. The other
 * operations go on as they were, and what they change goes as pixels. */

typedef struct {
    const GCFuncs *funcs;  /* the wrapped functions */
    const GCOps *ops;      /* the wrapped operations, or NULL */
    GCOps copy;            /* ops with our CopyArea, while ops is set */
} VxGCRec, *VxGCPtr;

/* The record is part of the GC's own storage, so it needs no allocation or free here. */
static VxGCPtr vxGC(GCPtr pGC) {
    VxPtr vx = VXPTR(xf86ScreenToScrn(pGC->pScreen));
    return dixLookupPrivate(&pGC->devPrivates, &vx->gcKey);
}

/* Declared ahead because vxWrapGC needs its address, while the functions in the table need
   vxWrapGC. */
static const GCFuncs vxGCFuncs;

/* p->ops keeps its value, which tells the vxWrapGC that follows whether to wrap the operations
   again. */
static void vxUnwrapGC(GCPtr pGC, VxGCPtr p) {
    pGC->funcs = p->funcs;
    if (p->ops) pGC->ops = p->ops;
}

static RegionPtr vxCopyArea(DrawablePtr pSrc, DrawablePtr pDst, GCPtr pGC, int srcx, int srcy, int w, int h,
                            int dstx, int dsty);

static void vxWrapGC(GCPtr pGC, VxGCPtr p) {
    /* Reads both pointers anew, since the call in between may have replaced them. On entry p->ops
       serves as a flag; if it is set, the copy is rebuilt from the current operations so that it
       never holds stale ones. */
    p->funcs = pGC->funcs;
    pGC->funcs = &vxGCFuncs;
    if (p->ops) {
        p->ops = pGC->ops;
        p->copy = *pGC->ops;
        p->copy.CopyArea = vxCopyArea;
        pGC->ops = &p->copy;
    }
}

static void vxValidateGC(GCPtr pGC, unsigned long changes, DrawablePtr pDrawable) {
    VxGCPtr p = vxGC(pGC);
    vxUnwrapGC(pGC, p);
    /* The wrapped ValidateGC may choose new operations for the drawable, so ours are laid over
       them afterwards. */
    pGC->funcs->ValidateGC(pGC, changes, pDrawable);
    ScreenPtr pScreen = pGC->pScreen;
    const Bool onScreen = pDrawable->type == DRAWABLE_WINDOW &&
                          pScreen->GetWindowPixmap((WindowPtr)pDrawable) == pScreen->GetScreenPixmap(pScreen);
    /* A pixmap, or a window with its own pixmap, gets NULL and keeps its operations untouched. Any
       other value makes vxWrapGC install the copy. */
    p->ops = onScreen ? pGC->ops : NULL;
    vxWrapGC(pGC, p);
}

static void vxChangeGC(GCPtr pGC, unsigned long mask) {
    VxGCPtr p = vxGC(pGC);
    vxUnwrapGC(pGC, p);
    pGC->funcs->ChangeGC(pGC, mask);
    vxWrapGC(pGC, p);
}

static void vxCopyGC(GCPtr pSrc, unsigned long mask, GCPtr pDst) {
    /* The destination's record is the one to unwrap, because the call changes pDst. */
    VxGCPtr p = vxGC(pDst);
    vxUnwrapGC(pDst, p);
    pDst->funcs->CopyGC(pSrc, mask, pDst);
    vxWrapGC(pDst, p);
}

static void vxDestroyGC(GCPtr pGC) {
    VxGCPtr p = vxGC(pGC);
    vxUnwrapGC(pGC, p);
    /* Runs with the GC's own functions restored, so the layer below sees what it installed. */
    pGC->funcs->DestroyGC(pGC);
    /* the GC goes: nothing to wrap again */
}

static void vxChangeClip(GCPtr pGC, int type, void *pvalue, int nrects) {
    VxGCPtr p = vxGC(pGC);
    vxUnwrapGC(pGC, p);
    pGC->funcs->ChangeClip(pGC, type, pvalue, nrects);
    vxWrapGC(pGC, p);
}

static void vxDestroyClip(GCPtr pGC) {
    VxGCPtr p = vxGC(pGC);
    vxUnwrapGC(pGC, p);
    pGC->funcs->DestroyClip(pGC);
    vxWrapGC(pGC, p);
}

static void vxCopyClip(GCPtr pDst, GCPtr pSrc) {
    /* Here the destination is the first argument, unlike in vxCopyGC; again its record is the one
       used. */
    VxGCPtr p = vxGC(pDst);
    vxUnwrapGC(pDst, p);
    pDst->funcs->CopyClip(pDst, pSrc);
    vxWrapGC(pDst, p);
}

static const GCFuncs vxGCFuncs = {
    vxValidateGC, vxChangeGC, vxCopyGC, vxDestroyGC, vxChangeClip, vxDestroyClip, vxCopyClip,
};

/* A plain copy within one window of the screen (a scroll) is a screen to
 * screen copy; every other CopyArea goes as the pixels it changed. fb
 * copies the destination rectangle within the GC's clip where the source
 * was visible (clipList, as the window clips its children); the rest of the
 * rectangle is left to exposures, and the damage sends what changed there. */
static RegionPtr vxCopyArea(DrawablePtr pSrc, DrawablePtr pDst, GCPtr pGC, int srcx, int srcy, int w, int h,
                            int dstx, int dsty) {
    VxGCPtr p = vxGC(pGC);
    VxPtr vx = VXPTR(xf86ScreenToScrn(pGC->pScreen));
    /* Conditions under which the result is a pure move of pixels. Another alu or a partial
       planemask would mix in the old destination, and another subWindowMode would not match the
       clipList used below. */
    const Bool scroll = pSrc == pDst && pDst->type == DRAWABLE_WINDOW && pGC->alu == GXcopy &&
                        (pGC->planemask & 0xFF) == 0xFF && pGC->subWindowMode == ClipByChildren && w > 0 &&
                        h > 0 && vx->damage;
    RegionRec dst;
    RegionNull(&dst);
    /* Both positions are relative to the same window, so its origin cancels out. Scrolling up by
       16 rows has srcy = 16 and dsty = 0, so dy = 16 and row y takes row y + 16. */
    const int dx = srcx - dstx, dy = srcy - dsty;
    if (scroll) {
        /* Pending drawing must reach the session before the copy that moves it, as in
           vxCopyWindow. */
        vxFlushDamage(vx);
        /* The window's origin is added because the clip regions are in screen coordinates. */
        BoxRec box = {(short)(pDst->x + dstx), (short)(pDst->y + dsty), (short)(pDst->x + dstx + w),
                      (short)(pDst->y + dsty + h)};
        RegionRec visible;
        RegionInit(&dst, &box, 1);
        RegionIntersect(&dst, &dst, pGC->pCompositeClip);
        RegionNull(&visible);
        RegionCopy(&visible, &((WindowPtr)pSrc)->clipList);
        /* Moves the visible source to where it lands: with dy = 16, source row 100 becomes row 84. */
        RegionTranslate(&visible, -dx, -dy);
        RegionIntersect(&dst, &dst, &visible);
        RegionUninit(&visible);
    }
    /* The GC shows its own operations during the call, so nothing the layer below does with it
       comes back here. Our copy returns right after. */
    pGC->ops = p->ops;
    RegionPtr exposed = p->ops->CopyArea(pSrc, pDst, pGC, srcx, srcy, w, h, dstx, dsty);
    pGC->ops = &p->copy;
    if (scroll) vxSendCopy(vx, &dst, dx, dy);
    RegionUninit(&dst);
    return exposed;
}

static Bool vxCreateGC(GCPtr pGC) {
    ScreenPtr pScreen = pGC->pScreen;
    VxPtr vx = VXPTR(xf86ScreenToScrn(pScreen));
    pScreen->CreateGC = vx->CreateGC;
    Bool ok = pScreen->CreateGC(pGC);
    vx->CreateGC = pScreen->CreateGC;
    pScreen->CreateGC = vxCreateGC;
    if (ok) {
        VxGCPtr p = vxGC(pGC);
        /* A fresh GC has not been validated for a drawable, so just its functions are wrapped;
           vxValidateGC later decides about the operations. */
        p->ops = NULL;
        vxWrapGC(pGC, p);
    }
    return ok;
}

static void vxLoadPalette(ScrnInfoPtr pScrn, int numColors, int *indices, LOCO *colors, VisualPtr pVisual) {
    (void)pVisual;
    VxPtr vx = VXPTR(pScrn);
    pthread_mutex_lock(&vx->lock);
    for (int i = 0; i < numColors; ++i) {
        const int k = indices[i];
        /* One message per entry, as the indices need not follow one another: 4 bytes for the index
           and the count of 1, and 3 for the colour. The colours are looked up by k, not by i. */
        if (k < 0 || k > 255 || !vxBegin(&vx->out, VXX_PALETTE, 7)) continue;
        vxPut16(&vx->out, k);
        vxPut16(&vx->out, 1);
        vxPut8(&vx->out, (unsigned)colors[k].red & 0xFF);
        vxPut8(&vx->out, (unsigned)colors[k].green & 0xFF);
        vxPut8(&vx->out, (unsigned)colors[k].blue & 0xFF);
    }
    pthread_mutex_unlock(&vx->lock);
}

/* ---- the cursor ------------------------------------------------------------ */

static Bool vxRealizeCursor(DeviceIntPtr pDev, ScreenPtr pScreen, CursorPtr pCursor) {
    (void)pDev, (void)pScreen, (void)pCursor;
    /* Nothing to prepare: vxSetCursor converts the shape when the cursor is shown. */
    return TRUE;
}

static Bool vxUnrealizeCursor(DeviceIntPtr pDev, ScreenPtr pScreen, CursorPtr pCursor) {
    (void)pDev, (void)pScreen, (void)pCursor;
    return TRUE;
}

/* The caller must hold the lock. */
static void vxPutMove(VxPtr vx, int x, int y, int visible) {
    if (!vxBegin(&vx->out, VXX_MOVE, 5)) return;
    vxPut16(&vx->out, x);
    vxPut16(&vx->out, y);
    vxPut8(&vx->out, visible ? 1 : 0);
}

static void vxSetCursor(DeviceIntPtr pDev, ScreenPtr pScreen, CursorPtr pCursor, int x, int y) {
    (void)pDev;
    VxPtr vx = VXPTR(xf86ScreenToScrn(pScreen));
    pthread_mutex_lock(&vx->lock);
    /* No cursor means hide: the move goes with visible = 0, and the session keeps the last shape. */
    if (!pCursor) {
        vxPutMove(vx, x, y, 0);
        pthread_mutex_unlock(&vx->lock);
        return;
    }
    const struct _CursorBits *bits = pCursor->bits;
    /* A larger cursor is cut at the right and bottom. The rows below are still found by the full
       bits->width. */
    const int w = min(bits->width, VXX_MAX_SIZE), h = min(bits->height, VXX_MAX_SIZE);
    if (vxBegin(&vx->out, VXX_CURSOR, 8u + 4u * (uint32_t)w * (uint32_t)h)) {
        vxPut16(&vx->out, w);
        vxPut16(&vx->out, h);
        vxPut16(&vx->out, bits->xhot);
        vxPut16(&vx->out, bits->yhot);
        /* The bytes per bitmap row with its padding: with rows padded to 32 bits, a width of 33
           takes 8 bytes, not 5. */
        const int pad = BitmapBytePad(bits->width);
        for (int py = 0; py < h; ++py) {
            for (int px = 0; px < w; ++px) {
                unsigned r = 0, g = 0, b = 0, a = 0;
                if (bits->argb) {
                    const CARD32 p = bits->argb[py * bits->width + px];
                    /* Alpha becomes on or off at the half: 0x7F gives 0 and 0x80 gives 255. */
                    a = (p >> 24) >= 0x80 ? 255 : 0;
                    r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
                } else {
                    /* Column 10 is in the row's second byte; its bit there is 0x04 with the lowest
                       bit first and 0x20 with the highest first. */
                    const int byte = py * pad + px / 8;
#if BITMAP_BIT_ORDER == LSBFirst
                    const int bit = 1 << (px & 7);
#else
                    const int bit = 0x80 >> (px & 7);
#endif
                    /* A clear mask bit leaves all four values at 0, which is transparent. Where it
                       is set, the source bit picks foreground or background, and the 16-bit
                       colours are cut to their high byte. */
                    if (bits->mask[byte] & bit) {
                        a = 255;
                        const Bool fg = (bits->source[byte] & bit) != 0;
                        r = (fg ? pCursor->foreRed : pCursor->backRed) >> 8;
                        g = (fg ? pCursor->foreGreen : pCursor->backGreen) >> 8;
                        b = (fg ? pCursor->foreBlue : pCursor->backBlue) >> 8;
                    }
                }
                vxPut8(&vx->out, r);
                vxPut8(&vx->out, g);
                vxPut8(&vx->out, b);
                vxPut8(&vx->out, a);
            }
        }
    }
    /* Follows the shape under the same lock, so a move from the other thread cannot get between
       them. */
    vxPutMove(vx, x, y, 1);
    pthread_mutex_unlock(&vx->lock);
}

static void vxMoveCursor(DeviceIntPtr pDev, ScreenPtr pScreen, int x, int y) {
    (void)pDev;
    VxPtr vx = VXPTR(xf86ScreenToScrn(pScreen));
    /* Just buffers the message; the socket is written at the next block handler. */
    pthread_mutex_lock(&vx->lock);
    vxPutMove(vx, x, y, 1);
    pthread_mutex_unlock(&vx->lock);
}

static Bool vxDeviceCursorInitialize(DeviceIntPtr pDev, ScreenPtr pScreen) {
    (void)pDev, (void)pScreen;
    return TRUE;
}

static void vxDeviceCursorCleanup(DeviceIntPtr pDev, ScreenPtr pScreen) { (void)pDev, (void)pScreen; }

static miPointerSpriteFuncRec vxSpriteFuncs = {
    vxRealizeCursor, vxUnrealizeCursor, vxSetCursor, vxMoveCursor, vxDeviceCursorInitialize, vxDeviceCursorCleanup,
};

/* ---- the screen -------------------------------------------------------------- */

static Bool vxCreateScreenResources(ScreenPtr pScreen) {
    ScrnInfoPtr pScrn = xf86ScreenToScrn(pScreen);
    VxPtr vx = VXPTR(pScrn);
    pScreen->CreateScreenResources = vx->CreateScreenResources;
    /* The wrapped function comes first because it makes the screen pixmap that the damage is
       registered on. */
    Bool ok = pScreen->CreateScreenResources(pScreen);
    pScreen->CreateScreenResources = vxCreateScreenResources;
    if (!ok) return FALSE;
    /* Without the damage object vxFlushDamage and vxSendCopy return at once. */
    if (!vx->report) return TRUE;
    /* DamageReportNone asks for no callback: the region simply gathers until vxFlushDamage reads
       and empties it. */
    vx->damage = DamageCreate(NULL, NULL, DamageReportNone, TRUE, pScreen, NULL);
    if (!vx->damage) return FALSE;
    DamageRegister(&pScreen->GetScreenPixmap(pScreen)->drawable, vx->damage);
    return TRUE;
}

static Bool vxCloseScreen(ScreenPtr pScreen) {
    ScrnInfoPtr pScrn = xf86ScreenToScrn(pScreen);
    VxPtr vx = VXPTR(pScrn);
    vxFlushOut(vx);
    /* Removed before the teardown, so the handler cannot run on a damage object or mapping that is
       gone. */
    RemoveBlockAndWakeupHandlers(vxBlockHandler, vxWakeupHandler, vx);
    if (vx->damage) {
        DamageDestroy(vx->damage);
        vx->damage = NULL;
    }
    /* Put back whether or not they were wrapped; vxScreenInit saved them in both cases. */
    pScreen->CopyWindow = vx->CopyWindow;
    pScreen->CreateGC = vx->CreateGC;
    pScreen->CreateScreenResources = vx->CreateScreenResources;
    pScreen->CloseScreen = vx->CloseScreen;
    Bool ok = pScreen->CloseScreen(pScreen);
    /* The screen pixmap points into this memory, so the mapping has to outlast the wrapped
       CloseScreen. */
    if (vx->fb) munmap(vx->fb, vx->fbSize);
    vx->fb = NULL;
    if (vx->fd >= 0) close(vx->fd);
    vx->fd = -1;
    pScrn->vtSema = FALSE;
    return ok;
}

/* A screen saver that blanks draws nothing (the X server paints it). */
static Bool vxSaveScreen(ScreenPtr pScreen, int mode) {
    (void)pScreen, (void)mode;
    return TRUE;
}

static int vxConnect(const char *path) {
    struct sockaddr_un addr;
    /* The comparison leaves room for the final zero byte that strcpy writes. */
    if (strlen(path) >= sizeof addr.sun_path) return -1;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

static unsigned char *vxMapFramebuffer(const char *path, size_t size) {
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return NULL;
    void *p = MAP_FAILED;
    /* The file must have its full size before it is used: touching a mapped page beyond the end of
       a file raises SIGBUS. The mapping stays valid after the descriptor is closed. */
    if (ftruncate(fd, (off_t)size) == 0) p = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return p == MAP_FAILED ? NULL : p;
}

static Bool vxScreenInit(ScreenPtr pScreen, int argc, char **argv) {
    (void)argc, (void)argv;
    ScrnInfoPtr pScrn = xf86ScreenToScrn(pScreen);
    VxPtr vx = VXPTR(pScrn);
    vx->fbSize = (size_t)vx->stride * (size_t)vx->height;
    vx->depth = pScrn->depth;
    vx->fb = vxMapFramebuffer(vx->fbPath, vx->fbSize);
    if (!vx->fb) {
        xf86DrvMsg(pScrn->scrnIndex, X_ERROR, "cannot map the framebuffer %s: %s\n", vx->fbPath, strerror(errno));
        return FALSE;
    }
    /* An existing file may hold an older picture. The session's mirror starts at zero with the
       hello, so both sides begin alike. */
    memset(vx->fb, 0, vx->fbSize);
    vx->fd = vxConnect(vx->socketPath);
    if (vx->fd < 0) {
        xf86DrvMsg(pScrn->scrnIndex, X_ERROR, "cannot reach the session at %s: %s\n", vx->socketPath, strerror(errno));
        return FALSE;
    }
    /* Must be the first message in the buffer, as the session refuses a stream that starts
       otherwise. The colormap calls below can already add palette entries behind it. */
    if (vxBegin(&vx->out, VXX_HELLO, 5)) {
        vxPut16(&vx->out, vx->width);
        vxPut16(&vx->out, vx->height);
        vxPut8(&vx->out, (unsigned)pScrn->depth);
    }

    miClearVisualTypes();
    if (!miSetVisualTypes(pScrn->depth, miGetDefaultVisualMask(pScrn->depth), pScrn->rgbBits, pScrn->defaultVisual))
        return FALSE;
    if (!miSetPixmapDepths()) return FALSE;
    if (!fbScreenInit(pScreen, vx->fb, pScrn->virtualX, pScrn->virtualY, pScrn->xDpi, pScrn->yDpi,
                      pScrn->displayWidth, pScrn->bitsPerPixel))
        return FALSE;
    if (!fbPictureInit(pScreen, 0, 0)) return FALSE;
    xf86SetBlackWhitePixels(pScreen);
    xf86SetBackingStore(pScreen);
    /* The last argument is FALSE, so pointer moves go to vxMoveCursor directly from input
       processing, which may be on its own thread. */
    if (!miPointerInitialize(pScreen, &vxSpriteFuncs, xf86GetPointerScreenFuncs(), FALSE)) return FALSE;
    pScrn->vtSema = TRUE;  /* the colormap code loads the palette only while set */
    if (!miCreateDefColormap(pScreen)) return FALSE;
    /* 16 entries at depth 4 and 256 at depth 8, with 8 bits per colour, which is why vxLoadPalette
       can send each as one byte. */
    if (!xf86HandleColormaps(pScreen, 1 << pScrn->depth, 8, vxLoadPalette, NULL, CMAP_RELOAD_ON_MODE_SWITCH))
        return FALSE;

    /* Wrapping follows the fb and mi setup, which would otherwise write its own functions over
       ours. */
    vx->CreateScreenResources = pScreen->CreateScreenResources;
    pScreen->CreateScreenResources = vxCreateScreenResources;
    vx->CloseScreen = pScreen->CloseScreen;
    pScreen->CloseScreen = vxCloseScreen;
    pScreen->SaveScreen = vxSaveScreen;
    vx->CopyWindow = pScreen->CopyWindow;
    vx->CreateGC = pScreen->CreateGC;
    if (vx->report) {
        pScreen->CopyWindow = vxCopyWindow;
        /* Has to be registered before GCs are created, since the size counts in each GC's
           allocation. */
        if (!dixRegisterPrivateKey(&vx->gcKey, PRIVATE_GC, sizeof(VxGCRec))) return FALSE;
        pScreen->CreateGC = vxCreateGC;
    }
    /* Registered even with reports off: the hello, palette and cursor messages still need the
       flush. */
    return RegisterBlockAndWakeupHandlers(vxBlockHandler, vxWakeupHandler, vx);
}

/* ---- configuration ----------------------------------------------------------- */

static Bool vxPreInit(ScrnInfoPtr pScrn, int flags) {
    if (flags & PROBE_DETECT) return FALSE;
    if (pScrn->numEntities != 1) return FALSE;
    VxPtr vx = XNFcallocarray(1, sizeof(VxRec));
    /* Attached at once, so vxFreeScreen finds it when a later step fails. The zeroed memory leaves
       the pointers NULL and the buffer empty. */
    pScrn->driverPrivate = vx;
    /* Zero would be a valid descriptor, so "no socket" has to be set explicitly. */
    vx->fd = -1;
    pthread_mutex_init(&vx->lock, NULL);
    pScrn->monitor = pScrn->confScreen->monitor;
    if (!xf86SetDepthBpp(pScrn, 8, 0, 8, NoDepth24Support)) return FALSE;
    if (pScrn->depth != 8 && pScrn->depth != 4) {
        xf86DrvMsg(pScrn->scrnIndex, X_ERROR, "depth %d is not supported (8 or 4)\n", pScrn->depth);
        return FALSE;
    }
    /* A depth of 4 also takes a whole byte per pixel, so one framebuffer layout serves both
       depths. */
    pScrn->bitsPerPixel = 8;
    xf86PrintDepthBpp(pScrn);
    if (!xf86SetDefaultVisual(pScrn, -1)) return FALSE;
    Gamma zeros = {0.0, 0.0, 0.0};
    if (!xf86SetGamma(pScrn, zeros)) return FALSE;
    pScrn->rgbBits = 8;
    pScrn->progClock = TRUE;

    xf86CollectOptions(pScrn, NULL);
    vx->options = malloc(sizeof vxOptions);
    if (!vx->options) return FALSE;
    memcpy(vx->options, vxOptions, sizeof vxOptions);
    xf86ProcessOptions(pScrn->scrnIndex, pScrn->options, vx->options);
    const char *sock = xf86GetOptValString(vx->options, OPT_SOCKET);
    const char *fbp = xf86GetOptValString(vx->options, OPT_FRAMEBUFFER);
    const char *size = xf86GetOptValString(vx->options, OPT_SIZE);
    if (!sock || !fbp) {
        xf86DrvMsg(pScrn->scrnIndex, X_ERROR, "the Socket and Framebuffer options are required\n");
        return FALSE;
    }
    vx->report = xf86ReturnOptValBool(vx->options, OPT_REPORT, TRUE);
    /* Copies of our own, freed in vxFreeScreen apart from the options table. */
    vx->socketPath = strdup(sock);
    vx->fbPath = strdup(fbp);
    int w = 1024, h = 768;
    /* Without the option 1024x768 stands. "800" fails because sscanf then fills one number, not
       two. */
    if (size && (sscanf(size, "%dx%d", &w, &h) != 2 || w < 64 || h < 64 || w > VXX_MAX_SIZE || h > VXX_MAX_SIZE)) {
        xf86DrvMsg(pScrn->scrnIndex, X_ERROR, "Size \"%s\": expected WxH, 64 to %d each\n", size, VXX_MAX_SIZE);
        return FALSE;
    }
    vx->width = w;
    vx->height = h;
    /* A width of 1021 gives 1024, and 1024 stays. */
    vx->stride = (w + 3) & ~3;  /* fb's rows are whole 32-bit words */

    DisplayModePtr mode = XNFcallocarray(1, sizeof(DisplayModeRec));
    char name[32];
    snprintf(name, sizeof name, "%dx%d", w, h);
    mode->name = strdup(name);
    mode->status = MODE_OK;
    mode->type = M_T_BUILTIN | M_T_PREFERRED;
    /* In kHz, for about 60 frames a second: 1024x768 has totals of 1032 and 776 and gives 48049. */
    mode->Clock = 60 * (w + 8) * (h + 8) / 1000;
    mode->HDisplay = w, mode->HSyncStart = w + 2, mode->HSyncEnd = w + 4, mode->HTotal = w + 8;
    mode->VDisplay = h, mode->VSyncStart = h + 2, mode->VSyncEnd = h + 4, mode->VTotal = h + 8;
    mode->CrtcHDisplay = mode->HDisplay, mode->CrtcVDisplay = mode->VDisplay;
    /* The server's mode list is a ring; this one has a single member that points to itself. */
    mode->next = mode->prev = mode;
    pScrn->modes = mode;
    pScrn->currentMode = mode;
    pScrn->virtualX = w;
    pScrn->virtualY = h;
    /* Counted in pixels, which equals the stride in bytes because a pixel is one byte. */
    pScrn->displayWidth = vx->stride;
    xf86SetDpi(pScrn, 0, 0);
    /* Loaded here so that the fb functions are present when vxScreenInit calls them. */
    if (!xf86LoadSubModule(pScrn, "fb")) return FALSE;
    return TRUE;
}

static void vxFreeScreen(ScrnInfoPtr pScrn) {
    VxPtr vx = VXPTR(pScrn);
    /* Also makes a second call harmless, as the pointer is cleared at the end. */
    if (!vx) return;
    free(vx->options);
    free(vx->socketPath);
    free(vx->fbPath);
    free(vx->out.bytes);
    pthread_mutex_destroy(&vx->lock);
    free(vx);
    pScrn->driverPrivate = NULL;
}

static Bool vxSwitchMode(ScrnInfoPtr pScrn, DisplayModePtr mode) {
    (void)pScrn, (void)mode;
    /* There is no hardware to program, so a switch succeeds without any action, and the VT hooks
       below have nothing to do either. */
    return TRUE;
}
static void vxAdjustFrame(ScrnInfoPtr pScrn, int x, int y) { (void)pScrn, (void)x, (void)y; }
static Bool vxEnterVT(ScrnInfoPtr pScrn) {
    (void)pScrn;
    return TRUE;
}
static void vxLeaveVT(ScrnInfoPtr pScrn) { (void)pScrn; }

static const OptionInfoRec *vxAvailableOptions(int chipid, int busid) {
    (void)chipid, (void)busid;
    /* The constant template, not a screen's processed copy. */
    return vxOptions;
}

static void vxIdentify(int flags) {
    (void)flags;
    xf86Msg(X_INFO, "vexlane: the screen of a vexlane session\n");
}

static Bool vxDriverFunc(ScrnInfoPtr pScrn, xorgDriverFuncOp op, void *ptr) {
    (void)pScrn;
    /* Answers that the driver needs no console; other questions are declined with FALSE. */
    if (op == GET_REQUIRED_HW_INTERFACES) {
        *(CARD32 *)ptr = HW_SKIP_CONSOLE;
        return TRUE;
    }
    return FALSE;
}

/* Declared ahead because the driver record and the function refer to each other. */
static Bool vxProbe(DriverPtr drv, int flags);

static DriverRec VEXLANE = {
    VX_VERSION, VX_NAME, vxIdentify, vxProbe, vxAvailableOptions, NULL, 0, vxDriverFunc, NULL, NULL, NULL,
};

static Bool vxProbe(DriverPtr drv, int flags) {
    GDevPtr *sections = NULL;
    const int n = xf86MatchDevice(VX_NAME, &sections);
    if (n <= 0) return FALSE;
    Bool found = FALSE;
    /* A detection run claims nothing and reports FALSE, since this screen exists only through a
       device section. */
    if (!(flags & PROBE_DETECT)) {
        for (int i = 0; i < n; ++i) {
            /* Each section becomes an entity without a bus slot, and each entity gets its own
               screen. */
            const int entity = xf86ClaimNoSlot(drv, 0, sections[i], TRUE);
            ScrnInfoPtr pScrn = xf86AllocateScreen(drv, 0);
            if (!pScrn) continue;
            xf86AddEntityToScreen(pScrn, entity);
            pScrn->driverVersion = VX_VERSION;
            pScrn->driverName = VX_NAME;
            pScrn->name = VX_NAME;
            pScrn->Probe = vxProbe;
            pScrn->PreInit = vxPreInit;
            pScrn->ScreenInit = vxScreenInit;
            pScrn->SwitchMode = vxSwitchMode;
            pScrn->AdjustFrame = vxAdjustFrame;
            pScrn->EnterVT = vxEnterVT;
            pScrn->LeaveVT = vxLeaveVT;
            pScrn->FreeScreen = vxFreeScreen;
            found = TRUE;
        }
    }
    /* The array from xf86MatchDevice is the caller's to free. */
    free(sections);
    return found;
}

static void *vxSetup(void *module, void *opts, int *errmaj, int *errmin) {
    (void)opts, (void)errmaj, (void)errmin;
    /* HaveDriverFuncs tells the server that the record includes the driverFunc entry. */
    xf86AddDriver(&VEXLANE, module, HaveDriverFuncs);
    /* Any value but NULL means success to the loader. */
    return (void *)1;
}

/* The loader checks the ABI class and version here against the server's own before it accepts the
   module. */
static XF86ModuleVersionInfo vxVersionRec = {
    VX_NAME, "vexlane", MODINFOSTRING1, MODINFOSTRING2, XORG_VERSION_CURRENT, 0, 1, 0,
    ABI_CLASS_VIDEODRV, ABI_VIDEODRV_VERSION, MOD_CLASS_VIDEODRV, {0, 0, 0, 0},
};

/* The loader looks this symbol up by the module's name followed by ModuleData, so the two names
   must change together. */
_X_EXPORT XF86ModuleData vexlaneModuleData = {&vxVersionRec, vxSetup, NULL};
