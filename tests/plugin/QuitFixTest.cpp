// The quit fix in the simulated game: the bytes it leaves at the two patch sites,
// and the road of a quit from the player's command to the end of the process.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "GameRun.h"

namespace {

// Checks the patch byte by byte. The handler's first 41 bytes are replaced: a 14-byte jump, of
// which 6 are the fixed prefix and 8 hold the address, then 27 bytes of 0xCC (14 + 27 = 41). What
// follows belongs to the game and must stay as it was.
TEST(PatchSites, QuitHandlerJumpsToThePluginAndTheExitCallCallsTheFirstSlot) {
  const auto run = run_with_plugin({L"--dump-patch-sites"});
  ASSERT_EQ(run.exit_code, 0u) << run.output;
  const PatchSites before = patch_sites(run, "before");
  const PatchSites after = patch_sites(run, "after");
  // There must be bytes beyond the 41 replaced ones, or the comparison of the untouched rest below
  // would compare two empty tails and prove nothing.
  ASSERT_GT(before.quit_handler.size(), 41u);

  EXPECT_EQ(head(after.quit_handler, 6), jump_prefix);
  EXPECT_TRUE(after.quit_handler_jump.starts_with(plugin_code)) << after.quit_handler_jump;
  EXPECT_EQ(tail(head(after.quit_handler, 41), 14), bytes(27, 0xCC));
  EXPECT_EQ(tail(after.quit_handler, 41), tail(before.quit_handler, 41));

  // The host lent the trampoline's memory; its first byte is the one slot.
  const auto granted = run.lines_starting_with("host: branch_pool_allocate handle=1 size=16 -> granted ");
  // One grant means one trampoline. Its address is the last word of the host's line, which is cut
  // out below to compare it with the call's target.
  ASSERT_EQ(granted.size(), 1u) << run.output;
  // 0xE8 is a near call with a 32-bit distance, so it reaches about 2 GB either way. The plug-in
  // may be loaded further off than that, which is why the call goes to a slot near the game and
  // the slot jumps on with a full address.
  EXPECT_EQ(after.exit_call.front(), 0xE8);
  EXPECT_EQ(after.exit_call_target, granted[0].substr(granted[0].rfind(' ') + 1));
  EXPECT_EQ(head(after.slot, 6), jump_prefix);
  EXPECT_TRUE(after.slot_target.starts_with(plugin_code)) << after.slot_target;
  // The handler and the slot must lead to different places in the plug-in: one starts the quit,
  // the other ends the process.
  EXPECT_NE(after.slot_target, after.quit_handler_jump);

  // The dump from before is checked on its own first, since two equal but wrong protections would
  // satisfy the next comparison.
  EXPECT_EQ(before.protection, "quit handler=PAGE_EXECUTE_READ exit call=PAGE_EXECUTE_READ");
  // The sites have to be made writable for the patch, so this shows that their protection was put
  // back afterwards.
  EXPECT_EQ(after.protection, before.protection);

  // The trampoline's statistics are debug lines, which the plug-in's log drops.
  for (const LogRecord& record : read_log_records()) {
    EXPECT_EQ(record.message.find("Trampoline"), std::string::npos) << record.message;
  }
}

// The messages of the log's lines with their level letter, "I: ...".
std::vector<std::string> logged_lines() {
  std::vector<std::string> lines;
  // Lines come in the order of the log, so comparing the whole vector checks their order and
  // number as well as their text.
  for (const LogRecord& record : read_log_records()) lines.push_back(std::string(1, record.level) + ": " + record.message);
  return lines;
}

TEST(PatchSites, OnlyThePostLoadMessageInstallsAndASecondOneChangesNothing) {
  const std::string banner = "I: Velstrand v4.1.0.0";
  // Message 0 is the post-load message. Each run removes the log of the one before, so the log is
  // checked right after its run, while the patch sites, which come from the run's output, can wait
  // until the end.
  const auto once = run_with_plugin({L"--dump-patch-sites", L"--message", L"0"});
  const auto installed = "I: " + installed_line();
  EXPECT_EQ(logged_lines(), (std::vector<std::string>{banner, installed}));
  const auto twice = run_with_plugin({L"--dump-patch-sites", L"--message", L"0", L"--message", L"0"});
  // The second message finds the fix in place, and says so.
  EXPECT_EQ(logged_lines(), (std::vector<std::string>{
                                banner, installed, "I: the quit fix was installed already, at an earlier post-load message"}))
      << twice.output;
  const auto other = run_with_plugin({L"--dump-patch-sites", L"--message", L"1", L"--message", L"7"});
  EXPECT_EQ(logged_lines(), std::vector<std::string>{banner}) << "never tried, so never said to be installed";
  for (const auto* run : {&once, &twice, &other}) {
    ASSERT_EQ(run->exit_code, 0u) << run->output;  // a second slot wouldn't fit: it would end the game
  }
  // The three comparisons need each other. The second shows that one message does change the
  // sites, without which the first would also hold if nothing were installed; the third shows that
  // messages 1 and 7 leave the sites alone. The first compares two separate processes, so the
  // patch must also come out alike from run to run.
  EXPECT_TRUE(patch_sites(twice, "after") == patch_sites(once, "after"));
  EXPECT_FALSE(patch_sites(once, "after") == patch_sites(once, "before"));
  EXPECT_TRUE(patch_sites(other, "after") == patch_sites(other, "before"));
}

TEST(PatchSites, WithoutTheHostsPoolTheSlotLiesInMemoryFoundNearTheGame) {
  const auto run = run_with_plugin({L"--dump-patch-sites", L"--no-branch-pool", L"--quit-after", L"0"});
  ASSERT_EQ(run.exit_code, 0u) << run.output;
  // Makes sure that the host was asked and refused. Without this line the test could pass on
  // memory that the host had lent after all.
  EXPECT_EQ(run.lines_starting_with("host: branch_pool_allocate handle=1 size=16 -> null").size(), 1u);
  const PatchSites after = patch_sites(run, "after");
  EXPECT_TRUE(after.exit_call_target.starts_with("0x")) << after.exit_call_target;  // in no module's image
  EXPECT_TRUE(after.slot_target.starts_with(plugin_code)) << after.slot_target;
  // The dump shows where the slot lies; the printed line shows that a quit gets through with the
  // plug-in's own memory too.
  EXPECT_EQ(times_of(timeline(run), "console: Bye.").size(), 1u);
}

// Runs the same quit under different conditions and leaves the checks of its course to
// expect_fixed_quits, which is told how many quits the run makes.
TEST(Quit, EndsTheGameThroughTheExitCallFromAnyThread) {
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
    auto flags = c.flags;
    // The case's flags come first and the quit is added to each of them, so a new case needs to
    // list just what sets it apart.
    flags.insert(flags.end(), {L"--quit-after", L"0"});
    const auto run = run_with_plugin(flags);
    EXPECT_EQ(run.exit_code, 0u) << c.what << "\n" << run.output;
    expect_fixed_quits(run, c.quits);
  }
}

