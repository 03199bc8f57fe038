#pragma once

// Why the quit fix leaves the game as it found it: one typed reason for every
// check and every write that can stop it. The error line is made from it here
// and nowhere else, so a check only says what it found, where, the bytes there
// and the module involved; tests read the line back into a reason.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "GameLocations.h"
#include "InstructionReader.h"

/// The five places of the game that the fix rewrites, calls or reads.
enum class FixSite : std::uint8_t { quit_handler, exit_call, console_print, console_variable, main_variable };

struct StandDown {
  // What a value means depends on `why`; the values a reason doesn't name stay 0.
  enum class Why : std::uint8_t {
    // The place is not where the fix expects it; nothing was read there.
    outside_image,   // `at`: the first byte the fix relies on; `from`, `to`: the game's image
    past_image_end,  // the same, `at` inside the image and the bytes from it running past its end
    overlaps,        // `other`: the place it overlaps
    // Read at the place: the bytes found there go with the line when it holds code.
    no_function,               // the function table lists no function that starts there
    short_function,            // `at`: the function's length; `to`: the bytes the fix replaces
    call_past_function_end,    // `at`: the function's end; `from`, `to`: the call's offsets
    undecodable,               // `at`: the offset of bytes that are no instruction
    inside_instruction,        // `at`: the offset; `from`, `to`: the instruction around it
    no_call,                   // no call instruction of its own where the exit call should be
    trap_at_call,              // `detail`: the trap or privileged instruction where the exit call should be
    call_target_outside_code,  // `at`: the call's target
    begins_with_transfer,      // `detail`: the first instruction's mnemonic
    trap_in_straight_line,     // `at`: the offset of a trap reached before any call or branch; `detail`: its mnemonic
    leads_into_module,         // `transfer`, `module`: another module's hook and the file it leads into
    leads_to_no_module,        // `transfer`; `at`: where it leads
    leads_to_game_data,        // `transfer`; `at`: where in the game's data it leads
    reads_outside_image,       // `transfer`; `at`: the slot its destination is read from
    outside_code_section,
    misaligned,  // `at`: the address
    outside_data_section,
    changed_meanwhile,  // another thread changed it while the fix was being written, to nothing named above
    // The fix could not be made or written.
    generator_failed,  // `at`: the code generator's error number; `detail`: its message
    not_written,       // the quit handler or the exit call kept its bytes
    handler_left,      // the exit call kept its bytes and the quit handler couldn't be put back
    exit_call_left,    // the quit handler was changed meanwhile and the exit call couldn't be put back
    error,             // `detail`: what went wrong where nothing else catches it, when it is known
  };

  Why why = Why::error;
  FixSite site = FixSite::quit_handler;
  std::uint64_t at = 0;
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  FixSite other = FixSite::quit_handler;
  TransferKind transfer = TransferKind::none;
  std::string module{};
  std::string detail{};
  std::optional<std::vector<std::uint8_t>> found{};  // the first bytes at the place, when they were read

  friend bool operator==(const StandDown&, const StandDown&) = default;
};

/// How many bytes of a place's code the line shows.
constexpr std::size_t shown_bytes = 16;

/// A place as the line names it, and its ID in the address library.
constexpr std::string_view site_name(FixSite site) {
  switch (site) {
    case FixSite::quit_handler:
      return "quit handler";
    case FixSite::exit_call:
      return "exit call";
    case FixSite::console_print:
      return "console print";
    case FixSite::console_variable:
      return "console variable";
    case FixSite::main_variable:
      return "main object variable";
  }
  return "";
}
inline std::string site_id(FixSite site) {
  switch (site) {
    case FixSite::quit_handler:
      return std::to_string(game::quit_handler_id);
    case FixSite::exit_call:
      return std::to_string(game::shutdown_function_id) + " + " + std::to_string(game::exit_call_offset);
    case FixSite::console_print:
      return std::to_string(game::console_print_id);
    case FixSite::console_variable:
      return std::to_string(game::console_variable_id);
    case FixSite::main_variable:
      return std::to_string(game::main_variable_id);
  }
  return "";
}

// The lines, each with its values in the order the code fills them in.
// A place's code that is not what the fix expects: place, ID, game version, reason,
// how many bytes ("16 bytes", "1 byte"), the bytes.
constexpr const char* code_mismatch_message =
    "the quit fix was not installed: the game's {} (ID {}, game version {}) is not the code the fix expects: {}; "
    "the {} found there: {}";
// A place that is not where the fix expects it: place, ID, game version, reason.
constexpr const char* data_mismatch_message =
    "the quit fix was not installed: the game's {} (ID {}, game version {}) is not where the fix expects it: {}";
constexpr const char* generator_failed_message =
    "the quit fix was not installed: the code generator failed with error {}: {}";
constexpr const char* handler_not_written_message =
    "the quit fix was not installed: the quit handler (ID {}) could not be written; the game keeps its own quit";
