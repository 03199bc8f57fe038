// The shared address table among game processes: a second game process that
// gets to the table while the first is still filling it waits for it, and a
// table that can't serve (unfinished, empty, lacking an ID, or a name held by
// something else) gives way to a table in the plug-in's own memory, with one
// warning line, and the game starts.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include "GameRun.h"
#include "SFSE/Text.h"
#include "win32.h"

namespace {

constexpr unsigned long ended_in_fill_exit_code = 9;  // the host's, with --hold-table-fill opened-then-end

const std::string table_name = "AddressLibrary-Offsets-v2-1-14-74-0-1";
constexpr std::uint64_t header_size = 39;  // the game's library: "simgame" as its name

// The one line of a table that is not used, with the reason as a pattern.
std::regex own_table_line(const std::string& reason) {
  return std::regex("the shared address table " + table_name + " is not used: " + reason +
                    "; the address library is read into this plug-in's own memory");
}

std::vector<std::string> lines_of_level(const std::vector<LogRecord>& records, char level) {
  std::vector<std::string> lines;
  for (const LogRecord& record : records) {
    if (record.level == level) lines.push_back(record.message);
  }
  return lines;
}

// Checks a log's warning lines: exactly one that matches `reason`, or none; and no error line.
void expect_warnings(const std::vector<LogRecord>& records, const std::optional<std::string>& reason,
                     const std::string& what) {
  const auto warnings = lines_of_level(records, 'W');
  EXPECT_TRUE(lines_of_level(records, 'E').empty()) << what;
  if (!reason) {
    EXPECT_TRUE(warnings.empty()) << what << ": " << (warnings.empty() ? "" : warnings[0]);
    return;
  }
  ASSERT_EQ(warnings.size(), 1u) << what;
  EXPECT_TRUE(std::regex_match(warnings[0], own_table_line(*reason))) << what << ": " << warnings[0];
}

// What the plug-in read from files during its load, by the host's count.
std::uint64_t bytes_read(const ProcessResult& run) {
  const auto lines = run.lines_starting_with("host: the plug-in read ");
  unsigned long long bytes = 0;
  return lines.size() == 1 && std::sscanf(lines[0].c_str(), "host: the plug-in read %llu", &bytes) == 1 ? bytes : 0;
}

// Where the first line starting with `prefix` comes in the run's output, or npos.
std::size_t place_of(const ProcessResult& run, const std::string& prefix) {
  const auto found = run.output.find("\n" + prefix);
  return found == std::string::npos ? found : found + 1;
}

ProcessResult run_in(const std::filesystem::path& folder, std::vector<std::wstring> flags) {
  flags.insert(flags.begin(), {L"--plugin", plugin_path().wstring()});
  return run_process(binary_folder() / "simgame.exe", flags, folder);
}

enum class reads { header_only, whole_file };

struct PairCase {
  const char* what;
  std::vector<std::wstring> hold;             // how the first process holds its fill
  bool first_ends;                            // in the middle of the fill, as a crash would
  std::optional<std::string> second_warning;  // the reason the second doesn't use the table
  reads second_reads;
  const char* second_comes_first;  // of the second's host lines, the one before the other
  const char* second_comes_next;
  bool second_fills_anew = false;  // the table the first left unfinished
};

TEST(SharedTable, ASecondProcessWaitsForATableBeingFilledOrReadsItsOwn) {
  const PairCase cases[] = {
      {"the second opens the table in the middle of the fill: it waits, then uses the whole table",
       {L"--hold-table-fill", L"opened"},
       false,
       std::nullopt,
       reads::header_only,
       "host: the plug-in opened the shared table",
       "host: the plug-in waits after opening the shared table"},
      {"both find no table; the second finds the first's marker, waits, then uses the first's whole table",
       {L"--hold-table-fill", L"opened", L"--hold-before-mapping"},
       false,
       std::nullopt,
       reads::header_only,
       "host: the plug-in waits;",
       "host: the plug-in opened the shared table"},
      {"the first ends in the middle of the fill: the second fills it anew, and uses it",
       {L"--hold-table-fill", L"opened-then-end"},
       true,
       std::nullopt,
       reads::whole_file,
       "host: the plug-in opened the shared table",
       "host: the plug-in waits after opening the shared table",
       true},
      {"the first ends once it has marked the table, before it made it: the second makes it",
       {L"--hold-table-fill", L"opened-then-end", L"--hold-before-mapping"},
       true,
       std::nullopt,
       reads::whole_file,
       "host: the plug-in waits;",
       "host: SFSEPlugin_Load -> true"},
      {"the first stays in the middle of the fill longer than the second waits",
       {L"--hold-table-fill", L"second-done"},
       false,
       // Held as the table is made, before its stamp.
       "its marker " + table_name +
           "-BeingFilled is held by another program, or by a game process that has not "
           "stamped the table, after 3000 ms",
       reads::whole_file,
       "host: the plug-in opened the shared table",
       "host: the plug-in waits after opening the shared table"},
  };
  const auto first_log = plugin_log_path("Velstrand-first");
  const auto second_log = plugin_log_path("Velstrand-second");
  for (const PairCase& c : cases) {
    const auto folder = fresh_game_folder();
    ASSERT_EQ(run_simgame({L"--write-addrlib", L"--no-messages"}, folder).exit_code, 0u);
    std::filesystem::remove(first_log);
    std::filesystem::remove(second_log);
    auto first_flags = c.hold;
    first_flags.insert(first_flags.end(), {L"--quit-after", L"0", L"--log-name", L"Velstrand-first"});
    ProcessResult first;
    ProcessResult second;
    // Each waits for the other through the host's named events, so either may start first.
    std::thread holder([&] { first = run_in(folder, first_flags); });
    second = run_in(folder, {L"--open-held-table", L"--count-file-reads", L"--check-shared-table", L"--quit-after",
                             L"0", L"--log-name", L"Velstrand-second"});
    holder.join();

    SCOPED_TRACE(c.what);
    if (!started_together({{"the first game process", &first}, {"the second game process", &second}})) {
      continue;
    }
    // The two met: the first held its fill until the second's plug-in waited, or was done.
    EXPECT_EQ(first.lines_starting_with("host: the plug-in made the shared table").size(), 1u) << first.output;
    EXPECT_TRUE(first.lines_starting_with("host: no other game process came").empty()) << first.output;
    EXPECT_EQ(second.lines_starting_with("host: another game process holds the fill").size(), 1u) << second.output;
    const std::size_t before = place_of(second, c.second_comes_first);
    const std::size_t after = place_of(second, c.second_comes_next);
    EXPECT_TRUE(before != std::string::npos && after != std::string::npos && before < after) << second.output;

    // Whatever happened to the first, the table under the name is the library's whole.
    if (!c.second_warning) {
      EXPECT_EQ(second.lines_starting_with("host: the shared table matches a plain decode of the library: ").size(), 1u)
          << second.output;
    }
    EXPECT_EQ(second.exit_code, 0u) << second.output;
    EXPECT_EQ(second.output.find("messagebox:"), std::string::npos) << second.output;
    expect_fixed_quits(second, 1);
    const auto second_records = read_log_records(second_log);
    expect_warnings(second_records, c.second_warning, "second");
    const auto infos = lines_of_level(second_records, 'I');
    EXPECT_EQ(std::count_if(infos.begin(), infos.end(),
                            [](const std::string& line) {
                              return line == "the shared address table " + table_name +
                                                 " was left unfinished by a game process that ended; this plug-in "
                                                 "fills it anew from the address library";
                            }),
              c.second_fills_anew ? 1 : 0);
    if (c.second_reads == reads::header_only) {
      EXPECT_EQ(bytes_read(second), header_size) << second.output;
    } else {
      EXPECT_GT(bytes_read(second), header_size + 4005) << second.output;  // every entry takes a byte at least
    }

    if (c.first_ends) {
      EXPECT_EQ(first.exit_code, ended_in_fill_exit_code) << first.output;
      EXPECT_EQ(first.lines_starting_with("host: the game process ends in the middle of the fill").size(), 1u);
    } else {
      EXPECT_EQ(first.exit_code, 0u) << first.output;
      expect_fixed_quits(first, 1);
      expect_warnings(read_log_records(first_log), std::nullopt, "first");
    }
  }
}

// A Velstrand filling the table is killed at a moment of its fill seen from
// outside its DLL: the decode half done, the decode done (for a library in
// reverse order, the sort about to begin; for a library sorted but for one
// late entry, the merge that moves it), or the sort under way. Whoever comes
// next, a game that waited for it or one that starts later while another
// program keeps the table, finds the table unfinished and fills it anew:
// every later reader of the name gets the library's whole table.
TEST(SharedTable, AFillerKilledAtAnyMomentOfItsFillLeavesATableTheNextGameFillsAnew) {
  enum class next { one_waiter, two_waiters, holder };
  struct KillCase {
    const wchar_t* order;
    const wchar_t* when;
    next comes;
  };
  const KillCase cases[] = {
      {L"sorted", L"half-written", next::one_waiter},    // in the decode
      {L"reversed", L"last-written", next::holder},      // the decode done, the sort to come
      {L"reversed", L"first-moved", next::two_waiters},  // in the sort
      {L"late-stray", L"last-written", next::holder},    // in the merge
      {L"late-stray", L"last-written", next::two_waiters},
  };
  // Large enough that each moment lasts long after the watcher sees it.
  const std::wstring filler = L"16000000";
  const auto games = fresh_game_folder();
  std::map<std::wstring, std::filesystem::path> folders;
  for (const KillCase& c : cases) {
    SCOPED_TRACE(SFSE::to_utf8(std::wstring(c.order) + L" " + c.when + L" " +
                               (c.comes == next::holder       ? L"holder"
                                : c.comes == next::one_waiter ? L"one"
                                                              : L"two"))
                     .value_or("?"));
    if (!folders.contains(c.order)) {
      folders[c.order] = games / c.order;
      std::filesystem::create_directories(folders[c.order]);
      const auto written = run_in(folders[c.order], {L"--write-addrlib", L"--addrlib-filler", filler,
                                                     L"--addrlib-order", c.order, L"--no-messages"});
      ASSERT_EQ(written.exit_code, 0u) << written.output;
    }
    const auto& folder = folders[c.order];
    // Each next game keeps a log of its own.
    const auto next_flags = [](std::size_t i) {
      return std::vector<std::wstring>{L"--open-held-table", L"--check-shared-table", L"--no-messages", L"--log-name",
                                       L"Velstrand-next" + std::to_wstring(i)};
    };
    ProcessResult killed;
    ProcessResult holder;
    std::vector<ProcessResult> nexts(c.comes == next::two_waiters ? 2 : 1);
    std::thread filling([&] {
      killed = run_in(folder, {L"--hold-table-fill", L"opened", L"--end-fill-at", c.when, L"--no-messages"});
    });
    if (c.comes == next::holder) {
      std::thread keeping([&] { holder = run_simgame({L"--keep-table-open", L"--no-messages"}, folder); });
      filling.join();  // the next game starts once the filler is gone
      nexts[0] = run_in(folder, next_flags(0));
      keeping.join();
      EXPECT_EQ(holder.lines_starting_with("host: the table is kept open").size(), 1u) << holder.output;
    } else {
      std::vector<std::thread> waiting;
      for (std::size_t i = 1; i < nexts.size(); ++i) {
        waiting.emplace_back([&, i] { nexts[i] = run_in(folder, next_flags(i)); });
      }
      nexts[0] = run_in(folder, next_flags(0));
      for (auto& thread : waiting) thread.join();
      filling.join();
    }
    EXPECT_EQ(killed.exit_code, ended_in_fill_exit_code) << killed.output;
    EXPECT_EQ(killed.lines_starting_with("host: the game process ends with its table").size(), 1u) << killed.output;
    std::size_t filled_anew = 0;
    for (std::size_t i = 0; i < nexts.size(); ++i) {
      const ProcessResult& run = nexts[i];
      EXPECT_EQ(run.exit_code, 0u) << run.output;
      EXPECT_EQ(run.lines_starting_with("host: the shared table matches a plain decode of the library: ").size(), 1u)
          << run.output;
      const auto records = read_log_records(plugin_log_path("Velstrand-next" + std::to_string(i)));
      expect_warnings(records, std::nullopt, "next");
      for (const auto& line : lines_of_level(records, 'I')) {
        filled_anew += line.find("was left unfinished by a game process that ended") != std::string::npos;
      }
    }
    EXPECT_EQ(filled_anew, 1u) << killed.output << holder.output << nexts[0].output;
  }
}

// Another game folder's game made the table from its own library, and another
// program keeps it. The table's stamp names the file it was made from, which
// is not this game's: the player's own file is read, and one line says the
// table was another game's; a place is blamed on the player's file only when
// that file gives it, whatever the other library gives.
TEST(SharedTable, ATableAnotherGameFolderMadeIsNotBlamedOnThePlayersFile) {
  const std::wstring elsewhere = L"110562=0x7FFF0000";
  struct FolderCase {
    const char* what;
    std::vector<std::wstring> library;  // the second game's library, besides the first's
    bool fixed;
    std::wstring other_entry = elsewhere;  // where the first game's library has one place
  };
  const FolderCase cases[] = {
      {"the player's library is right", {}, true},
      {"the player's library has the other's bytes", {L"--addrlib-entry", elsewhere}, false},
      // A place the other library gives that fits as well as the right one: the
      // game object's variable a pointer further on, in the same data section.
      {"the other's variable lies next to the right one", {}, true, L"881027=881027+8"},
  };
  const auto games = fresh_game_folder();
  for (const FolderCase& c : cases) {
    SCOPED_TRACE(c.what);
    const auto other = games / "other";
    const auto mine = games / "mine";
    for (const auto& folder : {other, mine}) {
      std::filesystem::remove_all(folder);
      std::filesystem::create_directories(folder);
    }
    ASSERT_EQ(run_in(other, {L"--write-addrlib", L"--addrlib-entry", c.other_entry, L"--no-messages"}).exit_code, 0u);
    std::vector<std::wstring> write = {L"--write-addrlib", L"--no-messages"};
    write.insert(write.end(), c.library.begin(), c.library.end());
    ASSERT_EQ(run_in(mine, write).exit_code, 0u);

    ProcessResult holder;
    std::thread keeping([&] { holder = run_simgame({L"--keep-table-open", L"--no-messages"}, other); });
    const auto first =
        run_in(other, {L"--hold-table-fill", L"opened", L"--quit-after", L"0", L"--log-name", L"Velstrand-other"});
    const auto run = run_in(mine, {L"--open-held-table", L"--quit-after", L"0", L"--log-name", L"Velstrand-mine"});
    keeping.join();
    EXPECT_EQ(holder.lines_starting_with("host: the table is kept open").size(), 1u) << holder.output;
    EXPECT_EQ(first.lines_starting_with("host: the plug-in made the shared table").size(), 1u) << first.output;
    EXPECT_EQ(run.lines_starting_with("host: the plug-in opened the shared table").size(), 1u) << run.output;

    const auto records = read_log_records(plugin_log_path("Velstrand-mine"));
    const auto errors = lines_of_level(records, 'E');
    const auto warnings = lines_of_level(records, 'W');
    ASSERT_EQ(warnings.size(), 1u) << run.output;
    EXPECT_TRUE(std::regex_match(
        warnings[0], own_table_line("another game process made it from another address library file than this game's")))
        << warnings[0];
    if (c.fixed) {
      expect_fixed_quits(run, 1);
      EXPECT_TRUE(errors.empty()) << errors[0];
    } else {
      ASSERT_EQ(errors.size(), 1u) << run.output;
      const auto line = read_stand_down(errors[0]);
      ASSERT_TRUE(line) << errors[0];
      EXPECT_EQ(line->reason.why, StandDown::Why::outside_image) << errors[0];
    }
  }
}

// A game of a folder whose library has more entries made the table, bigger
// than this game's, and ended before its first entry; this game waited for it.
// The table is not this game's to fill: its stamp would land on an entry of
// the other's, where any reader of the other's size takes it for one.
TEST(SharedTable, ABiggerTableAnotherFolderLeftUnfinishedIsNotWrittenInto) {
  const auto games = fresh_game_folder();
  const auto big = games / "big";
  const auto small = games / "small";
  for (const auto& [folder, filler] : {std::pair{big, L"4000"}, std::pair{small, L"1000"}}) {
    std::filesystem::create_directories(folder);
    ASSERT_EQ(run_in(folder, {L"--write-addrlib", L"--addrlib-filler", filler, L"--no-messages"}).exit_code, 0u);
  }
  constexpr std::uint64_t big_count = 4005;
  const auto small_log = plugin_log_path("Velstrand-small");
  std::filesystem::remove(small_log);

  // This process keeps the table once the big one made it, to read it after both ended.
  const HANDLE held = ::CreateEventW(nullptr, TRUE, FALSE, L"velstrand-simgame-fill-held");
  ASSERT_NE(held, nullptr);
  HANDLE table = nullptr;
  ProcessResult first;
  std::thread filling([&] {
    first = run_in(big, {L"--hold-table-fill", L"opened-then-end", L"--no-messages", L"--log-name", L"Velstrand-big"});
  });
  std::thread keeping([&] {
    if (::WaitForSingleObject(held, 10000) == WAIT_OBJECT_0) {
      table = ::OpenFileMappingW(FILE_MAP_READ, FALSE, SFSE::to_utf16(table_name).value_or(L"").c_str());
    }
  });
  keeping.join();
  const auto second = run_in(small, {L"--open-held-table", L"--quit-after", L"0", L"--log-name", L"Velstrand-small"});
  filling.join();
  ::CloseHandle(held);
  ASSERT_NE(table, nullptr) << first.output;
  EXPECT_EQ(first.exit_code, ended_in_fill_exit_code) << first.output;
  EXPECT_EQ(second.lines_starting_with("host: the plug-in waits after opening the shared table").size(), 1u)
      << second.output;
  expect_fixed_quits(second, 1);
  expect_warnings(read_log_records(small_log),
                  "it was left unfinished by a game process that ended, and carries no word of the file it was made "
                  "from",
                  "small");

  const auto* view = static_cast<const std::uint64_t*>(::MapViewOfFile(table, FILE_MAP_READ, 0, 0, big_count * 16));
  ASSERT_NE(view, nullptr);
  for (std::uint64_t i = 0; i < big_count; ++i) {
    // No entry of the big table is the small one's: all are zero still.
    if (view[2 * i] != 0 || view[2 * i + 1] != 0) {
      ADD_FAILURE() << "entry " << i << " of the bigger table was written: {" << std::hex << view[2 * i] << ", "
                    << view[2 * i + 1] << "}";
      break;
    }
  }
  ::UnmapViewOfFile(view);
  ::CloseHandle(table);
}

// An older release's filler, which stamps nothing, ended holding the marker
// with its table begun: every entry written, not yet in ID order. Two game
// processes wait on the marker; only one of them is told it was abandoned.
// Neither may take the table, and both say why: the one told it was left
// unfinished, and the other as well, not a lookup that missed in it later.
TEST(SharedTable, AnOlderReleasesUnfinishedTableIsNotTakenByAnyOfTheGamesThatWaitedForIt) {
  const auto folder = fresh_game_folder();
  ASSERT_EQ(run_simgame({L"--write-addrlib", L"--no-messages"}, folder).exit_code, 0u);
  const char* const logs[] = {"Velstrand-waiter0", "Velstrand-waiter1"};
  for (const char* log : logs) std::filesystem::remove(plugin_log_path(log));
  ProcessResult holder;
  std::thread holding([&] { holder = run_simgame({L"--hold-table-name", L"abandoned-old-table"}, folder); });
  // The waiters start once the table is there, while its filler holds the marker.
  const std::wstring name = SFSE::to_utf16(table_name).value_or(L"");
  HANDLE table = nullptr;
  for (int i = 0; i < 1000 && table == nullptr; ++i) {
    table = ::OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str());
    if (table == nullptr) ::Sleep(5);
  }
  ASSERT_NE(table, nullptr);
  ::CloseHandle(table);
  ProcessResult waiters[2];
  std::thread other([&] {
    waiters[1] = run_in(
        folder, {L"--quit-after", L"0", L"--check-shared-table", L"--log-name", SFSE::to_utf16(logs[1]).value_or(L"")});
  });
  waiters[0] = run_in(
      folder, {L"--quit-after", L"0", L"--check-shared-table", L"--log-name", SFSE::to_utf16(logs[0]).value_or(L"")});
  other.join();
  holding.join();
  ASSERT_EQ(holder.exit_code, ended_in_fill_exit_code) << holder.output;
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(logs[i]);
    // Neither fills it nor keeps it: it is out of order still, or gone once no one holds it.
    EXPECT_TRUE(waiters[i].lines_starting_with("host: the shared table matches").empty()) << waiters[i].output;
    expect_fixed_quits(waiters[i], 1);
    expect_warnings(read_log_records(plugin_log_path(logs[i])),
                    "it was left unfinished by a game process that ended, and carries no word of the file it was "
                    "made from",
                    logs[i]);
  }
}

