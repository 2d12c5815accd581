// The cache model's consistency checker.
#include <vxcache/check.h>

#include "cachep.h"

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <set>
#include <utility>

namespace {

// Compares the cache model's lists, entries, split masks and chains with one another and returns
// the contradictions it finds as text, changing nothing in the model. The layout is verified
// first, because the later passes turn addresses into indices and trust the array bounds. One pass
// then walks the lists and tallies per entry where it was found, and the following passes hold
// each entry's own state against those tallies. Chain references are counted during the 2K pass
// itself, so the chain links can only be judged once that pass has seen all the heads. The handle
// tables come last and keep their own tallies.
class Checker {
 public:
  // g_ refers to the live cache, not a snapshot, so the model must stay unchanged from here until
  // Run returns.
  explicit Checker(VXINSTANCE* pvx) : pvx_(pvx), g_(GC(pvx)) {}

  std::vector<std::string> Run() {
    // A layout fault ends the run here: with wrong counts or bounds the tallies below would be
    // sized and indexed wrongly.
    if (!CheckLayout()) return errors_;
    Mark();
    Check2K();
    CheckSubchunks();
    CheckSmallObjs();
    CheckPointers();
    CheckHandles();
    return errors_;
  }

 private:
  // Minus one rather than zero, because 0 is the list number of _2K.
  enum : int { kNone = -1 };
  // What the walks found for one 2K entry. The list numbers remember the last list seen, while the
  // counts reveal an entry met twice.
  struct Member2K {
    int freeList = kNone;
    int hashCount = 0;
    int lru0Count = 0;
    int smallList = kNone;
    int smallCount = 0;
    // How many chains pass through this chunk; filled by HeadSmallArea, not by the list walks.
    int chainRefs = 0;
  };
  // The same tally for entries of the other chunk types, kept per type in mEntry_.
  struct MemberEntry {
    int freeCount = 0;
    int hashCount = 0;
    int lruCount = 0;
  };

  // The format positions are 2 and 3 because the implicit this pointer is argument 1. Text beyond
  // 255 characters is cut off by vsnprintf.
  void Fail(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    // Dropping later messages does not alter the verdict, since the list is already non-empty.
    if (errors_.size() >= 32) return;  // the first ones tell the story
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    errors_.emplace_back(buf);
  }

  ULONG TotalEntries() const {
    ULONG n = 0;
    for (ULONG t = 0; t < CACHE_CHUNKTYPES; ++t) n += g_.countcontrolarray[t];
    return n;
  }

  // Walks a list, checking its links; stops at a broken link or a cycle.
  void Walk(const char* what, ULONG t, CACHELINK* head, const std::function<void(CACHELINK*)>& fn) {
    // More nodes than one correct list could hold, so passing it proves a cycle that avoids the
    // head.
    const ULONG limit = TotalEntries() + GLYPH_OBJOBJ_COUNT + BRUSH_OBJOBJ_COUNT + 1;
    ULONG n = 0;
    for (CACHELINK* l = head->Flink; l != head; l = l->Flink) {
      // Both neighbours must point back at l before it is handed on or followed. The null tests
      // come first because the later terms dereference those pointers.
      if (!l || l->Flink == nullptr || l->Flink->Blink != l || l->Blink->Flink != l) {
        Fail("%s[%u]: broken link", what, t);
        return;
      }
      if (++n > limit) {
        Fail("%s[%u]: does not close", what, t);
        return;
      }
      fn(l);
    }
  }

