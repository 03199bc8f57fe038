#include "PatchSites.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "JumpDecoder.h"
#include "REL/CodeWrite.h"
#include "REL/FunctionTable.h"
#include "REL/ID.h"
#include "REL/Module.h"
#include "SFSE/Logger.h"
#include "SFSE/Text.h"
#include "SFSE/Trampoline.h"
#include "win32.h"

namespace {

constexpr std::size_t shown_bytes = 16;
constexpr int max_followed_jumps = 3;
constexpr std::size_t pointer_size = 8;

constexpr const char* code_mismatch_message =
    "the quit fix was not installed: the game's {} (ID {}, game version {}) is not the code the fix expects: {}; "
    "the {} bytes found there: {}";
constexpr const char* data_mismatch_message =
    "the quit fix was not installed: the game's {} (ID {}, game version {}) is not where the fix expects it: {}";

constexpr const char* outside_image_reason = "{} 0x{:X} lies outside the game's image (0x{:X} to 0x{:X})";
constexpr const char* overlap_reason = "it overlaps the game's {} (ID {})";
constexpr const char* no_function_reason = "the game's function table has no function that starts there";
constexpr const char* short_function_reason = "its function is {} bytes long, the fix replaces {}";
constexpr const char* call_outside_function_reason =
    "its function ends at +{}, before the end of the call at +{}, which ends at +{}";
constexpr const char* no_call_reason = "no call instruction (E8) there";
constexpr const char* target_outside_code_reason = "the call's target 0x{:X} lies outside the game's code";
constexpr const char* foreign_jump_reason = "another module changed it: its jump leads into {}";
constexpr const char* foreign_call_reason = "another module changed it: its call leads into {}";
constexpr const char* outside_code_section_reason = "it lies in no executable section of the game's image";
constexpr const char* misaligned_reason = "its address 0x{:X} is not 8-byte aligned";
constexpr const char* outside_data_section_reason = "it lies in no writable data section of the game's image";
constexpr const char* no_module_name = "no module";

// One of the five places, as the error line names it.
struct Site {
  const char* name;
  std::string id;
  std::uintptr_t address;
  std::size_t length;  // the bytes from `address` the fix relies on
  bool code;
};

// The fix's reason to stand down at a site, or nothing.
using Mismatch = std::optional<std::string>;

// Code is shown with the bytes found there; a place that is not where the fix
// expects it (outside the image, on another place) is shown without them, since
// nothing may be read there.
void log_mismatch(const Site& site, const std::string& reason, bool misplaced = false) {
  const auto& game = REL::Module::game();
  if (!site.code || misplaced) {
    SFSE::log::write(SFSE::log::level::err, data_mismatch_message, site.name, site.id, game.version(), reason);
    return;
  }
  const auto found = REL::read_code(site.address, shown_bytes);
  SFSE::log::write(SFSE::log::level::err, code_mismatch_message, site.name, site.id, game.version(), reason,
                   found.size(), fmt::format("{:02X}", fmt::join(found, " ")));
}

bool in_section_with(std::uint64_t address, std::size_t length, std::uint32_t required, std::uint32_t refused) {
  const auto& sections = REL::Module::game().image_sections();
  return std::any_of(sections.begin(), sections.end(), [&](const REL::ImageSection& section) {
    return (section.characteristics & required) == required && (section.characteristics & refused) == 0 &&
           section.holds(address, length);
  });
}

bool in_game_code(std::uint64_t address, std::size_t length = 1) {
  return in_section_with(address, length, IMAGE_SCN_MEM_EXECUTE, 0);
}

std::string module_name_at(std::uint64_t address) {
  const auto name = REL::module_file_name_at(address);
  const auto text = name ? SFSE::to_utf8(*name) : std::nullopt;
  return text.value_or(no_module_name);
}

std::optional<std::uint64_t> read_qword(std::uint64_t address) {
  const auto bytes = REL::read_code(address, pointer_size);
  if (bytes.size() != pointer_size) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  std::memcpy(&value, bytes.data(), sizeof(value));
  return value;
}

// Follows the jumps from `address`, at most three: where the last one leads once
// one of them has left the game's image, else nothing.
std::optional<std::uint64_t> foreign_destination(std::uint64_t address, bool left_already = false) {
  bool left = left_already;
  for (int jump = 0; jump < max_followed_jumps; ++jump) {
    const auto code = REL::read_code(address, longest_jump_form);
    const auto destination = jump_destination(code, address, read_qword);
    if (!destination) {
      break;
    }
    address = *destination;
    left = left || !REL::Module::game().image_holds(address);
  }
  return left ? std::optional(address) : std::nullopt;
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
  if (const auto destination = foreign_destination(quit_handler)) {
    return fmt::format(foreign_jump_reason, module_name_at(*destination));
  }
  const auto function = game_function_from(quit_handler, game::replaced_length);
  if (!function) {
    return no_function_reason;
  }
  if (function->covered < game::replaced_length) {
    return fmt::format(short_function_reason, function->covered, game::replaced_length);
  }
  return std::nullopt;
}

Mismatch exit_call_mismatch(std::uintptr_t shutdown_function) {
  const std::uint64_t call_end = game::exit_call_offset + game::exit_call_length;
  const auto function = game_function_from(shutdown_function, call_end);
  if (!function) {
    return no_function_reason;
  }
  if (function->covered < call_end) {
    return fmt::format(call_outside_function_reason, function->covered, game::exit_call_offset, call_end);
  }
  const std::uintptr_t call = shutdown_function + game::exit_call_offset;
  if (REL::read_code(call, 1) != std::vector<std::uint8_t>{game::call_opcode}) {
    return no_call_reason;
  }
  const std::uint64_t target = SFSE::detail::branch_target(call);
  if (in_game_code(target)) {
    return std::nullopt;
  }
  // A call that another module redirected leads to code; one into memory that
  // holds nothing is no hook but not the call the fix expects either.
  const std::uint64_t destination = foreign_destination(target, true).value_or(target);
  if (!REL::Module::game().image_holds(target) && !REL::read_code(destination, 1).empty()) {
    return fmt::format(foreign_call_reason, module_name_at(destination));
  }
  return fmt::format(target_outside_code_reason, target);
}

Mismatch console_print_mismatch(std::uintptr_t console_print) {
  if (!in_game_code(console_print)) {
    return outside_code_section_reason;
  }
  if (!game_function_from(console_print, 1)) {
    return no_function_reason;
  }
  return std::nullopt;
}

Mismatch variable_mismatch(std::uintptr_t variable) {
  if (variable % pointer_size != 0) {
    return fmt::format(misaligned_reason, variable);
  }
  if (!in_section_with(variable, pointer_size, IMAGE_SCN_MEM_WRITE, IMAGE_SCN_MEM_EXECUTE)) {
    return outside_data_section_reason;
  }
  return std::nullopt;
}

}  // namespace

