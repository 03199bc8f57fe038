#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "KnownPaths.h"
#include "Process.h"

/// The plug-in as built.
inline std::filesystem::path plugin_path() { return binary_folder() / "Velstrand.dll"; }

/// The plug-in's log file in the Documents folder.
inline std::filesystem::path velstrand_log() { return plugin_log_path("Velstrand"); }

/// Runs the simulated game with the built plug-in and any further host flags.
/// The log of an earlier run is removed first, so every check reads this run's log.
inline ProcessResult run_with_plugin(std::vector<std::wstring> host_flags = {}) {
  std::error_code ignored;
  std::filesystem::remove(velstrand_log(), ignored);
  host_flags.insert(host_flags.begin(), {L"--plugin", plugin_path().wstring()});
  return run_simgame(host_flags);
}

/// The messages of the log's lines, i.e. what follows "[level] ", with the level letter.
struct LogRecord {
  char level;
  std::string message;
};
std::vector<LogRecord> read_log_records(bool* every_line_well_formed = nullptr);
