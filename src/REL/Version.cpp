/*
 * Turns a version's four parts into text, and formats a version for fmt as that same text with
 * dots.
 */
#include "REL/Version.h"

#include <fmt/format.h>

namespace REL {

std::string Version::string(std::string_view separator) const {
  std::string text;
  for (const std::uint16_t part : {major_, minor_, patch_, build_}) {
    text += std::to_string(part);
    text += separator;
  }
  text.resize(text.size() - separator.size());
  return text;
}

}  // namespace REL

auto fmt::formatter<REL::Version>::format(const REL::Version& version, fmt::format_context& context) const
    -> fmt::format_context::iterator {
  return fmt::formatter<std::string_view>::format(version.string("."), context);
}
