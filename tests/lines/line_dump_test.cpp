// Stream listings show line packets with their points.
#include <vxtool/dump.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(LineDump, PointsOfEveryRecord) {
  // Pen unchanged; a figure of three whole-pixel points, then one continuing at the last point
  // with a fractional point.
  const std::vector<BYTE> line{0x80, 0xC0, 0x10, 0x0A, 0x80, 0x00, 0x1A, 0x80, 0x00,
                               0x1E, 0x00, 0x01, 0x73, 0xC4, 0x02, 0x80, 0x01};
  const std::string s = vx::tool::LineFields(line, true);
  EXPECT_NE(s.find("new points (1,2) (3,2) (3,4)"), std::string::npos) << s;
  EXPECT_NE(s.find("line (last) (5.5,6)"), std::string::npos) << s;

  const std::vector<BYTE> straight{0x81, 0x52, 0x00, 0x05, 0x20, 0x03};
  EXPECT_EQ(vx::tool::LineFields(straight, false), "horizontal (10,20) to 100");
  const std::vector<BYTE> same{0x81, 0x95, 0x01};
  EXPECT_EQ(vx::tool::LineFields(same, false), "vertical from the last point to 50");
  // Cut short: what is there, nothing read past the end.
  EXPECT_NE(vx::tool::LineFields(std::vector<BYTE>(line.begin(), line.begin() + 7), true).find("(1,2)"),
            std::string::npos);
}

}  // namespace
