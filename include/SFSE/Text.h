#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace SFSE {

/// UTF-8 to UTF-16; nothing for empty input or when the system can't convert.
std::optional<std::wstring> to_utf16(std::string_view text);

/// UTF-16 to UTF-8; nothing for empty input or when the system can't convert.
std::optional<std::string> to_utf8(std::wstring_view text);

}  // namespace SFSE
