// The host's messages as the script extender sends them: 0 and 1 once every
// plug-in is loaded, 2 and 3 once the game's data has loaded, 6, 7, 4 and 5 when
// a game is saved and loaded. The plug-in installs at the first 0 and lets every
// other message pass without a word.

#include <gtest/gtest.h>

#include <cstdio>

#include "GameRun.h"

namespace {

// The host's message lines and the game's events between them, in order: a
// message as its type ("0"), an event as its text.
std::vector<std::string> message_sequence(const ProcessResult& run) {
  std::vector<std::string> sequence;
  for (const std::string& line : run.lines_starting_with("")) {
    unsigned type = 0;
    if (std::sscanf(line.c_str(), "host: message %u to 1 listener(s)", &type) == 1) {
      sequence.push_back(std::to_string(type));
    } else if (line == "game: its data has loaded" || line == "game: a game is saved and loaded") {
      sequence.push_back(line.substr(6));
    }
  }
  return sequence;
}

TEST(HostMessages, TheGamesEventsBringTheirMessagesAndOnlyPostLoadInstalls) {
  const std::string loaded = "its data has loaded";
  const std::string saved = "a game is saved and loaded";
  struct Case {
    const char* what;
    std::vector<std::wstring> flags;
    std::vector<std::string> sequence;
    std::size_t later_post_loads = 0;  // deliveries of 0 that find the fix in place
  };
  const Case cases[] = {
      {"the host's own", {}, {"0", "1", loaded, "2", "3"}},
      {"a game saved and loaded too", {L"--save-and-load"}, {"0", "1", loaded, "2", "3", saved, "6", "7", "4", "5"}},
      {"the same from three threads at once",
       {L"--save-and-load", L"--message-threads", L"3"},
       {"0", "1", loaded, "2", "3", saved, "6", "7", "4", "5"},
       2},
      {"others asked for instead", {L"--message", L"3", L"--message", L"1"}, {"3", "1"}},
      {"others asked for, then a game saved and loaded",
       {L"--message", L"2", L"--save-and-load"},
       {"2", saved, "6", "7", "4", "5"}},
      {"none", {L"--no-messages", L"--save-and-load"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto flags = c.flags;
    flags.insert(flags.end(), {L"--dump-patch-sites", L"--quit-after", L"0", L"--slow-shutdown", L"0"});
    const auto run = run_with_plugin(flags);
    EXPECT_EQ(message_sequence(run), c.sequence) << run.output;

    const bool post_load = !c.sequence.empty() && c.sequence.front() == "0";
    const auto records = read_log_records();
    std::vector<std::string> logged;
    for (const LogRecord& record : records) logged.push_back(std::string(1, record.level) + ": " + record.message);
    std::vector<std::string> expected = {"I: Velstrand v4.1.0.0"};
    if (post_load) expected.push_back("I: " + installed_line());
    expected.insert(expected.end(), c.later_post_loads,
                    "I: the quit fix was installed already, at an earlier post-load message");
    EXPECT_EQ(logged, expected) << run.output;
    if (post_load) {
      EXPECT_EQ(run.exit_code, 0u) << run.output;
      expect_fixed_quits(run, 1);
      EXPECT_FALSE(patch_sites(run, "after") == patch_sites(run, "before"));
    } else {
      EXPECT_EQ(run.exit_code, normal_shutdown_exit_code) << run.output;
      EXPECT_TRUE(patch_sites(run, "after") == patch_sites(run, "before"));
    }
  }
}

}  // namespace
