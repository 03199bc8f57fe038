#pragma once

namespace util {

/// Sleeps until `delay` has passed on `Clock`, calling `sleep_for(rest)` as often
/// as it takes: a sleep may wake early, and the wait must never end before its
/// deadline.
template <class Clock, class Sleep>
void sleep_through(typename Clock::duration delay, Sleep&& sleep_for) {
  const auto deadline = Clock::now() + delay;
  for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
    sleep_for(deadline - now);
  }
}

}  // namespace util
