// The guards of function-local statics that the plug-in defines for itself
// (src/plugin/StaticGuards.cpp), which this program uses too.

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "StartGate.h"
#include "win32.h"

namespace {

std::atomic<int> slow_makings = 0;

struct SlowToMake {
  SlowToMake() : value(++slow_makings) { ::Sleep(50); }
  int value;
};

// Made by whichever thread comes first; every other waits until it is whole.
const SlowToMake& slow_object() {
  static const SlowToMake object;
  return object;
}

std::atomic<int> throwing_attempts = 0;

struct FailsFirst {
  FailsFirst() {
    if (++throwing_attempts == 1) throw std::runtime_error("the first making fails");
  }
};

const FailsFirst& fails_first() {
  static const FailsFirst object;
  return object;
}

TEST(StaticGuards, ThreadsArrivingAtOnceSeeOneObjectMadeOnceAndWhole) {
  constexpr int thread_count = 16;
  StartGate start(thread_count);
  std::vector<int> seen(thread_count);
  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      seen[t] = slow_object().value;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(slow_makings, 1);
  for (int t = 0; t < thread_count; ++t) EXPECT_EQ(seen[t], 1) << "thread " << t;
}

TEST(StaticGuards, AMakingThatThrowsLeavesTheObjectToTheNextCaller) {
  EXPECT_THROW(fails_first(), std::runtime_error);
  EXPECT_NO_THROW(fails_first());
  EXPECT_NO_THROW(fails_first());
  EXPECT_EQ(throwing_attempts, 2);
}

}  // namespace
