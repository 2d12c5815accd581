// Long random sequences against the cache model, over several layouts.
// After every step the model's checker must pass, and a byte mirror of the
// client's two cache memories must agree with every match: each created
// object writes its tag into the bytes the client would store it in (number
// x chunk size, for its size), and every later match must find its tag
// still there. Commands are begun, committed and aborted on the way; an
// aborted command's bytes never reach the mirror.
#include "cache_fixture.h"

#include <algorithm>
#include <map>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

using namespace cachetest;

namespace {

// Mirror counts memory in these cells. The chunk sizes in use are multiples of 16, so an object
// covers whole cells: a 128-byte object takes 8.
constexpr ULONG kCell = 16;

// The client's memories, one tag per 16-byte cell.
class Mirror {
 public:
  void Reset(ULONG large, ULONG tiny) {
    // Tag 0 means never written, since Tag() yields at least 1. inCommand is left alone, so
    // Reset() must not be called while a command is open.
    large_.assign(large / kCell, 0);
    tiny_.assign(tiny / kCell + 1, 0);
    undo_.clear();
  }
  // Object 17 of the 128-byte type starts at 2176 and fills cells 136 to 143. The offset is 64
  // bits wide so that number x chunk size cannot wrap around and pass the bounds check.
  void Write(bool tiny, unsigned long long offset, ULONG size, uint32_t tag) {
    auto& mem = tiny ? tiny_ : large_;
    for (auto c = offset / kCell; c < (offset + size) / kCell; ++c) {
      ASSERT_LT(c, mem.size()) << "object beyond the client's memory";
      // The old tag has to be logged before the cell is overwritten, or Abort() could not bring it
      // back.
      if (inCommand) undo_.emplace_back(tiny, c, mem[c]);
      mem[c] = tag;
    }
  }
  // One foreign cell is enough to fail. An offset beyond the memory gives false instead of an
  // access out of range.
  bool Holds(bool tiny, unsigned long long offset, ULONG size, uint32_t tag) const {
    const auto& mem = tiny ? tiny_ : large_;
    for (auto c = offset / kCell; c < (offset + size) / kCell; ++c) {
      if (c >= mem.size() || mem[c] != tag) return false;
    }
    return true;
  }
  void Commit() {
    undo_.clear();
    inCommand = false;
  }
  void Abort() {
    // Undoing runs backwards because one command can write a cell twice. If a cell goes from 10 to
    // 20 to 30, the log holds 10 then 20; going backwards ends at 10, going forwards would leave
    // 20.
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
      auto [tiny, c, old] = *it;
      (tiny ? tiny_ : large_)[c] = old;
    }
    // With the old tags back in place, what remains is the same as for a commit: empty the log and
    // leave the command.
    Commit();
  }
  bool inCommand = false;

 private:
  std::vector<uint32_t> large_, tiny_;
  std::vector<std::tuple<bool, size_t, uint32_t>> undo_;
};

// Identity of an object in the model. Whether it is flagged is stored beside the key in objects_,
// because the flagged and the plain object of one key are separate objects.
struct Key {
  ULONG t;  // chunk type; 5 marks chains
  ULONG k;
  bool operator<(const Key& o) const { return std::tie(t, k) < std::tie(o.t, o.k); }
};

// Chains consist of 2K chunks but have their own key range and pool_ slot. The value is not a
// valid index into CacheChunkSize, so it is translated to _2K before chunk sizes are looked up.
constexpr ULONG kChain = 5;

struct SequenceCase {
  const char* name;
  ULONG large;
  USHORT tiny;
  CacheInstance::Tuning tuning;
  int steps;
};

// Drives one cache with random steps and keeps a model of what it has handed out. The model is
// one-sided: objects_ may still list objects the cache has replaced, so a miss is no error, but a
// match must agree with the recorded number, tag and marker.
class Sequence {
 public:
  Sequence(const SequenceCase& c, unsigned seed) : c_(c), rng_(seed) {}

