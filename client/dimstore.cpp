/*
 * Keeps bitmaps on disk between runs, one checksummed file per signature, within a byte limit.
 * Open must come first: it scans the folder, deletes files that fail to decode and rebuilds index_
 * in order of file time; Load and Save then work from that index. Each use takes a new tick_, and
 * the entry with the lowest tick is the first to be dropped when used_ exceeds limit_. The free
 * functions at the end build the messages that report stored signatures or a removal to the host.
 */
#include <vxclient/dimstore.h>
#include <platform/bytes.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vx::client {
namespace {

namespace fs = std::filesystem;

constexpr char kMagic[8] = {'V', 'X', 'D', 'I', 'M', 1, 0, 0};
// Offsets: crc2 at 8, crc1 at 12, dimensions at 16, row byte count at 20, rows from 24. Encode and
// Decode both rely on them.
constexpr size_t kHeadSize = 8 + 4 + 4 + 4 + 4;  // magic, crc2, crc1, dimensions, row bytes
constexpr size_t kTailSize = 4;                  // CRC-32 of everything before
static_assert(kHeadSize + kTailSize == DimStore::kFileOverhead);
// Rows of one bitmap never exceed 2048 rows of 2048 bytes.
constexpr uint32_t kMaxRowBytes = 2048u * 2048u;
constexpr char kSuffix[] = ".vxd";
constexpr size_t kEntriesPerMessage = 255;
constexpr size_t kEntrySize = 14;

uint32_t Crc32(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    // 0u - (c & 1u) is all ones when the low bit is set and 0 otherwise, so the polynomial is
    // applied without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

std::vector<uint8_t> Encode(const DimSignature& sig, const DimBitmap& bm) {
  std::vector<uint8_t> v(kMagic, kMagic + sizeof kMagic);
  AppendLE32(v, sig.crc2);
  AppendLE32(v, sig.crc1);
  v.insert(v.end(), bm.header.begin(), bm.header.end());
  AppendLE32(v, static_cast<uint32_t>(bm.rows.size()));
  v.insert(v.end(), bm.rows.begin(), bm.rows.end());
  AppendLE32(v, Crc32(v.data(), v.size()));
  return v;
}

// The bitmap a file's bytes hold for this signature, or nullopt.
std::optional<DimBitmap> Decode(const std::vector<uint8_t>& v, const DimSignature& sig) {
  if (v.size() < kHeadSize + kTailSize) return std::nullopt;
  if (std::memcmp(v.data(), kMagic, sizeof kMagic) != 0) return std::nullopt;
  // The signature in the file must match the one asked for, so a renamed file is rejected.
  if (GetLE32(&v[8]) != sig.crc2 || GetLE32(&v[12]) != sig.crc1) return std::nullopt;
  const uint32_t rows = GetLE32(&v[20]);
  // The exact length rules out both cut and padded files: 100 row bytes need 24 + 100 + 4 = 128.
  if (rows > kMaxRowBytes || v.size() != kHeadSize + rows + kTailSize) return std::nullopt;
  if (GetLE32(&v[v.size() - kTailSize]) != Crc32(v.data(), v.size() - kTailSize)) return std::nullopt;
  DimBitmap bm;
  std::copy(&v[16], &v[20], bm.header.begin());
  bm.rows.assign(v.begin() + kHeadSize, v.begin() + kHeadSize + rows);
  return bm;
}

bool ReadFile(const fs::path& p, std::vector<uint8_t>& out) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return false;
  const auto size = fs::file_size(p, ec);
  if (ec || size > kHeadSize + kMaxRowBytes + kTailSize) return false;
  std::ifstream f(p, std::ios::binary);
  if (!f) return false;
  out.resize(static_cast<size_t>(size));
  f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return static_cast<size_t>(f.gcount()) == out.size();
}

// "0123456789abcdef.vxd": crc2 then crc1 in hex.
std::optional<DimSignature> ParseName(const std::string& name) {
  if (name.size() != 16 + sizeof kSuffix - 1 || name.substr(16) != kSuffix) return std::nullopt;
  for (size_t i = 0; i < 16; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return std::nullopt;
  DimSignature s;
  s.crc2 = static_cast<uint32_t>(std::strtoul(name.substr(0, 8).c_str(), nullptr, 16));
  s.crc1 = static_cast<uint32_t>(std::strtoul(name.substr(8, 8).c_str(), nullptr, 16));
  return s;
}

}  // namespace

fs::path DimStore::DefaultDirectory() {
  // A relative path is ignored as if the variable were not set; with neither usable the path is
  // empty, which Open reports as an error.
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x == '/') return fs::path(x) / "vexlane";
  if (const char* h = std::getenv("HOME"); h && *h == '/') return fs::path(h) / ".cache" / "vexlane";
  return {};
}

