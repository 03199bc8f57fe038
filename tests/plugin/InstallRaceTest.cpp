// Another mod's thread hooks the game while the plug-in writes its fix: at each
// of the plug-in's protection changes on the game's image in turn (before and
// after the quit handler's write, before and after the exit call's). Whatever
// came first, the other mod's hook stays, nothing of the plug-in's is left in
// the game's code, one line names the other mod, and the game quits its way.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "GameRun.h"
#include "StandDownLine.h"

namespace {

struct Race {
  std::wstring form;
  int change;         // the plug-in's protection change on the game's image the hook lands at
  FixSite site;       // where the other mod hooks, and the line names it
  TransferKind kind;  // what leads out of the game there
  std::string event;  // what the other mod's code puts on the timeline at the quit
  std::size_t game_handler_runs;
};

TEST(InstallRace, AHookWrittenDuringTheInstallStaysAndItsLineTellsWhatBothPlacesHold) {
  const Race races[] = {
      {L"handler", 1, FixSite::quit_handler, TransferKind::jump, "other mod: its quit handler saves its data", 0},
      {L"handler", 2, FixSite::quit_handler, TransferKind::jump, "other mod: its quit handler saves its data", 0},
      {L"handler", 3, FixSite::quit_handler, TransferKind::jump, "other mod: its quit handler saves its data", 0},
      {L"handler", 4, FixSite::quit_handler, TransferKind::jump, "other mod: its quit handler saves its data", 0},
      {L"exit-call", 1, FixSite::exit_call, TransferKind::call, "other mod: its exit call runs", 1},
      {L"exit-call", 2, FixSite::exit_call, TransferKind::call, "other mod: its exit call runs", 1},
      {L"exit-call", 3, FixSite::exit_call, TransferKind::call, "other mod: its exit call runs", 1},
  };
  for (const Race& race : races) {
    SCOPED_TRACE(std::string(race.form.begin(), race.form.end()) + " at change " + std::to_string(race.change));
    const auto run =
        run_with_plugin({L"--foreign-hook", race.form, L"--hook-during-install", std::to_wstring(race.change),
                         L"--dump-patch-sites", L"--quit-after", L"0", L"--slow-shutdown", L"0"});
    EXPECT_EQ(run.exit_code, normal_shutdown_exit_code) << run.output;
    const PatchSites before = patch_sites(run, "before");
    const PatchSites after = patch_sites(run, "after");
    ASSERT_FALSE(before.shutdown.empty()) << run.output;
    // The other mod's change, and only it: the place it hooked leads into its DLL, the other is as shipped.
    if (race.site == FixSite::quit_handler) {
      EXPECT_TRUE(after.quit_handler_jump.starts_with("foreign_hook.dll+")) << run.output;
      EXPECT_EQ(after.exit_call, before.exit_call) << run.output;
    } else {
      EXPECT_EQ(after.quit_handler, before.quit_handler) << run.output;
      EXPECT_TRUE(after.exit_call_target.starts_with("foreign_hook.dll+") ||
                  after.slot_target.starts_with("foreign_hook.dll+"))
          << run.output;
    }

    expect_other_mods_quit(run, race.event, race.game_handler_runs);
    auto reason = the_one_stand_down(run);
    ASSERT_TRUE(reason);
    reason->found.reset();
    EXPECT_EQ(*reason, (StandDown{.why = StandDown::Why::leads_into_module,
                                  .site = race.site,
                                  .transfer = race.kind,
                                  .module = "foreign_hook.dll"}));
  }
}

// The other mod hooks the exit call once the plug-in has written it, and so
// chains into the plug-in's slot: its hook is kept and named, the handler goes
// back, and the game's own quit ends where the other mod's call leads on to.
TEST(InstallRace, AHookChainedIntoThePluginsSlotIsKeptAndNamed) {
  const auto run = run_with_plugin({L"--foreign-hook", L"exit-call", L"--hook-during-install", L"4",
                                    L"--dump-patch-sites", L"--quit-after", L"0", L"--slow-shutdown", L"0"});
  const PatchSites before = patch_sites(run, "before");
  const PatchSites after = patch_sites(run, "after");
  ASSERT_FALSE(before.shutdown.empty()) << run.output;
  EXPECT_EQ(after.quit_handler, before.quit_handler) << run.output;
  EXPECT_TRUE(after.slot_target.starts_with("foreign_hook.dll+")) << run.output;
  const auto events = timeline(run);
  EXPECT_EQ(times_of(events, "quit handler: the game's own quit begins").size(), 1u) << run.output;
  EXPECT_EQ(times_of(events, "other mod: its exit call runs").size(), 1u) << run.output;
  EXPECT_TRUE(times_of(events, "slow shutdown: done").empty()) << run.output;
  EXPECT_EQ(run.exit_code, 0u) << run.output;
  auto reason = the_one_stand_down(run);
  ASSERT_TRUE(reason);
  reason->found.reset();
  EXPECT_EQ(*reason, (StandDown{.why = StandDown::Why::leads_into_module,
                                .site = FixSite::exit_call,
                                .transfer = TransferKind::call,
                                .module = "foreign_hook.dll"}));
}

// A breakpoint over the exit call's first byte, laid just before the plug-in
// writes the call, or just after: the rest of the call is the plug-in's own in
// the second case, and still the place is another module's.
TEST(InstallRace, ABreakpointOverTheExitCallsFirstByteIsNamedWhicheverCallItCovers) {
  for (const int change : {3, 4}) {
    SCOPED_TRACE("at change " + std::to_string(change));
    const auto run =
        run_with_plugin({L"--foreign-hook", L"exit-call-int3", L"--hook-during-install", std::to_wstring(change),
                         L"--dump-patch-sites", L"--quit-after", L"0", L"--slow-shutdown", L"0"});
    const PatchSites before = patch_sites(run, "before");
    const PatchSites after = patch_sites(run, "after");
    ASSERT_FALSE(before.shutdown.empty()) << run.output;
    EXPECT_EQ(after.quit_handler, before.quit_handler) << run.output;
    ASSERT_EQ(after.exit_call.size(), before.exit_call.size()) << run.output;
    EXPECT_EQ(after.exit_call[0], 0xCC) << run.output;
    EXPECT_EQ(times_of(timeline(run), "other mod: its trap is caught").size(), 1u) << run.output;
    EXPECT_EQ(times_of(timeline(run), "quit handler: the game's own quit begins").size(), 1u) << run.output;
    auto reason = the_one_stand_down(run);
    ASSERT_TRUE(reason);
    reason->found.reset();
    EXPECT_EQ(*reason, (StandDown{.why = StandDown::Why::trap_at_call, .site = FixSite::exit_call, .detail = "int3"}));
  }
}

// The same race when Windows refuses a write of the plug-in's: the lines say
// what each place holds, read back, and not what the plug-in meant to leave.
TEST(InstallRace, AWriteRefusedInTheRaceIsToldByWhatThePlacesHold) {
  const StandDown handler_changed{.why = StandDown::Why::leads_into_module,
                                  .site = FixSite::quit_handler,
                                  .transfer = TransferKind::jump,
                                  .module = "foreign_hook.dll"};
  // The exit call's write refused while the other mod takes the handler: nothing of the plug-in's is left.
  auto run = run_with_plugin({L"--foreign-hook", L"handler", L"--hook-during-install", L"2",
                              L"--refuse-exit-call-protection", L"--quit-after", L"0", L"--slow-shutdown", L"0"});
  EXPECT_EQ(run.exit_code, normal_shutdown_exit_code) << run.output;
  auto reason = the_one_stand_down(run);
  ASSERT_TRUE(reason);
  reason->found.reset();
  EXPECT_EQ(*reason, handler_changed);

  // The other mod takes the handler once the exit call is written, and the call can't be put back
  // (the first four protection changes work, the fifth, which would put it back, fails): the game
  // quits the other mod's way, then ends at once at the exit call.
  run = run_with_plugin({L"--foreign-hook", L"handler", L"--hook-during-install", L"4", L"--allow-game-protections",
                         L"4", L"--quit-after", L"0", L"--slow-shutdown", L"0"});
  EXPECT_EQ(run.exit_code, 0u) << run.output;
  EXPECT_EQ(times_of(timeline(run), "other mod: its quit handler saves its data").size(), 1u) << run.output;
  const auto errors = logged_errors();
  ASSERT_EQ(errors.size(), 2u) << run.output;
  auto line = read_stand_down(errors[0]);
  ASSERT_TRUE(line) << errors[0];
  line->reason.found.reset();
  EXPECT_EQ(line->reason, handler_changed);
  line = read_stand_down(errors[1]);
  ASSERT_TRUE(line) << errors[1];
  EXPECT_EQ(line->reason, (StandDown{.why = StandDown::Why::exit_call_left, .site = FixSite::exit_call}));
}

}  // namespace
