// When the quit fix can't be installed safely: game code that is not what the
// fix expects, an address that is not where it expects it, a write or the code
// generator that fails. The game keeps every byte and its own quit, and the log
// says why in one error line; a handler that can't be put back keeps working.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "GameRun.h"
#include "StandDownLine.h"

namespace {

using Why = StandDown::Why;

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
  const char* what = "";
  std::vector<std::wstring> flags{};
  StandDown reason{};                  // the error line's, but for the bytes it shows
  bytes PatchSites::*shown = nullptr;  // the dump whose bytes from `shown_offset` the line shows first
  std::size_t shown_offset = 0;
  std::size_t shown_count = 16;            // how many bytes the line shows: fewer where the image ends
  std::int64_t quit_handler_moved_by = 0;  // the library's quit handler ID moved by so many bytes
  bool quits = true;                       // false where the game's own exit call leads nowhere
  // A value of the reason that varies with the build or the machine: taken from
  // the line, and held to `fits`.
  std::uint64_t StandDown::*varies = nullptr;
  bool (*fits)(std::uint64_t) = nullptr;
};

// A place's code is shown with the bytes found there; a place that is not where
// the fix expects it, a variable's and a write that failed, without them.
bool shows_code(const StandDown& reason) {
  const bool code_site = reason.site == FixSite::quit_handler || reason.site == FixSite::exit_call ||
                         reason.site == FixSite::console_print;
  const auto text = std::find_if(reason_texts.begin(), reason_texts.end(),
                                 [&](const ReasonText& text) { return text.why == reason.why; });
  return code_site && text != reason_texts.end() && reason.why != Why::outside_image &&
         reason.why != Why::past_image_end && reason.why != Why::overlaps;
}

// The one error line of a run, read back into its reason, without the bytes it shows.
StandDown logged_reason(const ProcessResult& run, std::optional<bytes>* found = nullptr) {
  const auto errors = logged_errors();
  EXPECT_EQ(errors.size(), 1u) << run.output;
  const auto line = errors.empty() ? std::nullopt : read_stand_down(errors[0]);
  if (!line) {
    ADD_FAILURE() << "no line of a fix that stood down: " << (errors.empty() ? "" : errors[0]);
    return {};
  }
  if (!line->game_version.empty()) EXPECT_EQ(line->game_version, "1.14.74.0");
  StandDown reason = line->reason;
  if (found != nullptr) *found = std::exchange(reason.found, std::nullopt);
  return reason;
}

// The plug-in stands down: both sites keep every byte, the game quits its own
// slow way, and the one error line gives the case's reason.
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

  std::optional<bytes> found;
  const StandDown reason = logged_reason(run, &found);
  StandDown expected = c.reason;
  if (c.varies != nullptr) {
    EXPECT_TRUE(c.fits(reason.*c.varies)) << std::hex << reason.*c.varies;
    expected.*c.varies = reason.*c.varies;
  }
  EXPECT_EQ(reason, expected);
  ASSERT_EQ(found.has_value(), shows_code(expected));
  if (!found) return;
  // The bytes begin with those of the dump, which ends with the function.
  EXPECT_EQ(found->size(), c.shown_count);
  if (c.shown != nullptr) {
    const bytes dumped = head(tail(before.*c.shown, c.shown_offset), 16);
    EXPECT_EQ(head(*found, dumped.size()), dumped);
  }
}

// An address library entry that maps `id` to `back` bytes before the end of the game's image.
std::wstring entry_before_end(std::uint64_t id, std::uint64_t back) {
  wchar_t entry[64];
  std::swprintf(entry, std::size(entry), L"%llu=0x%llX", static_cast<unsigned long long>(id),
                static_cast<unsigned long long>(game_image().end - game_image().base - back));
  return entry;
}

