// The client's persistent bitmap store: bitmaps the server told it to keep
// across connections, one file per bitmap in a directory, named by the
// bitmap's 64-bit signature (crc2, crc1).
//
// A file holds a magic, the signature, the bitmap's four dimension bytes,
// its rows as sent, and a CRC-32 of everything before it. Files (0600) are
// written to a fresh temporary name in the store's folder (0700) and
// renamed, so a crash leaves no half file under a signature's name. The store keeps the total size of its files within a
// limit, evicting the least recently used (by file time, which a load
// refreshes). Every file is checked when it is read: a short, foreign or
// damaged file, or one whose contents name another signature, is deleted
// and reported as unreadable; it never yields pixels.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vx::client {

struct DimSignature {
  uint32_t crc1 = 0;
  uint32_t crc2 = 0;
  auto operator<=>(const DimSignature&) const = default;
};

// What a file holds besides its signature.
struct DimBitmap {
  std::array<uint8_t, 4> header{};  // format in bits 4-5 of byte 0, then the dimension bytes
  std::vector<uint8_t> rows;        // the rows as sent, top row first
};

struct DimStoreEntry {
  DimSignature sig;
  uint64_t bytes = 0;  // the file's size
};

class DimStore {
 public:
  // Bytes a file takes beyond the bitmap's rows. A client announces at least
  // this as its per-bitmap overhead, so that the server's count of the
  // store's bytes (whole 2K chunks plus the overhead per bitmap) is never
  // below the files' sizes and the store never has to evict on its own.
  static constexpr uint32_t kFileOverhead = 28;

  // $XDG_CACHE_HOME/vexlane, else ~/.cache/vexlane; empty without either
  // (a store then needs a folder of its own: never a shared one).
  static std::filesystem::path DefaultDirectory();

  DimStore(std::filesystem::path dir, uint64_t limitBytes);

  // Creates the directory if needed (0700, as every folder it creates) and
  // reads what it holds: every file is
  // checked, damaged ones are deleted (counted in damagedFound()), files of
  // other names are left alone. False (with *error) when the directory
  // cannot be used.
  bool Open(std::string* error = nullptr);

  const std::filesystem::path& directory() const { return dir_; }
  uint64_t limit() const { return limit_; }
  uint64_t used() const { return used_; }
  size_t count() const { return index_.size(); }
  size_t damagedFound() const { return damaged_; }

  // Every bitmap held, least recently used first.
  std::vector<DimStoreEntry> Entries() const;
  bool Holds(const DimSignature& sig) const { return index_.count(sig) != 0; }

  // The bitmap, checked; nullopt when it is not held or its file cannot be
  // read back (the file is then deleted).
  std::optional<DimBitmap> Load(const DimSignature& sig);
  // Stores a bitmap (replacing one of the same signature), then evicts least
  // recently used bitmaps while over the limit; their signatures go to
  // *evicted. False when the file cannot be written.
  bool Save(const DimSignature& sig, const DimBitmap& bm, std::vector<DimSignature>* evicted);
  // Drops a bitmap; false when it was not held.
  bool Remove(const DimSignature& sig);

  // The file name of a signature.
  static std::string FileName(const DimSignature& sig);

 private:
  struct Item {
    uint64_t bytes = 0;
    uint64_t tick = 0;  // larger: used more recently
  };
  std::filesystem::path PathOf(const DimSignature& sig) const;
  void Drop(DimSignature sig);  // by value: callers pass keys of the index it erases

  std::filesystem::path dir_;
  uint64_t limit_;
  uint64_t used_ = 0;
  uint64_t tick_ = 0;
  size_t damaged_ = 0;
  std::map<DimSignature, Item> index_;
};

// Creates the folders of dir that do not exist, each 0700 (those that
// exist are left as they are). False with *error.
bool MakePrivateDirectories(const std::filesystem::path& dir, std::string* error);

// Client data messages to the host (little-endian): the client holds these
// bitmaps (type 4, as many messages as needed, at most 255 entries each; one
// of none for an empty store),
// could not read one back (type 1), dropped one (type 3).

std::vector<std::vector<uint8_t>> DimHandlesMessages(const std::vector<DimStoreEntry>& entries);
std::vector<uint8_t> DimRemoveMessage(const DimSignature& sig, bool error);

}  // namespace vx::client
