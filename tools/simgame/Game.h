#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Options.h"

/// How the game's process ends when nothing cuts its shutdown short.
constexpr unsigned long normal_shutdown_exit_code = 4;
/// The quit never got its exit flag.
constexpr unsigned long exit_flag_missing_exit_code = 5;
/// The exit call came back, which the game's shutdown never does.
constexpr unsigned long exit_call_returned_exit_code = 6;
/// Something wrote into the main object besides its exit flag.
constexpr unsigned long main_object_damaged_exit_code = 7;

/// A place in the game that plug-ins find through the address library.
struct GameLocation {
  std::uint64_t id;
  std::uint64_t offset;  // from the game's base address
};

/// The game's five locations, by ascending ID.
std::vector<GameLocation> game_locations();

/// Picks the layout of the game's code by name (see --game-layout); false, with
/// the reason printed, for a name it doesn't know.
bool select_code_layout(std::wstring_view name);

/// False, with the reason printed, when the game's code isn't laid out as the
/// chosen layout says.
bool game_code_intact();

/// Makes the changes of the chosen layout that only run time can make; false,
/// with the reason printed, when they fail.
bool apply_code_layout();

/// Where the quit handler of the chosen layout begins.
const void* quit_handler_code();

/// Where the exit call of the chosen layout lies.
const void* exit_call_code();

/// Lets foreign_hook.dll, another mod's plug-in, hook the game in one of its
/// forms (--foreign-hook FORM, see ForeignHook.h); false, with the reason
/// printed, when it can't.
bool install_foreign_hook(const std::string& form);

/// Sets up the game's objects and the variables that point to them.
void start_game(const Options& options);

/// The player's quit, as often as asked, and the shutdown after it. Returns the
/// exit code when the process outlives it.
unsigned long run_quit(const Options& options, std::int64_t* shared_quit_start);

/// Prints the bytes at the quit handler and the exit call, where they lead, and
/// the protection of their pages. `stage` names the moment.
void dump_patch_sites(const char* stage);

/// Prints whether the memory the exit call now calls is still allocated.
void print_exit_call_target_state();
