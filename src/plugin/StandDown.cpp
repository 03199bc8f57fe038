/*
 * Turns a `StandDown` into one error line in the log. `log_stand_down` first picks out the reasons
 * that have a message of their own; the others concern a place in the game and take their wording
 * from `reason_text`, which fills a row of `reason_texts` with values from the reason. Whether
 * bytes were read at the place then decides between the code and the data message. Nothing here
 * keeps state, so the line depends on the reason, the constants and the running game's version
 * alone.
 */
#include "StandDown.h"

#include <fmt/args.h>
#include <fmt/format.h>

#include <array>

#include "REL/Module.h"
#include "SFSE/Logger.h"

namespace {

using Why = StandDown::Why;
using Value = ReasonValue;

// The format applies to the joined bytes one by one: E9 and 05 give "E9 05", an empty vector gives
// an empty string.
std::string hex(const std::vector<std::uint8_t>& bytes) { return fmt::format("{:02X}", fmt::join(bytes, " ")); }

std::string byte_count(std::size_t count) { return fmt::format("{} {}", count, count == 1 ? "byte" : "bytes"); }

}  // namespace

std::string reason_text(const StandDown& reason) {
  for (const ReasonText& text : reason_texts) {
    if (text.why != reason.why) {
      continue;
    }
    // Strings passed by `std::cref` are not copied into the store, so `reason` must outlive it;
    // the temporary from `site_id` is copied.
    fmt::dynamic_format_arg_store<fmt::format_context> values;
    // `count` bounds the loop because unused entries of `values` are zero, which reads as `at`.
    // For `short_function` with `at` 9 and `to` 16 the two values give "its function is 9 bytes
    // long, the fix replaces 16".
    for (std::size_t i = 0; i < text.count; ++i) {
      switch (text.values[i]) {
        case Value::at:
          values.push_back(reason.at);
          break;
        case Value::from:
          values.push_back(reason.from);
          break;
        case Value::to:
          values.push_back(reason.to);
          break;
        case Value::other_name:
          values.push_back(site_name(reason.other));
          break;
        case Value::other_id:
          values.push_back(site_id(reason.other));
          break;
        case Value::transfer:
          values.push_back(reason.transfer == TransferKind::call ? "call" : "jump");
          break;
        case Value::module:
          values.push_back(std::cref(reason.module));
          break;
        case Value::detail:
          values.push_back(std::cref(reason.detail));
          break;
        case Value::address_kind:
          values.push_back(reason.site == FixSite::exit_call ? "its function's address" : "its address");
          break;
      }
    }
    // The text is parsed at run time: a row whose values don't match its placeholders in number or
    // type throws here instead of failing to compile.
    return fmt::vformat(text.text, values);
  }
  // Reached by a reason without a row, such as `not_written`, which `log_stand_down` handles
  // before it asks for a text.
  return {};
}

void log_stand_down(const StandDown& reason) {
  using SFSE::log::level;
  switch (reason.why) {
    case Why::generator_failed:
      SFSE::log::write(level::err, generator_failed_message, reason.at, reason.detail);
      return;
    case Why::not_written:
      if (reason.site == FixSite::exit_call) {
        SFSE::log::write(level::err, exit_call_not_written_message, game::shutdown_function_id, game::exit_call_offset);
      } else {
        SFSE::log::write(level::err, handler_not_written_message, game::quit_handler_id);
      }
      return;
    case Why::handler_left:
      SFSE::log::write(level::err, handler_left_message, game::shutdown_function_id, game::exit_call_offset);
      return;
    case Why::exit_call_left:
      SFSE::log::write(level::err, exit_call_left_message, game::shutdown_function_id, game::exit_call_offset);
      return;
    case Why::error:
      if (reason.detail.empty()) {
        SFSE::log::write(level::err, unknown_error_message);
      } else {
        SFSE::log::write(level::err, error_message, reason.detail);
      }
      return;
    // A reason added without a case here needs a row in `reason_texts`, or its line ends in an
    // empty text.
    default:
      break;
  }
  const auto& version = REL::Module::game().version();
  // Presence decides, not length: a read that gave no bytes still takes the code message, with "0
  // bytes".
  if (reason.found) {
    SFSE::log::write(level::err, code_mismatch_message, site_name(reason.site), site_id(reason.site), version,
                     reason_text(reason), byte_count(reason.found->size()), hex(*reason.found));
  } else {
    SFSE::log::write(level::err, data_mismatch_message, site_name(reason.site), site_id(reason.site), version,
                     reason_text(reason));
  }
}
