#pragma once

#include <fmt/core.h>

#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace SFSE::log {

/// Log levels by number, as the logging library numbers them.
enum class level : int { trace = 0, debug = 1, info = 2, warn = 3, err = 4, critical = 5, off = 6 };

/// Documents\My Games\Starfield\SFSE\Logs, or nothing when the Documents folder can't be found.
std::optional<std::filesystem::path> log_directory();

/// Opens "<plugin name>.log" in the log folder and makes it the process's log.
/// The first copy of the plug-in in the process empties the file and marks that
/// it did; every later one writes on after its lines, or, finding no mark,
/// empties the file itself with one warning line. When the folder or the file
/// can't be had, the initial console logger stays in place and one error line
/// says why; the file is tried again before each later line.
void setup() noexcept;

namespace detail {

/// The name of the mutex that every writer of the log file at `path` takes, in
/// any process: a hash, in hex, of the file's full path in upper case. Nothing
/// when the path can't be made full.
std::optional<std::wstring> writes_mutex_name(const std::wstring& path);

/// True when a record at `lvl` would reach the log; nothing is formatted otherwise.
[[nodiscard]] bool enabled(level lvl) noexcept;

/// Formats and writes one record. Errors in formatting or writing are handled by
/// the logging library's error handler and never reach the caller.
void write_record(level lvl, const std::source_location& location, fmt::string_view format,
                  fmt::format_args arguments) noexcept;

/// Writes one record of text as it stands, formatted by nothing: for the fatal report.
void write_text(level lvl, const std::source_location& location, std::string_view text) noexcept;

}  // namespace detail

/// The one log call: `SFSE::log::write(level::info, "{} v{}", name, version);`
/// The caller's source location travels with the record.
template <class... Args>
struct write {
  write(level lvl, fmt::format_string<Args...> format, Args&&... arguments,
        const std::source_location& location = std::source_location::current()) noexcept {
    if (detail::enabled(lvl)) {
      detail::write_record(lvl, location, format, fmt::make_format_args(arguments...));
    }
  }
};

template <class... Args>
write(level, fmt::format_string<Args...>, Args&&...) -> write<Args...>;

}  // namespace SFSE::log