// An address library entry that maps `id` to the first byte of the game's
// section `name`, whose read (0x40000000), write (0x80000000) and execute
// (0x20000000) bits are `access`.
std::wstring section_entry(std::uint64_t id, const std::string& name, std::uint32_t access) {
  for (const GameSection& section : game_sections()) {
    if (section.name == name) {
      EXPECT_EQ(section.characteristics & 0xE0000000u, access) << name << std::hex << section.characteristics;
      wchar_t entry[64];
      std::swprintf(entry, std::size(entry), L"%llu=0x%X", static_cast<unsigned long long>(id), section.rva);
      return entry;
    }
  }
  ADD_FAILURE() << "simgame.exe has no " << name << " section";
  return {};
}

// The game's .rdata, the section of its constants: readable, neither writable nor executable.
std::wstring read_only_data_entry(std::uint64_t id) { return section_entry(id, ".rdata", 0x40000000u); }

TEST(StandDown, GameCodeThatIsNotWhatTheFixExpectsKeepsEveryByteAndItsOwnQuit) {
  const auto in_image = [](std::uint64_t address) {
    return address >= game_image().base && address < game_image().end;
  };
  const Case cases[] = {
      // The shutdown read as instructions from its start: +171 is none's first byte.
      {.what = "10 bytes more before the exit call",
       .flags = {L"--game-layout", L"shifted-exit-call"},
       .reason = {.why = Why::inside_instruction, .site = FixSite::exit_call, .at = 171, .from = 169, .to = 176},
       .shown = &PatchSites::shutdown,
       .shown_offset = 171},
      {.what = "E8 at +171 inside a constant",
       .flags = {L"--game-layout", L"e8-in-immediate"},
       .reason = {.why = Why::inside_instruction, .site = FixSite::exit_call, .at = 171, .from = 169, .to = 179},
       .shown = &PatchSites::shutdown,
       .shown_offset = 171},
      {.what = "E8 at +171 inside a constant whose next bytes lead into the game's code",
       .flags = {L"--game-layout", L"e8-in-immediate-into-code"},
       .reason = {.why = Why::inside_instruction, .site = FixSite::exit_call, .at = 171, .from = 169, .to = 179},
       .shown = &PatchSites::shutdown,
       .shown_offset = 171},
      {.what = "an exit call outside the function the table lists",
       .flags = {L"--game-layout", L"exit-call-outside-function"},
       .reason = {.why = Why::call_past_function_end, .site = FixSite::exit_call, .at = 159, .from = 171, .to = 176},
       .shown = &PatchSites::shutdown,
       .shown_offset = 171},
      {.what = "a function table that ends the shutdown inside the exit call",
       .flags = {L"--game-layout", L"exit-call-across-function-end"},
       .reason = {.why = Why::call_past_function_end, .site = FixSite::exit_call, .at = 173, .from = 171, .to = 176},
       .shown = &PatchSites::shutdown,
       .shown_offset = 171},
      {.what = "a function table that ends the shutdown on the exit call's last byte",
       .flags = {L"--game-layout", L"exit-call-one-byte-past-function-end"},
       .reason = {.why = Why::call_past_function_end, .site = FixSite::exit_call, .at = 175, .from = 171, .to = 176},
       .shown = &PatchSites::shutdown,
       .shown_offset = 171},
      {.what = "an exit call into the first byte after the game's code",
       .flags = {L"--game-layout", L"exit-call-to-code-end"},
       .reason = {.why = Why::call_target_outside_code, .site = FixSite::exit_call},
       .shown = &PatchSites::shutdown,
       .shown_offset = 171,
       .quits = false,
       .varies = &StandDown::at,
       .fits = in_image},
      {.what = "a quit handler ID that leads 4 bytes into its function",
       .reason = {.why = Why::no_function, .site = FixSite::quit_handler},
       .shown = &PatchSites::quit_handler,
       .shown_offset = 4,
       .quit_handler_moved_by = 4},
      {.what = "a console print ID on the game's data",
       .flags = {L"--addrlib-entry", L"166359=881027+16"},
       .reason = {.why = Why::outside_code_section, .site = FixSite::console_print}},
      {.what = "a console print ID on the image's last byte",
       .flags = {L"--addrlib-entry", entry_before_end(166359, 1)},
       .reason = {.why = Why::outside_code_section, .site = FixSite::console_print},
       .shown_count = 1},
      {.what = "a console print ID one byte into its function",
       .flags = {L"--addrlib-entry", L"166359=166359+1"},
       .reason = {.why = Why::no_function, .site = FixSite::console_print}},
      {.what = "a 34-byte quit handler before its neighbour",
       .flags = {L"--game-layout", L"short-quit-handler"},
       .reason = {.why = Why::short_function, .site = FixSite::quit_handler, .at = 34, .to = 41},
       .shown = &PatchSites::quit_handler},
      {.what = "a 40-byte quit handler before its neighbour",
       .flags = {L"--game-layout", L"quit-handler-40"},
       .reason = {.why = Why::short_function, .site = FixSite::quit_handler, .at = 40, .to = 41},
       .shown = &PatchSites::quit_handler},
      {.what = "a quit handler the function table lacks",
       .flags = {L"--game-layout", L"unlisted-quit-handler"},
       .reason = {.why = Why::no_function, .site = FixSite::quit_handler},
       .shown = &PatchSites::quit_handler},
  };
  for (const Case& c : cases) expect_stood_down(c);
}

