// The progress line of long commands and the one-line summary of a faults pass.
#include <vxtool/faults.h>
#include <vxtool/progress.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

using vx::tool::ProgressLine;

// What a ProgressLine wrote, read back from its stream.
struct Captured {
  std::FILE* file = std::tmpfile();
  ~Captured() { std::fclose(file); }
  std::string text() const {
    std::fflush(file);
    std::string s;
    std::rewind(file);
    for (int c; (c = std::fgetc(file)) != EOF;) s += static_cast<char>(c);
    return s;
  }
};

// Nothing is written when stderr is not a terminal, nor for work shorter
// than the delay.
TEST(ProgressLine, QuietWhenNotATerminalOrShort) {
  struct Case {
    bool terminal;
    std::chrono::milliseconds delay;
  };
  for (const Case c : {Case{false, std::chrono::milliseconds(0)}, Case{true, std::chrono::hours(1)}}) {
    Captured out;
    {
      ProgressLine p("soak", c.delay, out.file, c.terminal);
      p.Update(5, 10);
      p.Update(10, 10);
    }
    EXPECT_EQ(out.text(), "") << "terminal " << c.terminal;
  }
}

TEST(ProgressLine, RewrittenInPlaceAndClearedAtTheEnd) {
  Captured out;
  {
    ProgressLine p("faults", std::chrono::milliseconds(0), out.file, true);
    p.Update(3, 12, "scenes/demo.scene");
    const std::string first = out.text();
    EXPECT_EQ(first.rfind("\r[######", 0), 0u) << first;
    EXPECT_NE(first.find("3/12 faults, 0 s: scenes/demo.scene"), std::string::npos) << first;
    EXPECT_EQ(first.find('\n'), std::string::npos) << "a progress line never ends a line";
    // The last step is drawn even right after another one; the line stays one line.
    p.Update(12, 12);
    const std::string both = out.text();
    EXPECT_NE(both.find("12/12 faults"), std::string::npos) << both;
    EXPECT_EQ(both.find('\n'), std::string::npos);
  }
  // Cleared: the last write blanks the line and returns to its start.
  const std::string all = out.text();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all.back(), '\r');
  const size_t blank = all.rfind('\r', all.size() - 2);
  EXPECT_EQ(all.substr(blank + 1, all.size() - blank - 2).find_first_not_of(' '), std::string::npos);
}

TEST(FaultSummary, CountsEveryScenesRunsAndSaysWhatFailed) {
  vx::tool::FaultReport a, b, c;
  a.runs = 10, a.survived = 6, a.declined = 4;
  b.runs = 5, b.survived = 1, b.declined = 3;
  b.findings.push_back({"n=3", "crashed"});
  c.baselineError = "mismatch";
  EXPECT_EQ(vx::tool::FormatFaultSummary({a}, "queue and toss on", 1.25),
            "faults, queue and toss on: 1 scene, 10 runs: 6 survived and matched, 4 ended the session "
            "cleanly, 0 findings; 1.2 s\n");
  EXPECT_EQ(vx::tool::FormatFaultSummary({a, b, c}, "queue and toss off (--no-toss)", 2),
            "faults, queue and toss off (--no-toss): 3 scenes, 15 runs: 7 survived and matched, 7 ended "
            "the session cleanly, 1 findings, 1 scene fails without faults; 2.0 s FAIL\n");
}

}  // namespace
