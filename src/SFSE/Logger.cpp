#include "SFSE/Logger.h"

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/wincolor_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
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
// asks the system about a console. The console logger is kept for the whole
// process: a line may still be going through it when the log takes its place.
std::mutex console_logger_lock;
std::shared_ptr<spdlog::logger> console_logger;

spdlog::logger& current_logger() {
  if (spdlog::logger* logger = spdlog::default_logger_raw()) {
    return *logger;
  }
  const std::lock_guard guard(console_logger_lock);
  if (spdlog::default_logger_raw() == nullptr) {
    console_logger = std::make_shared<spdlog::logger>("", std::make_shared<spdlog::sinks::wincolor_stdout_sink_mt>());
    spdlog::set_default_logger(console_logger);
  }
  return *spdlog::default_logger_raw();
}

// The log file, where every copy of the plug-in in a game process writes, and
// the name of the copies' mark in the process that the log was emptied.
struct log_place {
  std::wstring path;
  std::filesystem::path directory;
  std::string file_name;
};

// Every copy of the plug-in in a process writes to the one log, and only the
// first empties it: each game start begins a fresh log, and no copy wipes out
// the lines of another. When that can't be told, the log is emptied. A copy of
// a release that leaves no mark is found by its exported record: it emptied the
// log at its load, and this copy marks that for the copies after it.
bool first_log_in_process(const std::string& file_name) {
  if (!SFSE::detail::first_in_process(file_name)) {
    return false;
  }
  if (!SFSE::detail::other_loaded_copies(plugin_name()).empty()) {
    SFSE::detail::mark_done_in_process(file_name);
    return false;
  }
  return true;
}

// Every line goes into the file through a handle of its writer's own, within a
// mutex named after the file that every writer of it takes, in any process, so
// that no line cuts into another and none lands where another one was.
std::atomic<HANDLE> shared_writes = nullptr;
constexpr DWORD longest_wait_for_writes_ms = 1000;

// Holds the writes mutex for a scope. A line never waits long: after the wait
// it is written anyway. A mutex whose owner ended without letting go is taken.
class writes_held {
 public:
  writes_held() noexcept : mutex_(shared_writes.load()) {
    const DWORD waited = mutex_ != nullptr ? ::WaitForSingleObject(mutex_, longest_wait_for_writes_ms) : WAIT_FAILED;
    owned_ = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
  }
  writes_held(const writes_held&) = delete;
  writes_held& operator=(const writes_held&) = delete;
  ~writes_held() {
    if (owned_) {
      ::ReleaseMutex(mutex_);
    }
  }

 private:
  HANDLE mutex_;
  bool owned_ = false;
};

std::string system_error_text(DWORD code) {
  return fmt::format("system error {} ({})", code, std::system_category().message(static_cast<int>(code)));
}

// Writes each line whole at the file's end, after whatever another writer put
// there meanwhile, through a handle that can also empty the file, so no handle
// that only appends: each line moves to the end first, within the writes
// mutex, and goes out in one write (an explicit end-of-file offset would cost
// Wine another request to its server).
class log_file_sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit log_file_sink(HANDLE file) : file_(file) {}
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
  HANDLE file_;
};

HANDLE open_file(const std::wstring& path, bool empty_it) {
  return ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       empty_it ? CREATE_ALWAYS : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The log opened for this copy, within the writes mutex: written on after the
// lines of this start when a copy in this process marked that it emptied the
// log; otherwise emptied, and marked so. `first` tells the first copy in the
// process at its load; any other that empties the log does so late, and says
// why in a line of its own.
struct opened_log {
  HANDLE file;
  bool emptied_late;
};

opened_log open_for_this_start(const log_place& place, bool first) {
  const writes_held held;
  const bool emptied_already = !first && SFSE::detail::done_in_process(place.file_name);
  HANDLE file = open_file(place.path, !emptied_already);
  if (file == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_PATH_NOT_FOUND) {
    // The folders are made only when the file can't be had for the want of
    // them, and by the standard library, which walks an extended-length path too.
    std::filesystem::create_directories(place.directory);
    file = open_file(place.path, !emptied_already);
  }
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    throw std::runtime_error(fmt::format("{}: {}", SFSE::to_utf8(place.path).value_or("?"), system_error_text(error)));
  }
  if (!emptied_already) {
    SFSE::detail::mark_done_in_process(place.file_name);
  }
  return {file, !first && !emptied_already};
}