// The counterpart to the tests with the plug-in: it shows that the simulated game, left alone,
// does go through its slow shutdown and ends with exit code 4. The exit code 0 that other tests
// expect therefore tells a fixed quit from the game's own.
TEST(Quit, WithoutThePluginTheGameRunsItsOwnSlowShutdown) {
  const auto folder = fresh_game_folder();
  // run_simgame is given no plug-in here, unlike run_with_plugin, which puts one before the flags.
  const auto run = run_simgame({L"--quit-after", L"0", L"--slow-shutdown", L"300"}, folder);
  EXPECT_EQ(run.exit_code, normal_shutdown_exit_code) << run.output;
  const auto events = timeline(run);
  EXPECT_TRUE(times_of(events, "console: Bye.").empty());
  EXPECT_EQ(times_of(events, "quit handler: the game's own quit begins").size(), 1u) << run.output;
  const auto end = times_of(events, "process end, exit code 4");
  ASSERT_EQ(end.size(), 1u) << run.output;
  // The 300 ms asked for with --slow-shutdown must show in the time of the end, or the simulated
  // shutdown would not be slow at all.
  EXPECT_GE(end[0], 300.0);
}

// Takes away one thing that the quit needs per case and expects exactly one error line, with the
// quit still complete. What remains must go on: a null console costs the "Bye." but the exit flag
// is still set, and a refused thread costs neither of the two.
TEST(Quit, FailuresOnTheWayAreLoggedAndNeverCrashTheGame) {
  struct Case {
    const char* what;
    std::vector<std::wstring> flags;
    unsigned long exit_code;
    // How many times "Bye." is printed: 0 when there is no console object to print to, otherwise
    // 1.
    std::size_t byes;
    std::string error;
    // Chooses which event counts as the end of the quit. With false, the flag must not be seen and
    // the process end with exit code 0 is awaited instead.
    bool exit_flag = true;  // the quit ends through the game's exit flag
  };
  const Case cases[] = {
      {"null console object", {L"--null-console"}, 0, 0,
       "the console object (ID 879277) is null; \"Bye.\" was not printed"},
      // Nothing else would end the quit: the plug-in ends the process as the exit call would.
      {"null main object", {L"--null-main-object"}, 0, 1,
       "the game object (ID 881027) is null; the exit flag was not set, and the process ends as the game's exit call "
       "would end it",
       false},
      // With a table big enough for the load's worker: the load goes on alone.
      {"no thread to start", {L"--refuse-threads", L"--addrlib-filler", L"100000"}, 0, 1,
       "the exit thread could not be started: Resource temporarily unavailable; the exit flag is set on the game's "
       "thread instead"},
  };
  for (const Case& c : cases) {
    auto flags = c.flags;
    // The slow shutdown takes no time here, so it adds nothing to the times measured below.
    flags.insert(flags.end(), {L"--dump-patch-sites", L"--quit-after", L"0", L"--slow-shutdown", L"0",
                               L"--exit-flag-timeout", L"700"});
    const auto run = run_with_plugin(flags);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.what << "\n" << run.output;
    const auto events = timeline(run);
    EXPECT_EQ(times_of(events, "console: Bye.").size(), c.byes) << c.what;
    // The handler must return to the game even when the rest of the quit fails.
    EXPECT_EQ(times_of(events, "quit handler returned true").size(), 1u) << c.what;
    // The quit completed: its flag came, or the process ended, and no sooner than 200 ms after the quit.
    const auto ends = times_of(events, c.exit_flag ? "exit flag seen" : "process end, exit code 0");
    ASSERT_EQ(ends.size(), 1u) << c.what << "\n" << run.output;
    // The wait counts from the quit, not from the start of the run: a quit called at 50 ms may not
    // complete before 250 ms.
    EXPECT_GE(ends[0] - times_of(events, "quit called").at(0), 200.0) << c.what;
    EXPECT_EQ(times_of(events, "exit flag seen").size(), c.exit_flag ? 1u : 0u) << c.what;
    // Compares the whole list, so a second error line fails the test just as a different one does.
    EXPECT_EQ(logged_errors(), std::vector<std::string>{c.error}) << c.what;
  }
}