// Another framework's plug-in, which marks nothing, makes the table between
// this plug-in's look for one and its own make: the table is that plug-in's to
// fill, and is taken as it is, never decoded into nor stamped here.
TEST(SharedTable, ATableAnotherFrameworkMadeMeanwhileIsTakenAsItIs) {
  const auto run = run_with_plugin({L"--table-made-meanwhile", L"--count-file-reads", L"--quit-after", L"0"});
  EXPECT_EQ(run.lines_starting_with("host: another framework's plug-in made the shared table just now").size(), 1u)
      << run.output;
  EXPECT_EQ(run.exit_code, 0u) << run.output;
  expect_fixed_quits(run, 1);
  expect_warnings(read_log_records(), std::nullopt, "made meanwhile");
  EXPECT_EQ(bytes_read(run), header_size) << run.output;
}

// This game finds no table and waits for the marker of a game that then ends
// before it stamps the table it made, which another program keeps, untouched.
// Told the marker was abandoned, this game fills that table anew.
TEST(SharedTable, AnUntouchedTableFoundAfterWaitingForAnAbandonedMarkerIsFilledAnew) {
  const auto folder = fresh_game_folder();
  ASSERT_EQ(run_simgame({L"--write-addrlib", L"--no-messages"}, folder).exit_code, 0u);
  const auto log = plugin_log_path("Velstrand-second");
  std::filesystem::remove(log);
  ProcessResult first;
  std::thread holder([&] {
    first = run_in(folder, {L"--hold-table-fill", L"opened-then-end", L"--hold-before-mapping", L"--no-messages",
                            L"--log-name", L"Velstrand-first"});
  });
  const auto second =
      run_in(folder, {L"--open-held-table", L"--hold-table-name", L"empty-mapping", L"--miss-first-table-open",
                      L"--check-shared-table", L"--quit-after", L"0", L"--log-name", L"Velstrand-second"});
  holder.join();
  EXPECT_EQ(first.exit_code, ended_in_fill_exit_code) << first.output;
  EXPECT_EQ(second.lines_starting_with("host: the plug-in's first look for the shared table finds none").size(), 1u)
      << second.output;
  EXPECT_EQ(second.lines_starting_with("host: the shared table matches a plain decode of the library: ").size(), 1u)
      << second.output;
  expect_fixed_quits(second, 1);
  const auto records = read_log_records(log);
  expect_warnings(records, std::nullopt, "second");
  const auto infos = lines_of_level(records, 'I');
  EXPECT_EQ(std::count_if(infos.begin(), infos.end(),
                          [](const std::string& line) {
                            return line.find("was left unfinished by a game process that ended") != std::string::npos;
                          }),
            1);
}

