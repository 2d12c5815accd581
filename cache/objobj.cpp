// The glyph and brush handle tables the client keeps: a 7-bit handle names
// an object number with its attributes; the least recently used binding is
// replaced when a new combination arrives.
#include "cachep.h"

namespace {

template <typename Entry>
Entry* FromHashLink(CACHELINK* p) {
  return reinterpret_cast<Entry*>(reinterpret_cast<PBYTE>(p) - offsetof(Entry, hash));
}
template <typename Entry>
Entry* FromLruLink(CACHELINK* p) {
  return reinterpret_cast<Entry*>(reinterpret_cast<PBYTE>(p) - offsetof(Entry, lru));
}

}  // namespace

void CacheResetHandles(VXINSTANCE* pvx) {
  CACHESTATE* pc = CS(pvx);
  GLYPHOBJOBJTABLE& gt = pc->glyph_objobj;
  BRUSHOBJOBJTABLE& bt = pc->brush_objobj;
  for (CACHELINK& b : gt.bucket) CLInit(&b);
  for (CACHELINK& b : bt.bucket) CLInit(&b);
  CLInit(&gt.lru);
  CLInit(&bt.lru);
  for (ULONG i = 0; i < GLYPH_OBJOBJ_COUNT; ++i) {
    GLYPH_OBJOBJ& e = gt.entry[i];
    CLInit(&e.hash);
    e.key = GLYPH_KEY_UNHASHED;
    e.handle = static_cast<USHORT>(i);
    CLInsertTail(&gt.lru, &e.lru);
  }
  for (ULONG i = 0; i < BRUSH_OBJOBJ_COUNT; ++i) {
    BRUSH_OBJOBJ& e = bt.entry[i];
    CLInit(&e.hash);
    e.key = 0;
    e.colors = 0;
    e.handle = static_cast<BYTE>(i | BRUSH_HANDLE_UNHASHED);
    CLInsertTail(&bt.lru, &e.lru);
  }
}

ULONG Cache_GlyphObjObjHandle(VXINSTANCE* pvx, ULONG ClientObject, ULONG chunk_type,
                              ULONG* phandle) {
  GLYPHOBJOBJTABLE& t = CS(pvx)->glyph_objobj;
  const auto key = static_cast<USHORT>((ClientObject & 0xFFF) | ((chunk_type & 7) << 12));
  CACHELINK* head = &t.bucket[key % OBJOBJ_BUCKETS];
  ULONG len = 0;
  for (CACHELINK* l = head->Flink; l != head; l = l->Flink) {
    ++len;
    GLYPH_OBJOBJ* e = FromHashLink<GLYPH_OBJOBJ>(l);
    if (e->key == key) {
      CLMoveTail(&t.lru, &e->lru);
      *phandle = e->handle;
      VXTrace(pvx, TT_TEXT, "glyph_objobj hit, returning handle=%u, search length=%u", e->handle,
              len);
      return RETURN_CACHE_MATCH;
    }
  }
  CacheJournalHandles(pvx);
  GLYPH_OBJOBJ* e = FromLruLink<GLYPH_OBJOBJ>(t.lru.Flink);
  CLMoveTail(&t.lru, &e->lru);
  CLRemove(&e->hash);
  CLInsertHead(head, &e->hash);
  e->key = key;
  *phandle = e->handle;
  VXTrace(pvx, TT_TEXT, "glyph_objobj miss, returning new handle=%u, prior search length=%u",
          e->handle, len);
  return RETURN_CACHE_CREATED;
}

ULONG Cache_BrushObjObjHandle(VXINSTANCE* pvx, ULONG ClientObject, BYTE rotation,
                              USHORT colorpair, BYTE j256Color, ULONG* phandle) {
  // A 16-colour session has no 256-colour patterns.
  if (pvx->vColorCaps == Color_Cap_16) VXASSERT(pvx, !j256Color);
  BRUSHOBJOBJTABLE& t = CS(pvx)->brush_objobj;
  const ULONG key = (ClientObject & 0xFFF) | (ULONG{rotation & 0x3Fu} << 12) |
                    (j256Color ? ULONG{1} << 18 : 0);
  CACHELINK* head = &t.bucket[key % OBJOBJ_BUCKETS];
  ULONG len = 0;
  for (CACHELINK* l = head->Flink; l != head; l = l->Flink) {
    ++len;
    BRUSH_OBJOBJ* e = FromHashLink<BRUSH_OBJOBJ>(l);
    // The pair must be equal, 0 included: the client binds a handle to the
    // pair its definition carries, so a pattern without a pair that met a
    // two-colour binding of the same object would be drawn with that pair.
    if (e->key == key && e->colors == colorpair) {
      CLMoveTail(&t.lru, &e->lru);
      *phandle = e->handle & 0x7F;
      VXTrace(pvx, TT_CACHE, "brush_objobj hit, returning handle=%u, search length=%u",
              *phandle, len);
      return RETURN_CACHE_MATCH;
    }
  }
  CacheJournalHandles(pvx);
  BRUSH_OBJOBJ* e = FromLruLink<BRUSH_OBJOBJ>(t.lru.Flink);
  CLMoveTail(&t.lru, &e->lru);
  CLRemove(&e->hash);
  CLInsertHead(head, &e->hash);
  e->key = key;
  e->colors = colorpair;
  e->handle &= static_cast<BYTE>(~BRUSH_HANDLE_UNHASHED);
  *phandle = e->handle;
  VXTrace(pvx, TT_CACHE, "brush_objobj miss, returning new handle=%u, prior search length=%u",
          *phandle, len);
  return RETURN_CACHE_CREATED;
}
