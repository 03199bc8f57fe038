// Fatal reports raised by the plug-in inside the simulated host.

#include <gtest/gtest.h>

#include <regex>

#include "PluginRun.h"

namespace {

// Starts the simulated host under conditions the plug-in treats as fatal and judges the outcome
// from outside the process: exit code 1, the "messagebox:" lines in the output, and the log file
// left on disk. Each test lays out its own game folder, so an address library is there only when a
// test has one written. The log is shared between runs, so what it holds depends on whether a run
// cleared it first.
TEST(FatalReport, NullLoadInterfaceEndsTheGameBeforeAnyLogFileExists) {
  // In a folder without an address library: the interface is checked first.
  const auto run = run_game(fresh_game_folder(), {L"--null-interface"});
  EXPECT_EQ(run.exit_code, 1u) << run.output;
  const auto type = run.lines_starting_with("messagebox: type=");
  ASSERT_EQ(type.size(), 1u) << run.output;
  EXPECT_EQ(type[0], "messagebox: type=0 caption=Velstrand.dll");
  const auto text = run.lines_starting_with("messagebox: text=");
  ASSERT_EQ(text.size(), 1u);
  // The digits stand for a source line, so edits that move the check don't break the test, while
  // regex_match still holds the whole text to the pattern.
  EXPECT_TRUE(std::regex_match(text[0], std::regex(R"(messagebox: text=SFSE/API\.cpp\(\d+\): interface is null)")))
      << text[0];
  EXPECT_FALSE(std::filesystem::exists(velstrand_log()));
  // The critical line went to the console logger, since the log wasn't open yet.
  EXPECT_NE(run.output.find("interface is null"), run.output.rfind("interface is null"));
  EXPECT_TRUE(run.lines_starting_with("host: SFSEPlugin_Load").empty());
}

TEST(FatalReport, EveryBoxAfterTheInterfaceCheckLeavesThisStartsLogWithItsLine) {
  struct Case {
    const char* what;
    std::vector<std::wstring> flags;
    bool library;  // the address library that fits is there
    std::string critical_head;
  };
  const Case cases[] = {
      {"no address library", {}, false, "Failed to find address library file: "},
      {"the game can't be described", {L"--fail-module-file-name"}, true, "failed to describe the game executable"},
  };
  for (const Case& c : cases) {
    const auto folder = fresh_game_folder();
    const auto good = run_game(folder, {L"--write-addrlib", L"--message", L"0"});
    ASSERT_EQ(good.exit_code, 0u) << good.output;
    // There has to be an older log on disk, or the count below couldn't tell a new log from an
    // extended one.
    ASSERT_FALSE(read_log_records().empty());
    if (!c.library) std::filesystem::remove(address_library_in(folder));

    // Not run_game, which removes the log first: the good start's log stays in place.
    auto flags = c.flags;
    flags.insert(flags.begin(), {L"--plugin", plugin_path().wstring()});
    const auto run = run_process(binary_folder() / "simgame.exe", flags, folder);
    EXPECT_EQ(run.exit_code, 1u) << c.what << "\n" << run.output;
    const auto records = read_log_records();
    // Had the good start's records survived, there would be at least three: one or more of its
    // own, then these two.
    ASSERT_EQ(records.size(), 2u) << c.what << "\n" << run.output;
    EXPECT_EQ(records[0].level, 'I');
    EXPECT_EQ(records[0].message, "Velstrand v4.1.0.0");
    EXPECT_EQ(records[1].level, 'C');
    EXPECT_TRUE(records[1].message.starts_with(c.critical_head)) << c.what << "\n" << records[1].message;
  }
}

TEST(FatalReport, CaptionIsTheLibraryFileNameAlsoBeyondMaxPath) {
  std::filesystem::path folder = std::filesystem::temp_directory_path() / "velstrand-long-path";
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  // Each pass adds 39 characters, separator included, so the path ends at 300 or just above, well
  // past the 260 of MAX_PATH.
  while (folder.wstring().size() < 300) {
    folder /= "a-folder-name-that-makes-the-path-long";
  }
  std::filesystem::create_directories(folder);
  // A name unlike the usual one shows that the caption comes from the loaded file and not from a
  // fixed string.
  const std::filesystem::path copy = folder / "Velstrand-Copy.dll";
  std::filesystem::copy_file(plugin_path(), copy, std::filesystem::copy_options::overwrite_existing);

  const auto run = run_simgame({L"--plugin", copy.wstring(), L"--null-interface"}, fresh_game_folder());
  EXPECT_EQ(run.exit_code, 1u) << run.output;
  EXPECT_EQ(run.lines_starting_with("messagebox: type=0 caption=Velstrand-Copy.dll").size(), 1u) << run.output;
  // By now `folder` is the deepest level, so the tree is removed from its top.
  std::filesystem::remove_all(std::filesystem::temp_directory_path() / "velstrand-long-path", ignored);
}

TEST(FatalReport, ABoxWhoseCaptionCantBeFoundHasNoneRatherThanAnEmptyOne) {
  // Without its module's file name the plug-in can't describe the game either.
  const auto run = run_with_plugin({L"--fail-module-file-name"});
  EXPECT_EQ(run.exit_code, 1u) << run.output;
  EXPECT_EQ(run.lines_starting_with("messagebox: type=0 caption=(none)").size(), 1u) << run.output;
  EXPECT_EQ(run.lines_starting_with("messagebox: text=REL/Module.cpp(").size(), 1u) << run.output;
}

}  // namespace
