#pragma once

#include <source_location>
#include <string>
#include <string_view>

namespace SFSE {

/// Ends the process over a condition the plug-in can't go on from: a critical log
/// line, a message box naming the source file, line and message, then exit code 1.
[[noreturn]] void report_fatal(std::string_view message,
                               const std::source_location& location = std::source_location::current()) noexcept;

namespace detail {

/// The part of a compiled source path that a report shows: what follows the first
/// "src" or "include" component, or the whole path, normalised, with forward slashes.
std::string shown_source_path(std::string_view compiled_path);

/// The message box text: "<shown path>(<line>): <message>".
std::wstring fatal_report_text(std::string_view compiled_path, std::uint_least32_t line, std::string_view message);

}  // namespace detail

}  // namespace SFSE
