#pragma once

// What a run of the simulated game printed about its code and its quit: the
// bytes at the two patch sites, the quit's timeline, and the plug-in's errors.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "PluginRun.h"
#include "StandDownLine.h"

using bytes = std::vector<std::uint8_t>;

constexpr unsigned long normal_shutdown_exit_code = 4;
constexpr unsigned long exit_flag_missing_exit_code = 5;

/// What the game's "sites <stage>: <site> ..." lines say of one stage.
struct PatchSites {
  bytes quit_handler;
  std::string quit_handler_jump;  // "jumps to ..." when the handler starts with an absolute jump
  bytes shutdown;                 // the whole function that holds the exit call
  bytes exit_call;
  std::string exit_call_target;
  bytes slot;
  std::string slot_target;
  std::string protection;

  friend bool operator==(const PatchSites&, const PatchSites&) = default;
};

/// The patch sites as the run dumped them at `stage` ("before" or "after").
PatchSites patch_sites(const ProcessResult& run, const std::string& stage);

/// One event of the game's timeline: "game: [+<ms> ms] <event>".
struct Event {
  double ms;
  std::string what;
};

std::vector<Event> timeline(const ProcessResult& run);

/// When each event that reads `what` happened.
std::vector<double> times_of(const std::vector<Event>& events, const std::string& what);

/// How a patched site's code begins: the module of the plug-in, and FF 25 00000000.
inline const std::string plugin_code = "Velstrand.dll+";
inline const bytes jump_prefix = {0xFF, 0x25, 0x00, 0x00, 0x00, 0x00};

/// The first `count` bytes, and the bytes from `from` on.
bytes head(const bytes& all, std::size_t count);
bytes tail(const bytes& all, std::size_t from);

/// The hex of `count` bytes of `code` from `offset`, as the plug-in's log shows them.
std::string hex(const bytes& code, std::size_t offset, std::size_t count);

/// The address library that fits the built game, written once into a folder of its own.
std::filesystem::path shipped_library();

/// The info line the plug-in logs once it installed the quit fix in a game whose
/// address library is `library`: the offsets of its quit handler and exit call,
/// the game's version, and the build (plugin_build_text) that installed it.
std::string installed_line(const std::filesystem::path& library = shipped_library(),
                           const std::string& game_version = "1.14.74.0",
                           const std::string& build = plugin_build_text());

/// Where the built game's image lies when it runs: its preferred base, which the
/// game is loaded at, and the first byte past it, as its PE headers give them.
struct GameImage {
  std::uint64_t base = 0;
  std::uint64_t end = 0;
};
GameImage game_image();

/// A section of the built game as its header records it.
struct GameSection {
  std::string name;
  std::uint32_t rva = 0;
  std::uint32_t characteristics = 0;
};
std::vector<GameSection> game_sections();

/// The address of `id` in the running game, by the shipped address library.
std::uint64_t game_address(std::uint64_t id);

/// The messages of the plug-in's error lines in its log.
std::vector<std::string> logged_errors();

/// Checks where each quit's events lie on the run's timeline: every one of the
/// `quits` went through the plug-in, and the process ended with exit code 0.
void expect_fixed_quits(const ProcessResult& run, std::size_t quits);

/// Checks that the quit went another mod's way: its `other_mod_event` once, the
/// game's own handler `game_handler_runs` times, no "Bye.", the slow shutdown.
void expect_other_mods_quit(const ProcessResult& run, const std::string& other_mod_event,
                            std::size_t game_handler_runs);

/// The plug-in's one error line, read back into its reason; nothing, and a
/// failure, when there isn't exactly one line or it doesn't read back.
std::optional<StandDown> the_one_stand_down(const ProcessResult& run);

/// One of several game processes that a test runs at once, by what a failure calls it.
struct GameProcess {
  const char* name;
  const ProcessResult* run;
};

/// True when each of several game processes run at once showed that it started:
/// its output holds a line that starts with `sign` (a game process's first, by
/// default). For each that did not, one failure says that it did not start, with
/// what it printed. A test judges such processes, and the plug-in in them, only
/// once this holds: processes that never met say nothing of the plug-in.
bool started_together(std::initializer_list<GameProcess> processes, const std::string& sign = "host: loading ");
