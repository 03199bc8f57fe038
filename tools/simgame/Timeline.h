#pragma once

#include <cstdint>

/// The clock of a quit: every line the game prints about its quit carries the
/// milliseconds since the first quit began. The clock is the system's
/// performance counter, which every process of the machine shares.
namespace timeline {

/// The counter now.
std::int64_t now() noexcept;

/// Milliseconds from `start` to `end`, both counter readings.
double milliseconds(std::int64_t start, std::int64_t end) noexcept;

/// Starts the quit clock (once) and stores its start in `shared_start`, when
/// given, for a watching process to read.
void start_quit(std::int64_t* shared_start) noexcept;

/// Prints "game: [+<ms> ms] <text>", flushed at once: the process may end any moment.
void event(const char* text) noexcept;

}  // namespace timeline