const QuitFixSites& quit_fix_sites() {
  static const QuitFixSites sites{
      .quit_handler = REL::id2address(game::quit_handler_id),
      .shutdown_function = REL::id2address(game::shutdown_function_id),
      .console_print = REL::id2address(game::console_print_id),
      .console_variable = REL::id2address(game::console_variable_id),
      .main_variable = REL::id2address(game::main_variable_id),
  };
  return sites;
}

SitesVerdict judge_quit_fix_sites(const QuitFixSites& sites, std::span<const std::uint8_t> replacement) {
  const auto id = [](std::uint64_t value) { return std::to_string(value); };
  const Site quit_handler{"quit handler", id(game::quit_handler_id), sites.quit_handler, game::replaced_length, true};
  const Site exit_call{"exit call", fmt::format("{} + {}", game::shutdown_function_id, game::exit_call_offset),
                       sites.exit_call(), game::exit_call_length, true};
  const Site console_print{"console print", id(game::console_print_id), sites.console_print, 1, true};
  const Site console_variable{"console variable", id(game::console_variable_id), sites.console_variable,
                              pointer_size, false};
  const Site main_variable{"main object variable", id(game::main_variable_id), sites.main_variable, pointer_size,
                           false};
  const Site* const all[] = {&quit_handler, &exit_call, &console_print, &console_variable, &main_variable};
  // The exit call is relied on from the start of its function.
  const auto first_byte = [&](const Site* site) { return site == &exit_call ? sites.shutdown_function : site->address; };
  const auto end = [](const Site* site) { return site->address + site->length; };

  // Nothing is read at a place before it is known to lie in the game's image.
  const auto& game = REL::Module::game();
  for (const Site* site : all) {
    const std::uintptr_t first = first_byte(site);
    if (!game.image_holds(first, end(site) - first)) {
      log_mismatch(*site,
                   fmt::format(outside_image_reason, site == &exit_call ? "its function's address" : "its address",
                               first, game.base(), game.base() + game.image_size()),
                   true);
      return SitesVerdict::unfit;
    }
  }
  // Five places, five different places: a library that maps two IDs onto one
  // would have the fix write over what it then calls or reads.
  for (std::size_t i = 0; i < std::size(all); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (first_byte(all[i]) < end(all[j]) && first_byte(all[j]) < end(all[i])) {
        log_mismatch(*all[i], fmt::format(overlap_reason, all[j]->name, all[j]->id), true);
        return SitesVerdict::unfit;
      }
    }
  }
  const auto handler_bytes = REL::read_code(sites.quit_handler, replacement.size());
  if (std::equal(handler_bytes.begin(), handler_bytes.end(), replacement.begin(), replacement.end())) {
    return SitesVerdict::installed_already;
  }
  const std::pair<const Site*, Mismatch (*)(std::uintptr_t)> checks[] = {
      {&quit_handler, &quit_handler_mismatch},
      {&exit_call, &exit_call_mismatch},
      {&console_print, &console_print_mismatch},
      {&console_variable, &variable_mismatch},
      {&main_variable, &variable_mismatch},
  };
  for (const auto& [site, check] : checks) {
    if (const auto mismatch = check(first_byte(site))) {
      log_mismatch(*site, *mismatch);
      return SitesVerdict::unfit;
    }
  }
  return SitesVerdict::fit;
}
