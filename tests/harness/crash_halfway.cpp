// A test program that passes one test, then crashes in the next: the harness
// must judge its run failed, whatever exit status Wine reports.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

TEST(CrashHalfway, FirstTestPasses) { EXPECT_TRUE(true); }

TEST(CrashHalfway, SecondTestWritesThroughANullPointer) {
  volatile int* volatile nowhere = nullptr;
  *nowhere = 1;
}

TEST(CrashHalfway, ThirdTestNeverRuns) { EXPECT_TRUE(true); }

}  // namespace

// Run only by the harness's own entries that name them.
namespace {

volatile bool deeper = true;

[[gnu::noinline]] int recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  return deeper ? recurse(depth + 1) + frame[0] : 0;
}

TEST(CrashHalfway, DISABLED_OverflowsItsStack) { EXPECT_NE(recurse(0), 0); }

TEST(CrashHalfway, DISABLED_PrintsASummaryThenEndsEarly) {
  std::printf("[  PASSED  ] 3 tests.\n");
  std::fflush(stdout);
  std::exit(0);
}

}  // namespace
