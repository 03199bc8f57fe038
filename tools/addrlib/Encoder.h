#pragma once

// Writes address library files: compact encodings from (ID, offset) pairs, and
// any explicit type byte and operand, so malformed files can be built as well.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "REL/Version.h"

namespace addrlib {

struct Header {
  std::uint32_t format = 2;
  REL::Version version;
  std::string name;
  std::uint32_t pointer_size = 8;
};

struct Entry {
  std::uint64_t id;
  std::uint64_t offset;
};

class Writer {
 public:
  explicit Writer(Header header);

  /// Appends one entry with the shortest codes for it, after the previous entry.
  void entry(std::uint64_t id, std::uint64_t offset);

  /// Appends a type byte and operand bytes as given; the previous ID and offset
  /// become `id` and `offset`, which the caller says the bytes decode to.
  void raw(std::uint8_t type, std::span<const std::uint8_t> operands, std::uint64_t id = 0, std::uint64_t offset = 0);

  /// The file: header, then the entries. The header's count is the number of
  /// entries appended unless `count` says otherwise.
  [[nodiscard]] std::vector<std::byte> bytes(std::optional<std::uint32_t> count = std::nullopt) const;

 private:
  Header header_;
  std::vector<std::byte> stream_;
  std::uint32_t entries_ = 0;
  std::uint64_t previous_id_ = 0;
  std::uint64_t previous_offset_ = 0;
};

/// A whole file for these entries, in the order given.
std::vector<std::byte> encode(const Header& header, std::span<const Entry> entries);

/// An ID as mod authors write it: decimal digits only, no sign, no spaces, within
/// 64 bits; nothing otherwise. A leading zero is just a zero ("010" is 10).
std::optional<std::uint64_t> parse_id(std::string_view text);

/// An offset: decimal digits, or "0x" (lower case, as the tool prints it) and
/// hexadecimal digits of either case, within 64 bits.
std::optional<std::uint64_t> parse_offset(std::string_view text);

/// Writes bytes to a file, creating its folders; false on failure.
bool write_file(const std::filesystem::path& file, std::span<const std::byte> bytes);

}  // namespace addrlib
