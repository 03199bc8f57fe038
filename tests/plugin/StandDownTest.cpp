// When the quit fix can't be installed safely: game code that is not what the
// fix expects, an address that is not where it expects it, a write or the code
// generator that fails. The game keeps every byte and its own quit, and the log
// says why in one error line; a handler that can't be put back keeps working.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "GameRun.h"

namespace {

const std::string not_installed = "the quit fix was not installed: ";

// The line of a place whose code is not what the fix expects, up to what follows.
std::string site_mismatch(const std::string& site, const std::string& reason) {
  return not_installed + "the game's " + site + ", game version 1.14.74.0) is not the code the fix expects: " + reason;
}

// The line of a place that is not where the fix expects it, up to what follows.
std::string data_mismatch(const std::string& site, const std::string& reason) {
  return not_installed + "the game's " + site + ", game version 1.14.74.0) is not where the fix expects it: " + reason;
}

const std::string outside_image = " lies outside the game's image (0x140000000 to 0x";
const std::string inside_instruction = "+171 lies inside an instruction, which runs from ";

// A fresh game folder whose address library, made with the address library
// tool from the one that fits the game, maps `id` `moved_by` bytes further on.
std::filesystem::path library_with_moved_id(std::uint64_t id, std::int64_t moved_by) {
  const auto folder = fresh_game_folder();
  const auto library = address_library_in(folder);
  const auto tool = binary_folder() / "addrlib.exe";
  EXPECT_EQ(run_simgame({L"--write-addrlib", L"--no-messages"}, folder).exit_code, 0u);
  const auto dumped = run_process(tool, {L"dump", library.wstring()});
  EXPECT_EQ(dumped.exit_code, 0u) << dumped.output;
  std::istringstream lines(dumped.output);
  std::ofstream csv(folder / "moved.csv", std::ios::binary);
  std::size_t moved = 0;
  for (std::string line; std::getline(lines, line);) {
    std::uint64_t entry_id = 0;
    std::uint64_t offset = 0;
    if (std::sscanf(line.c_str(), "%llu,0x%llx", reinterpret_cast<unsigned long long*>(&entry_id),
                    reinterpret_cast<unsigned long long*>(&offset)) != 2) {
      continue;
    }
    if (entry_id == id) {
      offset += static_cast<std::uint64_t>(moved_by);
      ++moved;
    }
    csv << entry_id << ",0x" << std::hex << offset << std::dec << "\n";
  }
  csv.close();
  EXPECT_EQ(moved, 1u) << dumped.output;
  const auto encoded =
      run_process(tool, {L"encode", (folder / "moved.csv").wstring(), library.wstring(), L"--version", L"1.14.74.0"});
  EXPECT_EQ(encoded.exit_code, 0u) << encoded.output;
  return folder;
}

struct Case {
  const char* what;
  std::vector<std::wstring> flags;
  std::string error_head;              // the error line up to the bytes it shows, or whole
  std::string error_tail;              // what follows a part that varies with the build
  bytes PatchSites::*shown = nullptr;  // the site whose first bytes the line shows
  std::size_t shown_offset = 0;
  std::int64_t quit_handler_moved_by = 0;  // the library's quit handler ID moved by so many bytes
  bool quits = true;                       // false where the game's own exit call leads nowhere
};

// The plug-in stands down: both sites keep every byte, the game quits its own
// slow way, and the one error line is the case's.
void expect_stood_down(const Case& c) {
  SCOPED_TRACE(c.what);
  auto flags = c.flags;
  flags.insert(flags.end(), {L"--dump-patch-sites", L"--slow-shutdown", L"0"});
  if (c.quits) flags.insert(flags.end(), {L"--quit-after", L"0"});
  const auto run = c.quit_handler_moved_by == 0
                       ? run_with_plugin(flags)
                       : run_game(library_with_moved_id(110562, c.quit_handler_moved_by), flags);
  EXPECT_EQ(run.exit_code, c.quits ? normal_shutdown_exit_code : 0u) << run.output;
  const PatchSites before = patch_sites(run, "before");
  ASSERT_FALSE(before.shutdown.empty()) << run.output;
  EXPECT_TRUE(patch_sites(run, "after") == before) << run.output;

  const auto events = timeline(run);
  EXPECT_EQ(times_of(events, "quit handler: the game's own quit begins").size(), c.quits ? 1u : 0u);
  EXPECT_EQ(times_of(events, "after quit: the game's next function runs").size(), c.quits ? 1u : 0u);
  EXPECT_EQ(times_of(events, "slow shutdown: done").size(), c.quits ? 1u : 0u);

  const auto errors = logged_errors();
  ASSERT_EQ(errors.size(), 1u) << run.output;
  if (c.shown == nullptr && c.error_tail.empty()) {
    EXPECT_EQ(errors[0], c.error_head);
    return;
  }
  EXPECT_TRUE(errors[0].starts_with(c.error_head)) << errors[0];
  EXPECT_NE(errors[0].find(c.error_tail), std::string::npos) << errors[0];
  if (c.shown == nullptr) {
    return;
  }
  // The 16 bytes begin with those of the dump, which ends with the function.
  const std::string shown_head = c.error_tail + "; the 16 bytes found there: ";
  const auto bytes_at = errors[0].find(shown_head);
  ASSERT_NE(bytes_at, std::string::npos) << errors[0];
  const std::string shown = errors[0].substr(bytes_at + shown_head.size());
  EXPECT_EQ(shown.size(), 16u * 3 - 1) << shown;
  EXPECT_TRUE(shown.starts_with(hex(before.*c.shown, c.shown_offset, 16))) << shown;
}

TEST(StandDown, GameCodeThatIsNotWhatTheFixExpectsKeepsEveryByteAndItsOwnQuit) {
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
      {"a console print ID on the game's data",
       {L"--addrlib-entry", L"166359=881027+16"},
       site_mismatch("console print (ID 166359", "it lies in no executable section of the game's image"),
       "; the 16 bytes found there: "},
      {"a console print ID one byte into its function",
       {L"--addrlib-entry", L"166359=166359+1"},
       site_mismatch("console print (ID 166359", "the game's function table has no function that starts there"),
       "; the 16 bytes found there: "},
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
  };
  for (const Case& c : cases) expect_stood_down(c);
}