  bool CheckLayout() {
    for (ULONG t = 0; t < CACHE_CHUNKTYPES; ++t) {
      const ULONG n = g_.countcontrolarray[t];
      // A type has an array exactly when it has entries. The return is immediate because the
      // checks below do arithmetic on these pointers.
      if ((n == 0) != (g_.pcontrolarray[t] == nullptr)) {
        Fail("chunk type %u: count %u with array %p", t, n,
             static_cast<void*>(g_.pcontrolarray[t]));
        return false;
      }
      if (n && g_.pendcontrolarray[t] != g_.pcontrolarray[t] + SIZE_T{n} * CacheEntrySize[t]) {
        Fail("chunk type %u: end of array", t);
      }
      if (n != g_.sizeofchunk[t] / CacheChunkSize[t]) Fail("chunk type %u: count vs size", t);
    }
    // A large cache, when present, is the 2048 bytes of 256-byte chunks (8 * 256) followed by the
    // 2K area of S bytes. The 128-byte and 512-byte areas are not extra memory but overlay the
    // start of that 2K area.
    const ULONG large = g_.largecachesize, tiny = g_.tinycachesize;
    if (large % 2048 || large > CACHE_MAX_LARGE) Fail("largecachesize %u", large);
    if (tiny % 32 || tiny > CACHE_MAX_TINY) Fail("tinycachesize %u", tiny);
    if (g_.countcontrolarray[_TINY] * 32 > tiny) Fail("tiny chunks beyond the tiny cache");
    if (large == 0) {
      for (ULONG t : {ULONG{_2K}, ULONG{_512B}, ULONG{_128B}, ULONG{_256B}}) {
        if (g_.countcontrolarray[t]) Fail("chunk type %u without a large cache", t);
      }
    } else {
      if (g_.countcontrolarray[_256B] != 8) Fail("256-byte chunks: %u", g_.countcontrolarray[_256B]);
      const ULONG S = large - 2048;
      if (g_.sizeofchunk[_2K] != S) Fail("2K area %u for S %u", g_.sizeofchunk[_2K], S);
      const ULONG s128 = g_.sizeofchunk[_128B], s512 = g_.sizeofchunk[_512B];
      if (s128 % 2048) Fail("128-byte area %u not whole 2K chunks", s128);
      if (s128 > CACHE_MAX_SIZE128 || s128 + s512 > CACHE_MAX_SMALLAREAS) Fail("small area caps");
      // The sum is widened to 64 bits so that two large sizes cannot wrap and pass.
      if (static_cast<unsigned long long>(s128) + s512 > S) Fail("small areas exceed the 2K area");
      if (g_.startoffsetofchunk[_128B] != 2048 || g_.startoffsetofchunk[_512B] != 2048 + s128 ||
          g_.startoffsetofchunk[_2K] != 2048 || g_.startoffsetofchunk[_256B] != 0) {
        Fail("start offsets");
      }
      if (g_.maxbitmapsize > S) Fail("maxbitmapsize %u above the 2K area", g_.maxbitmapsize);
    }
    // Highest object number of each type.
    for (ULONG t = 0; t < CACHE_CHUNKTYPES; ++t) {
      const ULONG n = g_.countcontrolarray[t];
      if (!n) continue;
      // Object numbers count chunks from the start of the cache, not of the area. With a 4096-byte
      // 128-byte area, the first number is 2048 / 128 = 16 and the last is 16 + 32 - 1 = 47, whose
      // end, 48 * 128 = 6144, is exactly 2048 + 4096.
      const ULONG last = (g_.startoffsetofchunk[t] >> CacheChunkShift[t]) + n - 1;
      const ULONG limit = t == _TINY ? 1024 : 4096;
      if (last >= limit) Fail("chunk type %u: object number %u", t, last);
      const unsigned long long end = (static_cast<unsigned long long>(last) + 1) * CacheChunkSize[t];
      if (end > (t == _TINY ? tiny : large)) Fail("chunk type %u: beyond its cache", t);
    }
    // The 2K array is divided in order into chunks under the 128-byte area, chunks under the
    // 512-byte area and pure chunks, without gaps. With 32 small and 8 middle subchunks, n128 = 2
    // and n512 = 2, so the ranges are 0-1, 2-3 and from 4 on.
    if (g_.pcontrolarray[_2K]) {
      CONTROL_2K* base = Entry2K(g_, 0);
      CONTROL_2K* end = base + g_.countcontrolarray[_2K];
      const ULONG n128 = g_.countcontrolarray[_128B] / 16;
      const ULONG n512 = (g_.countcontrolarray[_512B] & ~ULONG{3}) / 4;
      if (g_.pstartoverlap_2K[_128B] != base || g_.pendoverlap_2K[_128B] != base + n128 ||
          g_.pstartoverlap_2K[_512B] != base + n128 ||
          g_.pendoverlap_2K[_512B] != base + n128 + n512 ||
          g_.pstartoverlap_2K[_2K] != base + n128 + n512 || g_.pendoverlap_2K[_2K] != end ||
          n128 + n512 > g_.countcontrolarray[_2K]) {
        Fail("overlap ranges");
        return false;
      }
    }
    // Also false for the faults above that were only recorded, so one of them is enough to skip
    // the remaining passes.
    return errors_.empty();
  }

