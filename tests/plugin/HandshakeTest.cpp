// The load sequence against the simulated host: what the plug-in asks of the
// host, in which order, and what it writes to its log.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>

#include "GameRun.h"
#include "win32.h"

namespace {

// Starts the simulated game with the plug-in loaded and judges each run by its exit code, the
// "host: " lines of its output and the plug-in's log. host_requests cuts the output down to the
// handshake in its order, and count_records looks for one exact log entry. The log lies at one
// path whichever run wrote it, so a test reads it before it starts another run. Tests that need
// their own folder, environment or debugger start the game through the lower-level helpers instead
// of run_with_plugin.
std::vector<std::string> host_requests(const ProcessResult& run) {
  std::vector<std::string> requests;
  for (const auto& line : run.lines_starting_with("host: ")) {
    // Only these four kinds of line count as the handshake. Other host lines, such as message
    // deliveries, are dropped, so they can't disturb the expected order.
    if (line.starts_with("host: get_plugin_handle") || line.starts_with("host: query_interface") ||
        line.starts_with("host: register_listener") || line.starts_with("host: SFSEPlugin_Load")) {
      // Six characters are the length of "host: ", so "host: get_plugin_handle -> 1" is kept as
      // "get_plugin_handle -> 1".
      requests.push_back(line.substr(6));
    }
  }
  return requests;
}

// Level and whole message must both match: the right text at another level counts as 0, as does an
// empty log.
std::size_t count_records(const std::vector<LogRecord>& records, char level, const std::string& message) {
  return std::count_if(records.begin(), records.end(),
                       [&](const LogRecord& r) { return r.level == level && r.message == message; });
}

TEST(Handshake, AsksForTheHandleOnceThenInterfacesOneToFourThenRegisters) {
  const auto run = run_with_plugin();
  ASSERT_EQ(run.exit_code, 0u) << run.output;
  const std::vector<std::string> expected = {
      "get_plugin_handle -> 1",         "query_interface 1 -> version 1",
      "query_interface 2 -> version 1", "query_interface 3 -> version 2",
      "query_interface 4 -> version 1", "register_listener handle=1 sender=SFSE -> accepted",
      "SFSEPlugin_Load -> true",
  };
  // The whole lists are compared, so an extra, missing or reordered request fails, not just a
  // wrong answer.
  EXPECT_EQ(host_requests(run), expected) << run.output;
}

TEST(Handshake, LogStartsWithTheBannerInTheLinePatternWithCrLf) {
  const std::filesystem::path log = velstrand_log();
  std::filesystem::create_directories(log.parent_path());
  // The leftover line makes the record count below prove that a game start begins the log anew
  // instead of appending. The temporary stream closes at the end of this statement, before the
  // game opens the file.
  std::ofstream(log) << "a line of an earlier game start\r\n";

  // The folder is kept in a variable because the expected install line is built from the address
  // library inside it.
  const auto folder = fresh_game_folder();
  ASSERT_EQ(run_simgame({L"--write-addrlib", L"--plugin", plugin_path().wstring()}, folder).exit_code, 0u);
  bool well_formed = false;
  const auto records = read_log_records(&well_formed);
  EXPECT_TRUE(well_formed);
  ASSERT_EQ(records.size(), 2u) << "a clean load logs its banner and the installed fix, nothing else";
  EXPECT_EQ(records[0].level, 'I');
  EXPECT_EQ(records[0].message, "Velstrand v4.1.0.0");
  EXPECT_EQ(records[1].level, 'I');
  EXPECT_EQ(records[1].message, installed_line(address_library_in(folder)));
}

TEST(Handshake, AModuleLoadedTwiceAsksForItsHandleAndInterfacesOnce) {
  // The same file twice: one module, whose load entry the host calls twice.
  const auto run = run_with_plugin({L"--plugin", plugin_path().wstring(), L"--no-messages"});
  ASSERT_EQ(run.exit_code, 0u) << run.output;
  const auto requests = host_requests(run);
  // Two successful loads show that the host really entered the plug-in twice. Without this check,
  // the counts of one handle and four interfaces below would also hold for a single load.
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "SFSEPlugin_Load -> true"), 2) << run.output;
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [](const std::string& r) { return r.starts_with("get_plugin_handle"); }),
            1)
      << run.output;
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [](const std::string& r) { return r.starts_with("query_interface"); }),
            4)
      << run.output;
}

