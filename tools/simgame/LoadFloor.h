#pragma once

#include <optional>

/// What a later plug-in's load must do at the least, each part in milliseconds.
struct LoadFloor {
  double total = 0;
  double documents = 0;       // the Documents folder's path from the shell
  double log_file = 0;        // a log file of its own created empty, with a banner line
  double library_header = 0;  // the address library file opened and its header read
  double mapping = 0;         // the shared table's mapping opened by name and mapped for reading
};

/// With --time-load-floor-after: does, in this process, what a plug-in's load
/// must do once another has made the shared table, each step through the
/// plainest system call for it, and times it. Nothing when a step fails (the
/// reason is printed).
std::optional<LoadFloor> time_load_floor(bool steam);

/// With --server-trace-marks: asks the system's server for an event named after
/// `what`, so that a trace of the server's requests shows where it happens.
/// The event does not exist; the question is the mark.
void mark_for_server_trace(const char* what, unsigned number);
