// The road of a quit from the player's command to the end of the process, timed:
// through the plug-in and the game's exit call from any thread, the game's own
// slow shutdown without the plug-in, failures on the way, and an exit flag that
// can't be set.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "GameRun.h"

namespace {

TEST(QuitTiming, EndsTheGameThroughTheExitCallFromAnyThread) {
  struct Case {
    const char* what;
    std::vector<std::wstring> flags;
    std::size_t quits;
  };
  const Case cases[] = {
      {"one quit", {}, 1},
      {"shutdown on a thread of its own", {L"--shutdown-thread"}, 1},
      {"two quits in a row", {L"--quits", L"2"}, 2},
      // 1.6 MB of table, which the load's worker faults in.
      {"a library of 100,000 entries", {L"--addrlib-filler", L"100000"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto flags = c.flags;
    flags.insert(flags.end(), {L"--quit-after", L"0"});
    const auto run = run_with_plugin(flags);
    EXPECT_EQ(run.exit_code, 0u) << run.output;
    expect_fixed_quits(run, c.quits);
  }
}

TEST(QuitTiming, WithoutThePluginTheGameRunsItsOwnSlowShutdown) {
  const auto folder = fresh_game_folder();
  const auto run = run_simgame({L"--quit-after", L"0", L"--slow-shutdown", L"300"}, folder);
  EXPECT_EQ(run.exit_code, normal_shutdown_exit_code) << run.output;
  const auto events = timeline(run);
  EXPECT_TRUE(times_of(events, "console: Bye.").empty());
  EXPECT_EQ(times_of(events, "quit handler: the game's own quit begins").size(), 1u) << run.output;
  const auto end = times_of(events, "process end, exit code 4");
  ASSERT_EQ(end.size(), 1u) << run.output;
  EXPECT_GE(end[0], 300.0);
}

// A null game object is a row of the table of exit flags that can't be set, below.
TEST(QuitTiming, FailuresOnTheWayAreLoggedAndNeverCrashTheGame) {
  struct Case {
    const char* what;
    std::vector<std::wstring> flags;
    std::size_t byes;
    std::string error;
  };
  const Case cases[] = {
      {"null console object",
       {L"--null-console"},
       0,
       "the console object (ID 879277) is null; \"Bye.\" was not printed"},
      // With a table big enough for the load's worker: the load goes on alone.
      {"no thread to start",
       {L"--refuse-threads", L"--addrlib-filler", L"100000"},
       1,
       "the exit thread could not be started: Resource temporarily unavailable; the exit flag is set on the game's "
       "thread instead"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto flags = c.flags;
    flags.insert(flags.end(), {L"--dump-patch-sites", L"--quit-after", L"0", L"--slow-shutdown", L"0",
                               L"--exit-flag-timeout", L"700"});
    const auto run = run_with_plugin(flags);
    EXPECT_EQ(run.exit_code, 0u) << run.output;
    const auto events = timeline(run);
    EXPECT_EQ(times_of(events, "console: Bye.").size(), c.byes);
    EXPECT_EQ(times_of(events, "quit handler returned true").size(), 1u);
    // The quit completed through its flag, and no sooner than 200 ms after the quit.
    const auto flag = times_of(events, "exit flag seen");
    ASSERT_EQ(flag.size(), 1u) << run.output;
    EXPECT_GE(flag[0] - times_of(events, "quit called").at(0), 200.0);
    EXPECT_EQ(logged_errors(), std::vector<std::string>{c.error});
  }
}

TEST(QuitTiming, AnExitFlagThatCannotBeSetEndsTheProcessAsTheExitCallWould) {
  // The game object's variable, at the quit: null, or a pointer whose byte at +40
  // lies where a write would fault. The game's own handler is gone, so without
  // the plug-in's end the quit would never end.
  const std::string ends = "; the exit flag was not set, and the process ends as the game's exit call would end it";
  struct Case {
    std::wstring kind;   // of --main-object-in; empty for --null-main-object
    std::string reason;  // what the line says of the flag's page
  };
  const Case cases[] = {
      {L"", ""},
      {L"uncommitted", "lies in memory that is reserved but not committed (state 0x2000, protection 0x0)"},
      {L"no-access", "lies in a page that allows no access (state 0x1000, protection 0x1)"},
      {L"guard", "lies in a guard page (state 0x1000, protection 0x104)"},
      {L"read-only", "lies in a read-only page (state 0x1000, protection 0x2)"},
      {L"execute-read", "lies in an execute-read page (state 0x1000, protection 0x20)"},
      {L"rdata", "lies in a read-only page (state 0x1000, protection 0x2)"},
      // Its byte at +40 would wrap around to the first page, which a write must not reach either.
      {L"top", "lies beyond the end of the address space (state 0x0, protection 0x0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind.empty() ? "null" : std::string(c.kind.begin(), c.kind.end()));
    std::vector<std::wstring> flags = {L"--quit-after",        L"0",   L"--slow-shutdown", L"0",
                                       L"--exit-flag-timeout", L"2000"};
    if (c.kind.empty()) {
      flags.push_back(L"--null-main-object");
    } else {
      flags.insert(flags.end(), {L"--main-object-in", c.kind});
    }
    const auto run = run_with_plugin(flags);
    EXPECT_EQ(run.exit_code, 0u) << run.output;
    // Under Wine a crashed program may still end with 0: its output tells.
    EXPECT_EQ(run.output.find("Unhandled"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("page fault"), std::string::npos) << run.output;
    const auto events = timeline(run);
    EXPECT_EQ(times_of(events, "console: Bye.").size(), 1u);
    EXPECT_EQ(times_of(events, "quit handler returned true").size(), 1u);
    EXPECT_TRUE(times_of(events, "exit flag seen").empty());
    EXPECT_TRUE(times_of(events, "exit flag never set").empty());
    EXPECT_TRUE(times_of(events, "slow shutdown: tearing down every subsystem").empty());
    // The plug-in ended the process, no sooner than 200 ms after the quit.
    const auto end = times_of(events, "process end, exit code 0");
    ASSERT_EQ(end.size(), 1u) << run.output;
    EXPECT_GE(end[0] - times_of(events, "quit called").at(0), 200.0);
    EXPECT_LT(end[0], 1000.0);

    const auto errors = logged_errors();
    ASSERT_EQ(errors.size(), 1u) << run.output;
    if (c.kind.empty()) {
      EXPECT_EQ(errors[0], "the game object (ID 881027) is null" + ends);
      continue;
    }
    // The line names the object where the game put it.
    const auto placed = run.lines_starting_with("game: the main object lies at 0x");
    ASSERT_EQ(placed.size(), 1u) << run.output;
    const unsigned long long object = std::stoull(placed[0].substr(placed[0].find("0x") + 2, 16), nullptr, 16);
    char head[96];
    std::snprintf(head, sizeof(head), "the game object (ID 881027) at 0x%llX can't take the exit flag: ", object);
    EXPECT_EQ(errors[0], head + ("its byte at +40 " + c.reason) + ends);
  }
}

}  // namespace