  void Run() {
    ASSERT_TRUE(ci_.Open(c_.large, c_.tiny, c_.tuning));
    // The mirror gets at least 2048 bytes, enough for eight 256-byte chunks, even when
    // largecachesize is smaller.
    mirror_.Reset(std::max<ULONG>(ci_.g().largecachesize, 2048), ci_.g().tinycachesize);
    for (ULONG t = 0; t < CACHE_CHUNKTYPES; ++t) {
      // Half as many keys again as countcontrolarray[t] force replacement while still repeating
      // often enough to match: 28 gives 42 keys. A count of 0 still gives 8 keys, so a type that
      // is off is asked for too.
      pool_[t] = std::max<ULONG>(8, ci_.g().countcontrolarray[t] * 3 / 2);
    }
    // A chain takes several 2K chunks, so fewer keys are enough to fill the area.
    pool_[kChain] = std::max<ULONG>(8, ci_.g().countcontrolarray[_2K] / 4);
    for (step_ = 0; step_ < c_.steps; ++step_) {
      Step();
      last_.clear();
      // An ASSERT inside a step only returns from its own helper, so the loop has to stop here
      // itself.
      if (::testing::Test::HasFatalFailure()) return;
      const std::string v = ci_.Violations();
      ASSERT_EQ(v, "") << "after step " << step_ << " (" << last_ << ") lock=" << ci_.g().p_2KLock
                       << " crc2=" << (ci_.g().p_2KLock ? ci_.g().p_2KLock->hdr.crc2 : 0)
                       << " typehelp=" << (ci_.g().p_2KLock ? ci_.g().p_2KLock->typehelp : 0);
    }
    // Without a single match the mirror comparison would never have run and the test would pass
    // without proving anything.
    EXPECT_GT(matches_, 0);
    EXPECT_TRUE(ci_.platform().Assertions().empty())
        << ci_.platform().Assertions()[0].expression << " at " << ci_.platform().Assertions()[0].line;
  }

 private:
  // First argument for Crc2. Chains get 4 and plain 2K objects the default 1, although Delete()
  // passes _2K as the chunk type for both.
  static ULONG Ctype(ULONG t) {
    switch (t) {
      case _TINY: return 3;
      case _128B: return 2;
      case _256B: return 1;
      case _512B: return 5;
      case kChain: return 4;
      default: return 1;
    }
  }
  // Two keys share each crc1, so buckets hold same-crc1 objects too.
  static ULONG Crc1(const Key& key) { return (key.k / 2) * 2654435761u + key.t; }
  // The flag is the low bit and the key sits above it. Keys 2 and 3 share a crc1 but give 4 and 6
  // here, and key 3 flagged gives 7.
  static ULONG Crc2Of(const Key& key, bool flagged) {
    return Crc2(Ctype(key.t), (key.k << 1) | (flagged ? 1 : 0));
  }
  // Chunk types stay below 8, so key and type cannot run into each other. Key 3 of type 2,
  // flagged, gives (26 << 1 | 1) + 1 = 54. The final 1 keeps tags apart from the 0 of an unwritten
  // cell.
  static uint32_t Tag(const Key& key, bool flagged) {
    return ((key.k * 8 + key.t) << 1 | (flagged ? 1 : 0)) + 1;
  }
  static bool Tiny(ULONG t) { return t == _TINY; }
  static ULONG Size(ULONG t) { return t == kChain ? 2048 : CacheChunkSize[t]; }

  // Returns 0 to n - 1, so n must not be 0. The draws come from one generator, so adding or
  // removing a call changes the rest of the sequence for a given seed.
  ULONG Pick(ULONG n) { return static_cast<ULONG>(rng_() % n); }

  // numbers[0] is the object's own number or the head of a chain, with the links after it. marked
  // is the marker that Cache_FindObjectFlagged is expected to report.
  struct Obj {
    std::vector<ULONG> numbers;
    bool marked = false;
  };