// Creates each missing level with access for the owner only; levels that exist keep their mode.
// EEXIST also comes back for a plain file, hence the directory check at the end. error may be
// null.
bool MakePrivateDirectories(const fs::path& dir, std::string* error) {
  fs::path at;
  for (const fs::path& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) {
      if (error) *error = at.string() + ": " + std::strerror(errno);
      return false;
    }
  }
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    if (error) *error = dir.string() + ": not a directory";
    return false;
  }
  return true;
}

DimStore::DimStore(fs::path dir, uint64_t limitBytes) : dir_(std::move(dir)), limit_(limitBytes) {}

std::string DimStore::FileName(const DimSignature& sig) {
  char b[32];
  std::snprintf(b, sizeof b, "%08x%08x%s", sig.crc2, sig.crc1, kSuffix);
  return b;
}

fs::path DimStore::PathOf(const DimSignature& sig) const { return dir_ / FileName(sig); }

bool DimStore::Open(std::string* error) {
  if (dir_.empty()) {
    if (error) *error = "no folder for the store: neither XDG_CACHE_HOME nor HOME is set";
    return false;
  }
  if (!MakePrivateDirectories(dir_, error)) return false;
  std::error_code ec;
  index_.clear();
  used_ = 0;
  damaged_ = 0;
  struct Found {
    DimSignature sig;
    uint64_t bytes;
    fs::file_time_type time;
  };
  std::vector<Found> found;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto sig = ParseName(name);
    if (!sig) {
      // A write that crashed left its temporary file (one store serves one
      // viewer at a time, so no write is under way); other files are not ours.
      std::error_code rec;
      // Save's temporary names are the 20-character final name, then .tmp and six more characters.
      if (name.size() > 20 + 4 && ParseName(name.substr(0, 20)) && name.compare(20, 4, ".tmp") == 0)
        fs::remove(it->path(), rec);
      continue;
    }
    std::vector<uint8_t> bytes;
    if (!ReadFile(it->path(), bytes) || !Decode(bytes, *sig)) {
      ++damaged_;
      fs::remove(it->path(), ec);
      // A failed delete must not end the scan, because the loop stops on a set ec.
      ec.clear();
      continue;
    }
    std::error_code tec;
    found.push_back({*sig, bytes.size(), fs::last_write_time(it->path(), tec)});
  }
  if (ec) {
    if (error) *error = dir_.string() + ": " + ec.message();
    return false;
  }
  // Oldest file first, so that the ticks handed out below repeat the order of last use; the
  // signature breaks ties to keep the order fixed.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return a.time != b.time ? a.time < b.time : a.sig < b.sig;
  });
  for (const Found& f : found) {
    index_[f.sig] = Item{f.bytes, ++tick_};
    used_ += f.bytes;
  }
  // Over the limit (a smaller limit than last time): drop the oldest.
  while (used_ > limit_ && !index_.empty()) {
    auto oldest = std::min_element(index_.begin(), index_.end(), [](const auto& a, const auto& b) {
      return a.second.tick < b.second.tick;
    });
    Drop(oldest->first);
  }
  return true;
}

std::vector<DimStoreEntry> DimStore::Entries() const {
  std::vector<std::pair<uint64_t, DimStoreEntry>> v;
  for (const auto& [sig, item] : index_) v.push_back({item.tick, {sig, item.bytes}});
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<DimStoreEntry> out;
  for (auto& [t, e] : v) out.push_back(e);
  return out;
}

std::optional<DimBitmap> DimStore::Load(const DimSignature& sig) {
  auto it = index_.find(sig);
  if (it == index_.end()) return std::nullopt;
  std::vector<uint8_t> bytes;
  std::optional<DimBitmap> bm;
  if (ReadFile(PathOf(sig), bytes)) bm = Decode(bytes, sig);
  if (!bm) {
    ++damaged_;
    Drop(sig);
    return std::nullopt;
  }
  it->second.tick = ++tick_;
  std::error_code ec;
  // The file time carries the order of use over to the next Open. A failure here is ignored, since
  // the bitmap is already read.
  fs::last_write_time(PathOf(sig), fs::file_time_type::clock::now(), ec);
  return bm;
}

