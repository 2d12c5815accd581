// Point records: the form each point takes and its exact bytes.
#include <vxlines/stroke.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<BYTE> Record(FIX x, FIX y) {
  BYTE rec[VX_POINT_RECORD_MAX]{};
  ULONG cb = 0;
  CompressPoint(x, y, rec, &cb);
  EXPECT_EQ(PointRecordSize(rec[0]), cb);
  return std::vector<BYTE>(rec, rec + cb);
}

TEST(CompressPoint, FormsAndBytes) {
  const struct {
    const char* name;
    FIX x, y;
    std::vector<BYTE> want;
  } cases[] = {
      // UNSIGN: 2 | x/16 << 3 | y/16 << 14
      {"whole pixels", 10 * 16, 20 * 16, {0x52, 0x00, 0x05}},
      {"largest UNSIGN", 2047 * 16, 1023 * 16, {0xFA, 0xFF, 0xFF}},
      // FIX: 0 | x << 3 | y << 18
      {"half pixel", 8, 5 * 16, {0x40, 0x00, 0x40, 0x01}},
      // SIGN: 3 | (x/16 & 0x7FFF) << 3 | (y/16 & 0x3FFF) << 18
      {"negative pixel", -16, 5 * 16, {0xFB, 0xFF, 0x17, 0x00}},
      // FIXSIGN: 1, then x and y as 32-bit values
      {"beyond SIGN", 3000 * 16, 5 * 16, {0x01, 0x80, 0xBB, 0x00, 0x00, 0x50, 0x00, 0x00, 0x00}},
      {"negative fraction", -8, 0, {0x01, 0xF8, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00}},
      {"y beyond FIX", 8, 0x4000, {0x01, 0x08, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00}},
  };
  for (const auto& c : cases) EXPECT_EQ(Record(c.x, c.y), c.want) << c.name;
}

TEST(CompressPoints, LastBitAndEllipse) {
  const POINTFIX pts[] = {{16, 16}, {8, 16}, {-16, 16}};
  BYTE out[3 * VX_POINT_RECORD_MAX]{};
  BYTE last[VX_POINT_RECORD_MAX]{};
  ULONG count = 3, cb = 0;
  CompressPoints(out, pts, &count, FALSE, &cb, last);
  EXPECT_EQ(cb, 3u + 4 + 4);
  EXPECT_EQ(out[0] & PT_LAST, 0);
  EXPECT_EQ(out[3] & PT_LAST, 0);
  EXPECT_EQ(out[7] & PT_LAST, PT_LAST);
  EXPECT_EQ(last[0], out[7]);

  const auto e = vx::eng::EllipseBeziers({0, 0}, {320, 160}, {240, 36});
  count = 13;
  CompressPoints(out, e.data(), &count, TRUE, &cb, last);
  EXPECT_EQ(count, 3u);
  // (left, top), (right, bottom), the control point (240, 36): FIX form, 36 not a whole pixel.
  EXPECT_EQ(cb, 3u + 3 + 4);
}

}  // namespace
