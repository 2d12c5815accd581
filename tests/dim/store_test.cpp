// The client's persistent store on its own: files, checks, LRU limit,
// messages.
#include "../replay_util.h"

#include <vxclient/dimstore.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using vx::client::DimBitmap;
using vx::client::DimSignature;
using vx::client::DimStore;

fs::path Dir() {
  const char* env = std::getenv("VX_TEST_OUTPUT");
  fs::path d = (env && *env ? fs::path(env) : fs::temp_directory_path()) / ("store-" + vx::test::TestName());
  fs::remove_all(d);
  return d;
}

DimBitmap Bm(size_t n, uint8_t seed) {
  DimBitmap b{{0x20, 0x00, 0x0F, 0x0F}, std::vector<uint8_t>(n)};
  for (size_t i = 0; i < n; ++i) b.rows[i] = static_cast<uint8_t>(i * 31 + seed);
  return b;
}

TEST(DimStoreFiles, SaveLoadAndReopen) {
  const fs::path dir = Dir();
  DimStore s(dir, 1 << 20);
  ASSERT_TRUE(s.Open());
  const DimSignature a{0x11111111, 0x20000001}, b{0x22222222, 0x20000002};
  ASSERT_TRUE(s.Save(a, Bm(256, 1), nullptr));
  ASSERT_TRUE(s.Save(b, Bm(300, 2), nullptr));
  auto got = s.Load(a);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->rows, Bm(256, 1).rows);
  EXPECT_EQ(got->header, Bm(256, 1).header);
  // Nothing but the two files (no temporary left behind), named by signature.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    ++files;
    EXPECT_EQ(e.path().extension(), ".vxd");
  }
  EXPECT_EQ(files, 2u);
  EXPECT_TRUE(fs::exists(dir / DimStore::FileName(a)));
  // A new viewer sees them, least recently used first (a was loaded last).
  DimStore again(dir, 1 << 20);
  ASSERT_TRUE(again.Open());
  ASSERT_EQ(again.count(), 2u);
  EXPECT_EQ(again.used(), s.used());
  EXPECT_TRUE(again.Remove(b));
  EXPECT_FALSE(again.Remove(b));
  EXPECT_FALSE(again.Load(b).has_value());
}

// Over the limit the least recently used go, and the caller learns which.
// Screen content stays the user's: the folders the store makes are 0700,
// its files 0600 whatever the umask; without a home there is no default
// folder (never a shared one) and a store without a folder does not open.
TEST(DimStoreFiles, PrivateFoldersAndFilesAndNoSharedFallback) {
  const fs::path base = Dir();
  const fs::path dir = base / "cache" / "vexlane";
  const mode_t old = ::umask(022);
  DimStore s(dir, 1 << 20);
  ASSERT_TRUE(s.Open());
  const DimSignature a{0x11111111, 0x20000001};
  ASSERT_TRUE(s.Save(a, Bm(256, 1), nullptr));
  ASSERT_TRUE(s.Save(a, Bm(256, 2), nullptr));  // replaced through a new temporary
  ::umask(old);
  for (const fs::path& p : {base, base / "cache", dir}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
    ++files;
  }
  EXPECT_EQ(files, 1u);
  // A crashed write's temporary file goes at the next opening; a foreign file stays.
  const fs::path crashed = dir / (DimStore::FileName(a) + ".tmpQ1w2E3");
  std::ofstream(crashed) << "half";
  std::ofstream(dir / "notes.txt") << "mine";
  DimStore again(dir, 1 << 20);
  ASSERT_TRUE(again.Open());
  EXPECT_FALSE(fs::exists(crashed));
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));
  EXPECT_EQ(again.count(), 1u);
  fs::remove(dir / "notes.txt");

  struct Env {
    const char* name;
    std::optional<std::string> value;
  };
  std::vector<Env> saved;
  for (const char* name : {"HOME", "XDG_CACHE_HOME"}) {
    const char* v = std::getenv(name);
    saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
  }
  ::setenv("HOME", base.c_str(), 1);
  ::setenv("XDG_CACHE_HOME", "relative/is/ignored", 1);
  EXPECT_EQ(DimStore::DefaultDirectory(), base / ".cache" / "vexlane");
  ::unsetenv("HOME");
  ::unsetenv("XDG_CACHE_HOME");
  EXPECT_TRUE(DimStore::DefaultDirectory().empty());
  for (const Env& e : saved) {
    if (e.value) ::setenv(e.name, e.value->c_str(), 1);
    else ::unsetenv(e.name);
  }
  DimStore none({}, 1 << 20);
  std::string error;
  EXPECT_FALSE(none.Open(&error));
  EXPECT_NE(error.find("HOME"), std::string::npos) << error;
}