struct HeldNameCase {
  const wchar_t* holder;  // what holds the table's name before the plug-in loads (none: nothing)
  std::optional<std::string> warning;
  std::optional<reads> load_reads;  // not known when the table is given up at the first lookup
};

TEST(SharedTable, ANameHeldByWhatCantServeGivesWayToATableOfThePluginsOwn) {
  const std::string system_error = R"(system error (\d+) \([^)]+\))";
  const HeldNameCase cases[] = {
      {nullptr, std::nullopt, reads::whole_file},
      // As another framework's plug-in shares it: used at once.
      {L"whole-table", std::nullopt, reads::header_only},
      {L"empty-mapping", "it is not whole: its last entry is still empty", reads::whole_file},
      {L"read-only-mapping", "it is not whole: its last entry is still empty", reads::whole_file},
      {L"small-mapping", R"(it is too small for the address library's entries: \d+ bytes, not 64080)",
       reads::whole_file},
      {L"mutex", "its name is held by an object that is not a mapping: " + system_error, reads::whole_file},
      {L"event", "its name is held by an object that is not a mapping: " + system_error, reads::whole_file},
      {L"marker-event", "its marker " + table_name + "-BeingFilled can't be created: " + system_error,
       reads::whole_file},
      // Another program holds the marker, and a table with no Velstrand's stamp: no game process fills it.
      {L"held-marker",
       "its marker " + table_name +
           "-BeingFilled is held by another program, or by a game process that has not "
           "stamped the table, after 3000 ms",
       reads::whole_file},
      // Another framework's table of another library, whose quit handler lies elsewhere: the player's file decides.
      {L"misplaced-table",
       "the places of the quit fix it gives don't fit this game, and this game's address library gives others: "
       "another game process made it from another library",
       std::nullopt},
      // Entries of none of the game's IDs: the first lookup misses.
      {L"other-table", "it lacks ID (110562|149084|879277|166359|881027)", std::nullopt},
  };
  for (const HeldNameCase& c : cases) {
    const std::string what = c.holder == nullptr ? "nothing" : SFSE::to_utf8(c.holder).value_or("?");
    SCOPED_TRACE(what);
    std::vector<std::wstring> flags = {L"--count-file-reads", L"--quit-after", L"0"};
    if (c.holder != nullptr) {
      flags.insert(flags.end(), {L"--hold-table-name", c.holder});
    }
    const auto run = run_with_plugin(flags);
    EXPECT_EQ(run.exit_code, 0u) << run.output;
    EXPECT_EQ(run.output.find("messagebox:"), std::string::npos) << run.output;
    expect_fixed_quits(run, 1);
    expect_warnings(read_log_records(), c.warning, what);
    if (c.load_reads == reads::header_only) {
      EXPECT_EQ(bytes_read(run), header_size) << run.output;
    } else if (c.load_reads == reads::whole_file) {
      EXPECT_GT(bytes_read(run), header_size + 4005) << run.output;
    }
  }
}

