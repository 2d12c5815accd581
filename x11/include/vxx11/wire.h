/* What the X server module tells the x11 session, over a local socket: the
 * screen's changes in the order the X server made them. Every message is a
 * type byte, a 32-bit little-endian payload length and the payload; every
 * number is little-endian. Shared by the module (C) and the session (C++). */
#ifndef VXX11_WIRE_H
#define VXX11_WIRE_H

/* width, height (16-bit), depth (8-bit: 8 or 4); one byte per pixel. */
#define VXX_HELLO 1
/* first, count (16-bit), then count entries of red, green, blue (8-bit). */
#define VXX_PALETTE 2
/* x, y, w, h (16-bit), then w*h pixel values, rows top first. */
#define VXX_PIXELS 3
/* dx, dy (16-bit, signed), count (16-bit), then count destination
 * rectangles x1, y1, x2, y2 (16-bit): each destination pixel p takes the
 * value that p + (dx, dy) held before the copy. */
#define VXX_COPY 4
/* w, h, xhot, yhot (16-bit), then w*h pixels of red, green, blue, alpha
 * (8-bit; alpha 0 transparent, 255 opaque). */
#define VXX_CURSOR 5
/* x, y (16-bit, signed): the hot spot; visible (8-bit). */
#define VXX_MOVE 6

#define VXX_HEADER 5
#define VXX_MAX_PAYLOAD (8u + 2048u * 2048u * 4u)
#define VXX_MAX_SIZE 2048

#endif