TEST(StandDown, AnAddressThatIsNotWhereTheFixExpectsItKeepsEveryByteAndItsOwnQuit) {
  const GameImage image = game_image();
  const auto outside_image = [](FixSite site, std::uint64_t at, Why why = Why::outside_image) {
    return StandDown{.why = why, .site = site, .at = at, .from = game_image().base, .to = game_image().end};
  };
  const auto overlap = [](FixSite site, FixSite other) {
    return StandDown{.why = Why::overlaps, .site = site, .other = other};
  };
  const Case cases[] = {
      {.what = "a quit handler ID that leads to the start of another module's function",
       .flags = {L"--steam", L"--addrlib-entry", L"110562=steam_api64.dll!SteamAPI_RunCallbacks"},
       .reason = outside_image(FixSite::quit_handler, 0),
       .varies = &StandDown::at,
       .fits = [](std::uint64_t at) { return at < game_image().base || at >= game_image().end; }},
      {.what = "a quit handler ID that leads outside the game's image, to no memory at all",
       .flags = {L"--addrlib-entry", L"110562=0x7FFF0000"},
       .reason = outside_image(FixSite::quit_handler, image.base + 0x7FFF0000)},
      {.what = "a shutdown ID whose function starts below the game's image",
       .flags = {L"--addrlib-entry", L"149084=0xFFFFFFFFFFFFFF60"},
       .reason = outside_image(FixSite::exit_call, image.base - 0xA0)},
      // The first byte lies in the image, but not all that the fix relies on from there.
      {.what = "a quit handler ID 32 bytes before the image's end",
       .flags = {L"--addrlib-entry", entry_before_end(110562, 32)},
       .reason = outside_image(FixSite::quit_handler, image.end - 32, Why::past_image_end)},
      {.what = "a shutdown ID whose exit call would lie past the image's end",
       .flags = {L"--addrlib-entry", entry_before_end(149084, 0x80)},
       .reason = outside_image(FixSite::exit_call, image.end - 0x80, Why::past_image_end)},
      {.what = "a main object variable ID 4 bytes before the image's end",
       .flags = {L"--addrlib-entry", entry_before_end(881027, 4)},
       .reason = outside_image(FixSite::main_variable, image.end - 4, Why::past_image_end)},
      {.what = "a console print ID on the quit handler",
       .flags = {L"--addrlib-entry", L"166359=110562"},
       .reason = overlap(FixSite::console_print, FixSite::quit_handler)},
      // The quit handler's 41 bytes against the console print's one: the last
      // byte shared, and each side of them touching without sharing one.
      {.what = "a console print ID on the quit handler's 41st byte",
       .flags = {L"--addrlib-entry", L"166359=110562+40"},
       .reason = overlap(FixSite::console_print, FixSite::quit_handler)},
      {.what = "a console print ID on the first byte after the quit handler's 41",
       .flags = {L"--addrlib-entry", L"166359=110562+41"},
       .reason = {.why = Why::no_function, .site = FixSite::console_print}},
      {.what = "a console print ID on the byte before the quit handler",
       .flags = {L"--addrlib-entry", L"166359=110562-1"},
       .reason = {.why = Why::no_function, .site = FixSite::console_print}},
      {.what = "a quit handler ID on the shutdown function",
       .flags = {L"--addrlib-entry", L"110562=149084"},
       .reason = overlap(FixSite::exit_call, FixSite::quit_handler)},
      {.what = "both variable IDs on the console variable",
       .flags = {L"--addrlib-entry", L"881027=879277"},
       .reason = overlap(FixSite::main_variable, FixSite::console_variable)},
      {.what = "a console variable ID on the game's code",
       .flags = {L"--addrlib-entry", L"879277=149084+184"},
       .reason = {.why = Why::outside_data_section, .site = FixSite::console_variable}},
      // Readable data is not enough: the fix relies on variables the game writes.
      {.what = "a console variable ID on the game's read-only data",
       .flags = {L"--addrlib-entry", read_only_data_entry(879277)},
       .reason = {.why = Why::outside_data_section, .site = FixSite::console_variable}},
      {.what = "a main object variable ID on the game's read-only data",
       .flags = {L"--addrlib-entry", read_only_data_entry(881027)},
       .reason = {.why = Why::outside_data_section, .site = FixSite::main_variable}},
      // Writable is not enough either: a variable never lies in code, nor past its section's end.
      {.what = "a console variable ID on a section that is writable and executable",
       .flags = {L"--addrlib-entry", section_entry(879277, ".wxdata", 0xE0000000u)},
       .reason = {.why = Why::outside_data_section, .site = FixSite::console_variable}},
      {.what = "a main object variable ID on a writable section of four bytes",
       .flags = {L"--addrlib-entry", section_entry(881027, ".tiny", 0xC0000000u)},
       .reason = {.why = Why::outside_data_section, .site = FixSite::main_variable}},
      {.what = "a main object variable ID outside the game's image",
       .flags = {L"--addrlib-entry", L"881027=0x7FFF0000"},
       .reason = outside_image(FixSite::main_variable, image.base + 0x7FFF0000)},
      {.what = "a main object variable ID 4 bytes off",
       .flags = {L"--addrlib-entry", L"881027=881027+4"},
       .reason = {.why = Why::misaligned, .site = FixSite::main_variable, .at = game_address(881027) + 4}},
  };
  for (const Case& c : cases) expect_stood_down(c);
}

TEST(StandDown, AFixThatCannotBeMadeOrWrittenKeepsEveryByteAndItsOwnQuit) {
  const Case cases[] = {
      {.what = "the exit call's protection can't be changed",
       .flags = {L"--refuse-exit-call-protection"},
       .reason = {.why = Why::not_written, .site = FixSite::exit_call}},
      {.what = "the handler's protection can't be changed",
       .flags = {L"--refuse-handler-protection"},
       .reason = {.why = Why::not_written, .site = FixSite::quit_handler}},
      {.what = "the code generator fails",
       .flags = {L"--fail-code-generator"},
       .reason = {.why = Why::generator_failed, .at = 14, .detail = "can't protect"}},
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
  EXPECT_EQ(logged_reason(run), (StandDown{.why = Why::handler_left, .site = FixSite::exit_call}));
}

}  // namespace