void use_log_file(HANDLE file) {
  auto file_sink = std::make_shared<log_file_sink>(file);
  auto debugger_sink = std::make_shared<detail::debugger_output_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>(logger_name, spdlog::sinks_init_list{file_sink, debugger_sink});
  logger->set_level(spdlog::level::info);
  logger->set_pattern(line_pattern, spdlog::pattern_time_type::local);
  spdlog::set_default_logger(std::move(logger));
}

void say_emptied_late() {
  write(level::warn, "the log was emptied late: the plug-in's first load in this game could not open it");
}

// A log this copy could not open at its load (another program held it, say):
// tried again before each later line, until it opens.
std::mutex unopened_lock;
std::optional<log_place> unopened;
std::atomic<bool> log_unopened = false;

void open_late() noexcept {
  bool emptied_late = false;
  try {
    const std::lock_guard guard(unopened_lock);
    if (!unopened) {
      return;
    }
    const opened_log log = open_for_this_start(*unopened, false);
    unopened.reset();
    log_unopened = false;
    use_log_file(log.file);
    emptied_late = log.emptied_late;
  } catch (...) {
    return;  // not yet: the line goes to the console
  }
  if (emptied_late) {
    say_emptied_late();
  }
}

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
    log_place place{.path = (*directory / SFSE::to_utf16(file_name).value_or(L"log")).wstring(),
                    .directory = *directory,
                    .file_name = file_name};
    const bool first = first_log_in_process(file_name);
    if (const auto name = detail::writes_mutex_name(place.path)) {
      shared_writes = ::CreateMutexW(nullptr, FALSE, name->c_str());
    }
    try {
      const opened_log log = open_for_this_start(place, first);
      use_log_file(log.file);
      if (log.emptied_late) {
        say_emptied_late();
      }
    } catch (const std::exception& error) {
      // Never stop the game over its log: the console logger carries on, and
      // the log is tried again at the next line.
      write(level::err, "failed to open the log file, logging to the console instead: {}", error.what());
      const std::lock_guard guard(unopened_lock);
      unopened = std::move(place);
      log_unopened = true;
    }
  } catch (const std::exception& error) {
    write(level::err, "failed to set up the log: {}", error.what());
  }
}

namespace detail {

std::optional<std::wstring> writes_mutex_name(const std::wstring& path) {
  const DWORD size = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  std::wstring full(size, L'\0');
  const DWORD length = size == 0 ? 0 : ::GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
  if (length == 0 || length >= size) {
    return std::nullopt;
  }
  // Windows tells file names apart regardless of case.
  const int upper_length = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, full.data(),
                                           static_cast<int>(length), nullptr, 0, nullptr, nullptr, 0);
  std::wstring upper(static_cast<std::size_t>(std::max(upper_length, 0)), L'\0');
  if (upper_length <= 0 ||
      ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, full.data(), static_cast<int>(length), upper.data(),
                      upper_length, nullptr, nullptr, 0) != upper_length) {
    return std::nullopt;
  }
  // FNV-1a over the path's UTF-16 bytes: a name holds no backslash past its namespace.
  std::uint64_t hash = 0xCBF29CE484222325;
  for (const wchar_t unit : upper) {
    for (const unsigned byte : {unit & 0xFFu, (unit >> 8) & 0xFFu}) {
      hash = (hash ^ byte) * 0x100000001B3;
    }
  }
  return SFSE::to_utf16(fmt::format(R"(Local\velstrand-log-writes-{:016X})", hash));
}

bool enabled(level lvl) noexcept {
  try {
    return current_logger().should_log(to_spdlog(lvl));
  } catch (...) {
    return false;  // no console logger could be made: nowhere to write
  }
}

namespace {

// Writes one record through `log`, within the writes mutex.
template <class Log>
void write_shared(Log log) noexcept {
  const writes_held held;
  if (log_unopened) {
    open_late();
  }
  try {
    log(current_logger());
  } catch (...) {
    // The logger handles its own errors; this only keeps the no-throw promise.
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
