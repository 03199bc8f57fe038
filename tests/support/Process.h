#pragma once

#include <filesystem>
#include <string>
#include <vector>

/// What a finished child process left behind.
struct ProcessResult {
  unsigned long exit_code = 0;
  std::string output;  // standard output and error, interleaved as written

  /// The output's lines that start with `prefix`.
  [[nodiscard]] std::vector<std::string> lines_starting_with(const std::string& prefix) const;
};

/// The folder of the running test program, where every built program lies.
std::filesystem::path binary_folder();

/// Runs `program` with `arguments` in `working_directory` (the current one when
/// empty), with this process's environment and the "NAME=value" entries of
/// `environment` besides, and waits for it to end.
ProcessResult run_process(const std::filesystem::path& program, const std::vector<std::wstring>& arguments,
                          const std::filesystem::path& working_directory = {},
                          const std::vector<std::wstring>& environment = {});

/// What a program run under a debugger left behind, with the strings it sent to
/// the debugger's output.
struct DebuggedResult {
  ProcessResult process;
  std::vector<std::string> debug_strings;  // each without its terminating zero
};

/// Runs `program` as run_process does, with this process as its debugger.
DebuggedResult run_under_debugger(const std::filesystem::path& program, const std::vector<std::wstring>& arguments,
                                  const std::filesystem::path& working_directory = {});

/// Runs the simulated game from the binary folder.
ProcessResult run_simgame(const std::vector<std::wstring>& arguments,
                          const std::filesystem::path& working_directory = {});

/// The lines of a text file without their line ends; `crlf_everywhere` tells
/// whether every line ended in "\r\n".
std::vector<std::string> read_lines(const std::filesystem::path& file, bool* crlf_everywhere = nullptr);