// Every size the table's fill treats its own way: pages faulted by the decoder,
// by one worker ahead of it, and by a second from the table's end.
TEST(SharedTable, TheTableAPluginFilledIsTheLibrarysWholeAtEverySize) {
  for (const wchar_t* filler : {L"20000", L"300000", L"2100000"}) {
    SCOPED_TRACE(SFSE::to_utf8(filler).value_or("?"));
    const auto folder = fresh_game_folder();
    const auto run =
        run_in(folder, {L"--write-addrlib", L"--addrlib-filler", filler, L"--check-shared-table", L"--no-messages"});
    EXPECT_EQ(run.lines_starting_with("host: the shared table matches a plain decode of the library: ").size(), 1u)
        << run.output;
  }
}

TEST(SharedTable, TheHostsLoadFloorOpensTheTableAPlugInMadeAndKeepsToALogOfItsOwn) {
  // What the benchmark holds a later load against: right after the chosen
  // plug-in's load, in the same process, it opens the table that plug-in made.
  struct Case {
    const char* what;
    int copies;            // of the plug-in, loaded one after another
    const wchar_t* after;  // the plug-in whose load the floor follows
    std::vector<std::wstring> more_flags;
    bool table_there;  // a plug-in made the shared table
  };
  const Case cases[] = {
      {"after the only plug-in", 1, L"1", {}, true},
      {"after the second of two copies", 2, L"2", {}, true},
      {"when the plug-in's table is its own", 1, L"1", {L"--hold-table-name", L"event"}, false},
  };
  const auto floor_log = plugin_log_path("simgame-load-floor");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto folder = fresh_game_folder();
    std::vector<std::wstring> flags = {L"--write-addrlib", L"--no-messages", L"--server-trace-marks",
                                       L"--time-load-floor-after", c.after};
    flags.insert(flags.end(), c.more_flags.begin(), c.more_flags.end());
    if (c.copies == 2) {
      const auto second = folder / "Second-Velstrand.dll";
      std::filesystem::copy_file(plugin_path(), second);
      flags.insert(flags.end(), {L"--plugin", second.wstring()});
    }
    std::error_code ignored;
    std::filesystem::remove(floor_log, ignored);
    const auto run = run_game(folder, flags);
    const auto floors = run.lines_starting_with("host: what a later plug-in's load must do took ");
    if (!c.table_there) {
      EXPECT_EQ(run.exit_code, 3u) << run.output;
      EXPECT_TRUE(floors.empty()) << run.output;
      EXPECT_EQ(run.lines_starting_with("host: error: the load floor's shared table's mapping failed").size(), 1u)
          << run.output;
      continue;
    }
    EXPECT_EQ(run.exit_code, 0u) << run.output;
    ASSERT_EQ(floors.size(), 1u) << run.output;
    // Right after the chosen load's lines, before anything of a later plug-in.
    const auto floor_at = run.output.find(floors[0]);
    const auto last_load = run.output.rfind("host: SFSEPlugin_Load -> true");
    EXPECT_LT(last_load, floor_at) << run.output;
    EXPECT_EQ(run.output.find("host: loading", floor_at), std::string::npos) << run.output;
    // The plug-in's log holds only the copies' banners; the floor wrote to its own.
    const auto records = read_log_records();
    EXPECT_EQ(records.size(), static_cast<std::size_t>(c.copies)) << run.output;
    const auto floor_lines = read_lines(floor_log);
    ASSERT_EQ(floor_lines.size(), 1u);
    EXPECT_TRUE(floor_lines[0].ends_with("] [I] simgame's load floor")) << floor_lines[0];
  }
}

}  // namespace
