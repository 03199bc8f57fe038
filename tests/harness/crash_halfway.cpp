// A test program that passes one test, then crashes in the next: the harness
// must judge its run failed, whatever exit status Wine reports.
#include <gtest/gtest.h>

namespace {

TEST(CrashHalfway, FirstTestPasses) { EXPECT_TRUE(true); }

TEST(CrashHalfway, SecondTestWritesThroughANullPointer) {
  volatile int* volatile nowhere = nullptr;
  *nowhere = 1;
}

TEST(CrashHalfway, ThirdTestNeverRuns) { EXPECT_TRUE(true); }

}  // namespace
