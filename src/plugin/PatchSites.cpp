#include "PatchSites.h"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "GameLocations.h"
#include "REL/CodeWrite.h"
#include "REL/FunctionTable.h"
#include "REL/Module.h"
#include "SFSE/Logger.h"
#include "SFSE/Trampoline.h"

namespace {

constexpr std::size_t shown_bytes = 16;

constexpr const char* mismatch_message =
    "the quit fix was not installed: the game's {} (ID {}, game version {}) is not the code the fix expects: {}; "
    "the {} bytes found there: {}";
constexpr const char* no_function_reason = "the game's function table has no function that starts there";
constexpr const char* short_function_reason = "its function is {} bytes long, the fix replaces {}";
constexpr const char* call_outside_function_reason =
    "its function ends at +{}, before the end of the call at +{}, which ends at +{}";
constexpr const char* no_call_reason = "no call instruction (E8) there";
constexpr const char* target_outside_code_reason = "the call's target 0x{:X} lies outside the game's code";

// The game's function that starts exactly at `address`, or nothing.
std::optional<REL::FunctionExtent> game_function_at(std::uint64_t address) {
  const auto function = REL::function_containing(address);
  if (!function || function->image_base != REL::Module::game().base() || function->begin != address) {
    return std::nullopt;
  }
  return function;
}

std::optional<std::string> quit_handler_mismatch(std::uintptr_t quit_handler) {
  const auto function = game_function_at(quit_handler);
  if (!function) {
    return no_function_reason;
  }
  if (function->size() < game::replaced_length) {
    return fmt::format(short_function_reason, function->size(), game::replaced_length);
  }
  return std::nullopt;
}

std::optional<std::string> exit_call_mismatch(std::uintptr_t shutdown_function) {
  const auto function = game_function_at(shutdown_function);
  if (!function) {
    return no_function_reason;
  }
  const std::uint64_t call_end = game::exit_call_offset + game::exit_call_length;
  if (function->size() < call_end) {
    return fmt::format(call_outside_function_reason, function->size(), game::exit_call_offset, call_end);
  }
  const auto* call = reinterpret_cast<const std::uint8_t*>(shutdown_function + game::exit_call_offset);
  if (call[0] != game::call_opcode) {
    return no_call_reason;
  }
  const std::uint64_t target = SFSE::detail::branch_target(shutdown_function + game::exit_call_offset);
  const REL::Section& code = REL::Module::game().section(REL::Section::text_exec);
  if (target < code.address || target - code.address >= code.size) {
    return fmt::format(target_outside_code_reason, target);
  }
  return std::nullopt;
}

void log_mismatch(const char* site, const std::string& id, std::uintptr_t address, const std::string& reason) {
  const auto found = REL::read_code(address, shown_bytes);
  SFSE::log::write(SFSE::log::level::err, mismatch_message, site, id, REL::Module::game().version(), reason,
                   found.size(), fmt::format("{:02X}", fmt::join(found, " ")));
}

}  // namespace

bool quit_fix_sites_match(std::uintptr_t quit_handler, std::uintptr_t shutdown_function) {
  if (const auto reason = quit_handler_mismatch(quit_handler)) {
    log_mismatch("quit handler", std::to_string(game::quit_handler_id), quit_handler, *reason);
    return false;
  }
  if (const auto reason = exit_call_mismatch(shutdown_function)) {
    log_mismatch("exit call", fmt::format("{} + {}", game::shutdown_function_id, game::exit_call_offset),
                 shutdown_function + game::exit_call_offset, *reason);
    return false;
  }
  return true;
}