// Puts the game object where its flag can't be written and expects the plug-in to find that out
// before it writes. The process must then end with code 0 and one log line that gives the reason,
// without a crash and without the slow shutdown.
TEST(Quit, AnExitFlagThatCannotBeSetEndsTheProcessAsTheExitCallWould) {
  // The game object's variable, at the quit: null, or a pointer whose byte at +40
  // lies where a write would fault. The game's own handler is gone, so without
  // the plug-in's end the quit would never end.
  const std::string ends = "; the exit flag was not set, and the process ends as the game's exit call would end it";
  struct Case {
    std::wstring kind;   // of --main-object-in; empty for --null-main-object
    std::string reason;  // what the line says of the flag's page
  };
  // The numbers are those of the Windows memory query. State 0x1000 is committed and 0x2000
  // reserved; protection 0x104 is the guard bit 0x100 on top of read-write 0x4, so a guard page
  // has to be told apart although its other bits allow writing. The "rdata" case gives the same
  // words as "read-only".
  const Case cases[] = {
      {L"", ""},
      {L"uncommitted", "lies in memory that is reserved but not committed (state 0x2000, protection 0x0)"},
      {L"no-access", "lies in a page that allows no access (state 0x1000, protection 0x1)"},
      {L"guard", "lies in a guard page (state 0x1000, protection 0x104)"},
      {L"read-only", "lies in a read-only page (state 0x1000, protection 0x2)"},
      {L"execute-read", "lies in an execute-read page (state 0x1000, protection 0x20)"},
      {L"rdata", "lies in a read-only page (state 0x1000, protection 0x2)"},
  };
  for (const Case& c : cases) {
    // The kinds are plain ASCII, so copying them character by character into a narrow string keeps
    // them whole.
    const std::string what = c.kind.empty() ? "null" : std::string(c.kind.begin(), c.kind.end());
    // The timeout of 2000 ms lies well above the 1000 ms allowed for the end below, so a run that
    // merely waited for the timeout can't pass.
    std::vector<std::wstring> flags = {L"--quit-after", L"0", L"--slow-shutdown", L"0", L"--exit-flag-timeout", L"2000"};
    if (c.kind.empty()) {
      flags.push_back(L"--null-main-object");
    } else {
      flags.insert(flags.end(), {L"--main-object-in", c.kind});
    }
    const auto run = run_with_plugin(flags);
    EXPECT_EQ(run.exit_code, 0u) << what << "\n" << run.output;
    // Under Wine a crashed program may still end with 0: its output tells.
    EXPECT_EQ(run.output.find("Unhandled"), std::string::npos) << what << "\n" << run.output;
    EXPECT_EQ(run.output.find("page fault"), std::string::npos) << what << "\n" << run.output;
    const auto events = timeline(run);
    EXPECT_EQ(times_of(events, "console: Bye.").size(), 1u) << what;
    // Neither outcome of the wait for the flag may appear: the flag was not set, and the process
    // must be gone before the game gives up waiting.
    EXPECT_TRUE(times_of(events, "exit flag seen").empty()) << what;
    EXPECT_TRUE(times_of(events, "exit flag never set").empty()) << what;
    EXPECT_TRUE(times_of(events, "slow shutdown: tearing down every subsystem").empty()) << what;
    const auto end = times_of(events, "process end, exit code 0");
    ASSERT_EQ(end.size(), 1u) << what << "\n" << run.output;
    // The end must fall in a window: no sooner than 200 ms, as with a quit that works, and before
    // 1000 ms, well short of the timeout.
    EXPECT_GE(end[0], 200.0) << what;
    EXPECT_LT(end[0], 1000.0) << what;

    const auto errors = logged_errors();
    ASSERT_EQ(errors.size(), 1u) << what << "\n" << run.output;
    // A null object has no address and no page to describe, so its line is shorter and the checks
    // of the address below don't apply.
    if (c.kind.empty()) {
      EXPECT_EQ(errors[0], "the game object (ID 881027) is null" + ends) << what;
      continue;
    }
    // The line names the object where the game put it.
    const auto placed = run.lines_starting_with("game: the main object lies at 0x");
    ASSERT_EQ(placed.size(), 1u) << what << "\n" << run.output;
    // Skips the "0x" and takes up to 16 hex digits, the most a 64-bit address can have; the
    // parsing stops by itself at a character that is no hex digit.
    const unsigned long long object = std::stoull(placed[0].substr(placed[0].find("0x") + 2, 16), nullptr, 16);
    char head[96];
    // The address is printed again from its value, because the error line shows it in capitals and
    // without leading zeros, whatever form the game's line used. With 16 digits the text is 76
    // characters long and fits the buffer.
    std::snprintf(head, sizeof(head), "the game object (ID 881027) at 0x%llX can't take the exit flag: ", object);
    EXPECT_EQ(errors[0], head + ("its byte at +40 " + c.reason) + ends) << what;
  }
}