TEST(Handshake, ThePluginAsksForItsHandleOnlyDuringItsLoadWhichTheHostAsserts) {
  // The host ends the process as a failed assertion would when a plug-in asks
  // for its handle outside its load: late_handle_plugin.dll does at post-load.
  const std::string assertion = "host: assertion failed: get_plugin_handle was called outside a plug-in's load";
  const auto late_plugin = (binary_folder() / "late_handle_plugin.dll").wstring();
  // The flags are added to a run with Velstrand loaded, and asserts selects which of the two
  // endings the loop checks.
  struct Case {
    const char* what;
    std::vector<std::wstring> flags;
    bool asserts;
  };
  const Case cases[] = {
      {"every message, from three threads, and a quit",
       {L"--save-and-load", L"--message-threads", L"3", L"--quit-after", L"0"},
       false},
      {"loaded twice, with the Steam build and a quit",
       {L"--plugin", plugin_path().wstring(), L"--steam", L"--quit-after", L"0"},
       false},
      {"another plug-in that asks at post-load", {L"--plugin", late_plugin}, true},
      {"the same plug-in with no message to ask at", {L"--plugin", late_plugin, L"--no-messages"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto run = run_with_plugin(c.flags);
    EXPECT_EQ(run.exit_code, c.asserts ? 0xC0000420 : 0u) << run.output;
    if (!c.asserts) {
      EXPECT_TRUE(run.lines_starting_with(assertion).empty()) << run.output;
      // The absence of the assertion line alone would also fit a run that stopped early, so the
      // host must report its end as well.
      EXPECT_EQ(run.lines_starting_with("host: done").size(), 1u) << run.output;
      continue;
    }
    // Velstrand's load went through, then the other plug-in asked and the game ended there.
    const auto lines = run.lines_starting_with("");
    // The index size() - 2 below is unsigned and would wrap round with fewer than two lines, so
    // this check has to stop the test first.
    ASSERT_GE(lines.size(), 2u) << run.output;
    EXPECT_EQ(lines[lines.size() - 2], "probe: asks for its handle at the post-load message") << run.output;
    EXPECT_EQ(lines.back(), assertion) << run.output;
    // Two requests were answered; the one at post-load ended in the assertion and adds no third
    // answer.
    EXPECT_EQ(run.lines_starting_with("host: get_plugin_handle -> ").size(), 2u) << run.output;
  }
}

// Seconds since midnight UTC, now.
int utc_second_of_day() {
  SYSTEMTIME now{};
  ::GetSystemTime(&now);
  // Milliseconds are dropped, so the result runs from 0 to 86399; 01:02:03 gives 3600 + 120 + 3 =
  // 3723.
  return now.wHour * 3600 + now.wMinute * 60 + now.wSecond;
}

TEST(Handshake, LogLinesCarryTheLocalTimeOfTheGame) {
  // Five hours east of UTC, in the runtime's TZ notation, whatever this machine's zone.
  constexpr int offset = 5 * 3600;
  constexpr int day = 24 * 3600;
  std::error_code ignored;
  // The first line read below must come from this run, so an older log goes first. The error_code
  // overload reports a failure without throwing.
  std::filesystem::remove(velstrand_log(), ignored);
  // Taken before the start, as its counterpart is taken after the exit, so the time of the log
  // line must fall between the two.
  const int before = utc_second_of_day();
  // The TZ notation counts what is added to local time to reach UTC, so "VEL-5" lies five hours
  // ahead of it, matching the positive offset. run_process is used because the variable has to be
  // set for the game's process.
  const auto run = run_process(binary_folder() / "simgame.exe",
                               {L"--write-addrlib", L"--no-messages", L"--plugin", plugin_path().wstring()},
                               fresh_game_folder(), {L"TZ=VEL-5"});
  const int after = utc_second_of_day();
  ASSERT_EQ(run.exit_code, 0u) << run.output;
  const auto lines = read_lines(velstrand_log());
  ASSERT_FALSE(lines.empty());
  int hours = 0, minutes = 0, seconds = 0;
  // Three conversions are hours, minutes and seconds; the fraction that follows is not read.
  ASSERT_EQ(std::sscanf(lines[0].c_str(), "[%d:%d:%d.", &hours, &minutes, &seconds), 3) << lines[0];
  const int logged = hours * 3600 + minutes * 60 + seconds;
  // Within the run, five hours ahead of UTC (across midnight too).
  const int since_start = ((logged - offset - before) % day + day) % day;
  // A remainder in C++ keeps the sign of its dividend, hence the added day and the second
  // remainder. With a start at 23:59:58 UTC (86398) and a line at 05:00:01 local time (18001),
  // 18001 - 18000 - 86398 is -86397, which becomes 3 seconds. A line from one second before the
  // start would become 86399 and fail.
  EXPECT_LE(since_start, ((after - before) % day + day) % day) << lines[0];
}

TEST(Handshake, LogLinesReachADebuggerOnlyWhileOneIsAttached) {
  const std::vector<std::wstring> flags = {L"--write-addrlib", L"--count-debug-output", L"--plugin",
                                           plugin_path().wstring()};
  std::error_code ignored;
  std::filesystem::remove(velstrand_log(), ignored);
  const auto debugged = run_under_debugger(binary_folder() / "simgame.exe", flags, fresh_game_folder());
  ASSERT_EQ(debugged.process.exit_code, 0u) << debugged.process.output;
  // Each line of the log, as the log has it, with its line end.
  std::vector<std::string> expected;
  // Read before the second run below, which writes to the same log.
  for (const std::string& line : read_lines(velstrand_log())) expected.push_back(line + "\r\n");
  // Two empty lists would compare equal, so a run that logged nothing must fail here.
  ASSERT_FALSE(expected.empty());
  std::vector<std::string> plugin_strings;
  for (const std::string& text : debugged.debug_strings) {
    // The "] [" between the bracketed fields of a log line picks out the plug-in's strings from
    // whatever else the process sends to the debugger.
    if (text.find("] [") != std::string::npos) plugin_strings.push_back(text);
  }
  EXPECT_EQ(plugin_strings, expected);

  // The same flags without a debugger: here the host's own count has to show that nothing was
  // sent.
  const auto alone = run_simgame(flags, fresh_game_folder());
  ASSERT_EQ(alone.exit_code, 0u) << alone.output;
  EXPECT_EQ(alone.lines_starting_with("host: the plug-ins sent 0 string(s) to a debugger").size(), 1u) << alone.output;
}

TEST(Handshake, EachLoaderReleaseRunsItsOneGameAndJudgesTheRecordThere) {
  // The Steam build, as the script extender runs it; its loader checks the
  // address library file itself. Each release runs exactly one game version.
  struct Case {
    const wchar_t* release;
    const wchar_t* game;
    std::string with_library;  // the host's verdict, or "fixed" for a plug-in loaded that fixed the quit
    std::string without_library;
  };
  const std::string update = "host: plugin Velstrand: disabled, address library needs to be updated";
  const std::string incompatible = "host: plugin Velstrand: disabled, incompatible with current version of the game";
  const auto nothing = [](const char* release, const char* runs, const char* game) {
    return std::string("host: script extender ") + release + " runs game " + runs + ".0, not " + game +
           ".0: it loads no plug-in";
  };
  // On a game the release doesn't run, both columns hold the same line, since the library makes no
  // difference there. On its own game, a missing library gives the update verdict, even where the
  // record would be judged incompatible with the library present.
  const Case cases[] = {
      // 0.2.12 counts no structure flag the plug-in's record has.
      {L"0.2.12", L"simgame-1.13.61.exe", incompatible, update},
      {L"0.2.12", L"simgame.exe", nothing("0.2.12", "1.13.61", "1.14.74"), nothing("0.2.12", "1.13.61", "1.14.74")},
      {L"0.2.13", L"simgame-1.13.61.exe", nothing("0.2.13", "1.14.70", "1.13.61"),
       nothing("0.2.13", "1.14.70", "1.13.61")},
      {L"0.2.13", L"simgame-1.14.70.exe", "fixed", update},
      {L"0.2.13", L"simgame.exe", nothing("0.2.13", "1.14.70", "1.14.74"), nothing("0.2.13", "1.14.70", "1.14.74")},
      {L"0.2.13", L"simgame-1.15.216.exe", nothing("0.2.13", "1.14.70", "1.15.216"),
       nothing("0.2.13", "1.14.70", "1.15.216")},
      {L"0.2.15", L"simgame-1.14.70.exe", "fixed", update},
      {L"0.2.15", L"simgame.exe", nothing("0.2.15", "1.14.70", "1.14.74"), nothing("0.2.15", "1.14.70", "1.14.74")},
      {L"0.2.15", L"simgame-1.15.216.exe", nothing("0.2.15", "1.14.70", "1.15.216"),
       nothing("0.2.15", "1.14.70", "1.15.216")},
      {L"0.2.16", L"simgame-1.14.70.exe", nothing("0.2.16", "1.14.74", "1.14.70"),
       nothing("0.2.16", "1.14.74", "1.14.70")},
      {L"0.2.16", L"simgame.exe", "fixed", update},
      {L"0.2.16", L"simgame-1.15.216.exe", nothing("0.2.16", "1.14.74", "1.15.216"),
       nothing("0.2.16", "1.14.74", "1.15.216")},
      {L"0.2.17", L"simgame-1.14.70.exe", nothing("0.2.17", "1.15.216", "1.14.70"),
       nothing("0.2.17", "1.15.216", "1.14.70")},
      {L"0.2.17", L"simgame.exe", nothing("0.2.17", "1.15.216", "1.14.74"), nothing("0.2.17", "1.15.216", "1.14.74")},
      {L"0.2.17", L"simgame-1.15.216.exe", incompatible, update},
  };
  for (const Case& c : cases) {
    for (const bool library : {true, false}) {
      const std::string expected = library ? c.with_library : c.without_library;
      const std::string what = std::filesystem::path(c.release).string() + " on " +
                               std::filesystem::path(c.game).string() + (library ? "" : " without its library");
      std::vector<std::wstring> flags = {L"--steam", L"--host-release",  c.release, L"--quit-after",
                                         L"0",       L"--slow-shutdown", L"0"};
      if (library) flags.push_back(L"--write-addrlib");
      // A new folder for each run keeps a library written by the previous run from being found in
      // the run that must go without one.
      const auto folder = fresh_game_folder();
      const auto run = run_game(folder, flags, binary_folder() / c.game);
      // "fixed" is a marker and not a line of the host, so it must be handled before expected is
      // used as a prefix to search for.
      if (expected == "fixed") {
        EXPECT_EQ(run.exit_code, 0u) << what << "\n" << run.output;
        EXPECT_NE(run.output.find("console: Bye."), std::string::npos) << what << "\n" << run.output;
        // The one library file of its game is the one there is.
        const std::map<std::wstring, std::string> library_files = {{L"simgame-1.14.70.exe", "versionlib-1-14-70-0.bin"},
                                                                   {L"simgame.exe", "versionlib-1-14-74-0.bin"}};
        // at() throws for a game that has no entry, so a new "fixed" row for another game needs
        // its library file here and its version in the choice below.
        EXPECT_TRUE(std::filesystem::exists(address_library_in(folder, true).parent_path() / library_files.at(c.game)))
            << what;
        const auto records = read_log_records();
        ASSERT_EQ(records.size(), 2u) << what << ": the banner and the installed fix";
        // Comparing with a std::wstring compares the text; two bare wchar_t pointers would compare
        // addresses.
        const std::string game_version = c.game == std::wstring(L"simgame.exe") ? "1.14.74.0" : "1.14.70.0";
        EXPECT_EQ(
            records[1].message,
            installed_line(address_library_in(folder, true).parent_path() / library_files.at(c.game), game_version))
            << what;
        continue;
      }
      EXPECT_EQ(run.exit_code, 4u) << what << "\n" << run.output;  // the game's own slow quit
      EXPECT_EQ(run.lines_starting_with(expected).size(), 1u) << what << "\n" << run.output;
      // A disabled plug-in must not be entered at all, so even a load that returned false would
      // fail this.
      EXPECT_TRUE(run.lines_starting_with("host: SFSEPlugin_Load").empty()) << what;
    }
  }
}

TEST(Handshake, MissingInterfacesStayNullWithoutAnyMessage) {
  const auto run = run_with_plugin({L"--no-interface", L"3", L"--no-interface", L"4"});
  ASSERT_EQ(run.exit_code, 0u) << run.output;
  EXPECT_EQ(run.lines_starting_with("host: query_interface 3 -> null").size(), 1u);
  EXPECT_EQ(run.lines_starting_with("host: query_interface 4 -> null").size(), 1u);
  const auto records = read_log_records();
  // Unlike a missing interface 1, which is logged as an error, missing interfaces 3 and 4 leave no
  // record, and the fix is installed all the same.
  ASSERT_EQ(records.size(), 2u) << "only the banner and the installed fix";
  EXPECT_EQ(records[1].message, installed_line());
  EXPECT_EQ(run.lines_starting_with("host: SFSEPlugin_Load -> true").size(), 1u);
}

TEST(Handshake, RefusedListenerIsLoggedAndTheLoadStillSucceeds) {
  const auto run = run_with_plugin({L"--refuse-listener"});
  ASSERT_EQ(run.exit_code, 0u) << run.output;
  // The refusal must be logged once, at error level, while the load below still reports true to
  // the host.
  EXPECT_EQ(count_records(read_log_records(), 'E', "Failed to register messaging listener for SFSE"), 1u);
  EXPECT_EQ(run.lines_starting_with("host: SFSEPlugin_Load -> true").size(), 1u);
}

TEST(Handshake, WithoutMessagingInterfaceNothingIsRegisteredAndTheLoadSucceeds) {
  const auto run = run_with_plugin({L"--no-interface", L"1"});
  ASSERT_EQ(run.exit_code, 0u) << run.output;
  EXPECT_TRUE(run.lines_starting_with("host: register_listener").empty());
  // With no interface to register through, the log is the one place that tells why the fix stays
  // off.
  EXPECT_EQ(count_records(read_log_records(), 'E', "the host has no messaging interface; the quit fix stays off"), 1u);
  EXPECT_EQ(run.lines_starting_with("host: SFSEPlugin_Load -> true").size(), 1u);
}

TEST(Handshake, LogFileThatCannotBeOpenedLeavesTheGameRunning) {
  const std::filesystem::path log = velstrand_log();
  std::error_code ignored;
  // remove_all clears the path whether an earlier run left a file or a folder there.
  std::filesystem::remove_all(log, ignored);
  std::filesystem::create_directories(log);  // a folder where the file should be

  const auto run = run_simgame({L"--write-addrlib", L"--plugin", plugin_path().wstring()}, fresh_game_folder());
  // Cleared before the checks, so that the folder doesn't stay in the way of the log of later
  // tests, whatever the outcome here.
  std::filesystem::remove_all(log, ignored);
  EXPECT_EQ(run.exit_code, 0u) << run.output;
  EXPECT_NE(run.output.find("failed to open the log file, logging to the console instead"), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("Velstrand v4.1.0.0"), std::string::npos) << "the banner goes to the console";
  // The listener's registration shows that the load carried on past the failed log file.
  EXPECT_EQ(run.lines_starting_with("host: register_listener handle=1 sender=SFSE -> accepted").size(), 1u);
}

}  // namespace
