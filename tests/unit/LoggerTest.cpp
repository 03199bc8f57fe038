#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ImportPatch.h"
#include "KnownPaths.h"
#include "SFSE/API.h"
#include "SFSE/Logger.h"
#include "win32.h"

namespace {

// Counts how often the formatter was asked to print it.
struct FormatCounter {
  int* formatted;
};

}  // namespace

template <>
struct fmt::formatter<FormatCounter> {
  constexpr auto parse(format_parse_context& context) { return context.begin(); }
  auto format(const FormatCounter& counter, format_context& context) const {
    ++*counter.formatted;
    return fmt::format_to(context.out(), "counted");
  }
};

namespace {

constexpr const char* copy_name = "velstrand-logger-test";

using create_file_t = HANDLE WINAPI(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
// The system's own, not this program's import of it, which the test redirects.
create_file_t* const system_create_file = reinterpret_cast<create_file_t*>(
    reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "CreateFileW")));
int log_opens = 0;

HANDLE WINAPI counted_create_file(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                  DWORD disposition, DWORD attributes, HANDLE template_file) {
  if (std::wstring_view(path).ends_with(L".log")) {
    ++log_opens;
  }
  return system_create_file(path, access, share, security, disposition, attributes, template_file);
}

// Which copy of the plug-in in its process a log belongs to.
enum class copy_kind { first, after_one_that_emptied_the_log, after_one_that_could_not };

// In a death test's child: the log of a copy of the plug-in over a log an
// earlier start left; one line of its own, a line another copy's handle writes
// meanwhile, one more line of its own. Says how often the log was opened and
// what it holds, each line's level letter and message alone.
void log_as_a_copy(copy_kind kind) {
  SFSE::detail::HostContext::instance().name = copy_name;
  const auto path = plugin_log_path(copy_name);
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << "[18:42:07.512] [ 4120] [I] a line of an earlier start\r\n";
  if (kind != copy_kind::first) {
    // The event an earlier copy leaves before its log opens, set once it emptied the log.
    const std::wstring event = L"Local\\" + path.filename().wstring() + L"-" + std::to_wstring(::GetCurrentProcessId());
    const HANDLE marker = ::CreateEventW(nullptr, TRUE, FALSE, event.c_str());
    if (kind == copy_kind::after_one_that_emptied_the_log) ::SetEvent(marker);
  }
  if (!patch_import(own_module(), "KERNEL32.dll", "CreateFileW", replacing_with(&counted_create_file))) {
    std::fprintf(stderr, "CreateFileW is not imported\n");
    std::exit(1);
  }
  SFSE::log::setup();
  patch_import(own_module(), "KERNEL32.dll", "CreateFileW", replacing_with(system_create_file));
  SFSE::log::write(SFSE::log::level::info, "a line of this copy");
  std::ofstream(path, std::ios::binary | std::ios::app) << "[18:42:08.000] [ 4120] [I] a line of another copy\r\n";
  SFSE::log::write(SFSE::log::level::info, "another line of this copy");

  std::string lines;
  std::ifstream log(path, std::ios::binary);
  for (std::string line; std::getline(log, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto level = line.find("] [", line.find("] [") + 1);
    const bool record = level != std::string::npos && line.size() > level + 6;
    lines += (lines.empty() ? "" : "; ") + (record ? line[level + 3] + (": " + line.substr(level + 6)) : line);
  }
  std::fprintf(stderr, "log opens: %d; lines: %s\n", log_opens, lines.c_str());
  std::exit(0);
}

TEST(LogDeathTest, ACopyOpensItsLogOnceEmptiedUnlessAnEarlierCopyDidAndWritesEachLineAtTheEnd) {
  struct Case {
    copy_kind kind;
    const char* what;
    const char* summary;
  };
  const Case cases[] = {
      {copy_kind::first, "the first copy",
       "^log opens: 1; lines: I: a line of this copy; I: a line of another copy; I: another line of this copy\n"},
      {copy_kind::after_one_that_emptied_the_log, "a later copy",
       "^log opens: 1; lines: I: a line of an earlier start; I: a line of this copy; I: a line of another copy; "
       "I: another line of this copy\n"},
      // The first copy could not open the log, so this one empties it, and says so.
      {copy_kind::after_one_that_could_not, "a later copy that finds no mark",
       "^log opens: 1; lines: W: the log was emptied late: the plug-in's first load in this game could not open "
       "it; I: a line of this copy; I: a line of another copy; I: another line of this copy\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(log_as_a_copy(c.kind), testing::ExitedWithCode(0), c.summary);
  }
}

using write_file_t = BOOL WINAPI(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
write_file_t* const system_write_file = reinterpret_cast<write_file_t*>(
    reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "WriteFile")));

// A disk that is full (system error 112): the write fails, or takes one byte less.
BOOL WINAPI failing_write_file(HANDLE, LPCVOID, DWORD, LPDWORD written, LPOVERLAPPED) {
  ::SetLastError(ERROR_DISK_FULL);
  *written = 0;
  return FALSE;
}
BOOL WINAPI short_write_file(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) {
  const BOOL done = system_write_file(file, data, size - 1, written, overlapped);
  ::SetLastError(ERROR_DISK_FULL);
  return done;
}

// In a death test's child: a line the log file does not take whole; then says
// that the caller went on.
void log_a_line_the_file_refuses(write_file_t* write_file) {
  SFSE::detail::HostContext::instance().name = copy_name;
  std::filesystem::create_directories(plugin_log_path(copy_name).parent_path());
  SFSE::log::setup();
  patch_import(own_module(), "KERNEL32.dll", "WriteFile", replacing_with(write_file));
  SFSE::log::write(SFSE::log::level::info, "a line the disk has no room for");
  patch_import(own_module(), "KERNEL32.dll", "WriteFile", replacing_with(system_write_file));
  std::fprintf(stderr, "the caller goes on\n");
  std::exit(0);
}

TEST(LogDeathTest, AWriteTheLogFileRefusesIsReportedByTheLogLibrary) {
  struct Case {
    const char* what;
    write_file_t* write_file;
  };
  const Case cases[] = {{"a failed write", &failing_write_file}, {"a write one byte short", &short_write_file}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(log_a_line_the_file_refuses(c.write_file), testing::ExitedWithCode(0),
                "LOG ERROR.*failed writing to the log file: system error 112 .*\n"
                "the caller goes on\n");
  }
}

// The process's logger here is the logging library's initial one, at level info.
TEST(Log, RecordsBelowInfoAreDroppedWithoutFormatting) {
  int formatted = 0;
  SFSE::log::write(SFSE::log::level::trace, "{}", FormatCounter{&formatted});
  SFSE::log::write(SFSE::log::level::debug, "{}", FormatCounter{&formatted});
  EXPECT_EQ(formatted, 0);
  SFSE::log::write(SFSE::log::level::info, "{}", FormatCounter{&formatted});
  EXPECT_EQ(formatted, 1);
}

TEST(Log, AFormatErrorIsHandledInsideTheLoggerAndTheCallerGoesOn) {
  testing::internal::CaptureStderr();
  SFSE::log::write(SFSE::log::level::err, fmt::runtime("an undoubled { brace"));
  const std::string reported = testing::internal::GetCapturedStderr();
  EXPECT_NE(reported.find("LOG ERROR"), std::string::npos) << reported;
}

}  // namespace