// A fresh game folder whose address library, made with the address library
// tool from the one that fits the game, maps `id` `moved_by` bytes further on.
std::filesystem::path library_with_moved_id(std::uint64_t id, std::int64_t moved_by) {
  // The library is built in a round trip: the game writes the one that fits, the tool dumps it as
  // text, one offset is changed, and the tool encodes the text over the same file. The caller must
  // start the game in the returned folder without --write-addrlib, which would write the fitting
  // library again.
  const auto folder = fresh_game_folder();
  const auto library = address_library_in(folder);
  const auto tool = binary_folder() / "addrlib.exe";
  // EXPECT is used throughout, as gtest's ASSERT macros return without a value and can't stand in
  // a function that returns one.
  EXPECT_EQ(run_simgame({L"--write-addrlib", L"--no-messages"}, folder).exit_code, 0u);
  const auto dumped = run_process(tool, {L"dump", library.wstring()});
  EXPECT_EQ(dumped.exit_code, 0u) << dumped.output;
  std::istringstream lines(dumped.output);
  std::ofstream csv(folder / "moved.csv", std::ios::binary);
  std::size_t moved = 0;
  for (std::string line; std::getline(lines, line);) {
    std::uint64_t entry_id = 0;
    std::uint64_t offset = 0;
    // Reads lines such as "110562,0x1a2b", the ID in decimal and the offset in hex. A line that
    // doesn't give both numbers is skipped, so it doesn't reach the new library.
    if (std::sscanf(line.c_str(), "%llu,0x%llx", reinterpret_cast<unsigned long long*>(&entry_id),
                    reinterpret_cast<unsigned long long*>(&offset)) != 2) {
      continue;
    }
    if (entry_id == id) {
      // The sum wraps as unsigned numbers do, so a negative moved_by moves the offset back by that
      // many bytes.
      offset += static_cast<std::uint64_t>(moved_by);
      ++moved;
    }
    // The switch back to decimal matters because std::hex stays in force: the next ID would
    // otherwise be written in hex, 110562 as 1afe2.
    csv << entry_id << ",0x" << std::hex << offset << std::dec << "\n";
  }
  // The file must be closed before the tool reads it, or its last lines could still sit in the
  // stream's buffer.
  csv.close();
  // An ID that the dump lacks would leave the library unchanged, and the caller's test would then
  // run with the fitting one.
  EXPECT_EQ(moved, 1u) << dumped.output;
  const auto encoded = run_process(
      tool, {L"encode", (folder / "moved.csv").wstring(), library.wstring(), L"--version", L"1.14.74.0"});
  EXPECT_EQ(encoded.exit_code, 0u) << encoded.output;
  return folder;
}

