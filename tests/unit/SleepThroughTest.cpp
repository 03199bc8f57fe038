/*
 * Checks that util::sleep_through asks again for the remaining time until its deadline has passed.
 * The clock moves only inside the sleep callback, so the requests are exact and no real time is
 * spent.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "SleepThrough.h"

namespace {

// A clock that only moves when the code under test sleeps on it.
struct ManualClock {
  using duration = std::chrono::milliseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ManualClock>;
  static inline time_point current{};
  static time_point now() { return current; }
};

TEST(SleepThrough, SleepsAgainAfterEachEarlyWakeUpUntilTheDeadline) {
  struct Case {
    const char* what;
    double woken_after;  // the share of each requested sleep that passes before it returns
    std::vector<long long> requests;
  };
  // At half of each sleep, 200 leaves 100, and later 25 passes 13 and leaves 12, down to 1.
  const Case cases[] = {
      {"sleeps as long as asked", 1.0, {200}},
      {"wakes at half of each sleep", 0.5, {200, 100, 50, 25, 12, 6, 3, 1}},
      {"oversleeps", 1.5, {200}},
  };
  for (const Case& c : cases) {
    ManualClock::current = ManualClock::time_point(std::chrono::seconds(7));
    const auto start = ManualClock::now();
    std::vector<long long> requests;
    util::sleep_through<ManualClock>(std::chrono::milliseconds(200), [&](ManualClock::duration rest) {
      requests.push_back(rest.count());
      // Rounds to the nearest millisecond, and at least one always passes, so the loop can't
      // stall.
      const auto slept = static_cast<long long>(static_cast<double>(rest.count()) * c.woken_after + 0.5);
      ManualClock::current += std::chrono::milliseconds(std::max(slept, 1LL));
    });
    EXPECT_EQ(requests, c.requests) << c.what;
    EXPECT_GE(ManualClock::now() - start, std::chrono::milliseconds(200)) << c.what;
  }
}

}  // namespace