  // Fills the tallies that the later checks read. An address is validated before its index is
  // taken, as that index goes straight into the vectors.
  void Mark() {
    m2k_.assign(g_.countcontrolarray[_2K], Member2K{});
    for (ULONG t = 1; t < CACHE_CHUNKTYPES; ++t) mEntry_[t].assign(g_.countcontrolarray[t], {});

    for (ULONG t = 0; t < CACHE_CHUNKTYPES; ++t) {
      // The free lists of the 512-byte and 128-byte types hold whole 2K chunks of those areas, not
      // subchunks, so their links are resolved against the 2K array.
      const ULONG at = t <= _128B ? ULONG{_2K} : t;
      Walk("free", t, &g_.listh_free[t], [&](CACHELINK* l) {
        void* e = EntryOfLink(l);
        if (!Cache_ValidateObjectAddress(pvx_, e, at)) return Fail("free[%u]: foreign entry", t);
        const ULONG i = EntryIndex(g_, at, e);
        if (at == _2K) {
          if (m2k_[i].freeList != kNone) Fail("2K %u on two free lists", i);
          m2k_[i].freeList = static_cast<int>(t);
          if (AreaOf(g_, Entry2K(g_, i)) != t) Fail("2K %u on free list %u of another area", i, t);
        } else {
          ++mEntry_[t][i].freeCount;
        }
      });
      if (g_.listh_crc[t]) {
        for (ULONG b = 0; b < g_.count_listh_crc[t]; ++b) {
          Walk("bucket", t, &g_.listh_crc[t][b], [&](CACHELINK* l) {
            CONTROL_ENTRY* e = EntryOfLink(l);
            if (!Cache_ValidateObjectAddress(pvx_, e, t)) return Fail("bucket of %u: foreign entry", t);
            // A lookup searches only the bucket that crc1 selects, so an entry in another one
            // could not be found.
            if (e->crc1 % g_.count_listh_crc[t] != b) Fail("chunk type %u: entry in wrong bucket", t);
            const ULONG i = EntryIndex(g_, t, e);
            if (t == _2K) {
              ++m2k_[i].hashCount;
            } else {
              ++mEntry_[t][i].hashCount;
            }
          });
        }
      }
    }
    // The LRU links lie inside the entry, unlike the hash and free link at its start, so the entry
    // address comes from subtracting the member's offset.
    Walk("lru", _2K, &g_.listh_lru[_2K], [&](CACHELINK* l) {
      CONTROL_2K* e = From2KLru(l);
      if (!Cache_ValidateObjectAddress(pvx_, e, _2K)) return Fail("lru[0]: foreign entry");
      ++m2k_[EntryIndex(g_, _2K, e)].lru0Count;
    });
    // These two lists also link 2K entries: split chunks, and object heads whose chain reaches
    // into the small area. Both use lru_small, so smallCount above 1 shows an entry reached twice
    // across the two.
    for (ULONG t : {ULONG{_512B}, ULONG{_128B}}) {
      Walk("lru", t, &g_.listh_lru[t], [&](CACHELINK* l) {
        CONTROL_2K* e = From2KSmallLru(l);
        if (!Cache_ValidateObjectAddress(pvx_, e, _2K)) return Fail("lru[%u]: foreign entry", t);
        Member2K& m = m2k_[EntryIndex(g_, _2K, e)];
        m.smallList = static_cast<int>(t);
        ++m.smallCount;
      });
    }
    for (ULONG t : {ULONG{_TINY}, ULONG{_256B}}) {
      Walk("lru", t, &g_.listh_lru[t], [&](CACHELINK* l) {
        CONTROL_SMALLOBJ* e = FromSmallObjLru(l);
        if (!Cache_ValidateObjectAddress(pvx_, e, t)) return Fail("lru[%u]: foreign entry", t);
        ++mEntry_[t][EntryIndex(g_, t, e)].lruCount;
      });
    }
  }

