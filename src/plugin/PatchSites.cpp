#include "PatchSites.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ControlFlow.h"
#include "ImageCodeSpace.h"
#include "PluginBuild.h"
#include "REL/CodeWrite.h"
#include "REL/FunctionTable.h"
#include "REL/ID.h"
#include "REL/Module.h"
#include "SFSE/API.h"
#include "SFSE/Logger.h"
#include "SFSE/Text.h"
#include "win32.h"

namespace {

constexpr std::size_t shown_bytes = 16;
constexpr std::size_t pointer_size = 8;
// jmp qword [rip+0], the destination's eight bytes behind it: the fix's own jump.
constexpr std::array<std::uint8_t, 6> absolute_jump_prefix = {0xFF, 0x25, 0x00, 0x00, 0x00, 0x00};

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
constexpr const char* foreign_reason = "another module changed it: its {} leads into {}";
constexpr const char* foreign_unnamed_reason = "another module changed it: its {} leads to 0x{:X}, which no module holds";
constexpr const char* foreign_slot_reason =
    "another module changed it: its {} reads its destination at 0x{:X}, outside the game's image";
constexpr const char* first_transfer_reason =
    "it begins with {}, and no function of the game begins with a jump, call, return or trap";
constexpr const char* undecodable_reason = "its code at +{} does not decode as an instruction";
constexpr const char* inside_instruction_reason = "+{} lies inside an instruction, which runs from +{} to +{}";
constexpr const char* outside_code_section_reason = "it lies in no executable section of the game's image";
constexpr const char* misaligned_reason = "its address 0x{:X} is not 8-byte aligned";
constexpr const char* outside_data_section_reason = "it lies in no writable data section of the game's image";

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

std::string foreign_transfer_reason(const ForeignTransfer& foreign) {
  const char* kind = foreign.kind == TransferKind::call ? "call" : "jump";
  if (!foreign.reaches) {
    return fmt::format(foreign_slot_reason, kind, foreign.slot.value_or(0));
  }
  const auto name = REL::module_file_name_at(*foreign.reaches);
  if (const auto text = name ? SFSE::to_utf8(*name) : std::nullopt) {
    return fmt::format(foreign_reason, kind, *text);
  }
  return fmt::format(foreign_unnamed_reason, kind, *foreign.reaches);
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
    return no_function_reason;
  }
  if (function->covered < game::replaced_length) {
    return fmt::format(short_function_reason, function->covered, game::replaced_length);
  }
  const EntryFinding finding = judge_entry(ImageCodeSpace(REL::Module::game()), quit_handler, game::replaced_length);
  switch (finding.kind) {
    case EntryFinding::Kind::ordinary:
      return std::nullopt;
    case EntryFinding::Kind::undecodable:
      return fmt::format(undecodable_reason, finding.at - quit_handler);
    case EntryFinding::Kind::begins_with_transfer:
      return fmt::format(first_transfer_reason, finding.mnemonic);
    case EntryFinding::Kind::foreign:
      return foreign_transfer_reason(finding.foreign);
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
  // Read from the function's start, so that the call is an instruction of its
  // own and not a byte inside another one.
  const ImageCodeSpace space(REL::Module::game());
  const InstructionAt found = instruction_at(space, shutdown_function, game::exit_call_offset);
  const std::uint64_t found_offset = found.step.address - shutdown_function;
  if (found.kind == InstructionAt::Kind::undecodable) {
    return fmt::format(undecodable_reason, found_offset);
  }
  if (found.kind == InstructionAt::Kind::inside_instruction) {
    return fmt::format(inside_instruction_reason, game::exit_call_offset, found_offset,
                       found_offset + found.step.length);
  }
  const std::uintptr_t call = shutdown_function + game::exit_call_offset;
  if (found.step.length != game::exit_call_length ||
      REL::read_code(call, 1) != std::vector<std::uint8_t>{game::call_opcode}) {
    return no_call_reason;
  }
  const std::uint64_t target = found.step.transfer.destination.value_or(0);
  const Place place = space.place(target);
  // A call into code outside the game's image is another module's; one into
  // the game's data, or into memory that holds nothing, is no call the fix expects.
  const bool foreign_code = (place == Place::other_module || place == Place::no_module) &&
                            !REL::read_code(target, 1).empty();
  if (place != Place::game_code && !foreign_code) {
    return fmt::format(target_outside_code_reason, target);
  }
  if (const auto foreign = foreign_transfer(space, call, found.step.transfer)) {
    return foreign_transfer_reason(*foreign);
  }
  return std::nullopt;
}

Mismatch console_print_mismatch(std::uintptr_t console_print) {
  if (ImageCodeSpace(REL::Module::game()).place(console_print) != Place::game_code) {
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

std::optional<std::uintptr_t> other_copy_behind(std::uintptr_t quit_handler) {
  const auto code = REL::read_code(quit_handler, absolute_jump_prefix.size() + pointer_size);
  if (code.size() != absolute_jump_prefix.size() + pointer_size ||
      !std::equal(absolute_jump_prefix.begin(), absolute_jump_prefix.end(), code.begin())) {
    return std::nullopt;
  }
  std::uintptr_t destination = 0;
  std::memcpy(&destination, code.data() + absolute_jump_prefix.size(), pointer_size);
  HMODULE module = nullptr;
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(destination), &module) ||
      module == own_module()) {
    return std::nullopt;
  }
  const auto build = plugin_build(module);
  if (!build || build->name != SFSE::plugin_name()) {
    return std::nullopt;
  }
  return reinterpret_cast<std::uintptr_t>(module);
}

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

SitesJudgement judge_quit_fix_sites(const QuitFixSites& sites, std::span<const std::uint8_t> replacement) {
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
      return {SitesVerdict::unfit};
    }
  }
  // Five places, five different places: a library that maps two IDs onto one
  // would have the fix write over what it then calls or reads.
  for (std::size_t i = 0; i < std::size(all); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (first_byte(all[i]) < end(all[j]) && first_byte(all[j]) < end(all[i])) {
        log_mismatch(*all[i], fmt::format(overlap_reason, all[j]->name, all[j]->id), true);
        return {SitesVerdict::unfit};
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
      {&quit_handler, &quit_handler_mismatch},
      {&exit_call, &exit_call_mismatch},
      {&console_print, &console_print_mismatch},
      {&console_variable, &variable_mismatch},
      {&main_variable, &variable_mismatch},
  };
  for (const auto& [site, check] : checks) {
    if (const auto mismatch = check(first_byte(site))) {
      log_mismatch(*site, *mismatch);
      return {SitesVerdict::unfit};
    }
  }
  return {SitesVerdict::fit};
}
