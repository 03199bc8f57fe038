#include "SFSE/Report.h"

#include <fmt/format.h>

#include <filesystem>
#include <regex>
#include <vector>

#include "SFSE/Logger.h"
#include "SFSE/Text.h"
#include "win32.h"

namespace SFSE {

namespace {

// What follows the first "include" or "src" component of a path.
constexpr const char* source_path_filter = R"((?:^|[\\\/])(?:include|src)[\\\/](.*)$)";
constexpr const wchar_t* encoding_error_text = L"<character encoding error>";

// The file name of the plug-in's own library as the process loaded it.
std::wstring own_file_name() {
  std::vector<wchar_t> buffer(MAX_PATH);
  DWORD length = 0;
  for (;;) {
    length = ::GetModuleFileNameW(own_module(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length != buffer.size()) {
      break;
    }
    buffer.resize(buffer.size() * 2);  // the path was cut
  }
  const std::wstring_view path(buffer.data(), length);
  const auto separator = path.find_last_of(L"\\/");
  return std::wstring(separator == std::wstring_view::npos ? path : path.substr(separator + 1));
}

}  // namespace

namespace detail {

std::string shown_source_path(std::string_view compiled_path) {
  // The compiler records UTF-8: read and written as such, not in the active code page.
  const std::u8string_view utf8(reinterpret_cast<const char8_t*>(compiled_path.data()), compiled_path.size());
  const std::u8string generic = std::filesystem::path(utf8).lexically_normal().generic_u8string();
  const std::string normalised(reinterpret_cast<const char*>(generic.data()), generic.size());
  static const std::regex filter(source_path_filter);
  std::smatch match;
  if (std::regex_search(normalised, match, filter)) {
    return match[1].str();
  }
  return normalised;
}

std::wstring fatal_report_text(std::string_view compiled_path, std::uint_least32_t line, std::string_view message) {
  const std::string text = fmt::format("{}({}): {}", shown_source_path(compiled_path), line, message);
  return to_utf16(text).value_or(encoding_error_text);
}

}  // namespace detail

void report_fatal(std::string_view message, const std::source_location& location) noexcept {
  // Every step is guarded on its own: the box and the process end must follow,
  // whatever goes wrong on the way.
  std::wstring text = encoding_error_text;
  try {
    text = detail::fatal_report_text(location.file_name(), location.line(), message);
  } catch (...) {
  }

  std::wstring caption;
  try {
    caption = own_file_name();
  } catch (...) {
  }

  log::detail::write_text(log::level::critical, location, message);

  ::MessageBoxW(nullptr, text.c_str(), caption.empty() ? nullptr : caption.c_str(), MB_OK);
  ::TerminateProcess(::GetCurrentProcess(), 1);
  ::ExitProcess(1);  // not reached: TerminateProcess doesn't return for the calling process
}

}  // namespace SFSE