  // Writing the tag destroys the tags of whatever lay in those bytes. The owners' entries stay in
  // objects_, so a later match on one of them fails in Matched() if its bytes were reused.
  void Created(const Key& key, bool flagged, std::vector<ULONG> numbers, bool marked) {
    const ULONG t = key.t == kChain ? ULONG{_2K} : key.t;
    for (ULONG n : numbers) {
      mirror_.Write(Tiny(t), static_cast<unsigned long long>(n) * CacheChunkSize[t], Size(key.t),
                    Tag(key, flagged));
    }
    objects_[{key, flagged}] = {std::move(numbers), marked};
  }

  void Matched(const Key& key, bool flagged, ULONG number) {
    auto it = objects_.find({key, flagged});
    // find() is used rather than [] so that an unknown key fails here instead of being added
    // silently.
    ASSERT_NE(it, objects_.end()) << "matched an object never created: t=" << key.t << " k=" << key.k;
    ASSERT_EQ(it->second.numbers[0], number) << "object moved";
    const ULONG t = key.t == kChain ? ULONG{_2K} : key.t;
    // The cache returns just the head of a chain, but the links are checked as well: losing one of
    // them would spoil the object.
    for (ULONG n : it->second.numbers) {
      ASSERT_TRUE(mirror_.Holds(Tiny(t), static_cast<unsigned long long>(n) * CacheChunkSize[t],
                                Size(key.t), Tag(key, flagged)))
          << "object " << n << " of type " << key.t << " was overwritten";
    }
    ++matches_;
  }

  void Lookup() {
    const ULONG t = Pick(CACHE_CHUNKTYPES);
    const Key key{t, Pick(pool_[t])};
    const bool flagged = (t == _TINY || t == _128B) && Pick(3) == 0;
    // One lookup in five must not create anything, and then has to report a miss as
    // RETURN_CACHE_NOMATCH.
    const BOOL alloc = Pick(5) != 0;
    ULONG lock = Pick(4);
    // There is a single 2K lock, p_2KLock. While the model holds it, a second request is turned
    // into a lookup without a lock.
    if (lock == CACHE_LOCK_2K && locked2K_) lock = CACHE_LOCK_NONE;
    ULONG number = 0;
    ULONG rc;
    BOOL flag = Pick(2);
    // flag carries the request in and the stored marker out, so the request is saved before the
    // call overwrites it.
    const BOOL asked = flag;
    if (flagged) {
      rc = Cache_FindObjectFlagged(ci_.pvx(), Crc1(key), Crc2Of(key, true), t, alloc, lock,
                                   &number, &flag);
    } else {
      rc = ci_.Find(Crc1(key), Crc2Of(key, false), t, alloc, lock, &number);
    }
    last_ = "lookup t=" + std::to_string(t) + " rc=" + std::to_string(rc);
    switch (rc) {
      case RETURN_CACHE_CREATED:
        Created(key, flagged, {number}, flagged && asked);
        break;
      case RETURN_CACHE_MATCH:
        Matched(key, flagged, number);
        if (flagged) {
          Obj& o = objects_[{key, flagged}];
          // The call reports the marker as it was before this request. Asking for it on an
          // unmarked object returns 0 now and 1 on the next match, and a marker once set stays
          // set.
          ASSERT_EQ(flag != 0, o.marked) << "marker";
          o.marked = o.marked || asked;
        }
        break;
      case RETURN_CACHE_NOMATCH:
        ASSERT_FALSE(alloc);
        return;
      case RETURN_CACHE_OFF:
        ASSERT_EQ(ci_.g().countcontrolarray[t], 0u);
        return;
      case RETURN_CACHE_NONE:
        return;  // every candidate locked or excluded
      default:
        FAIL() << "lookup returned " << rc;
    }
    // Reached only after a match or a creation, as the other results return earlier. Asking for
    // the 2K lock with another chunk type does not take it.
    if (lock == CACHE_LOCK_2K && t == _2K) locked2K_ = true;
  }