  static bool ValidKeys(ULONG crc2) {
    return BcrcType(crc2) >= 1 && BcrcType(crc2) <= TOTAL_VEXLANECACHE;
  }

  // Expected small LRU list of a head: the area its chain reaches into.
  int HeadSmallArea(ULONG i, CONTROL_2K* p) {
    std::set<ULONG> areas;
    ULONG a = AreaOf(g_, p);
    if (a) areas.insert(a);
    ULONG links = 0;
    for (CONTROL_2K* c = Chained(p); c; c = Chained(c)) {
      if (!Cache_ValidateObjectAddress(pvx_, c, _2K)) {
        Fail("2K %u: chain leaves the array", i);
        break;
      }
      // A chain cannot have more links than there are 2K entries, so a higher count means it
      // loops.
      if (++links > g_.countcontrolarray[_2K]) {
        Fail("2K %u: chain does not end", i);
        break;
      }
      const ULONG ci = EntryIndex(g_, _2K, c);
      ++m2k_[ci].chainRefs;
      if (c->hdr.crc2 != CACHE_CRC2_INTERNAL || IsSplit(c)) Fail("2K %u: chain link %u not a link", i, ci);
      a = AreaOf(g_, c);
      if (a) areas.insert(a);
    }
    if (areas.size() > 1) Fail("2K %u: chain touches both small areas", i);
    // The head counts as a chunk too: 3 links make 4 * 2048 = 8192 bytes, which must not exceed
    // maxbitmapsize. A lone head is not measured here.
    if (links && (static_cast<unsigned long long>(links) + 1) * 2048 > g_.maxbitmapsize) {
      Fail("2K %u: chain of %u chunks above maxbitmapsize", i, links + 1);
    }
    return areas.empty() ? kNone : static_cast<int>(*areas.begin());
  }