TEST(StandDown, AnAddressThatIsNotWhereTheFixExpectsItKeepsEveryByteAndItsOwnQuit) {
  const Case cases[] = {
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
  };
  for (const Case& c : cases) expect_stood_down(c);
}

TEST(StandDown, AFixThatCannotBeMadeOrWrittenKeepsEveryByteAndItsOwnQuit) {
  const Case cases[] = {
      {"the exit call's protection can't be changed",
       {L"--refuse-exit-call-protection"},
       not_installed + "the exit call (ID 149084 + 171) could not be written; the game keeps its own quit",
       ""},
      {"the handler's protection can't be changed",
       {L"--refuse-handler-protection"},
       not_installed + "the quit handler (ID 110562) could not be written; the game keeps its own quit",
       ""},
      {"the code generator fails",
       {L"--fail-code-generator"},
       not_installed + "the code generator failed with error 14: can't protect",
       ""},
  };
  for (const Case& c : cases) expect_stood_down(c);
}

TEST(StandDown, AHandlerThatCannotBePutBackStaysWorkingAfterAnUnload) {
  // The handler's write and its protection's return work; the exit call's write
  // and the handler's put-back are refused.
  const auto run = run_with_plugin(
      {L"--allow-game-protections", L"2", L"--unload-plugins", L"--quit-after", L"0", L"--slow-shutdown", L"0"});
  EXPECT_EQ(run.exit_code, normal_shutdown_exit_code) << run.output;
  const auto events = timeline(run);
  EXPECT_EQ(times_of(events, "console: Bye.").size(), 1u) << run.output;
  EXPECT_EQ(times_of(events, "slow shutdown: done").size(), 1u) << run.output;
  EXPECT_EQ(logged_errors(),
            std::vector<std::string>{"the quit fix was not installed: the exit call (ID 149084 + 171) could not be "
                                     "written, and the quit handler could not be put back: the game quits through "
                                     "this plug-in's handler, then its own slow shutdown"});
}

}  // namespace
