// Installing the quit fix in the simulated game: the bytes it leaves at the two
// patch sites, which post-load messages install it, where its slot lies with and
// without the host's pool, messages on several threads at once, and an unload.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GameRun.h"

namespace {

// The patch sites of a run as the fix leaves them: the quit handler's first 41
// bytes a jump into the plug-in and INT3s, the rest as shipped; the exit call a
// call to the one slot of the memory the host lent, and the slot a jump into the
// plug-in's code elsewhere.
void expect_installed_sites(const ProcessResult& run) {
  const PatchSites before = patch_sites(run, "before");
  const PatchSites after = patch_sites(run, "after");
  ASSERT_GT(before.quit_handler.size(), 41u) << run.output;

  EXPECT_EQ(head(after.quit_handler, 6), jump_prefix) << run.output;
  EXPECT_TRUE(after.quit_handler_jump.starts_with(plugin_code)) << after.quit_handler_jump;
  EXPECT_EQ(tail(head(after.quit_handler, 41), 14), bytes(27, 0xCC)) << run.output;
  EXPECT_EQ(tail(after.quit_handler, 41), tail(before.quit_handler, 41)) << run.output;

  // The host lent the trampoline's memory; its first byte is the one slot.
  const auto granted = run.lines_starting_with("host: branch_pool_allocate handle=1 size=16 -> granted ");
  ASSERT_EQ(granted.size(), 1u) << run.output;
  EXPECT_EQ(after.exit_call.front(), 0xE8);
  EXPECT_EQ(after.exit_call_target, granted[0].substr(granted[0].rfind(' ') + 1)) << run.output;
  EXPECT_EQ(head(after.slot, 6), jump_prefix);
  EXPECT_TRUE(after.slot_target.starts_with(plugin_code)) << after.slot_target;
  EXPECT_NE(after.slot_target, after.quit_handler_jump);

  EXPECT_EQ(before.protection, "quit handler=PAGE_EXECUTE_READ exit call=PAGE_EXECUTE_READ");
  EXPECT_EQ(after.protection, before.protection);
}

TEST(Install, TheQuitHandlerJumpsToThePluginAndTheExitCallCallsTheFirstSlot) {
  const auto run = run_with_plugin({L"--dump-patch-sites"});
  ASSERT_EQ(run.exit_code, 0u) << run.output;
  expect_installed_sites(run);

  // The trampoline's statistics are debug lines, which the plug-in's log drops.
  for (const LogRecord& record : read_log_records()) {
    EXPECT_EQ(record.message.find("Trampoline"), std::string::npos) << record.message;
  }
}

// The messages of the log's lines with their level letter, "I: ...".
std::vector<std::string> logged_lines() {
  std::vector<std::string> lines;
  for (const LogRecord& record : read_log_records())
    lines.push_back(std::string(1, record.level) + ": " + record.message);
  return lines;
}

TEST(Install, OnlyThePostLoadMessageInstallsAndASecondOneChangesNothing) {
  const std::string banner = "I: Velstrand v4.1.0.0";
  const auto once = run_with_plugin({L"--dump-patch-sites", L"--message", L"0"});
  const auto installed = "I: " + installed_line();
  EXPECT_EQ(logged_lines(), (std::vector<std::string>{banner, installed}));
  const auto twice = run_with_plugin({L"--dump-patch-sites", L"--message", L"0", L"--message", L"0"});
  // The second message finds the fix in place, and says so.
  EXPECT_EQ(logged_lines(),
            (std::vector<std::string>{banner, installed,
                                      "I: the quit fix was installed already, at an earlier post-load message"}))
      << twice.output;
  const auto other = run_with_plugin({L"--dump-patch-sites", L"--message", L"1", L"--message", L"7"});
  EXPECT_EQ(logged_lines(), std::vector<std::string>{banner}) << "never tried, so never said to be installed";
  for (const auto* run : {&once, &twice, &other}) {
    ASSERT_EQ(run->exit_code, 0u) << run->output;  // a second slot wouldn't fit: it would end the game
  }
  EXPECT_TRUE(patch_sites(twice, "after") == patch_sites(once, "after"));
  EXPECT_FALSE(patch_sites(once, "after") == patch_sites(once, "before"));
  EXPECT_TRUE(patch_sites(other, "after") == patch_sites(other, "before"));
}

TEST(Install, WithoutTheHostsPoolTheSlotLiesInMemoryFoundNearTheGame) {
  const auto run = run_with_plugin({L"--dump-patch-sites", L"--no-branch-pool", L"--quit-after", L"0"});
  ASSERT_EQ(run.exit_code, 0u) << run.output;
  EXPECT_EQ(run.lines_starting_with("host: branch_pool_allocate handle=1 size=16 -> null").size(), 1u);
  const PatchSites after = patch_sites(run, "after");
  EXPECT_TRUE(after.exit_call_target.starts_with("0x")) << after.exit_call_target;  // in no module's image
  EXPECT_TRUE(after.slot_target.starts_with(plugin_code)) << after.slot_target;
  EXPECT_EQ(times_of(timeline(run), "console: Bye.").size(), 1u);
}

TEST(Install, PostLoadMessagesOnSeveralThreadsAtOnceInstallOnce) {
  // Each run delivers the post-load message from six threads at the same moment,
  // with protection changes slowed down so that unserialised writes would overlap.
  // One thread installs; each of the others waits for it, then finds the fix in place.
  std::vector<std::string> expected_log = {"I: Velstrand v4.1.0.0", "I: " + installed_line()};
  expected_log.insert(expected_log.end(), 5, "I: the quit fix was installed already, at an earlier post-load message");
  for (int attempt = 0; attempt < 8; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    const auto run = run_with_plugin({L"--dump-patch-sites", L"--message-threads", L"6", L"--slow-protection", L"5"});
    ASSERT_EQ(run.exit_code, 0u) << run.output;  // a second slot would end it
    ASSERT_EQ(run.lines_starting_with("host: protection changes on several threads at once: no").size(), 1u)
        << run.output;
    expect_installed_sites(run);
    EXPECT_TRUE(logged_errors().empty()) << run.output;
    EXPECT_EQ(logged_lines(), expected_log) << run.output;
    if (HasFailure()) break;  // one bad attempt tells all
  }
}

TEST(Install, OnceInstalledThePluginOutlivesAnUnloadAndTheQuitStaysFixed) {
  // The game jumps into the plug-in's code and its trampoline from then on, lent
  // by the host or its own: an unload request must leave both in place.
  for (const bool own_memory : {false, true}) {
    SCOPED_TRACE(own_memory ? "the plug-in's own memory" : "the host's pool");
    std::vector<std::wstring> flags = {L"--unload-plugins", L"--quit-after", L"0"};
    if (own_memory) flags.push_back(L"--no-branch-pool");
    const auto run = run_with_plugin(flags);
    EXPECT_EQ(run.exit_code, 0u) << run.output;
    EXPECT_EQ(run.lines_starting_with("game: the exit call's target is allocated memory").size(), 1u) << run.output;
    EXPECT_EQ(run.lines_starting_with("host: memory regions the plug-ins reserved and still hold: ").at(0),
              own_memory ? "host: memory regions the plug-ins reserved and still hold: 1"
                         : "host: memory regions the plug-ins reserved and still hold: 0");
    expect_fixed_quits(run, 1);
  }
  // Unloaded before it installed anything, it gives its own memory back.
  const auto unused = run_with_plugin({L"--unload-plugins", L"--no-branch-pool", L"--no-messages"});
  EXPECT_EQ(unused.lines_starting_with("host: memory regions the plug-ins reserved and still hold: 0").size(), 1u)
      << unused.output;
}

}  // namespace
