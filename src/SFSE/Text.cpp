#include "SFSE/Text.h"

#include <limits>

#include "win32.h"

namespace SFSE {

namespace {

constexpr std::size_t longest_input = static_cast<std::size_t>(std::numeric_limits<int>::max());

// One call to the system: the output gets room for the longest result the input
// can give (`most_per_unit` output units for each input unit) and is cut to what
// it got. Input too long for that room is measured first, in a call of its own.
template <class Output, class Input, class Convert>
std::optional<Output> convert_text(Input text, std::size_t most_per_unit, Convert convert) {
  if (text.empty() || text.size() > longest_input) {
    return std::nullopt;
  }
  const int input_length = static_cast<int>(text.size());
  const std::size_t room = text.size() <= longest_input / most_per_unit
                               ? text.size() * most_per_unit
                               : static_cast<std::size_t>(convert(text.data(), input_length, nullptr, 0));
  if (room == 0) {
    return std::nullopt;
  }
  Output result(room, typename Output::value_type{});
  const int length = convert(text.data(), input_length, result.data(), static_cast<int>(room));
  if (length == 0) {
    return std::nullopt;
  }
  result.resize(static_cast<std::size_t>(length));
  return result;
}

}  // namespace

std::optional<std::wstring> to_utf16(std::string_view text) {
  // Each byte gives one UTF-16 unit at most.
  return convert_text<std::wstring>(
      text, 1, [](const char* input, int input_length, wchar_t* output, int output_length) {
        return ::MultiByteToWideChar(CP_UTF8, 0, input, input_length, output, output_length);
      });
}

std::optional<std::string> to_utf8(std::wstring_view text) {
  // Each unit gives three bytes at most: a surrogate pair, two units, gives four.
  return convert_text<std::string>(
      text, 3, [](const wchar_t* input, int input_length, char* output, int output_length) {
        return ::WideCharToMultiByte(CP_UTF8, 0, input, input_length, output, output_length, nullptr, nullptr);
      });
}

}  // namespace SFSE