// Each case spoils one thing the fix relies on: the code at a site, the function table, an ID of
// the library, or a call needed for writing. The outcome must be the same throughout: the bytes at
// the sites are as before, one error line names the reason, and a quit runs the game's own
// shutdown to its end.
TEST(Quit, WhenTheFixCannotBeInstalledSafelyTheGameKeepsEveryByteAndItsOwnQuit) {
  const std::string not_installed = "the quit fix was not installed: ";
  // The site is passed with its bracket still open, as in "exit call (ID 149084 + 171", since the
  // game version follows inside the same brackets.
  const auto site_mismatch = [&](const std::string& site, const std::string& reason) {
    return not_installed + "the game's " + site +
           ", game version 1.14.74.0) is not the code the fix expects: " + reason;
  };
  struct Case {
    const char* what;
    std::vector<std::wstring> flags;
    // If the tail is empty and no site is shown, the head is the whole line and is compared
    // exactly. Otherwise the line must start with the head and hold the tail somewhere, which
    // leaves room for addresses that vary.
    std::string error_head;              // the error line up to the bytes it shows, or whole
    std::string error_tail;              // what follows a part that varies with the build
    // A pointer to a member, so that a case can name the site before there is a dump; it is
    // applied to the dump from before the patch once the run is over.
    bytes PatchSites::*shown = nullptr;  // the site whose first bytes the line shows
    // Where in the dumped function the bytes of the error line begin: 171 for the exit call, and 4
    // for the handler ID that was moved by 4 bytes, since the dump itself begins at the function's
    // start.
    std::size_t shown_offset = 0;
    std::int64_t quit_handler_moved_by = 0;  // the library's quit handler ID moved by so many bytes
    // With false the game isn't told to quit, because the call would lead to no code; the run then
    // ends by itself with exit code 0.
    bool quits = true;                       // false where the game's own exit call leads nowhere
  };
  // The same for a site whose address is wrong in itself. Such lines speak of where the site lies
  // and show no bytes, as there may be no readable memory there.
  const auto data_mismatch = [&](const std::string& site, const std::string& reason) {
    return not_installed + "the game's " + site + ", game version 1.14.74.0) is not where the fix expects it: " +
           reason;
  };
  // Offsets in the library count from the image's base: 0x7FFF0000 gives 0x140000000 + 0x7FFF0000
  // = 0x1BFFF0000. The offset 0xFFFFFFFFFFFFFF60 is -160 and gives 0x13FFFFF60, below the image.
  // Adding 171 to that lands at 0x14000000B, inside it again, so the function's own address has to
  // be checked and not just the call's.
  const std::string outside_image = " lies outside the game's image (0x140000000 to 0x";
  const std::string inside_instruction = "+171 lies inside an instruction, which runs from ";
  // The call is 5 bytes long, so from +171 it ends at +176. A function that ends at +173 cuts it,
  // and one that ends at +159 doesn't reach it. An instruction from +169 to +179 covers +171 with
  // its own bytes, so an 0xE8 found there is part of a constant and no call, however well its next
  // bytes would do as a distance.
  const Case cases[] = {
      // The shutdown read as instructions from its start: +171 is none's first byte.
      {"10 bytes more before the exit call",
       {L"--game-layout", L"shifted-exit-call"},
       site_mismatch("exit call (ID 149084 + 171", inside_instruction + "+169 to +176"),
       "",
       &PatchSites::shutdown,
       171},
      {"E8 at +171 inside a constant",
       {L"--game-layout", L"e8-in-immediate"},
       site_mismatch("exit call (ID 149084 + 171", inside_instruction + "+169 to +179"),
       "",
       &PatchSites::shutdown,
       171},
      {"E8 at +171 inside a constant whose next bytes lead into the game's code",
       {L"--game-layout", L"e8-in-immediate-into-code"},
       site_mismatch("exit call (ID 149084 + 171", inside_instruction + "+169 to +179"),
       "",
       &PatchSites::shutdown,
       171},
      {"an exit call outside the function the table lists",
       {L"--game-layout", L"exit-call-outside-function"},
       site_mismatch("exit call (ID 149084 + 171",
                     "its function ends at +159, before the end of the call at +171, which ends at +176"),
       "",
       &PatchSites::shutdown,
       171},
      {"a function table that ends the shutdown inside the exit call",
       {L"--game-layout", L"exit-call-across-function-end"},
       site_mismatch("exit call (ID 149084 + 171",
                     "its function ends at +173, before the end of the call at +171, which ends at +176"),
       "",
       &PatchSites::shutdown,
       171},
      {"an exit call into the first byte after the game's code",
       {L"--game-layout", L"exit-call-to-code-end"},
       site_mismatch("exit call (ID 149084 + 171", "the call's target 0x"),
       " lies outside the game's code",
       &PatchSites::shutdown,
       171,
       0,
       false},
      {"a quit handler ID that leads 4 bytes into its function",
       {},
       site_mismatch("quit handler (ID 110562", "the game's function table has no function that starts there"),
       "",
       &PatchSites::quit_handler,
       4,
       4},
      {"a quit handler ID that leads to the start of another module's function",
       {L"--steam", L"--addrlib-entry", L"110562=steam_api64.dll!SteamAPI_RunCallbacks"},
       data_mismatch("quit handler (ID 110562", "its address 0x"),
       outside_image},
      {"a quit handler ID that leads outside the game's image, to no memory at all",
       {L"--addrlib-entry", L"110562=0x7FFF0000"},
       data_mismatch("quit handler (ID 110562", "its address 0x1BFFF0000") + outside_image,
       ")"},
      {"a shutdown ID whose function starts below the game's image",
       {L"--addrlib-entry", L"149084=0xFFFFFFFFFFFFFF60"},
       data_mismatch("exit call (ID 149084 + 171", "its function's address 0x13FFFFF60") + outside_image,
       ")"},
      {"a console print ID on the quit handler",
       {L"--addrlib-entry", L"166359=110562"},
       data_mismatch("console print (ID 166359", "it overlaps the game's quit handler (ID 110562)"),
       ""},
      {"a quit handler ID on the shutdown function",
       {L"--addrlib-entry", L"110562=149084"},
       data_mismatch("exit call (ID 149084 + 171", "it overlaps the game's quit handler (ID 110562)"),
       ""},
      {"both variable IDs on the console variable",
       {L"--addrlib-entry", L"881027=879277"},
       data_mismatch("main object variable (ID 881027", "it overlaps the game's console variable (ID 879277)"),
       ""},
      {"a console print ID on the game's data",
       {L"--addrlib-entry", L"166359=881027+16"},
       site_mismatch("console print (ID 166359", "it lies in no executable section of the game's image"),
       "; the 16 bytes found there: "},
      {"a console print ID one byte into its function",
       {L"--addrlib-entry", L"166359=166359+1"},
       site_mismatch("console print (ID 166359", "the game's function table has no function that starts there"),
       "; the 16 bytes found there: "},
      {"a console variable ID on the game's code",
       {L"--addrlib-entry", L"879277=149084+184"},
       data_mismatch("console variable (ID 879277", "it lies in no writable data section of the game's image"),
       ""},
      {"a main object variable ID outside the game's image",
       {L"--addrlib-entry", L"881027=0x7FFF0000"},
       data_mismatch("main object variable (ID 881027", "its address 0x1BFFF0000") + outside_image,
       ")"},
      {"a main object variable ID 4 bytes off",
       {L"--addrlib-entry", L"881027=881027+4"},
       data_mismatch("main object variable (ID 881027", "its address 0x"),
       " is not 8-byte aligned"},
      {"the exit call's protection can't be changed",
       {L"--refuse-exit-call-protection"},
       not_installed + "the exit call (ID 149084 + 171) could not be written; the game keeps its own quit",
       ""},
      {"a 34-byte quit handler before its neighbour",
       {L"--game-layout", L"short-quit-handler"},
       site_mismatch("quit handler (ID 110562", "its function is 34 bytes long, the fix replaces 41"),
       "",
       &PatchSites::quit_handler},
      {"a 40-byte quit handler before its neighbour",
       {L"--game-layout", L"quit-handler-40"},
       site_mismatch("quit handler (ID 110562", "its function is 40 bytes long, the fix replaces 41"),
       "",
       &PatchSites::quit_handler},
      {"a quit handler the function table lacks",
       {L"--game-layout", L"unlisted-quit-handler"},
       site_mismatch("quit handler (ID 110562", "the game's function table has no function that starts there"),
       "",
       &PatchSites::quit_handler},
      {"the handler's protection can't be changed",
       {L"--refuse-handler-protection"},
       not_installed + "the quit handler (ID 110562) could not be written; the game keeps its own quit",
       ""},
      {"the code generator fails",
       {L"--fail-code-generator"},
       not_installed + "the code generator failed with error 14: can't protect",
       ""},
  };
  for (const Case& c : cases) {
    auto flags = c.flags;
    flags.insert(flags.end(), {L"--dump-patch-sites", L"--slow-shutdown", L"0"});
    // The quit is left out where the exit call has no code to lead to.
    if (c.quits) flags.insert(flags.end(), {L"--quit-after", L"0"});
    // A moved ID needs its own prepared library. That run goes through run_game directly, because
    // run_with_plugin would empty the folder and have the fitting library written.
    const auto run = c.quit_handler_moved_by == 0
                         ? run_with_plugin(flags)
                         : run_game(library_with_moved_id(110562, c.quit_handler_moved_by), flags);
    EXPECT_EQ(run.exit_code, c.quits ? normal_shutdown_exit_code : 0u) << c.what << "\n" << run.output;
    const PatchSites before = patch_sites(run, "before");
    // Had the dump failed, both sides would be empty and the comparison below would hold for no
    // reason.
    ASSERT_FALSE(before.shutdown.empty()) << c.what << "\n" << run.output;
    // Covers the cases that fail late as well: when the exit call can't be written after the
    // handler was, the handler's old bytes must be back.
    EXPECT_TRUE(patch_sites(run, "after") == before) << c.what << "\n" << run.output;

    const auto events = timeline(run);
    // These three events follow the game's own quit from its start, past the return to the game,
    // to the end of the slow shutdown, so an untouched but broken quit would show here.
    EXPECT_EQ(times_of(events, "quit handler: the game's own quit begins").size(), c.quits ? 1u : 0u) << c.what;
    EXPECT_EQ(times_of(events, "after quit: the game's next function runs").size(), c.quits ? 1u : 0u) << c.what;
    EXPECT_EQ(times_of(events, "slow shutdown: done").size(), c.quits ? 1u : 0u) << c.what;

    const auto errors = logged_errors();
    ASSERT_EQ(errors.size(), 1u) << c.what << "\n" << run.output;
    if (c.shown == nullptr && c.error_tail.empty()) {
      EXPECT_EQ(errors[0], c.error_head) << c.what;
      continue;
    }
    EXPECT_TRUE(errors[0].starts_with(c.error_head)) << c.what << "\n" << errors[0];
    // An empty tail is found at once, so this line asks nothing of the cases that have none.
    EXPECT_NE(errors[0].find(c.error_tail), std::string::npos) << c.what << "\n" << errors[0];
    // Cases with no dumped site end here: their line shows either no bytes or those of a place
    // that the dump doesn't cover.
    if (c.shown == nullptr) {
      continue;
    }
    // The 16 bytes begin with those of the dump, which ends with the function.
    const std::string shown_head = c.error_tail + "; the 16 bytes found there: ";
    // The tail and the heading are looked for as one text, so the bytes must follow directly after
    // the reason.
    const auto bytes_at = errors[0].find(shown_head);
    ASSERT_NE(bytes_at, std::string::npos) << c.what << "\n" << errors[0];
    const std::string shown = errors[0].substr(bytes_at + shown_head.size());
    // Two hex digits and a space for each of 16 bytes, without a space after the last: 16 * 3 - 1
    // = 47 characters.
    EXPECT_EQ(shown.size(), 16u * 3 - 1) << c.what << "\n" << shown;
    // The dump may hold fewer than 16 bytes from the offset on, so the line has to begin with them
    // and need not equal them.
    EXPECT_TRUE(shown.starts_with(hex(before.*c.shown, c.shown_offset, 16))) << c.what << "\n" << shown;
  }
}

