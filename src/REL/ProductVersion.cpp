// A file's product version, from its version resource.

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "REL/Module.h"
#include "win32.h"

namespace REL {

namespace {

constexpr const wchar_t* product_version_key = L"\\StringFileInfo\\040904B0\\ProductVersion";

}  // namespace

namespace detail {

Version parse_version_text(const std::wstring& text) {
  // Split by hand, as getline would split it: a wide string stream would set up
  // the C++ library's locale, hundreds of per-character conversions, for four numbers.
  std::array<std::uint16_t, 4> parts{};
  std::size_t start = 0;
  for (std::size_t i = 0; i < parts.size() && start < text.size(); ++i) {
    const std::size_t dot = std::min(text.find(L'.', start), text.size());
    parts[i] = static_cast<std::uint16_t>(std::stoi(text.substr(start, dot - start)));
    start = dot + 1;
  }
  return Version(parts[0], parts[1], parts[2], parts[3]);
}

}  // namespace detail

std::optional<Version> read_product_version(const std::wstring& filename) {
  const DWORD size = ::GetFileVersionInfoSizeW(filename.c_str(), nullptr);
  std::vector<std::byte> block(size);
  if (size == 0 || !::GetFileVersionInfoW(filename.c_str(), 0, size, block.data())) {
    return std::nullopt;
  }
  void* value = nullptr;
  UINT length = 0;
  if (!::VerQueryValueW(block.data(), product_version_key, &value, &length)) {
    return std::nullopt;
  }
  return detail::parse_version_text(std::wstring(static_cast<const wchar_t*>(value), length));
}

}  // namespace REL
