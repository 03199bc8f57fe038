/*
 * Reads a stand-down message back into the StandDown it reports, by turning each message format
 * into a regular expression and parsing what its placeholders captured. read_stand_down tries the
 * formats in a fixed order, and for a line about a place hands the inner text to read_reason,
 * which tries the known reasons in turn. What a line states twice, such as a site's name and ID or
 * a byte count and the bytes, has to agree, or nothing is returned. PrintTo serves the other
 * direction, showing a reason in GoogleTest's failure output.
 */
#include "StandDownLine.h"

#include <charconv>
#include <regex>
#include <vector>

namespace {

using Why = StandDown::Why;

// What each kind of value may look like in a line. Exact where it can be, so that
// a module name that repeats the line's own words still reads back one way only.
const std::string decimal = "([0-9]+)";
// Capitals only, as {:X} writes them. read_reason recognises a hexadecimal value by comparing with
// this very pattern, so it must stay different from the decimal one.
const std::string hexadecimal = "([0-9A-F]+)";
const std::string text = "(.*?)";
const std::string byte_count = "([0-9]+ bytes?)";
// The inner groups don't capture: values_of numbers values by capture group, so each pattern must
// have exactly one. An empty list of bytes fits too.
const std::string shown_bytes_pattern = "((?:[0-9A-F]{2}(?: [0-9A-F]{2})*)?)";

// The values of `line` when it fits `format`, each placeholder read by its own
// pattern in `patterns`, in order.
std::optional<std::vector<std::string>> values_of(std::string_view format, const std::vector<std::string>& patterns,
                                                  std::string_view line) {
  std::string pattern = "^";
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '{') {
      // Skips to the closing brace, so a format specifier such as {:X} leaves nothing in the
      // expression.
      i = format.find('}', i);
      // Placeholders beyond the given patterns are read as free text, and patterns beyond the
      // placeholders go unused.
      pattern += next < patterns.size() ? patterns[next] : text;
      ++next;
    } else if (std::string_view("\\^$.|?*+()[]{}").find(format[i]) != std::string_view::npos) {
      pattern += '\\';
      pattern += format[i];
    } else {
      pattern += format[i];
    }
  }
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_match(line.begin(), line.end(), match, std::regex(pattern + "$"))) {
    return std::nullopt;
  }
  std::vector<std::string> values;
  // Starts at 1 because match 0 is the whole line. The strings are copies and don't depend on the
  // line's lifetime.
  for (std::size_t i = 1; i < match.size(); ++i) values.push_back(match[i].str());
  return values;
}

// The placeholders of a reason's text, each read by the pattern of its value.
std::vector<std::string> patterns_of(const ReasonText& known) {
  std::vector<std::string> patterns;
  std::size_t placeholder = 0;
  for (std::size_t i = 0; i < known.count; ++i) {
    // Pairs the i-th value with the i-th placeholder, so the text needs at least as many
    // placeholders as values. In "a {} b {:X}" the search finds 2, resumes at 3 and finds 7, which
    // is the hexadecimal one.
    placeholder = std::string_view(known.text).find('{', placeholder);
    const bool hex = std::string_view(known.text).substr(placeholder, 4) == "{:X}";
    ++placeholder;
    switch (known.values[i]) {
      case ReasonValue::at:
      case ReasonValue::from:
      case ReasonValue::to:
        patterns.push_back(hex ? hexadecimal : decimal);
        break;
      case ReasonValue::transfer:
        patterns.push_back("(jump|call)");
        break;
      case ReasonValue::address_kind:
        patterns.push_back("(its address|its function's address)");
        break;
      default:
        patterns.push_back(text);
        break;
    }
  }
  return patterns;
}

