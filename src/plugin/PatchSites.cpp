#include "PatchSites.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ControlFlow.h"
#include "FunctionParts.h"
#include "ImageCodeSpace.h"
#include "PluginBuild.h"
#include "REL/CodeWrite.h"
#include "REL/FunctionTable.h"
#include "REL/ID.h"
#include "REL/Module.h"
#include "SFSE/API.h"
#include "StandDown.h"
#include "win32.h"

namespace {

constexpr std::size_t pointer_size = 8;
// jmp qword [rip+0], the destination's eight bytes behind it: the fix's own jump.
constexpr std::array<std::uint8_t, 6> absolute_jump_prefix = {0xFF, 0x25, 0x00, 0x00, 0x00, 0x00};

using Why = StandDown::Why;

// One of the five places, and the bytes from its address the fix relies on.
struct Site {
  FixSite which;
  std::uintptr_t address;
  std::size_t length;
  bool code;
};

// The fix's reason to stand down at a site, or nothing; the site is filled in by the caller.
using Mismatch = std::optional<StandDown>;

bool in_section_with(std::uint64_t address, std::size_t length, std::uint32_t required, std::uint32_t refused) {
  const auto& sections = REL::Module::game().image_sections();
  return std::any_of(sections.begin(), sections.end(), [&](const REL::ImageSection& section) {
    return (section.characteristics & required) == required && (section.characteristics & refused) == 0 &&
           section.holds(address, length);
  });
}

// The function-table rule for a code site: its function's primary entry begins
// exactly there, in the game's image.
std::optional<REL::FunctionCoverage> game_function_from(std::uint64_t address, std::uint64_t wanted) {
  const auto coverage = REL::function_coverage(address, wanted);
  if (!coverage || coverage->primary.image_base != REL::Module::game().base() || coverage->primary.begin != address) {
    return std::nullopt;
  }
  return coverage;
}

Mismatch quit_handler_mismatch(std::uintptr_t quit_handler) {
  const auto function = game_function_from(quit_handler, game::replaced_length);
  if (!function) {
    return StandDown{.why = Why::no_function};
  }
  if (function->covered < game::replaced_length) {
    return StandDown{.why = Why::short_function, .at = function->covered, .to = game::replaced_length};
  }
  // The jump at the handler's start takes its whole function out of play,
  // every part of it the function table lists, wherever it lies.
  const auto& game = REL::Module::game();
  const ImageCodeSpace space(game);
  std::vector<CodeRange> parts;
  if (const auto directory = exception_directory(space, game.base())) {
    parts = function_parts(space, game.base(), *directory, quit_handler);
  }
  if (parts.empty()) {
    parts.push_back({quit_handler, quit_handler + function->covered});
  }
  return judge_quit_handler(space, quit_handler, parts, game::replaced_length);
}

Mismatch exit_call_mismatch(std::uintptr_t shutdown_function) {
  const std::uint64_t call_end = game::exit_call_offset + game::exit_call_length;
  const auto function = game_function_from(shutdown_function, call_end);
  if (!function) {
    return StandDown{.why = Why::no_function};
  }
  if (function->covered < call_end) {
    return StandDown{
        .why = Why::call_past_function_end, .at = function->covered, .from = game::exit_call_offset, .to = call_end};
  }
  return judge_exit_call(ImageCodeSpace(REL::Module::game()), shutdown_function, game::exit_call_offset);
}

Mismatch console_print_mismatch(std::uintptr_t console_print) {
  if (ImageCodeSpace(REL::Module::game()).place(console_print) != Place::game_code) {
    return StandDown{.why = Why::outside_code_section};
  }
  if (!game_function_from(console_print, 1)) {
    return StandDown{.why = Why::no_function};
  }
  return std::nullopt;
}

Mismatch variable_mismatch(std::uintptr_t variable) {
  if (variable % pointer_size != 0) {
    return StandDown{.why = Why::misaligned, .at = variable};
  }
  if (!in_section_with(variable, pointer_size, IMAGE_SCN_MEM_WRITE, IMAGE_SCN_MEM_EXECUTE)) {
    return StandDown{.why = Why::outside_data_section};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uintptr_t> absolute_jump_destination(std::uintptr_t at) {
  const auto code = REL::read_code(at, absolute_jump_prefix.size() + pointer_size);
  if (code.size() != absolute_jump_prefix.size() + pointer_size ||
      !std::equal(absolute_jump_prefix.begin(), absolute_jump_prefix.end(), code.begin())) {
    return std::nullopt;
  }
  std::uintptr_t destination = 0;
  std::memcpy(&destination, code.data() + absolute_jump_prefix.size(), pointer_size);
  return destination;
}

std::optional<std::uintptr_t> other_copy_behind(std::uintptr_t quit_handler) {
  const auto destination = absolute_jump_destination(quit_handler);
  if (!destination) {
    return std::nullopt;
  }
  HMODULE module = nullptr;
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(*destination), &module) ||
      module == own_module()) {
    return std::nullopt;
  }
  const auto build = plugin_build(module);
  if (!build || build->name != SFSE::plugin_name()) {
    return std::nullopt;
  }
  return reinterpret_cast<std::uintptr_t>(module);
}

namespace {

QuitFixSites resolve_quit_fix_sites() {
  return {
      .quit_handler = REL::id2address(game::quit_handler_id),
      .shutdown_function = REL::id2address(game::shutdown_function_id),
      .console_print = REL::id2address(game::console_print_id),
      .console_variable = REL::id2address(game::console_variable_id),
      .main_variable = REL::id2address(game::main_variable_id),
  };
}

QuitFixSites& resolved_sites() {
  static QuitFixSites sites = resolve_quit_fix_sites();
  return sites;
}

}  // namespace

const QuitFixSites& quit_fix_sites() { return resolved_sites(); }

const QuitFixSites& quit_fix_sites_resolved_anew() {
  resolved_sites() = resolve_quit_fix_sites();
  return resolved_sites();
}

StandDown changed_site_reason(const QuitFixSites& sites, FixSite site) {
  const bool handler = site == FixSite::quit_handler;
  auto reason = handler ? quit_handler_mismatch(sites.quit_handler) : exit_call_mismatch(sites.shutdown_function);
  StandDown changed = reason.value_or(StandDown{.why = Why::changed_meanwhile});
  changed.site = site;
  changed.found = REL::read_code(handler ? sites.quit_handler : sites.exit_call(), shown_bytes);
  return changed;
}

SitesJudgement judge_quit_fix_sites(const QuitFixSites& sites, std::span<const std::uint8_t> replacement) {
  const Site quit_handler{FixSite::quit_handler, sites.quit_handler, game::replaced_length, true};
  const Site exit_call{FixSite::exit_call, sites.exit_call(), game::exit_call_length, true};
  const Site console_print{FixSite::console_print, sites.console_print, 1, true};
  const Site console_variable{FixSite::console_variable, sites.console_variable, pointer_size, false};
  const Site main_variable{FixSite::main_variable, sites.main_variable, pointer_size, false};
  const Site* const all[] = {&quit_handler, &exit_call, &console_print, &console_variable, &main_variable};
  // The exit call is relied on from the start of its function.
  const auto first_byte = [&](const Site* site) {
    return site == &exit_call ? sites.shutdown_function : site->address;
  };
  const auto end = [](const Site* site) { return site->address + site->length; };
  const auto unfit = [](const Site& site, StandDown reason) {
    reason.site = site.which;
    return SitesJudgement{SitesVerdict::unfit, 0, std::move(reason)};
  };

  // Nothing is read at a place before it is known to lie in the game's image.
  const auto& game = REL::Module::game();
  for (const Site* site : all) {
    const std::uintptr_t first = first_byte(site);
    if (!game.image_holds(first, end(site) - first)) {
      return unfit(*site, {.why = game.image_holds(first) ? Why::past_image_end : Why::outside_image,
                           .at = first,
                           .from = game.base(),
                           .to = game.base() + game.image_size()});
    }
  }
  // Five places, five different places: a library that maps two IDs onto one
  // would have the fix write over what it then calls or reads.
  for (std::size_t i = 0; i < std::size(all); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (first_byte(all[i]) < end(all[j]) && first_byte(all[j]) < end(all[i])) {
        return unfit(*all[i], {.why = Why::overlaps, .other = all[j]->which});
      }
    }
  }
  const auto handler_bytes = REL::read_code(sites.quit_handler, replacement.size());
  if (std::equal(handler_bytes.begin(), handler_bytes.end(), replacement.begin(), replacement.end())) {
    return {SitesVerdict::installed_already};
  }
  // The checks below would call another copy's jump a foreign module's hook.
  if (const auto copy = other_copy_behind(sites.quit_handler)) {
    return {SitesVerdict::installed_by_another_copy, *copy};
  }
  const std::pair<const Site*, Mismatch (*)(std::uintptr_t)> checks[] = {
      {&quit_handler, &quit_handler_mismatch},   {&exit_call, &exit_call_mismatch},
      {&console_print, &console_print_mismatch}, {&console_variable, &variable_mismatch},
      {&main_variable, &variable_mismatch},
  };
  for (const auto& [site, check] : checks) {
    if (auto mismatch = check(first_byte(site))) {
      // Code is shown with the bytes found there; a variable's place is not.
      if (site->code) {
        mismatch->found = REL::read_code(site->address, shown_bytes);
      }
      return unfit(*site, std::move(*mismatch));
    }
  }
  return {SitesVerdict::fit};
}
