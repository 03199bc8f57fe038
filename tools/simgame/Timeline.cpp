/*
 * Stamps printed lines with milliseconds from performance counter readings, counted from the
 * program's start until the first quit moves the zero.
 */
#include "Timeline.h"

#include <cstdio>

#include "win32.h"

namespace timeline {

namespace {

std::int64_t quit_start = 0;  // 0 until the first quit: lines then count from the game's start

std::int64_t frequency() noexcept {
  LARGE_INTEGER value{};
  ::QueryPerformanceFrequency(&value);
  return value.QuadPart;
}

const std::int64_t game_start = now();

}  // namespace

std::int64_t now() noexcept {
  LARGE_INTEGER value{};
  ::QueryPerformanceCounter(&value);
  return value.QuadPart;
}

double milliseconds(std::int64_t start, std::int64_t end) noexcept {
  // The frequency is fixed while the system runs, so one query serves: at 10,000,000 ticks a
  // second, 25,000 ticks give 2.5 ms.
  static const double ticks_per_ms = static_cast<double>(frequency()) / 1000.0;
  return static_cast<double>(end - start) / ticks_per_ms;
}

void start_quit(std::int64_t* shared_start) noexcept {
  // A later call changes nothing and leaves its own `shared_start` unwritten.
  if (quit_start == 0) {
    quit_start = now();
    if (shared_start != nullptr) {
      *shared_start = quit_start;
    }
  }
}

void event(const char* text) noexcept {
  const std::int64_t zero = quit_start != 0 ? quit_start : game_start;
  std::printf("game: [+%8.1f ms] %s\n", milliseconds(zero, now()), text);
  std::fflush(stdout);
}

}  // namespace timeline