TEST(DimStoreFiles, LimitEvictsLeastRecentlyUsed) {
  DimStore s(Dir(), 3 * 1100);
  ASSERT_TRUE(s.Open());
  std::vector<DimSignature> evicted;
  for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(s.Save({i, 0x20000000}, Bm(1000, 1), &evicted));
  EXPECT_TRUE(evicted.empty());
  ASSERT_TRUE(s.Load({0, 0x20000000}).has_value());  // 0 is now the most recent
  ASSERT_TRUE(s.Save({9, 0x20000000}, Bm(1000, 9), &evicted));
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_EQ(evicted[0].crc1, 1u);
  EXPECT_LE(s.used(), s.limit());
  EXPECT_FALSE(s.Holds({1, 0x20000000}));
}

// Every kind of bad file is found, deleted and never yields pixels; files
// of other names are left alone.
TEST(DimStoreFiles, DamagedAndForeignFiles) {
  const fs::path dir = Dir();
  const DimSignature a{1, 0x20000001}, b{2, 0x20000002};
  struct Damage {
    const char* what;
    void (*apply)(const fs::path& file, const fs::path& other);
  };
  const Damage cases[] = {
      {"flipped byte", [](const fs::path& f, const fs::path&) {
         std::fstream s(f, std::ios::in | std::ios::out | std::ios::binary);
         s.seekp(40);
         s.put('\x77');
       }},
      {"truncated", [](const fs::path& f, const fs::path&) { fs::resize_file(f, 20); }},
      {"empty", [](const fs::path& f, const fs::path&) { fs::resize_file(f, 0); }},
      {"grown", [](const fs::path& f, const fs::path&) {
         std::ofstream(f, std::ios::app | std::ios::binary) << "tail";
       }},
      {"another bitmap's file", [](const fs::path& f, const fs::path& o) {
         fs::copy_file(o, f, fs::copy_options::overwrite_existing);
       }},
      {"not a store file", [](const fs::path& f, const fs::path&) {
         std::ofstream(f, std::ios::binary | std::ios::trunc) << "\x89PNG\r\n\x1a\n and so on";
       }},
      {"a directory", [](const fs::path& f, const fs::path&) {
         fs::remove(f);
         fs::create_directory(f);
       }},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.what);
    fs::remove_all(dir);
    {
      DimStore s(dir, 1 << 20);
      ASSERT_TRUE(s.Open());
      ASSERT_TRUE(s.Save(a, Bm(500, 1), nullptr));
      ASSERT_TRUE(s.Save(b, Bm(500, 2), nullptr));
      // Damaged while the viewer runs: the load fails and drops it.
      d.apply(dir / DimStore::FileName(a), dir / DimStore::FileName(b));
      EXPECT_FALSE(s.Load(a).has_value());
      EXPECT_FALSE(s.Holds(a));
      EXPECT_EQ(s.damagedFound(), 1u);
      ASSERT_TRUE(s.Save(a, Bm(500, 1), nullptr));
    }
    std::ofstream(dir / "notes.txt") << "left alone";
    fs::remove_all(dir / DimStore::FileName(a));
    ASSERT_TRUE(fs::copy_file(dir / DimStore::FileName(b), dir / DimStore::FileName(a)));
    d.apply(dir / DimStore::FileName(a), dir / DimStore::FileName(b));
    DimStore reopened(dir, 1 << 20);
    ASSERT_TRUE(reopened.Open());
    EXPECT_EQ(reopened.damagedFound(), 1u);
    EXPECT_EQ(reopened.count(), 1u);
    EXPECT_TRUE(reopened.Holds(b));
    EXPECT_TRUE(fs::exists(dir / "notes.txt"));
  }
}

// What the client tells the host: as many type-4 messages as needed, at
// most 255 entries of 14 bytes each; removals of 9 bytes.
TEST(DimStoreFiles, Messages) {
  std::vector<vx::client::DimStoreEntry> entries;
  for (uint32_t i = 0; i < 300; ++i) entries.push_back({{i, 0x20000000u + i}, 1000u + i});
  const auto msgs = vx::client::DimHandlesMessages(entries);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].size(), 2u + 255 * 14);
  EXPECT_EQ(msgs[1].size(), 2u + 45 * 14);
  EXPECT_EQ(msgs[1][0], 4);
  EXPECT_EQ(msgs[1][1], 45);
  // The first entry of the second message: crc1 255, crc2, bytes 1255.
  const std::vector<uint8_t> first(msgs[1].begin() + 2, msgs[1].begin() + 16);
  const std::vector<uint8_t> want{255, 0, 0, 0, 255, 0, 0, 0x20, 0xE7, 0x04, 0, 0, 0, 0};
  EXPECT_EQ(first, want);
  // An empty store reports that it holds nothing.
  EXPECT_EQ(vx::client::DimHandlesMessages({}), (std::vector<std::vector<uint8_t>>{{4, 0}}));
  const auto rm = vx::client::DimRemoveMessage({0x04030201, 0x08070605}, true);
  EXPECT_EQ(rm, (std::vector<uint8_t>{1, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(vx::client::DimRemoveMessage({0, 0}, false)[0], 3);
}

}  // namespace
