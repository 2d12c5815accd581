#include <vxclient/state.h>

#include <gtest/gtest.h>

namespace vx::client {
namespace {

// Objects lie at object number x chunk size, so numbers of different chunk
// types that the server's numbering maps to the same bytes share them.
TEST(CacheMemory, ObjectsLieAtNumberTimesChunkSize) {
  CacheMemory c;
  c.Configure(1024 * 1024, 8192);
  // 2K object 1 is the first chunk of the 2K area at offset 2048, which is
  // also where the 128-byte area's subchunks 16..31 lie.
  auto big = c.Object(ChunkType::k2K, 1);
  ASSERT_EQ(big.size(), 2048u);
  big[0] = 0xA1;
  big[128] = 0xA2;
  EXPECT_EQ(c.Object(ChunkType::k128B, 16)[0], 0xA1);
  EXPECT_EQ(c.Object(ChunkType::k128B, 17)[0], 0xA2);
  // 512-byte number 180 (the worked example's first 512-byte subchunk) at 92160.
  c.Object(ChunkType::k512B, 180)[0] = 0xB1;
  EXPECT_EQ(c.large()[180 * 512], 0xB1);
  EXPECT_EQ(c.Object(ChunkType::k2K, 45)[0], 0xB1);
  // 256-byte chunks fill the first 2048 bytes; tiny objects their own memory.
  c.Object(ChunkType::k256B, 7)[255] = 0xC1;
  EXPECT_EQ(c.large()[2047], 0xC1);
  c.Object(ChunkType::kTiny, 0)[0] = 0xD1;
  EXPECT_EQ(c.tiny()[0], 0xD1);
  EXPECT_EQ(c.large()[0], 0);
}

TEST(CacheMemory, NumbersOutsideTheMemoryAreRefused) {
  CacheMemory c;
  c.Configure(64 * 1024, 1024);  // 2K numbers 1..31, tiny numbers 0..31
  struct Case {
    ChunkType t;
    ULONG number;
    bool valid;
  };
  const Case cases[] = {
      {ChunkType::k2K, 0, false},  // the 256-byte chunks, not a 2K object
      {ChunkType::k2K, 1, true},     {ChunkType::k2K, 31, true},
      {ChunkType::k2K, 32, false},   {ChunkType::k2K, 0xFFFFFFFF, false},
      {ChunkType::k128B, 15, false}, {ChunkType::k128B, 16, true},
      {ChunkType::k128B, 511, true}, {ChunkType::k128B, 512, false},
      {ChunkType::k512B, 3, false},  {ChunkType::k512B, 127, true},
      {ChunkType::k512B, 128, false}, {ChunkType::k256B, 7, true},
      {ChunkType::k256B, 8, false},  {ChunkType::kTiny, 31, true},
      {ChunkType::kTiny, 32, false},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(c.Valid(k.t, k.number), k.valid)
        << static_cast<int>(k.t) << " #" << k.number;
    EXPECT_EQ(c.Object(k.t, k.number).size(), k.valid ? ChunkSize(k.t) : 0u);
  }
  // Without a large cache not even the 256-byte chunks exist.
  c.Configure(0, 0);
  EXPECT_FALSE(c.Valid(ChunkType::k256B, 0));
  EXPECT_FALSE(c.Valid(ChunkType::kTiny, 0));
}

}  // namespace
}  // namespace vx::client