  void Chain() {
    // Building a chain needs the 2K lock for its head, so nothing is done while a lookup still
    // holds it.
    if (locked2K_) return;
    const Key key{kChain, Pick(pool_[kChain])};
    ULONG head = 0;
    CONTROL_2K* p = nullptr;
    const ULONG rc = Cache_FindChainObject(ci_.pvx(), Crc1(key), Crc2Of(key, false), TRUE, &head, &p);
    last_ = "chain rc=" + std::to_string(rc);
    if (rc == RETURN_CACHE_MATCH) {
      Matched(key, false, head);
    } else if (rc == RETURN_CACHE_CREATED) {
      const ULONG fit = ci_.g().maxbitmapsize / 2048;
      // The inner maximum keeps the argument of Pick above 0 when not even one chunk fits. With a
      // maxbitmapsize of 65536, fit is 32 and extra lies between 1 and 24.
      ULONG extra = 1 + Pick(std::max<ULONG>(1, std::min<ULONG>(fit, 24)));
      if (Pick(10) == 0) extra = fit + Pick(3);  // sometimes too large
      std::vector<ULONG> numbers(extra + 1);
      numbers[0] = head;
      if (ChainObject(ci_.pvx(), p, extra, numbers.data() + 1)) {
        Created(key, false, numbers, false);
      } else {
        // A chain that cannot be completed must leave nothing behind: the lock is gone and so is
        // the head. Returning here skips the unlock below, which would have no lock to release.
        ASSERT_EQ(ci_.g().p_2KLock, nullptr);
        ULONG n = 0;
        ASSERT_EQ(Cache_FindChainObject(ci_.pvx(), Crc1(key), Crc2Of(key, false), FALSE, &n, &p),
                  RETURN_CACHE_NOMATCH);
        return;
      }
    } else {
      ASSERT_NE(rc, RETURN_CACHE_ERROR);
      return;
    }
    ASSERT_TRUE(Cache_2KUnlock(ci_.pvx()));
  }

  void Delete() {
    // The extra value selects chains. Only unflagged objects are deleted, and the model keeps its
    // entry, which a later creation of the same key replaces.
    const ULONG t = Pick(CACHE_CHUNKTYPES + 1);
    const Key key{t, Pick(pool_[t])};
    const ULONG rc = CRC_DeleteObject(ci_.pvx(), Crc1(key), Crc2Of(key, false), t == kChain ? ULONG{_2K} : t);
    last_ = "delete rc=" + std::to_string(rc);
    ASSERT_TRUE(rc == RETURN_CACHE_OK || rc == RETURN_CACHE_LOCKED || rc == RETURN_CACHE_NOMATCH) << rc;
  }

  // The model is indexed by handle, not by key. A new binding overwrites the replaced one, so a
  // match that returns a handle since given to another key is noticed.
  void Handles() {
    if (Pick(2)) {
      const ULONG object = Pick(4096), type = Pick(5);
      ULONG h = 0;
      const ULONG rc = Cache_GlyphObjObjHandle(ci_.pvx(), object, type, &h);
      ASSERT_LT(h, 128u);
      if (rc == RETURN_CACHE_MATCH) {
        ASSERT_EQ(glyphs_[h], std::make_pair(object, type));
      } else {
        glyphs_[h] = {object, type};
      }
    } else {
      const ULONG object = Pick(300);
      const BYTE rot = static_cast<BYTE>(Pick(64));
      const auto colors = static_cast<USHORT>(Pick(3));
      ULONG h = 0;
      const ULONG rc = Cache_BrushObjObjHandle(ci_.pvx(), object, rot, colors, 0, &h);
      ASSERT_LT(h, 112u);
      if (rc == RETURN_CACHE_MATCH) {
        ASSERT_EQ(std::get<0>(brushes_[h]), object);
        ASSERT_EQ(std::get<1>(brushes_[h]), rot);
        ASSERT_EQ(std::get<2>(brushes_[h]), colors);
      } else {
        brushes_[h] = {object, rot, colors};
      }
    }
  }