// The one case where the game is left half patched: the handler leads into the plug-in, while the
// exit call is still the game's own. The plug-in must then stay loaded although the host asks for
// its unload, or the quit would jump into memory that is gone.
TEST(Quit, AHandlerThatCannotBePutBackStaysWorkingAfterAnUnload) {
  // The handler's write and its protection's return work; the exit call's write
  // and the handler's put-back are refused.
  const auto run = run_with_plugin({L"--allow-game-protections", L"2", L"--unload-plugins", L"--quit-after", L"0",
                                    L"--slow-shutdown", L"0"});
  // The exit code is that of the normal shutdown, because the exit call was not redirected and the
  // game ends in its own way.
  EXPECT_EQ(run.exit_code, normal_shutdown_exit_code) << run.output;
  const auto events = timeline(run);
  // Both events once: the plug-in's handler printed its line, and the game's slow shutdown then
  // ran to its end.
  EXPECT_EQ(times_of(events, "console: Bye.").size(), 1u) << run.output;
  EXPECT_EQ(times_of(events, "slow shutdown: done").size(), 1u) << run.output;
  EXPECT_EQ(logged_errors(),
            std::vector<std::string>{"the quit fix was not installed: the exit call (ID 149084 + 171) could not be "
                                     "written, and the quit handler could not be put back: the game quits through "
                                     "this plug-in's handler, then its own slow shutdown"});
}