  // Sorts each 2K entry into one of four states by crc2, the split flag and hash membership, then
  // checks the lists that state requires.
  void Check2K() {
    const ULONG n = g_.countcontrolarray[_2K];
    for (ULONG i = 0; i < n; ++i) {
      CONTROL_2K* p = Entry2K(g_, i);
      Member2K& m = m2k_[i];
      const ULONG A = AreaOf(g_, p);
      const ULONG crc2 = p->hdr.crc2;
      if (m.hashCount > 1 || m.lru0Count > 1 || m.smallCount > 1) Fail("2K %u listed twice", i);
      // crc2 of 0 alone does not mean free: a head freed while locked also has 0 but is still
      // hashed, and falls through to the head checks.
      if (crc2 == 0 && m.hashCount == 0) {  // free
        if (m.freeList != static_cast<int>(A) || m.lru0Count || m.smallCount) {
          Fail("2K %u: free but free=%d lru0=%d small=%d", i, m.freeList, m.lru0Count, m.smallCount);
        }
        continue;
      }
      if (m.freeList != kNone) Fail("2K %u: in use and on a free list", i);
      // typehelp holds either split flags and a mask or the pointer to the next chunk of a chain;
      // the split flag tells which. A split chunk has at least one mask bit set, and none beyond
      // the 4 or 16 subchunks of its area.
      if (crc2 == CACHE_CRC2_INTERNAL && IsSplit(p)) {  // split
        const ULONG mask = SplitMask(p);
        const ULONG_PTR known = SPLIT_CONTROLFLAG | SPLIT_128B | SPLIT_MASK;
        if (A == _2K) Fail("2K %u: a pure chunk is split", i);
        if (((p->typehelp & SPLIT_128B) != 0) != (A == _128B)) Fail("2K %u: split size", i);
        if ((p->typehelp & ~known) || mask == 0 || (A && (mask & ~FullMask(A)))) {
          Fail("2K %u: split mask %x", i, mask);
        }
        // A split chunk is not hashed itself, as its subchunks are, but it sits on the 2K LRU and
        // on the small LRU of its own area.
        if (m.hashCount || m.lru0Count != 1 || m.smallList != static_cast<int>(A)) {
          Fail("2K %u: split chunk lists", i);
        }
        continue;
      }
      if (crc2 == CACHE_CRC2_INTERNAL) {  // chain link: checked through its head
        if (m.hashCount || m.lru0Count || m.smallCount) Fail("2K %u: chain link on a list", i);
        continue;
      }
      // An object head, or a head freed while locked (crc2 0, still listed).
      if (crc2 != 0 && !ValidKeys(crc2)) Fail("2K %u: crc2 %08x", i, crc2);
      if (IsSplit(p)) Fail("2K %u: head with split flag", i);
      const int want = HeadSmallArea(i, p);
      if (m.hashCount != 1 || m.lru0Count != 1 || m.smallList != want) {
        Fail("2K %u: head lists hash=%d lru0=%d small=%d want %d", i, m.hashCount, m.lru0Count,
             m.smallList, want);
      }
      // chainarea uses _2K for a chain of pure chunks where the list tally uses kNone, so the
      // value is translated before comparing.
      const ULONG wantArea = want == kNone ? ULONG{_2K} : static_cast<ULONG>(want);
      if (p->chainarea != wantArea) {
        Fail("2K %u: head records area %u, its chunks reach %u", i, p->chainarea, wantArea);
      }
    }
    // A separate pass, because a link may have a lower index than its head and its count is
    // complete only after the first loop. An entry is a link exactly when one chain refers to it,
    // which exposes both orphans and shared chunks.
    for (ULONG i = 0; i < n; ++i) {
      CONTROL_2K* p = Entry2K(g_, i);
      const bool link = p->hdr.crc2 == CACHE_CRC2_INTERNAL && !IsSplit(p);
      if (link != (m2k_[i].chainRefs == 1) || m2k_[i].chainRefs > 1) {
        Fail("2K %u: chain link referenced %d times", i, m2k_[i].chainRefs);
      }
    }
  }

  void CheckSubchunks() {
    for (ULONG t : {ULONG{_512B}, ULONG{_128B}}) {
      const ULONG per = SubchunksOf(t);
      for (ULONG i = 0; i < g_.countcontrolarray[t]; ++i) {
        auto* e = static_cast<CONTROL_SUBCHUNK*>(EntryAt(g_, t, i));
        const MemberEntry& m = mEntry_[t][i];
        // Subchunk i belongs to 2K chunk i / per of the area, at mask bit i % per. For 128-byte
        // subchunk 37 that is owner 37 / 16 = 2 and bit 5.
        CONTROL_2K* owner = g_.pstartoverlap_2K[t] + i / per;
        bool held = false;
        // A 512-byte area need not fill whole 2K chunks. With 6 subchunks only the first 4 have an
        // owner; numbers 4 and 5 fall past the overlap range and must stay unused.
        if (owner < g_.pendoverlap_2K[t] && owner->hdr.crc2 == CACHE_CRC2_INTERNAL && IsSplit(owner)) {
          held = (SplitMask(owner) >> (i % per)) & 1;
        }
        if (m.freeCount) Fail("subchunk %u/%u on a free list", t, i);
        // The owner's mask bit and the subchunk's own state must agree: a set bit needs valid keys
        // and one hash entry, a clear bit needs crc2 of 0 and none.
        if (held) {
          if (!ValidKeys(e->hdr.crc2) || m.hashCount != 1) Fail("subchunk %u/%u: held but not an object", t, i);
        } else if (e->hdr.crc2 != 0 || m.hashCount) {
          Fail("subchunk %u/%u: not held but crc2 %08x hash %d", t, i, e->hdr.crc2, m.hashCount);
        }
      }
    }
  }