  void Command() {
    if (!mirror_.inCommand) {
      VXCmdBegin(ci_.pvx());
      mirror_.inCommand = true;
      // The whole model is copied before the command's first step, because an abort has to take
      // objects, handles and lock state back together.
      saved_ = {objects_, glyphs_, brushes_, locked2K_};
      return;
    }
    if (Pick(2)) {
      VXCmdCommit(ci_.pvx());
      mirror_.Commit();
    } else {
      VXCmdAbort(ci_.pvx());
      mirror_.Abort();
      std::tie(objects_, glyphs_, brushes_, locked2K_) = saved_;
      // A lock taken in the command is dropped, and so is one held since
      // before it but released in it.
      locked2K_ = ci_.g().p_2KLock != nullptr;
    }
  }

  // Of 1000 steps about 600 are lookups, 100 chains, 60 deletions, 120 handles, 50 unlocks, 68
  // command changes and 2 resets. A reset drawn inside a command does nothing.
  void Step() {
    const ULONG r = Pick(1000);
    if (r < 600) {
      Lookup();
    } else if (r < 700) {
      Chain();
    } else if (r < 760) {
      Delete();
    } else if (r < 880) {
      Handles();
    } else if (r < 930) {
      if (locked2K_) {
        ASSERT_TRUE(Cache_2KUnlock(ci_.pvx()));
        locked2K_ = false;
      }
      Cache_PtrUnlock(ci_.pvx());
    } else if (r < 998) {
      Command();
    } else if (!mirror_.inCommand) {
      // A new connection: the client starts empty.
      VXRunResets(ci_.pvx());
      // Mirror and tables must be emptied along with the cache; leftover entries would describe
      // objects the client no longer has.
      mirror_.Reset(std::max<ULONG>(ci_.g().largecachesize, 2048), ci_.g().tinycachesize);
      objects_.clear();
      glyphs_.clear();
      brushes_.clear();
      locked2K_ = false;
    }
  }

  // Held by reference, so the case must outlive the Sequence.
  const SequenceCase& c_;
  std::mt19937 rng_;
  CacheInstance ci_;
  Mirror mirror_;
  ULONG pool_[6] = {};
  using Objects = std::map<std::pair<Key, bool>, Obj>;
  using Glyphs = std::map<ULONG, std::pair<ULONG, ULONG>>;
  using Brushes = std::map<ULONG, std::tuple<ULONG, BYTE, USHORT>>;
  Objects objects_;
  Glyphs glyphs_;
  Brushes brushes_;
  bool locked2K_ = false;
  // The model as it was at VXCmdBegin, meaningful only while mirror_.inCommand is set.
  std::tuple<Objects, Glyphs, Brushes, bool> saved_;
  int step_ = 0;
  int matches_ = 0;
  std::string last_;
};

// GoogleTest calls this to show a case by its name instead of dumping its bytes.
void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

class CacheSequence : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(CacheSequence, CheckerAndMirrorHoldThroughout) {
  for (unsigned seed : {1u, 2u}) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    // A fresh Sequence for each seed, so the second run starts with an empty cache and model.
    Sequence(GetParam(), seed).Run();
    if (HasFatalFailure()) return;
  }
}

// The layouts aim at edges of the size arithmetic. In wrapping_minimums, 0x02000000 x 128 bytes is
// exactly 2^32, which is 0 in 32 bits; in uneven_512_area, six 512-byte chunks make one and a half
// 2K chunks. The names become part of the test names, so they may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Layouts, CacheSequence,
    ::testing::Values(
        SequenceCase{"defaults_1MB", 1u << 20, 8192, {}, 4000},
        SequenceCase{"only_pointer_shapes", 2048, 1024, {}, 1500},
        SequenceCase{"tiny_caches", 16384, 64, {}, 3000},
        SequenceCase{"defaults_8MB", 8u << 20, 32768, {}, 2500},
        SequenceCase{"above_8MB_no_small_areas", 20u << 20, 65535,
                     {{"MinCount128B", 0}, {"MinCount512B", 0}, {"MaxCount128B", 0},
                      {"MaxCount512B", 0}},
                     2000},
        SequenceCase{"all_small_areas", 1u << 20, 4096,
                     {{"PercentCacheSubset", 100}, {"MaxCount128B", 4080}, {"MaxCount512B", 8000}},
                     3000},
        SequenceCase{"wrapping_minimums", 256u << 10, 4096,
                     {{"MinCount128B", 0x02000000}, {"MinCount512B", 0xFFFFFFF0}},
                     3000},
        SequenceCase{"uneven_512_area", 200u << 10, 2048,
                     {{"MinCount128B", 16}, {"MinCount512B", 6}, {"PercentCacheSubset", 33},
                      {"PercentMaxBitmapSize", 100}},
                     3000}),
    [](const auto& info) { return std::string(info.param.name); });

