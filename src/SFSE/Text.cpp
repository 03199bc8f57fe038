#include "SFSE/Text.h"

#include <limits>

#include "win32.h"

namespace SFSE {

namespace {

// Both conversions ask the system twice: once for the length, once to convert.
template <class Output, class Input, class Convert>
std::optional<Output> convert_text(Input text, Convert convert) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::nullopt;
  }
  const int input_length = static_cast<int>(text.size());
  const int length = convert(text.data(), input_length, nullptr, 0);
  if (length == 0) {
    return std::nullopt;
  }
  Output result(static_cast<std::size_t>(length), typename Output::value_type{});
  if (convert(text.data(), input_length, result.data(), length) == 0) {
    return std::nullopt;
  }
  return result;
}

}  // namespace

std::optional<std::wstring> to_utf16(std::string_view text) {
  return convert_text<std::wstring>(text, [](const char* input, int input_length, wchar_t* output, int output_length) {
    return ::MultiByteToWideChar(CP_UTF8, 0, input, input_length, output, output_length);
  });
}

std::optional<std::string> to_utf8(std::wstring_view text) {
  return convert_text<std::string>(text, [](const wchar_t* input, int input_length, char* output, int output_length) {
    return ::WideCharToMultiByte(CP_UTF8, 0, input, input_length, output, output_length, nullptr, nullptr);
  });
}

}  // namespace SFSE
