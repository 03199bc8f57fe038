// Another mod hooked the game's quit handler, a call in it or its exit call
// before the plug-in's turn, in each form such mods write, or laid a trap in the
// handler that its exception handler catches: the plug-in must leave every byte
// as it found it, and the game quits the other mod's way.

#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "GameRun.h"
#include "StandDownLine.h"

namespace {

const std::string quit_event = "other mod: its quit handler saves its data";
const std::string call_event = "other mod: its call in the quit handler runs";
const std::string exit_event = "other mod: its exit call runs";
const std::string trap_event = "other mod: its trap is caught";

using Why = StandDown::Why;

// The other DLL's code, reached from `site` by a transfer of `kind`.
StandDown leads_into_other_mod(FixSite site, TransferKind kind) {
  return {.why = Why::leads_into_module, .site = site, .transfer = kind, .module = "foreign_hook.dll"};
}

// A trap `at` bytes into the quit handler, which no destination follows.
StandDown trap_in_handler(std::uint64_t at, std::string mnemonic) {
  return {.why = Why::trap_in_straight_line, .site = FixSite::quit_handler, .at = at, .detail = std::move(mnemonic)};
}

struct Case {
  std::wstring form;
  std::vector<std::wstring> flags;
  StandDown reason;                                    // the error line's, but for the bytes it shows
  std::string other_mod_event;                         // what the other mod's code puts on the timeline
  std::size_t game_handler_runs;                       // how often the game's own handler ran
  std::string PatchSites::*names_other_mod = nullptr;  // the dump's line that names the other DLL
};

void expect_left_as_it_is(const Case& c) {
  auto flags = c.flags;
  flags.insert(flags.end(),
               {L"--foreign-hook", c.form, L"--dump-patch-sites", L"--quit-after", L"0", L"--slow-shutdown", L"0"});
  const auto run = run_with_plugin(flags);
  EXPECT_EQ(run.exit_code, normal_shutdown_exit_code) << run.output;
  const PatchSites before = patch_sites(run, "before");
  ASSERT_FALSE(before.shutdown.empty()) << run.output;
  EXPECT_TRUE(patch_sites(run, "after") == before) << run.output;
  if (c.names_other_mod != nullptr) {
    EXPECT_TRUE((before.*c.names_other_mod).starts_with("foreign_hook.dll+")) << run.output;
  }

  expect_other_mods_quit(run, c.other_mod_event, c.game_handler_runs);
  auto reason = the_one_stand_down(run);
  ASSERT_TRUE(reason);
  const auto found = std::exchange(reason->found, std::nullopt);
  EXPECT_EQ(*reason, c.reason);
  // The 16 bytes shown are the site's, as the other mod left them; the dump ends with the function.
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->size(), 16u);
  const bytes dumped =
      c.reason.site == FixSite::exit_call ? head(tail(before.shutdown, 171), 16) : head(before.quit_handler, 16);
  EXPECT_EQ(head(*found, dumped.size()), dumped);
}

TEST(ForeignHook, AnotherModulesHookIsLeftAsItIsAndTheGameQuitsItsWay) {
  // Post-load messages from three threads at once, for some: one attempt, one line.
  const std::vector<std::wstring> threads = {L"--message-threads", L"3"};
  const StandDown handler_jump = leads_into_other_mod(FixSite::quit_handler, TransferKind::jump);
  const StandDown handler_call = leads_into_other_mod(FixSite::quit_handler, TransferKind::call);
  const StandDown exit_call = leads_into_other_mod(FixSite::exit_call, TransferKind::call);
  const Case cases[] = {
      {L"handler", threads, handler_jump, quit_event, 0, &PatchSites::quit_handler_jump},
      {L"handler-push-r10-ret", {}, handler_jump, quit_event, 0},
      {L"handler-push-rax-ret", threads, handler_jump, quit_event, 0},
      {L"handler-jmp-r10", {}, handler_jump, quit_event, 0},
      // The slot lies in a relay outside the game's image.
      {L"handler-rex-jmp-slot", {L"--steam"}, handler_jump, quit_event, 0},
      {L"handler-cave", {}, handler_jump, quit_event, 0},
      // The handler's own first call leads out through a relay, and the game's handler goes on.
      {L"handler-call-relay", {L"--steam", L"--message-threads", L"3"}, handler_call, call_event, 1},
      // The same call through a trampoline in no module, which calls the other DLL and then the call's target.
      {L"handler-call-stub", threads, handler_call, call_event, 1},
      // The handler's last call, past the bytes the fix would replace, through a relay.
      {L"handler-deep-call-relay", {}, handler_call, call_event, 1},
      // A trap over an instruction of the handler's, which the other DLL's exception handler catches
      // and puts back: the handler then runs as the game wrote it.
      {L"handler-int3", {}, trap_in_handler(1, "int3"), trap_event, 1},
      {L"handler-int-3", {}, trap_in_handler(1, "int"), trap_event, 1},
      {L"handler-ud2", threads, trap_in_handler(8, "ud2"), trap_event, 1},
      {L"handler-cli", {}, trap_in_handler(0, "cli"), trap_event, 1},
      // The other DLL within reach of the call, and, behind steam_api64.dll, out of it: through a relay.
      {L"exit-call", threads, exit_call, exit_event, 1, &PatchSites::exit_call_target},
      {L"exit-call", {L"--steam"}, exit_call, exit_event, 1, &PatchSites::slot_target},
      {L"exit-call-cave", {}, exit_call, exit_event, 1, &PatchSites::slot_target},
      // The exit call turned into a jump to a stub that calls the other DLL and would jump back behind it.
      {L"exit-call-jump", {}, leads_into_other_mod(FixSite::exit_call, TransferKind::jump), exit_event, 1},
      // The handler's jz at +30 turned into a jnz to the game's code cave, which leads out through a relay.
      {L"handler-jcc-cave", {}, handler_jump, call_event, 1},
      // The handler's start jumps through a slot in no module's memory back into the game's code cave,
      // which leads to the other DLL: named by the DLL, not by the game.
      {L"handler-slot-to-cave", {}, handler_jump, quit_event, 0},
      // A breakpoint over the exit call's first byte, caught by the other DLL's exception handler.
      {L"exit-call-int3",
       {},
       StandDown{.why = StandDown::Why::trap_at_call, .site = FixSite::exit_call, .detail = "int3"},
       trap_event,
       1},
  };
  for (const Case& c : cases) {
    std::string what(c.form.begin(), c.form.end());
    for (const auto& flag : c.flags) what += " " + std::string(flag.begin(), flag.end());
    SCOPED_TRACE(what);
    expect_left_as_it_is(c);
  }
}

}  // namespace