// Creations on another thread (the pointer code) are not part of the
// generator's command: its Abort leaves them alone.
TEST(CacheRollback, OnlyTheCommandThreadIsUndone) {
  CacheInstance ci;
  ASSERT_TRUE(ci.Open(1u << 20, 8192));
  VXCmdBegin(ci.pvx());
  ci.Number(1, Crc2(1, 1), _2K);
  std::thread other([&] { ci.Number(2, Crc2(1, 1), _256B); });
  // Joining before the abort makes sure the other thread's object exists by then; otherwise the
  // result would depend on timing.
  other.join();
  VXCmdAbort(ci.pvx());
  EXPECT_EQ(ci.Find(1, Crc2(1, 1), _2K, FALSE), RETURN_CACHE_NOMATCH);
  EXPECT_EQ(ci.Find(2, Crc2(1, 1), _256B, FALSE), RETURN_CACHE_MATCH);
  EXPECT_EQ(ci.Violations(), "");
}

TEST(CacheRollback, AbortUndoesCreationsMarkersLocksAndHandles) {
  CacheInstance ci;
  ASSERT_TRUE(ci.Open(1u << 20, 8192));
  ULONG n = 0, h = 0;
  BOOL flag = FALSE;
  // State from before the command: an unmarked glyph, its handle 0 and a tiny object. These must
  // survive the abort unchanged.
  Cache_FindObjectFlagged(ci.pvx(), 7, Crc2(2, 1), _128B, TRUE, CACHE_LOCK_NONE, &n, &flag);
  Cache_GlyphObjObjHandle(ci.pvx(), n, _128B, &h);
  ci.Number(8, Crc2(1, 1), _TINY);

  VXCmdBegin(ci.pvx());
  flag = TRUE;  // marks the existing glyph
  EXPECT_EQ(Cache_FindObjectFlagged(ci.pvx(), 7, Crc2(2, 1), _128B, TRUE, CACHE_LOCK_NONE, &n, &flag),
            RETURN_CACHE_MATCH);
  ci.Find(9, Crc2(1, 1), _2K, TRUE, CACHE_LOCK_2K);
  CONTROL_2K* p = nullptr;
  ULONG head = 0, links[3];
  Cache_FindObject(ci.pvx(), 10, Crc2(1, 1), _512B, TRUE, CACHE_LOCK_NONE, &head);
  EXPECT_EQ(Cache_GlyphObjObjHandle(ci.pvx(), 300, _2K, &h), RETURN_CACHE_CREATED);
  EXPECT_EQ(h, 1u);
  VXCmdAbort(ci.pvx());

  EXPECT_EQ(ci.g().p_2KLock, nullptr);
  EXPECT_EQ(ci.Find(9, Crc2(1, 1), _2K, FALSE), RETURN_CACHE_NOMATCH);
  EXPECT_EQ(ci.Find(10, Crc2(1, 1), _512B, FALSE), RETURN_CACHE_NOMATCH);
  EXPECT_EQ(ci.Find(8, Crc2(1, 1), _TINY, FALSE), RETURN_CACHE_MATCH);
  // Asking with FALSE keeps this lookup from setting the marker itself, so flag shows what was
  // stored.
  flag = FALSE;
  EXPECT_EQ(Cache_FindObjectFlagged(ci.pvx(), 7, Crc2(2, 1), _128B, FALSE, CACHE_LOCK_NONE, &n, &flag),
            RETURN_CACHE_MATCH);
  EXPECT_FALSE(flag) << "the marker set by the aborted command stayed";
  // Getting handle 1 as a new binding again shows that both the binding and its place in the order
  // were taken back.
  EXPECT_EQ(Cache_GlyphObjObjHandle(ci.pvx(), 300, _2K, &h), RETURN_CACHE_CREATED);
  EXPECT_EQ(h, 1u);
  EXPECT_EQ(ci.Violations(), "");

  // A committed chain stays.
  VXCmdBegin(ci.pvx());
  ASSERT_EQ(Cache_FindChainObject(ci.pvx(), 11, Crc2(4, 1), TRUE, &head, &p), RETURN_CACHE_CREATED);
  ASSERT_TRUE(ChainObject(ci.pvx(), p, 3, links));
  Cache_2KUnlock(ci.pvx());
  VXCmdCommit(ci.pvx());
  VXCmdAbort(ci.pvx());  // no command open: nothing happens
  EXPECT_EQ(Cache_FindChainObject(ci.pvx(), 11, Crc2(4, 1), FALSE, &head, &p), RETURN_CACHE_MATCH);
  Cache_2KUnlock(ci.pvx());
  EXPECT_EQ(ci.Violations(), "");
}