std::optional<std::uint64_t> number(const std::string& text, int base = 10) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The whole text must be the number: "12x" stops early and a value above 64 bits reports an
  // error, so both give nothing.
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<FixSite> site_named(std::string_view name) {
  // Searches through site_name itself, so names can't differ from those written. A new site must
  // be added to this list to be readable.
  for (const FixSite site : {FixSite::quit_handler, FixSite::exit_call, FixSite::console_print,
                             FixSite::console_variable, FixSite::main_variable}) {
    if (site_name(site) == name) return site;
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> bytes_of(const std::string& text) {
  std::vector<std::uint8_t> bytes;
  // Each byte takes three characters, two digits and a space, the last without its space: "48 8B"
  // is read at 0 and 3. Empty text gives an empty list, not a failure.
  for (std::size_t at = 0; at < text.size(); at += 3) {
    const auto byte = number(text.substr(at, 2), 16);
    // The length test refuses a lone digit at the end, which number alone would accept.
    if (!byte || text.substr(at, 2).size() != 2 || (at + 2 < text.size() && text[at + 2] != ' ')) {
      return std::nullopt;
    }
    bytes.push_back(static_cast<std::uint8_t>(*byte));
  }
  return bytes;
}

bool is_numeric(ReasonValue value) {
  return value == ReasonValue::at || value == ReasonValue::from || value == ReasonValue::to;
}

}  // namespace

std::optional<StandDown> read_reason(std::string_view text, FixSite site) {
  // A text that fits but whose values don't parse isn't final; the next one is tried with a fresh
  // reason, so no half-read fields carry over.
  for (const ReasonText& known : reason_texts) {
    const auto patterns = patterns_of(known);
    const auto values = values_of(known.text, patterns, text);
    if (!values) continue;
    StandDown reason{.why = known.why, .site = site};
    bool read = true;
    for (std::size_t i = 0; i < known.count && read; ++i) {
      const std::string& value = (*values)[i];
      const ReasonValue kind = known.values[i];
      if (is_numeric(kind)) {
        // The pattern that matched decides the base: "10" is 16 where the text has {:X} and 10
        // elsewhere.
        const auto parsed = number(value, patterns[i] == hexadecimal ? 16 : 10);
        read = parsed.has_value();
        (kind == ReasonValue::at     ? reason.at
         : kind == ReasonValue::from ? reason.from
                                     : reason.to) = parsed.value_or(0);
      } else if (kind == ReasonValue::other_name) {
        const auto other = site_named(value);
        read = other.has_value();
        reason.other = other.value_or(FixSite::quit_handler);
      } else if (kind == ReasonValue::other_id) {
        // Compared with the site read just before, so a reason's values must list the other site's
        // name ahead of its ID.
        read = value == site_id(reason.other);
      } else if (kind == ReasonValue::transfer) {
        read = value == "jump" || value == "call";
        reason.transfer = value == "call" ? TransferKind::call : TransferKind::jump;
      } else if (kind == ReasonValue::module) {
        reason.module = value;
      } else if (kind == ReasonValue::detail) {
        reason.detail = value;
      } else if (kind == ReasonValue::address_kind) {
        // Stores nothing: the wording follows from the site, so it is only checked.
        read = value == (site == FixSite::exit_call ? "its function's address" : "its address");
      }
    }
    if (read) return reason;
  }
  return std::nullopt;
}

std::optional<StandDownLine> read_stand_down(std::string_view line) {
  // A place's line: its name, ID, the game's version and the reason, then the bytes shown for code.
  for (const bool code : {true, false}) {
    // One list of patterns serves both formats. The reason's "(.*)" is greedy, and the strict
    // count and bytes after it mark where it ends in a line about code.
    const auto values = values_of(code ? code_mismatch_message : data_mismatch_message,
                                  {text, text, text, "(.*)", byte_count, shown_bytes_pattern}, line);
    if (!values) continue;
    const auto site = site_named((*values)[0]);
    // From here a contradiction ends the reading instead of trying another format, since the line
    // has already shown what it is.
    if (!site || (*values)[1] != site_id(*site)) return std::nullopt;
    auto reason = read_reason((*values)[3], *site);
    if (!reason) return std::nullopt;
    if (code) {
      reason->found = bytes_of((*values)[5]);
      const std::size_t count = reason->found ? reason->found->size() : 0;
      // Rebuilds the count's wording from the bytes read: one byte must say "1 byte", three "3
      // bytes" and none "0 bytes".
      if (!reason->found || (*values)[4] != std::to_string(count) + (count == 1 ? " byte" : " bytes")) {
        return std::nullopt;
      }
    }
    return StandDownLine{*reason, (*values)[2]};
  }
  const std::string handler_id = std::to_string(game::quit_handler_id);
  const std::string shutdown_id = std::to_string(game::shutdown_function_id);
  const std::string exit_call_offset = std::to_string(game::exit_call_offset);
  if (const auto values = values_of(generator_failed_message, {decimal, text}, line)) {
    const auto error = number((*values)[0]);
    if (!error) return std::nullopt;
    return StandDownLine{{.why = Why::generator_failed, .at = *error, .detail = (*values)[1]}};
  }
  if (const auto values = values_of(handler_not_written_message, {decimal}, line)) {
    if ((*values)[0] != handler_id) return std::nullopt;
    return StandDownLine{{.why = Why::not_written, .site = FixSite::quit_handler}};
  }
  // not_written also belongs to the handler's message above; the site tells the two apart.
  for (const Why why : {Why::not_written, Why::handler_left, Why::exit_call_left}) {
    const char* message = why == Why::not_written    ? exit_call_not_written_message
                          : why == Why::handler_left ? handler_left_message
                                                     : exit_call_left_message;
    const auto values = values_of(message, {decimal, decimal}, line);
    if (!values) continue;
    if ((*values)[0] != shutdown_id || (*values)[1] != exit_call_offset) return std::nullopt;
    return StandDownLine{{.why = why, .site = FixSite::exit_call}};
  }
  // Compared whole, ahead of the error format with its free text, and leaves the detail empty.
  if (line == unknown_error_message) return StandDownLine{{.why = Why::error}};
  if (const auto values = values_of(error_message, {"(.*)"}, line)) {
    return StandDownLine{{.why = Why::error, .detail = (*values)[0]}};
  }
  return std::nullopt;
}

void PrintTo(const StandDown& reason, std::ostream* out) {
  *out << "{why " << static_cast<int>(reason.why);
  // Several texts may share one cause, and each of them is printed.
  for (const ReasonText& known : reason_texts) {
    if (known.why == reason.why) *out << " (\"" << known.text << "\")";
  }
  *out << " at the " << site_name(reason.site) << std::hex << ", at 0x" << reason.at << ", from 0x" << reason.from
       << ", to 0x" << reason.to << std::dec << ", other " << site_name(reason.other) << ", transfer "
       << static_cast<int>(reason.transfer) << ", module \"" << reason.module << "\", detail \"" << reason.detail
       << "\"";
  // Only the number of bytes is shown, so two reasons that differ just in their bytes print alike.
  if (reason.found) *out << ", " << reason.found->size() << " bytes found";
  *out << "}";
}
