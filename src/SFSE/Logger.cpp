#include "SFSE/Logger.h"

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/wincolor_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>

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
constexpr const wchar_t* logs_below_documents = LR"(My Games\Starfield\SFSE\Logs)";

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

// Lines go to the default logger: this start's log once it is open; before
// that, or when it can't be had, the console's, as the logging library would
// make it. Made at its first use only, so that a load whose log opens never
// asks the system about a console.
std::mutex console_logger_lock;

spdlog::logger& current_logger() {
  if (spdlog::logger* logger = spdlog::default_logger_raw()) {
    return *logger;
  }
  const std::lock_guard guard(console_logger_lock);
  if (spdlog::default_logger_raw() == nullptr) {
    spdlog::set_default_logger(
        std::make_shared<spdlog::logger>("", std::make_shared<spdlog::sinks::wincolor_stdout_sink_mt>()));
  }
  return *spdlog::default_logger_raw();
}

// Every copy of the plug-in in a process writes to the one log, and only the
// first empties it: each game start begins a fresh log, and no copy wipes out
// the lines of another. When that can't be told, the log is emptied.
// A copy of a release that leaves no event is found by its exported record.
bool first_log_in_process(const std::string& file_name) {
  return SFSE::detail::first_in_process(file_name) && SFSE::detail::other_loaded_copies(plugin_name()).empty();
}

// The copies' lines go into one file through handles of their own: each line is
// written under a mutex they share, so that none cuts into another.
std::atomic<HANDLE> shared_writes = nullptr;
constexpr DWORD longest_wait_for_writes_ms = 1000;

std::string system_error_text(DWORD code) {
  return fmt::format("system error {} ({})", code, std::system_category().message(static_cast<int>(code)));
}

// The log file through one handle of this copy's own, opened once: emptied
// when this copy is the first, and every line written whole at the file's end,
// after whatever another copy wrote meanwhile. The first copy's handle must be
// able to empty the file, so it is no handle that only appends: each line moves
// to the end first, within the copies' shared mutex, and goes out in one write
// (an explicit end-of-file offset would cost Wine another request to its server).
class log_file_sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  log_file_sink(const std::wstring& path, const std::filesystem::path& directory, bool empty_it)
      : file_(open(path, empty_it)) {
    if (file_ == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_PATH_NOT_FOUND) {
      // The folders are made only when the file can't be had for the want of
      // them, and by the standard library, which walks an extended-length path too.
      std::filesystem::create_directories(directory);
      file_ = open(path, empty_it);
    }
    if (file_ == INVALID_HANDLE_VALUE) {
      const DWORD error = ::GetLastError();
      throw std::runtime_error(fmt::format("{}: {}", SFSE::to_utf8(path).value_or("?"), system_error_text(error)));
    }
  }
  log_file_sink(const log_file_sink&) = delete;
  log_file_sink& operator=(const log_file_sink&) = delete;
  ~log_file_sink() override { ::CloseHandle(file_); }

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    spdlog::memory_buf_t line;
    formatter_->format(message, line);
    DWORD written = 0;
    if (!::SetFilePointerEx(file_, LARGE_INTEGER{}, nullptr, FILE_END) ||
        !::WriteFile(file_, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) ||
        written != line.size()) {
      const DWORD error = ::GetLastError();
      throw spdlog::spdlog_ex(fmt::format("failed writing to the log file: {}", system_error_text(error)));
    }
  }

  // Nothing waits in a buffer: each line went to the system whole.
  void flush_() override {}

 private:
  static HANDLE open(const std::wstring& path, bool empty_it) {
    return ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         empty_it ? CREATE_ALWAYS : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  }

  HANDLE file_;
};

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
    const std::string file_name = fmt::format("{}.log", plugin_name());
    const std::wstring path = (*directory / SFSE::to_utf16(file_name).value_or(L"log")).wstring();

    std::shared_ptr<spdlog::sinks::sink> file_sink;
    try {
      const bool empty_it = first_log_in_process(file_name);
      shared_writes = SFSE::detail::shared_mutex_in_process(file_name + ".writes");
      file_sink = std::make_shared<log_file_sink>(path, *directory, empty_it);
    } catch (const std::exception& error) {
      // Never stop the game over its log: the console logger carries on.
      write(level::err, "failed to open the log file, logging to the console instead: {}", error.what());
      return;
    }
    auto debugger_sink = std::make_shared<detail::debugger_output_sink_mt>();

    auto logger = std::make_shared<spdlog::logger>(logger_name, spdlog::sinks_init_list{file_sink, debugger_sink});
    logger->set_level(spdlog::level::info);
    logger->set_pattern(line_pattern, spdlog::pattern_time_type::local);
    spdlog::set_default_logger(std::move(logger));
  } catch (const std::exception& error) {
    write(level::err, "failed to set up the log: {}", error.what());
  }
}

namespace detail {

bool enabled(level lvl) noexcept {
  try {
    return current_logger().should_log(to_spdlog(lvl));
  } catch (...) {
    return false;  // no console logger could be made: nowhere to write
  }
}

namespace {

// Writes one record through `log`, within the copies' shared mutex.
template <class Log>
void write_shared(Log log) noexcept {
  // A log line never waits long: after the wait it is written anyway.
  HANDLE writes = shared_writes.load();
  const DWORD waited = writes != nullptr ? ::WaitForSingleObject(writes, longest_wait_for_writes_ms) : WAIT_FAILED;
  const bool owned = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
  try {
    log(current_logger());
  } catch (...) {
    // The logger handles its own errors; this only keeps the no-throw promise.
  }
  if (owned) {
    ::ReleaseMutex(writes);
  }
}

spdlog::source_loc source_of(const std::source_location& location) noexcept {
  return {location.file_name(), static_cast<int>(location.line()), location.function_name()};
}

}  // namespace

void write_record(level lvl, const std::source_location& location, fmt::string_view format,
                  fmt::format_args arguments) noexcept {
  write_shared([&](spdlog::logger& logger) {
    logger.log(source_of(location), to_spdlog(lvl), "{}", deferred_message{format, arguments});
  });
}

void write_text(level lvl, const std::source_location& location, std::string_view text) noexcept {
  write_shared([&](spdlog::logger& logger) {
    logger.log(source_of(location), to_spdlog(lvl), spdlog::string_view_t(text.data(), text.size()));
  });
}

}  // namespace detail

}  // namespace SFSE::log
