// Another mod hooked the game's quit handler, a call in it or its exit call
// before the plug-in's turn, in each form such mods write: the plug-in must
// leave every byte as it found it, and the game quits the other mod's way.

#include <gtest/gtest.h>

#include "GameRun.h"

namespace {

const std::string quit_event = "other mod: its quit handler saves its data";
const std::string call_event = "other mod: its call in the quit handler runs";
const std::string exit_event = "other mod: its exit call runs";

struct Case {
  std::wstring form;
  std::vector<std::wstring> flags;
  bool exit_call;                 // the site of the error line: the exit call, else the quit handler
  std::string kind;               // what leads out of the game: "jump" or "call"
  std::string other_mod_event;    // what the other mod's code puts on the timeline
  std::size_t game_handler_runs;  // how often the game's own handler ran
  std::string PatchSites::*names_other_mod = nullptr;  // the dump's line that names the other DLL
};

void expect_left_as_it_is(const Case& c) {
  const std::string not_installed = "the quit fix was not installed: the game's ";
  const std::string changed =
      ", game version 1.14.74.0) is not the code the fix expects: another module changed it: its ";
  const std::string head =
      not_installed + (c.exit_call ? "exit call (ID 149084 + 171" : "quit handler (ID 110562") + changed;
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

  const auto events = timeline(run);
  EXPECT_EQ(times_of(events, c.other_mod_event).size(), 1u) << run.output;
  EXPECT_EQ(times_of(events, "quit handler: the game's own quit begins").size(), c.game_handler_runs);
  EXPECT_TRUE(times_of(events, "console: Bye.").empty());
  EXPECT_EQ(times_of(events, "slow shutdown: done").size(), 1u);

  const auto errors = logged_errors();
  ASSERT_EQ(errors.size(), 1u) << run.output;
  ASSERT_TRUE(errors[0].starts_with(head)) << errors[0];
  EXPECT_TRUE(errors[0].substr(head.size()).starts_with(c.kind + " ")) << errors[0];
  EXPECT_NE(errors[0].find("leads into foreign_hook.dll"), std::string::npos) << errors[0];
  // The 16 bytes shown are the site's, as the other mod left them; the dump ends with the function.
  const std::string marker = "; the 16 bytes found there: ";
  const auto shown_at = errors[0].find(marker);
  ASSERT_NE(shown_at, std::string::npos) << errors[0];
  const std::string shown = errors[0].substr(shown_at + marker.size());
  EXPECT_EQ(shown.size(), 16u * 3 - 1) << shown;
  EXPECT_TRUE(shown.starts_with(c.exit_call ? hex(before.shutdown, 171, 16) : hex(before.quit_handler, 0, 16)))
      << shown;
}

TEST(ForeignHook, AnotherModulesHookIsLeftAsItIsAndTheGameQuitsItsWay) {
  // Post-load messages from three threads at once, for some: one attempt, one line.
  const std::vector<std::wstring> threads = {L"--message-threads", L"3"};
  const Case cases[] = {
      {L"handler", threads, false, "jump", quit_event, 0, &PatchSites::quit_handler_jump},
      {L"handler-push-r10-ret", {}, false, "jump", quit_event, 0},
      {L"handler-push-rax-ret", threads, false, "jump", quit_event, 0},
      {L"handler-jmp-r10", {}, false, "jump", quit_event, 0},
      // The slot lies in a relay outside the game's image.
      {L"handler-rex-jmp-slot", {L"--steam"}, false, "jump", quit_event, 0},
      {L"handler-cave", {}, false, "jump", quit_event, 0},
      // The handler's own first call leads out through a relay, and the game's handler goes on.
      {L"handler-call-relay", {L"--steam", L"--message-threads", L"3"}, false, "call", call_event, 1},
      // The other DLL within reach of the call, and, behind steam_api64.dll, out of it: through a relay.
      {L"exit-call", threads, true, "call", exit_event, 1, &PatchSites::exit_call_target},
      {L"exit-call", {L"--steam"}, true, "call", exit_event, 1, &PatchSites::slot_target},
      {L"exit-call-cave", {}, true, "call", exit_event, 1, &PatchSites::slot_target},
  };
  for (const Case& c : cases) {
    std::string what(c.form.begin(), c.form.end());
    for (const auto& flag : c.flags) what += " " + std::string(flag.begin(), flag.end());
    SCOPED_TRACE(what);
    expect_left_as_it_is(c);
  }
}

}  // namespace
