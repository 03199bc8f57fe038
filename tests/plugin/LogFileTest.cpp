// The log of a game start: it holds this start's lines only, even when another
// program held the file as the plug-in first opened it; and game processes that
// write one log at once lose no line and cut none.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "GameRun.h"
#include "Handle.h"
#include "win32.h"

namespace {

std::vector<std::string> logged_lines() {
  std::vector<std::string> lines;
  for (const LogRecord& record : read_log_records()) {
    lines.push_back(std::string(1, record.level) + ": " + record.message);
  }
  return lines;
}

TEST(LogFile, ALogHeldAtTheFirstLoadIsEmptiedByTheNextCopyThatOpensItAndHoldsOnlyThisStart) {
  const std::string emptied_late =
      "W: the log was emptied late: the plug-in's first load in this game could not open it";
  const std::string another_copy = "W: another copy of Velstrand installed the quit fix: Velstrand (1).dll";
  struct Case {
    const char* what;
    int copies;
    std::vector<std::string> expected;  // a line ending in "..." stands for the lines that start so
  };
  const Case cases[] = {
      // The only copy opens the log at its next line, the installed one.
      {"one copy", 1, {emptied_late, "I: <installed>"}},
      // The second copy opens it at its load; the first writes on after its lines.
      {"two copies", 2, {emptied_late, "I: Velstrand v4.1.0.0", "I: <installed>", another_copy + "..."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto folder = fresh_game_folder();
    const auto plugins = address_library_in(folder).parent_path();
    std::filesystem::create_directories(plugins);
    std::vector<std::wstring> flags = {L"--write-addrlib", L"--hold-log-during-first-load", L"--quit-after", L"0"};
    for (const char* file : {"Velstrand (1).dll", "Velstrand.dll"}) {
      if (static_cast<int>(flags.size()) >= 4 + 2 * c.copies) break;
      std::filesystem::copy_file(plugin_path(), plugins / file);
      flags.insert(flags.end(), {L"--plugin", (plugins / file).wstring()});
    }
    std::filesystem::create_directories(velstrand_log().parent_path());
    std::ofstream(velstrand_log(), std::ios::binary) << "[18:42:07.512] [ 4120] [I] a line of an earlier start\r\n";

    const auto run = run_process(binary_folder() / "simgame.exe", flags, folder);
    EXPECT_EQ(run.exit_code, 0u) << run.output;
    expect_fixed_quits(run, 1);
    // The first copy's load found the file held: its first lines went to the console.
    EXPECT_EQ(run.lines_starting_with("host: the plug-in's log is held, shared with nothing, during its load").size(),
              1u)
        << run.output;
    EXPECT_NE(run.output.find("failed to open the log file, logging to the console instead: "), std::string::npos)
        << run.output;

    const std::string installed = "I: " + installed_line(address_library_in(folder), "1.14.74.0",
                                                         plugin_build_text(plugins / "Velstrand (1).dll"));
    const auto lines = logged_lines();
    ASSERT_EQ(lines.size(), c.expected.size()) << run.output;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string& expected = c.expected[i] == "I: <installed>" ? installed : c.expected[i];
      if (expected.ends_with("...")) {
        EXPECT_TRUE(lines[i].starts_with(expected.substr(0, expected.size() - 3))) << lines[i];
      } else {
        EXPECT_EQ(lines[i], expected);
      }
    }
  }
}

// A named semaphore and event of the test's own, for the writers to meet at.
struct Meeting {
  std::wstring name = L"velstrand-log-writers-" + std::to_wstring(::GetCurrentProcessId());
  Handle ready{::CreateSemaphoreW(nullptr, 0, 16, (name + L"-ready").c_str())};
  Handle go{::CreateEventW(nullptr, TRUE, FALSE, (name + L"-go").c_str())};
};

TEST(LogFile, GameProcessesWritingOneLogAtOnceLoseNoLineAndCutNone) {
  constexpr unsigned long lines_each = 4000;
  const auto log = plugin_log_path("LogWriter");
  std::error_code ignored;
  std::filesystem::remove(log, ignored);
  const Meeting meeting;
  ASSERT_NE(meeting.ready.get(), nullptr);
  ASSERT_NE(meeting.go.get(), nullptr);

  const auto folder = fresh_game_folder();
  const auto write_lines = [&] {
    return run_process(
        binary_folder() / "simgame.exe",
        {L"--plugin", (binary_folder() / "log_writer_plugin.dll").wstring(), L"--no-messages"}, folder,
        {L"VELSTRAND_LOG_LINES=" + std::to_wstring(lines_each), L"VELSTRAND_LOG_MEETING=" + meeting.name});
  };
  ProcessResult runs[2];
  std::thread other([&] { runs[1] = write_lines(); });
  std::thread one([&] { runs[0] = write_lines(); });
  // Both logs open (and emptied) before either writes a line.
  for (int i = 0; i < 2; ++i) {
    if (::WaitForSingleObject(meeting.ready.get(), 60000) != WAIT_OBJECT_0) break;
  }
  ::SetEvent(meeting.go.get());
  one.join();
  other.join();
  if (!started_together({{"the first writing process", &runs[0]}, {"the second writing process", &runs[1]}},
                        "log-writer: ready")) {
    return;
  }
  for (const ProcessResult& run : runs) {
    const auto wrote = run.lines_starting_with("log-writer: wrote ");
    ASSERT_EQ(wrote.size(), 1u) << run.output;
    double ms = 0;
    std::sscanf(wrote[0].c_str(), "log-writer: wrote %*lu lines in %lf ms", &ms);
    std::printf("%s (%.1f us a line, with another process writing)\n", wrote[0].c_str(), ms * 1000 / lines_each);
  }

  bool well_formed = false;
  const auto records = read_log_records(log, &well_formed);
  EXPECT_TRUE(well_formed) << read_lines(log).size() << " lines, some of them not whole";
  // Each process's lines, every one of them once and in its order.
  std::map<unsigned long, std::vector<unsigned long>> numbers_by_process;
  const std::regex line(R"(line (\d+) of process (\d+))");
  for (const LogRecord& record : records) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(record.message, match, line)) << record.message;
    numbers_by_process[std::stoul(match[2])].push_back(std::stoul(match[1]));
  }
  ASSERT_EQ(numbers_by_process.size(), 2u) << records.size() << " lines";
  for (const auto& [process, numbers] : numbers_by_process) {
    SCOPED_TRACE("process " + std::to_string(process));
    EXPECT_EQ(numbers.size(), lines_each);
    std::size_t first_out_of_place = 0;
    while (first_out_of_place < numbers.size() && numbers[first_out_of_place] == first_out_of_place) {
      ++first_out_of_place;
    }
    EXPECT_EQ(first_out_of_place, numbers.size()) << "the first line out of its place";
  }
}

}  // namespace