// Writes a temporary file in the same folder and renames it over the target, so a reader finds the
// old file or the new one, never half of one. On failure the index and the old file stay as they
// were. evicted, if given, receives the signatures dropped to make room.
bool DimStore::Save(const DimSignature& sig, const DimBitmap& bm,
                    std::vector<DimSignature>* evicted) {
  const std::vector<uint8_t> bytes = Encode(sig, bm);
  const fs::path target = PathOf(sig);
  // A fresh file of the user's alone, under a name no one can guess.
  std::string name = target.string() + ".tmpXXXXXX";
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return false;
  const fs::path tmp = name;
  bool written = true;
  for (size_t done = 0; written && done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A short write goes on from done; an interrupted one is tried again, and any other result
    // ends the loop as a failure.
    if (n > 0) done += static_cast<size_t>(n);
    else written = n < 0 && errno == EINTR;
  }
  written = ::close(fd) == 0 && written;
  std::error_code ec;
  if (!written) {
    fs::remove(tmp, ec);
    return false;
  }
  fs::rename(tmp, target, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return false;
  }
  // Replacing an entry first takes its old size off used_: 1000 used, with 300 replaced by 500,
  // gives 1200.
  if (auto it = index_.find(sig); it != index_.end()) used_ -= it->second.bytes;
  index_[sig] = Item{bytes.size(), ++tick_};
  used_ += bytes.size();
  // The new entry has the highest tick and the last one left is not dropped, so it stays even when
  // it alone exceeds limit_.
  while (used_ > limit_ && index_.size() > 1) {
    auto oldest = std::min_element(index_.begin(), index_.end(), [](const auto& a, const auto& b) {
      return a.second.tick < b.second.tick;
    });
    if (evicted) evicted->push_back(oldest->first);
    Drop(oldest->first);
  }
  return true;
}

bool DimStore::Remove(const DimSignature& sig) {
  if (index_.count(sig) == 0) return false;
  Drop(sig);
  return true;
}

// sig must be a copy: callers pass the key inside index_, which is gone after the erase while
// PathOf still needs it.
void DimStore::Drop(DimSignature sig) {
  auto it = index_.find(sig);
  if (it != index_.end()) {
    used_ -= it->second.bytes;
    index_.erase(it);
  }
  std::error_code ec;
  fs::remove(PathOf(sig), ec);
}

// The count travels in one byte, so a message holds at most 255 entries: 300 entries give two
// messages, of 255 and 45, in the order of the input.
std::vector<std::vector<uint8_t>> DimHandlesMessages(const std::vector<DimStoreEntry>& entries) {
  // An empty store says so: the host need not wait for a report that never comes.
  if (entries.empty()) return {{4, 0}};
  std::vector<std::vector<uint8_t>> out;
  for (size_t i = 0; i < entries.size(); i += kEntriesPerMessage) {
    const size_t n = std::min(kEntriesPerMessage, entries.size() - i);
    std::vector<uint8_t> m{4, static_cast<uint8_t>(n)};
    m.reserve(2 + n * kEntrySize);
    for (size_t k = 0; k < n; ++k) {
      const DimStoreEntry& e = entries[i + k];
      AppendLE32(m, e.sig.crc1);
      AppendLE32(m, e.sig.crc2);
      AppendLE32(m, static_cast<uint32_t>(std::min<uint64_t>(e.bytes, 0xFFFFFFFFu)));
      m.push_back(0);  // flags: not read-only
      m.push_back(0);  // signature level
    }
    out.push_back(std::move(m));
  }
  return out;
}

// The signature goes out crc1 first, as in the handle messages, whereas files and their names have
// crc2 first. The leading byte is 1 for an error and 3 otherwise.
std::vector<uint8_t> DimRemoveMessage(const DimSignature& sig, bool error) {
  std::vector<uint8_t> m{static_cast<uint8_t>(error ? 1 : 3)};
  AppendLE32(m, sig.crc1);
  AppendLE32(m, sig.crc2);
  return m;
}

}  // namespace vx::client
