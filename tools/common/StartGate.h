#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

/// Holds each arriving thread until `count` threads have arrived, so that what
/// they do next overlaps. Built on a mutex and condition variable: on this
/// target the C++ library's atomic waits (std::latch, std::barrier,
/// std::atomic::wait) check the value outside their lock and can lose a wake-up.
class StartGate {
 public:
  explicit StartGate(std::size_t count) : waiting_for_(count) {}

  void arrive_and_wait() {
    std::unique_lock lock(mutex_);
    if (waiting_for_ > 0 && --waiting_for_ == 0) {
      all_arrived_.notify_all();
      return;
    }
    all_arrived_.wait(lock, [this] { return waiting_for_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_arrived_;
  std::size_t waiting_for_;
};
