#pragma once

// The Rich header: the record Microsoft's linker writes between an image's DOS
// stub and its NT headers, one entry for each tool (by product ID) and build of
// it that made the objects linked, with how many objects it made; for imports
// (product 1) the count is of functions imported. Other linkers write none.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

struct RichEntry {
  std::uint16_t product = 0;
  std::uint16_t build = 0;
  std::uint32_t count = 0;
};

/// Products of Microsoft's toolset 14.x (Visual Studio 2015 and later).
namespace rich_product {
constexpr std::uint16_t imports = 0x0001;  // counts functions imported through import libraries, not objects
constexpr std::uint16_t c_compiler = 0x0104;
constexpr std::uint16_t cpp_compiler = 0x0105;
}  // namespace rich_product

/// The tool's name for a product ID, or "" for one not named here.
std::string_view rich_product_name(std::uint16_t product);

/// The entries of the Rich header in `image`'s first bytes (its DOS header on),
/// when it has one whose checksum, over the DOS header and stub and the entries,
/// is the one the linker wrote; nothing otherwise.
std::optional<std::vector<RichEntry>> rich_header(std::span<const std::uint8_t> image);
