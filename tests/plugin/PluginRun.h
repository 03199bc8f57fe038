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

/// A fresh, empty folder to start the game in, named after the running test.
std::filesystem::path fresh_game_folder();

/// Where the game in `game_folder` looks for its address library.
std::filesystem::path address_library_in(const std::filesystem::path& game_folder, bool steam = false);

/// Runs the simulated game in `game_folder` with the built plug-in and further
/// host flags; `program` is the game's executable (the built one when empty).
/// The log of an earlier run is removed first, so every check reads this run's log.
ProcessResult run_game(const std::filesystem::path& game_folder, std::vector<std::wstring> host_flags = {},
                       const std::filesystem::path& program = {});

/// Runs the game in a fresh folder with the address library that fits it.
ProcessResult run_with_plugin(std::vector<std::wstring> host_flags = {});

/// A string of a plug-in file's version resource (string table 040904B0), or "<missing>".
std::string plugin_resource_string(const std::filesystem::path& dll, const wchar_t* key);

/// A plug-in file's build as its log lines name it: "<version>, built <date>, commit <commit>",
/// the date and commit from its version resource.
std::string plugin_build_text(const std::filesystem::path& dll = plugin_path(), const std::string& version = "4.1.0.0");

/// The text of a run's message box, without the source location before it.
std::string reported_message(const ProcessResult& run);

/// The messages of the log's lines, i.e. what follows "[level] ", with the level letter.
struct LogRecord {
  char level;
  std::string message;
};
std::vector<LogRecord> read_log_records(bool* every_line_well_formed = nullptr);
/// The same of another log file (one that the host's --log-name gave the plug-in).
std::vector<LogRecord> read_log_records(const std::filesystem::path& log, bool* every_line_well_formed = nullptr);