TEST(PatchSites, PostLoadMessagesOnSeveralThreadsAtOnceInstallOnce) {
  // Each run delivers the post-load message from six threads at the same moment,
  // with protection changes slowed down so that unserialised writes would overlap.
  for (int attempt = 0; attempt < 8; ++attempt) {
    // Six threads with each protection change slowed by the host give the writes time to meet. One
    // run could still be lucky, hence the repeats.
    const auto run = run_with_plugin({L"--dump-patch-sites", L"--message-threads", L"6", L"--slow-protection", L"5"});
    ASSERT_EQ(run.exit_code, 0u) << "attempt " << attempt << "\n" << run.output;  // a second slot would end it
    // The host watches for overlapping protection changes itself. This catches threads that got in
    // each other's way even if the bytes came out right in the end.
    ASSERT_EQ(run.lines_starting_with("host: protection changes on several threads at once: no").size(), 1u)
        << run.output;
    const PatchSites before = patch_sites(run, "before");
    const PatchSites after = patch_sites(run, "after");
    ASSERT_EQ(head(after.quit_handler, 6), jump_prefix) << run.output;
    // The same layout as after a single message: a 14-byte jump and 27 bytes of filling, with the
    // game's bytes after the 41st unchanged.
    ASSERT_EQ(tail(head(after.quit_handler, 41), 14), bytes(27, 0xCC)) << run.output;
    ASSERT_EQ(tail(after.quit_handler, 41), tail(before.quit_handler, 41)) << run.output;
    const auto granted = run.lines_starting_with("host: branch_pool_allocate handle=1 size=16 -> granted ");
    // Six messages, one grant: the threads that came later must find the fix in place and ask for
    // no memory.
    ASSERT_EQ(granted.size(), 1u) << run.output;
    ASSERT_EQ(after.exit_call_target, granted[0].substr(granted[0].rfind(' ') + 1)) << run.output;
    ASSERT_TRUE(logged_errors().empty()) << run.output;
  }
}