constexpr const char* exit_call_not_written_message =
    "the quit fix was not installed: the exit call (ID {} + {}) could not be written; the game keeps its own quit";
constexpr const char* handler_left_message =
    "the quit fix was not installed: the exit call (ID {} + {}) could not be written, and the quit handler could "
    "not be put back: the game quits through this plug-in's handler, then its own slow shutdown";
constexpr const char* exit_call_left_message =
    "the quit fix was not installed: the exit call (ID {} + {}) could not be put back after the quit handler was "
    "changed: the game ends at once when its shutdown reaches that call";
constexpr const char* error_message = "the quit fix was not installed: {}";
constexpr const char* unknown_error_message = "the quit fix was not installed: unknown error";

/// The values a reason's text shows, in the order it shows them: `at`, `from`,
/// `to`, the name and the ID of the place it overlaps, the transfer's kind
/// ("jump" or "call"), the module, the detail, or the kind of address the place
/// is known by ("its address", or "its function's address" for the exit call).
enum class ReasonValue : std::uint8_t { at, from, to, other_name, other_id, transfer, module, detail, address_kind };
struct ReasonText {
  StandDown::Why why;
  const char* text;
  std::array<ReasonValue, 4> values{};
  std::size_t count = 0;  // of `values`
};
/// Every reason that a misplaced or mismatched place can have, with its text.
inline constexpr std::array<ReasonText, 21> reason_texts = {{
    {StandDown::Why::outside_image,
     "{} 0x{:X} lies outside the game's image (0x{:X} to 0x{:X})",
     {ReasonValue::address_kind, ReasonValue::at, ReasonValue::from, ReasonValue::to},
     4},
    {StandDown::Why::past_image_end,
     "{} 0x{:X} lies in the game's image (0x{:X} to 0x{:X}), but the bytes the fix relies on from there run past "
     "its end",
     {ReasonValue::address_kind, ReasonValue::at, ReasonValue::from, ReasonValue::to},
     4},
    {StandDown::Why::overlaps,
     "it overlaps the game's {} (ID {})",
     {ReasonValue::other_name, ReasonValue::other_id},
     2},
    {StandDown::Why::no_function, "the game's function table has no function that starts there"},
    {StandDown::Why::short_function,
     "its function is {} bytes long, the fix replaces {}",
     {ReasonValue::at, ReasonValue::to},
     2},
    {StandDown::Why::call_past_function_end,
     "its function ends at +{}, before the end of the call at +{}, which ends at +{}",
     {ReasonValue::at, ReasonValue::from, ReasonValue::to},
     3},
    {StandDown::Why::undecodable, "its code at +{} does not decode as an instruction", {ReasonValue::at}, 1},
    {StandDown::Why::inside_instruction,
     "+{} lies inside an instruction, which runs from +{} to +{}",
     {ReasonValue::at, ReasonValue::from, ReasonValue::to},
     3},
    {StandDown::Why::no_call, "no call instruction (E8) there"},
    {StandDown::Why::trap_at_call,
     "it holds {} where the call should begin: a breakpoint another module set",
     {ReasonValue::detail},
     1},
    {StandDown::Why::call_target_outside_code,
     "the call's target 0x{:X} lies outside the game's code",
     {ReasonValue::at},
     1},
    {StandDown::Why::begins_with_transfer,
     "it begins with {}, and no function of the game begins with a jump, call, return or trap",
     {ReasonValue::detail},
     1},
    {StandDown::Why::trap_in_straight_line,
     "its code at +{} is {}, reached from its start before any call or branch: a breakpoint another module set, "
     "or no code at all",
     {ReasonValue::at, ReasonValue::detail},
     2},
    {StandDown::Why::leads_into_module,
     "another module changed it: its {} leads into {}",
     {ReasonValue::transfer, ReasonValue::module},
     2},
    {StandDown::Why::leads_to_no_module,
     "another module changed it: its {} leads to 0x{:X}, which no module holds",
     {ReasonValue::transfer, ReasonValue::at},
     2},
    {StandDown::Why::leads_to_game_data,
     "another module changed it: its {} leads to 0x{:X}, in the game's data",
     {ReasonValue::transfer, ReasonValue::at},
     2},
    {StandDown::Why::reads_outside_image,
     "another module changed it: its {} reads its destination at 0x{:X}, outside the game's image",
     {ReasonValue::transfer, ReasonValue::at},
     2},
    {StandDown::Why::outside_code_section, "it lies in no executable section of the game's image"},
    {StandDown::Why::misaligned, "its address 0x{:X} is not 8-byte aligned", {ReasonValue::at}, 1},
    {StandDown::Why::outside_data_section, "it lies in no writable data section of the game's image"},
    {StandDown::Why::changed_meanwhile, "another thread changed it while the fix was being written"},
}};

/// The reason as the line says it, after "expects it: " or "expects: ".
std::string reason_text(const StandDown& reason);

/// Logs the one error line of `reason`, naming the running game's version where
/// it names a place.
void log_stand_down(const StandDown& reason);
