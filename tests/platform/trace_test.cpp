// Trace filtering, capture, sinks, hex dumps, debug output and assertions.
#include <platform/platform.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace {

// Checks where trace lines, debug output and assertion texts of a Platform end up: in the chosen
// sink and in the in-memory capture. The file tests write through a sink, switch to another one so
// that the file is closed, then compare its whole text; the others silence or leave the sink and
// inspect the captured records. Output goes to the directory in VX_TEST_OUTPUT, or /tmp when that
// is unset, under fixed names, so each test needs a name of its own.
std::string OutputPath(const char* name) {
  const char* dir = std::getenv("VX_TEST_OUTPUT");
  return std::string(dir != nullptr ? dir : "/tmp") + "/" + name;
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a text
// mismatch in the caller.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Trace, FilterDecidesTheSinkWhileTheCaptureKeepsEverything) {
  const std::string path = OutputPath("platform_trace_filter.txt");
  vx::Platform p;
  ASSERT_TRUE(p.TraceToFile(path));
  // A line is printed only if its class and its level each share a bit with their mask. Level
  // 0x10002 passes through 0x10000, while level 0 shares no bit and can never pass.
  p.SetTraceFilter(0x8000, 0x10001);
  p.EnableCapture(true);
  struct Case {
    ULONG cls, level;
    bool printed;
  };
  const Case cases[] = {
      {0x8000, 0x1, true},
      {0x8000, 0x10002, true},   // shares bit 0x10000
      {0x8000, 0x2, false},
      {0x8000, 0x0, false},
      {0x4000, 0x1, false},      // class not selected
      {0xC000, 0x10000, true},
  };
  std::string expected;
  for (const Case& c : cases) {
    DbgTrace(&p, c.cls, c.level, "line %x/%x\n", c.cls, c.level);
    if (c.printed) {
      std::ostringstream s;
      s << "line " << std::hex << c.cls << "/" << c.level << "\n";
      expected += s.str();
    }
  }
  p.TraceToNothing();  // closes the file
  EXPECT_EQ(ReadFile(path), expected);

  const auto lines = p.CapturedTraces();
  ASSERT_EQ(lines.size(), std::size(cases));
  // Index 2 is the 0x8000/0x2 case, which the filter kept out of the file but the capture still
  // holds.
  EXPECT_EQ(lines[2].cls, 0x8000u);
  EXPECT_EQ(lines[2].level, 0x2u);
  EXPECT_EQ(lines[2].text, "line 8000/2");  // trailing newline dropped
  EXPECT_TRUE(p.Captured("line 4000/1"));
  EXPECT_FALSE(p.Captured("line 4000/2"));
  p.ClearCapture();
  EXPECT_TRUE(p.CapturedTraces().empty());
  p.EnableCapture(false);
  // This class and level pass the filter, so only the disabled capture keeps the line out.
  DbgTrace(&p, 0x8000, 1, "not kept");
  EXPECT_FALSE(p.Captured("not kept"));
}

TEST(Trace, NamedInstanceAndLongLines) {
  const std::string path = OutputPath("platform_trace_named.txt");
  vx::Platform p;
  ASSERT_TRUE(p.TraceToFile(path));
  p.SetTraceName("session 3");
  p.EnableCapture(true);
  const std::string big(1000, 'x');
  DbgTrace(&p, 0x8000, 1, "%s|%d", big.c_str(), 7);
  OutputDebugStringA(&p, "status line\n");
  char expr[] = "cb != 0";
  char file[] = "routines.cpp";
  RtlAssert(&p, expr, file, 9, nullptr);  // two lines, each named
  // From here debug output skips the sink but is still captured, so "quiet 5" is missing from the
  // file and present below.
  p.SetDebugOutputToSink(false);
  DbgPrint(&p, "quiet %d", 5);
  p.TraceToStderr();
  EXPECT_EQ(ReadFile(path), "session 3: " + big + "|7\nsession 3: status line\n"
                            "session 3: *** Assertion failed: cb != 0\n"
                            "session 3: ***   Source File: routines.cpp, line 9\n");
  // The instance name is added for the sink only; captured text stays without it.
  EXPECT_EQ(p.CapturedTraces().at(0).text, big + "|7");
  // One entry for each of the three calls: the assertion counts once although it prints two lines.
  EXPECT_EQ(p.CapturedDebugOutput().size(), 3u);
  EXPECT_EQ(p.CapturedDebugOutput().back(), "quiet 5");
  EXPECT_FALSE(p.TraceToFile("/nonexistent-dir/x/trace.txt"));
}