TEST(PatchSites, OnceInstalledThePluginOutlivesAnUnloadAndTheQuitStaysFixed) {
  // The game jumps into the plug-in's code and its trampoline from then on, lent
  // by the host or its own: an unload request must leave both in place.
  for (const bool own_memory : {false, true}) {
    // The unload is requested before the quit takes its course, so the quit below runs through
    // code that must have outlived the request.
    std::vector<std::wstring> flags = {L"--unload-plugins", L"--quit-after", L"0"};
    if (own_memory) flags.push_back(L"--no-branch-pool");
    const auto run = run_with_plugin(flags);
    EXPECT_EQ(run.exit_code, 0u) << run.output;
    // The exit call must still lead to allocated memory after the unload; a slot that had been
    // given back would make the next quit jump into nothing.
    EXPECT_EQ(run.lines_starting_with("game: the exit call's target is allocated memory").size(), 1u) << run.output;
    // Counts regions that the plug-ins reserved themselves: 1 when the slot lies in the plug-in's
    // own memory, 0 when the host lent it. If the line is missing, at(0) throws and the test
    // fails.
    EXPECT_EQ(run.lines_starting_with("host: memory regions the plug-ins reserved and still hold: ").at(0),
              own_memory ? "host: memory regions the plug-ins reserved and still hold: 1"
                         : "host: memory regions the plug-ins reserved and still hold: 0");
    // The memory being there isn't enough; the quit has to work through it from the handler to the
    // exit call.
    expect_fixed_quits(run, 1);
  }
  // Unloaded before it installed anything, it gives its own memory back.
  const auto unused = run_with_plugin({L"--unload-plugins", L"--no-branch-pool", L"--no-messages"});
  // The reverse of the loop above: with no message nothing was installed and the game holds no
  // jump into the plug-in, so keeping the memory would be a leak.
  EXPECT_EQ(unused.lines_starting_with("host: memory regions the plug-ins reserved and still hold: 0").size(), 1u)
      << unused.output;
}

}  // namespace
