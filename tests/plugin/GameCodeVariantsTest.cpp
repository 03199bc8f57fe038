// The game's own code as Microsoft's compiler may leave it: quit handlers whose
// first 41 bytes hold ordinary code of every kind, one exactly 41 bytes long, and
// a function table split into chained entries. Each is a working handler, and
// each gets the fix exactly as the shipped game does.

#include <gtest/gtest.h>

#include "GameRun.h"

namespace {

const std::vector<std::wstring> variants = {
    L"handler-import-call",        // call [rip + __imp_GetCurrentThreadId]
    L"handler-virtual-call",       // mov rax, [rcx]; call [rax + 18h], the object from a game variable
    L"handler-early-return",       // an epilogue and ret, then more of the function
    L"handler-tail-jump",          // jmp to the start of another game function, reached conditionally
    L"handler-guard-dispatch",     // call [rip + slot], the slot in .rdata holding control-flow guard's dispatch
    L"handler-data-pointer-call",  // call [rip + slot], the slot in .data holding a game function
    L"handler-cookie",             // home-space spills and a stack cookie
    L"handler-avx512",             // an EVEX instruction behind a branch that is always taken
    L"quit-handler-41",            // a function of exactly 41 bytes, its neighbour right behind it
    L"chained-entries",            // primary entries shorter than 41 bytes, chained entries for the rest
    L"exit-call-at-function-end",  // a function table that ends the shutdown right after the exit call
};

std::string name_of(const std::wstring& layout) { return {layout.begin(), layout.end()}; }

TEST(GameCodeVariants, EveryVariantIsAWorkingQuitHandlerWithoutThePlugin) {
  for (const std::wstring& layout : variants) {
    SCOPED_TRACE(name_of(layout));
    const auto run = run_simgame(
        {L"--game-layout", layout, L"--quit-after", L"0", L"--slow-shutdown", L"0", L"--exit-flag-timeout", L"2000"},
        fresh_game_folder());
    EXPECT_EQ(run.exit_code, normal_shutdown_exit_code) << name_of(layout) << "\n" << run.output;
    const auto events = timeline(run);
    EXPECT_EQ(times_of(events, "quit handler: the game's own quit begins").size(), 1u) << name_of(layout) << "\n"
                                                                                       << run.output;
    EXPECT_EQ(times_of(events, "quit handler returned true").size(), 1u) << name_of(layout);
    EXPECT_EQ(times_of(events, "exit flag seen").size(), 1u) << name_of(layout);
    EXPECT_EQ(times_of(events, "after quit: the game's next function runs").size(), 1u) << name_of(layout);
    EXPECT_EQ(times_of(events, "slow shutdown: done").size(), 1u) << name_of(layout);
    EXPECT_TRUE(times_of(events, "console: Bye.").empty()) << name_of(layout);
  }
}

// The fix on `layout` writes what it writes on the shipped game, and its quit goes through the plug-in.
void expect_patched_as_shipped(const std::wstring& layout, const PatchSites& shipped) {
  const auto run = run_with_plugin({L"--dump-patch-sites", L"--game-layout", layout, L"--quit-after", L"0"});
  EXPECT_TRUE(logged_errors().empty()) << run.output;
  const PatchSites before = patch_sites(run, "before");
  const PatchSites after = patch_sites(run, "after");
  ASSERT_GE(before.quit_handler.size(), 41u) << run.output;
  EXPECT_EQ(head(after.quit_handler, 41), head(shipped.quit_handler, 41));
  EXPECT_EQ(tail(after.quit_handler, 41), tail(before.quit_handler, 41));
  EXPECT_EQ(after.quit_handler_jump, shipped.quit_handler_jump);
  EXPECT_EQ(after.exit_call_target, shipped.exit_call_target);
  EXPECT_EQ(after.slot, shipped.slot);
  EXPECT_EQ(run.exit_code, 0u) << run.output;
  expect_fixed_quits(run, 1);
  // The function behind a 41-byte handler keeps every byte, and runs after the quit.
  EXPECT_EQ(times_of(timeline(run), "after quit: the game's next function runs").size(), 1u);
}

TEST(GameCodeVariants, EveryVariantIsPatchedAsShippedAndItsQuitIsFixed) {
  const auto shipped = run_with_plugin({L"--dump-patch-sites"});
  ASSERT_EQ(shipped.exit_code, 0u) << shipped.output;
  const PatchSites expected = patch_sites(shipped, "after");
  ASSERT_EQ(head(expected.quit_handler, 6), jump_prefix) << shipped.output;
  ASSERT_EQ(tail(head(expected.quit_handler, 41), 14), bytes(27, 0xCC)) << shipped.output;
  for (const std::wstring& layout : variants) {
    SCOPED_TRACE(name_of(layout));
    expect_patched_as_shipped(layout, expected);
  }
}

}  // namespace
