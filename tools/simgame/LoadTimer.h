#pragma once

#include <cstdint>

#include "win32.h"

/// What a plug-in's load spent in the system calls it imports, in milliseconds.
struct LoadBreakdown {
  double library_open = 0;  // opening the address library file
  double library_read = 0;  // reading from files
  double mapping = 0;       // creating, opening and mapping the shared table
  double log_file = 0;      // opening the log file
};

/// With --time-plugin-load: times the plug-in's file, mapping and log calls
/// through its imports. False when an import is missing.
bool time_plugin_calls(HMODULE plugin);

/// The time spent in those calls since the last call, and starts afresh.
LoadBreakdown take_load_breakdown();

/// A monotonic clock in milliseconds.
double now_milliseconds();

/// How long creating a fresh shared mapping of `bytes` and filling it with
/// zeros takes, with one writer or two (each a half): the floor of decoding a
/// table of that size into one, whichever is faster.
double zero_fill_milliseconds(std::uint64_t bytes, int writers);