  // Tiny and 256-byte entries are never split or chained, so two states remain: free on one free
  // list, or an object on one hash bucket and one LRU list.
  void CheckSmallObjs() {
    for (ULONG t : {ULONG{_TINY}, ULONG{_256B}}) {
      for (ULONG i = 0; i < g_.countcontrolarray[t]; ++i) {
        auto* e = static_cast<CONTROL_SMALLOBJ*>(EntryAt(g_, t, i));
        const MemberEntry& m = mEntry_[t][i];
        if (e->hdr.crc2 == 0) {
          if (m.freeCount != 1 || m.hashCount || m.lruCount) Fail("entry %u/%u: free lists", t, i);
        } else if (!ValidKeys(e->hdr.crc2) || m.freeCount || m.hashCount != 1 || m.lruCount != 1) {
          Fail("entry %u/%u: object lists", t, i);
        }
      }
    }
  }

  // Must follow Mark, since the test of p_2KLock reads the hash tally.
  void CheckPointers() {
    const std::pair<CONTROL_2K*, ULONG> splits[] = {{g_.pcurrent_split_512B, _512B},
                                                    {g_.pcurrent_split_128B, _128B}};
    for (auto [p, t] : splits) {
      if (!p) continue;
      // A current split chunk is one that can still supply a subchunk, so a full mask is wrong
      // here; a null pointer is accepted.
      if (!Cache_ValidateObjectAddress(pvx_, p, _2K) || !IsSplit(p) ||
          p->hdr.crc2 != CACHE_CRC2_INTERNAL || AreaOf(g_, p) != t || SplitMask(p) == FullMask(t)) {
        Fail("current split chunk of type %u", t);
      }
    }
    for (CONTROL_2K* p : {g_.p_2KLock, g_.p_PtrLock1, g_.p_PtrLock2}) {
      if (p && !Cache_ValidateObjectAddress(pvx_, p, _2K)) Fail("lock slot names no 2K entry");
    }
    // The address is tested again because the loop above only reports a bad one, and the index
    // below needs a valid one. A head freed while locked still passes, as it stays hashed.
    if (CONTROL_2K* p = g_.p_2KLock; p && Cache_ValidateObjectAddress(pvx_, p, _2K)) {
      const Member2K& m = m2k_[EntryIndex(g_, _2K, p)];
      if (IsSplit(p) || p->hdr.crc2 == CACHE_CRC2_INTERNAL || m.hashCount != 1) {
        Fail("p_2KLock names no object head");
      }
    }
    const CACHEJOURNAL& j = CS(pvx_)->journal;
    if (j.crec > j.ccap) Fail("journal over its capacity");
  }

