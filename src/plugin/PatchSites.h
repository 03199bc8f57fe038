#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "GameLocations.h"
#include "StandDown.h"

/// The five places in the game that the quit fix rewrites, calls or reads.
struct QuitFixSites {
  std::uintptr_t quit_handler = 0;
  std::uintptr_t shutdown_function = 0;
  std::uintptr_t console_print = 0;
  std::uintptr_t console_variable = 0;
  std::uintptr_t main_variable = 0;

  [[nodiscard]] std::uintptr_t exit_call() const noexcept { return shutdown_function + game::exit_call_offset; }
};

/// The five places, resolved through the address library on the first call and
/// kept: an ID the library lacks ends in its fatal report then.
const QuitFixSites& quit_fix_sites();
/// The same places resolved again, once the address library's table changed:
/// before anything is written, on the thread that installs the fix.
const QuitFixSites& quit_fix_sites_resolved_anew();

/// Where the absolute jump at `at` (jmp qword [rip+0], its destination's eight
/// bytes behind it: the fix's jump and the trampoline's slot) leads, or nothing
/// when `at` holds no such jump or can't be read.
std::optional<std::uintptr_t> absolute_jump_destination(std::uintptr_t at);

/// The module base of another copy of this plug-in (another module whose
/// exported record has this one's name) when the quit handler starts with the
/// fix's jump into it.
std::optional<std::uintptr_t> other_copy_behind(std::uintptr_t quit_handler);

/// What the game's code and data at the five places say of the fix.
enum class SitesVerdict {
  fit,                        // the fix may be written
  installed_already,          // the quit handler holds the fix's own bytes
  installed_by_another_copy,  // the quit handler jumps into another copy of this plug-in
  unfit,                      // something else is there, or nothing is where it should be
};

struct SitesJudgement {
  SitesVerdict verdict;
  std::uintptr_t other_copy = 0;      // installed_by_another_copy: that copy's module base
  std::optional<StandDown> reason{};  // unfit: why, with the bytes found at a place of code
};

/// Judges the five places before anything is written, and reads nothing at a
/// place before its address is known to lie inside the game's image; it logs
/// nothing, an unfit place's reason is the caller's to log. Fit means:
/// a quit handler and a shutdown function that the function table lists from
/// their first byte, with room for the replaced bytes and the exit call; the
/// replaced bytes read as instructions that send control nowhere but the game's
/// code; the exit call, decoded from its function's start, a call instruction
/// of its own into the game's code that stays there; a console print that starts
/// a function in an executable section; and both variables 8-byte aligned in a
/// writable data section. Sections are judged by their characteristics, over
/// every section header of the image. A quit handler that starts with the fix's
/// jump (FF 25 00000000 <address>) into another module whose exported record
/// bears this plug-in's name is another copy's fix, found before those checks.
SitesJudgement judge_quit_fix_sites(const QuitFixSites& sites, std::span<const std::uint8_t> replacement);

/// What the quit handler or the exit call holds, judged as before the install,
/// when another thread changed it while the fix was written: the module its
/// code leads into, or that it was changed; with the bytes found there.
StandDown changed_site_reason(const QuitFixSites& sites, FixSite site);
