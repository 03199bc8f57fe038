#include "SFSE/Logger.h"

#include <atomic>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "DebuggerSink.h"
#include "FirstInProcess.h"
#include "SFSE/API.h"
#include "SFSE/Text.h"
#include "win32.h"
// after windows.h
#include <shlobj.h>

namespace SFSE::log {

namespace {

constexpr const char* logger_name = "global";
constexpr const char* line_pattern = "[%T.%e] [%=5t] [%L] %v";
constexpr const char* logs_below_documents = R"(My Games\Starfield\SFSE\Logs)";

// Owns the path buffer the shell hands out.
class ShellString {
 public:
  ShellString() = default;
  ShellString(const ShellString&) = delete;
  ShellString& operator=(const ShellString&) = delete;
  ~ShellString() {
    if (text_ != nullptr) {
      ::CoTaskMemFree(text_);
    }
  }
  PWSTR* receiver() noexcept { return &text_; }
  [[nodiscard]] const wchar_t* get() const noexcept { return text_; }

 private:
  PWSTR text_ = nullptr;
};

// A format string and its arguments, formatted only when the logger formats the
// record, so a format error is handled by the logger's own error handler.
struct deferred_message {
  fmt::string_view format;
  fmt::format_args arguments;
};

constexpr spdlog::level::level_enum to_spdlog(level lvl) noexcept {
  return static_cast<spdlog::level::level_enum>(lvl);
}

// Every copy of the plug-in in a process writes to the one log, and only the
// first empties it: each game start begins a fresh log, and no copy wipes out
// the lines of another. When that can't be told, the log is emptied.
// A copy of a release that leaves no event is found by its exported record.
bool first_log_in_process(const std::string& file_name) {
  return SFSE::detail::first_in_process(file_name) && SFSE::detail::other_loaded_copies(plugin_name()).empty();
}

// The copies' lines go into one file through handles of their own: each line is
// written and flushed under a mutex they share, so that none cuts into another.
std::atomic<HANDLE> shared_writes = nullptr;
constexpr DWORD longest_wait_for_writes_ms = 1000;

}  // namespace

}  // namespace SFSE::log

template <>
struct fmt::formatter<SFSE::log::deferred_message> {
  constexpr auto parse(format_parse_context& context) { return context.begin(); }
  auto format(const SFSE::log::deferred_message& message, format_context& context) const {
    return fmt::vformat_to(context.out(), message.format, message.arguments);
  }
};

namespace SFSE::log {

static_assert(static_cast<int>(spdlog::level::critical) == static_cast<int>(level::critical));
static_assert(static_cast<int>(spdlog::level::off) == static_cast<int>(level::off));

std::optional<std::filesystem::path> log_directory() {
  ShellString documents;
  const HRESULT status = ::SHGetKnownFolderPath(FOLDERID_Documents, 0, nullptr, documents.receiver());
  if (documents.get() == nullptr || status != S_OK) {
    write(level::err, "failed to get known folder path");
    return std::nullopt;
  }
  return std::filesystem::path(documents.get()) / logs_below_documents;
}

void setup() noexcept {
  try {
    const auto directory = log_directory();
    if (!directory) {
      return;
    }
    const std::filesystem::path file = *directory / fmt::format("{}.log", plugin_name());

    std::shared_ptr<spdlog::sinks::sink> file_sink;
    try {
      // The folders come first: the dependency's own folder creation stops at
      // the "\\?" of an extended-length path.
      std::filesystem::create_directories(*directory);
      const std::string file_name = SFSE::to_utf8(file.filename().wstring()).value_or("log");
      const bool empty_it = first_log_in_process(file_name);
      shared_writes = SFSE::detail::shared_mutex_in_process(file_name + ".writes");
      file_sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.wstring(), empty_it);
    } catch (const std::exception& error) {
      // Never stop the game over its log: the console logger carries on.
      write(level::err, "failed to open the log file, logging to the console instead: {}", error.what());
      return;
    }
    auto debugger_sink = std::make_shared<detail::debugger_output_sink_mt>();

    auto logger = std::make_shared<spdlog::logger>(logger_name, spdlog::sinks_init_list{file_sink, debugger_sink});
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::info);
    spdlog::set_default_logger(std::move(logger));
    spdlog::set_pattern(line_pattern, spdlog::pattern_time_type::local);
  } catch (const std::exception& error) {
    write(level::err, "failed to set up the log: {}", error.what());
  }
}

namespace detail {

bool enabled(level lvl) noexcept { return spdlog::default_logger_raw()->should_log(to_spdlog(lvl)); }

void write_record(level lvl, const std::source_location& location, fmt::string_view format,
                  fmt::format_args arguments) noexcept {
  // A log line never waits long: after the wait it is written anyway.
  HANDLE writes = shared_writes.load();
  const DWORD waited = writes != nullptr ? ::WaitForSingleObject(writes, longest_wait_for_writes_ms) : WAIT_FAILED;
  const bool owned = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
  try {
    spdlog::default_logger_raw()->log(
        spdlog::source_loc{location.file_name(), static_cast<int>(location.line()), location.function_name()},
        to_spdlog(lvl), "{}", deferred_message{format, arguments});
  } catch (...) {
    // The logger handles its own errors; this only keeps the no-throw promise.
  }
  if (owned) {
    ::ReleaseMutex(writes);
  }
}

}  // namespace detail

}  // namespace SFSE::log
