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

/// True when a run's output is only what Wine's loader says when it gives up a
/// start ("wine: failed to map the shared user data: c0000018"): lines that
/// start with "wine: ", none of them an exception of the program's own.
bool refused_by_wine(const ProcessResult& run);

/// Runs `program` with `arguments` in `working_directory` (the current one when
/// empty), with this process's environment and the "NAME=value" entries of
/// `environment` besides, and waits for it to end. A start that Wine refuses
/// (CreateProcess failing for a reason other than a missing file, or a process
/// that ends at once with only refused_by_wine's output) is made again, a few times.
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