TEST(Trace, HexDumpFormat) {
  vx::Platform p;
  p.TraceToNothing();
  p.EnableCapture(true);
  BYTE bytes[20];
  // From index 2 on the value is 0xF0 + i, cut to a byte: index 15 gives ff, and index 16 gives
  // 0x100, which wraps to 00.
  for (int i = 0; i < 20; ++i) bytes[i] = static_cast<BYTE>(i == 0 ? 'H' : i == 1 ? 'i' : 0xF0 + i);
  DbgTraceBuffer(&p, 0x8000, 0x20, bytes, 20);
  // A zero length adds no line, so the two lines expected below both come from the 20 bytes, split
  // 16 + 4.
  DbgTraceBuffer(&p, 0x8000, 0x20, bytes, 0);
  const auto lines = p.CapturedTraces();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text,
            "00000000  48 69 f2 f3 f4 f5 f6 f7  f8 f9 fa fb fc fd fe ff  |Hi..............|");
  EXPECT_EQ(lines[1].text,
            "00000010  00 01 02 03                                       |....|");
  EXPECT_EQ(lines[1].level, 0x20u);
}

TEST(Trace, ConcurrentTracesAreAllKept) {
  vx::Platform p;
  p.TraceToNothing();
  p.EnableCapture(true);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&p, t] {
      for (int i = 0; i < 200; ++i) {
        DbgTrace(&p, 0x8000, 1, "t%d %d", t, i);
        OutputDebugStringA(&p, "d");
      }
    });
  for (auto& t : threads) t.join();
  // 4 threads * 200 rounds. Only the totals are checked, as the order between threads is not
  // fixed.
  EXPECT_EQ(p.CapturedTraces().size(), 800u);
  EXPECT_EQ(p.CapturedDebugOutput().size(), 800u);
}

TEST(Assert, RecordsPrintsAndContinues) {
  vx::Platform p;
  p.TraceToNothing();
  p.EnableCapture(true);
  char expr[] = "pCmd != NULL";
  char file[] = "vxgen.cpp";
  RtlAssert(&p, expr, file, 123, nullptr);
  // Leaves a record like an assertion does, but also raises a count of its own, which RtlAssert
  // does not touch.
  DebugBreak(&p);
  const auto records = p.Assertions();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].expression, "pCmd != NULL");
  EXPECT_EQ(records[0].file, "vxgen.cpp");
  EXPECT_EQ(records[0].line, 123u);
  EXPECT_EQ(records[1].expression, "DebugBreak");
  EXPECT_EQ(p.DebugBreakCount(), 1u);
  EXPECT_TRUE(p.Captured("Assertion failed: pCmd != NULL"));
  EXPECT_TRUE(p.Captured("vxgen.cpp, line 123"));
  p.ClearAssertions();
  EXPECT_TRUE(p.Assertions().empty());
}

TEST(AssertDeathTest, AbortsWhenAsked) {
  // The threadsafe style runs the test binary anew for the dying child instead of continuing from
  // a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  vx::Platform p;
  p.SetAbortOnAssert(true);
  char expr[] = "x";
  char file[] = "f.cpp";
  // The pattern is matched against the child's stderr, so this test must not silence the sink as
  // the others do.
  EXPECT_DEATH(RtlAssert(&p, expr, file, 1, nullptr), "Assertion failed: x");
}

}  // namespace
