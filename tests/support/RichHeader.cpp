#include "RichHeader.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

constexpr std::uint32_t rich_marker = 0x68636952;   // "Rich", written in clear after the entries
constexpr std::uint32_t start_marker = 0x536E6144;  // "DanS", masked, at the record's start
constexpr std::size_t dos_stub_end = 0x80;          // where the record may begin at the earliest
constexpr std::size_t nt_offset_field = 0x3C;
constexpr std::size_t start_padding = 12;  // three masked zeros after "DanS"

std::uint32_t dword_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data() + offset, sizeof(value));
  return value;
}

}  // namespace

std::string_view rich_product_name(std::uint16_t product) {
  switch (product) {
    case 0x0000:
      return "unknown";
    case rich_product::imports:
      return "Import0";
    case 0x00FD:
      return "AliasObj1400";
    case 0x00FF:
      return "Cvtres1400";
    case 0x0100:
      return "Export1400";
    case 0x0101:
      return "Implib1400";
    case 0x0102:
      return "Linker1400";
    case 0x0103:
      return "Masm1400";
    case rich_product::c_compiler:
      return "Utc1900_C";
    case rich_product::cpp_compiler:
      return "Utc1900_CPP";
    case 0x0108:
      return "Utc1900_LTCG_C";
    case 0x0109:
      return "Utc1900_LTCG_CPP";
    default:
      return "";
  }
}

std::optional<std::vector<RichEntry>> rich_header(std::span<const std::uint8_t> image) {
  if (image.size() < dos_stub_end) {
    return std::nullopt;
  }
  const std::size_t nt = dword_at(image, nt_offset_field);
  const std::size_t end = std::min(nt, image.size());
  // The record ends in "Rich" and the mask, and begins, masked, with "DanS" and three zeros.
  std::size_t rich = 0;
  for (std::size_t offset = dos_stub_end; offset + 8 <= end && rich == 0; offset += 4) {
    if (dword_at(image, offset) == rich_marker) {
      rich = offset;
    }
  }
  if (rich == 0) {
    return std::nullopt;
  }
  const std::uint32_t mask = dword_at(image, rich + 4);
  std::size_t start = 0;
  for (std::size_t offset = dos_stub_end; offset < rich && start == 0; offset += 4) {
    if ((dword_at(image, offset) ^ mask) == start_marker) {
      start = offset;
    }
  }
  if (start == 0 || (rich - start - 4 - start_padding) % 8 != 0) {
    return std::nullopt;
  }
  for (std::size_t pad = start + 4; pad < start + 4 + start_padding; pad += 4) {
    if (dword_at(image, pad) != mask) {
      return std::nullopt;
    }
  }

  // The mask is a checksum: the record's offset, plus each byte of the DOS header
  // and stub but the NT headers' offset rotated left by its offset, plus each
  // entry's tool rotated left by its count.
  std::uint32_t checksum = static_cast<std::uint32_t>(start);
  for (std::size_t i = 0; i < start; ++i) {
    if (i < nt_offset_field || i >= nt_offset_field + 4) {
      checksum += std::rotl(static_cast<std::uint32_t>(image[i]), static_cast<int>(i % 32));
    }
  }
  std::vector<RichEntry> entries;
  for (std::size_t offset = start + 4 + start_padding; offset < rich; offset += 8) {
    const std::uint32_t tool = dword_at(image, offset) ^ mask;
    const std::uint32_t count = dword_at(image, offset + 4) ^ mask;
    checksum += std::rotl(tool, static_cast<int>(count % 32));
    entries.push_back({static_cast<std::uint16_t>(tool >> 16), static_cast<std::uint16_t>(tool & 0xFFFF), count});
  }
  if (checksum != mask) {
    return std::nullopt;
  }
  return entries;
}