  // Shared by both handle tables: the caller supplies how to tell whether an entry is hashed and
  // what makes its binding unique.
  template <typename Table, typename Entry, typename IsHashed, typename KeyOf>
  void CheckTable(const char* what, Table& t, ULONG count, IsHashed hashed, KeyOf keyOf) {
    std::vector<int> lru(count, 0), inHash(count, 0);
    Walk(what, 0, &t.lru, [&](CACHELINK* l) {
      auto* e = reinterpret_cast<Entry*>(reinterpret_cast<PBYTE>(l) - offsetof(Entry, lru));
      const auto i = static_cast<ULONG>(e - t.entry);
      // An entry below the table gives a negative difference, which becomes a large unsigned index
      // and is rejected here too.
      if (i >= count) return Fail("%s: foreign LRU entry", what);
      ++lru[i];
    });
    std::set<unsigned long long> keys;
    for (ULONG b = 0; b < OBJOBJ_BUCKETS; ++b) {
      Walk(what, b, &t.bucket[b], [&](CACHELINK* l) {
        auto* e = reinterpret_cast<Entry*>(reinterpret_cast<PBYTE>(l) - offsetof(Entry, hash));
        const auto i = static_cast<ULONG>(e - t.entry);
        if (i >= count) return Fail("%s: foreign bucket entry", what);
        ++inHash[i];
        if (e->key % OBJOBJ_BUCKETS != b) Fail("%s: entry %u in wrong bucket", what, i);
        // The set spans all buckets, so a binding held by two entries is found wherever they hang.
        if (!keys.insert(keyOf(*e)).second) Fail("%s: binding %u twice", what, i);
      });
    }
    // Entries stay on the LRU list whether bound or not, whereas bucket membership must match the
    // unhashed flag exactly.
    for (ULONG i = 0; i < count; ++i) {
      if (lru[i] != 1) Fail("%s: entry %u on LRU %d times", what, i, lru[i]);
      if (inHash[i] != (hashed(t.entry[i]) ? 1 : 0)) Fail("%s: entry %u hash flag", what, i);
    }
  }

  void CheckHandles() {
    CACHESTATE* pc = CS(pvx_);
    CheckTable<GLYPHOBJOBJTABLE, GLYPH_OBJOBJ>(
        "glyph_objobj", pc->glyph_objobj, GLYPH_OBJOBJ_COUNT,
        [](const GLYPH_OBJOBJ& e) { return !(e.key & GLYPH_KEY_UNHASHED); },
        [](const GLYPH_OBJOBJ& e) { return static_cast<unsigned long long>(e.key); });
    CheckTable<BRUSHOBJOBJTABLE, BRUSH_OBJOBJ>(
        "brush_objobj", pc->brush_objobj, BRUSH_OBJOBJ_COUNT,
        [](const BRUSH_OBJOBJ& e) { return !(e.handle & BRUSH_HANDLE_UNHASHED); },
        [](const BRUSH_OBJOBJ& e) {
          return (static_cast<unsigned long long>(e.key) << 16) | e.colors;
        });
    // A glyph handle is simply the entry's index, and must keep that value even when the entry is
    // unhashed.
    for (ULONG i = 0; i < GLYPH_OBJOBJ_COUNT; ++i) {
      if (pc->glyph_objobj.entry[i].handle != i) Fail("glyph_objobj: handle of entry %u", i);
    }
    for (ULONG i = 0; i < BRUSH_OBJOBJ_COUNT; ++i) {
      const BRUSH_OBJOBJ& e = pc->brush_objobj.entry[i];
      // Only the low 7 bits of a brush handle are the index, since the handle also carries the
      // unhashed flag.
      if ((e.handle & 0x7F) != i) Fail("brush_objobj: handle of entry %u", i);
      if (e.key >> 19) Fail("brush_objobj: key bits of entry %u", i);
    }
  }

  VXINSTANCE* pvx_;
  CACHE& g_;
  std::vector<std::string> errors_;
  std::vector<Member2K> m2k_;
  std::vector<MemberEntry> mEntry_[CACHE_CHUNKTYPES];
};

}  // namespace

// Returns an empty vector when no contradiction was found. pvx must have its cache state attached,
// as the guard reads it at once. The guard spans the whole run, so that where the cache lock is
// enabled, other threads taking it cannot move entries between the tally and the checks.
std::vector<std::string> CacheCheckModel(VXINSTANCE* pvx) {
  CacheLockGuard lock(pvx);
  return Checker(pvx).Run();
}