// A command whose records do not fit the journal (forced here by shrinking
// it) falls back to forgetting every unlocked object on Abort.
TEST(CacheRollback, JournalOverflowForgetsUnlockedObjects) {
  CacheInstance ci;
  ASSERT_TRUE(ci.Open(1u << 20, 8192));
  ci.Number(1, Crc2(1, 1), _256B);
  ci.Find(2, Crc2(1, 1), _2K, TRUE, CACHE_LOCK_PTR1);
  // Capacity and limit are both 4, so the journal cannot grow and the ten creations below overflow
  // it.
  ci.state().journal.ccap = 4;
  ci.state().journal.cmax = 4;
  VXCmdBegin(ci.pvx());
  for (ULONG k = 0; k < 10; ++k) ci.Number(100 + k, Crc2(1, 1), _2K);
  EXPECT_TRUE(ci.state().journal.fOverflow);
  VXCmdAbort(ci.pvx());
  for (ULONG k = 0; k < 10; ++k) {
    EXPECT_EQ(ci.Find(100 + k, Crc2(1, 1), _2K, FALSE), RETURN_CACHE_NOMATCH);
  }
  // This object is older than the command but unlocked, so the fallback drops it too.
  EXPECT_EQ(ci.Find(1, Crc2(1, 1), _256B, FALSE), RETURN_CACHE_NOMATCH);
  EXPECT_EQ(ci.Find(2, Crc2(1, 1), _2K, FALSE), RETURN_CACHE_MATCH);  // locked: kept
  EXPECT_EQ(ci.Violations(), "");
}

// A journal that starts small grows while a command needs more: nothing is
// lost, and Abort undoes exactly the command's own objects.
TEST(CacheRollback, JournalGrowsInsteadOfOverflowing) {
  CacheInstance ci;
  ASSERT_TRUE(ci.Open(1u << 20, 8192));
  ci.Number(1, Crc2(1, 1), _256B);
  ASSERT_GT(ci.state().journal.cmax, 16u);
  // Only the current capacity shrinks. The limit stays above 16, leaving room for the ten
  // creations to be recorded.
  ci.state().journal.ccap = 4;
  VXCmdBegin(ci.pvx());
  for (ULONG k = 0; k < 10; ++k) ci.Number(100 + k, Crc2(1, 1), _2K);
  EXPECT_FALSE(ci.state().journal.fOverflow);
  EXPECT_GE(ci.state().journal.ccap, 10u);
  VXCmdAbort(ci.pvx());
  for (ULONG k = 0; k < 10; ++k) {
    EXPECT_EQ(ci.Find(100 + k, Crc2(1, 1), _2K, FALSE), RETURN_CACHE_NOMATCH);
  }
  EXPECT_EQ(ci.Find(1, Crc2(1, 1), _256B, FALSE), RETURN_CACHE_MATCH);  // older: kept
  EXPECT_EQ(ci.Violations(), "");
}

}  // namespace
