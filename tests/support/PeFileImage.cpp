/*
 * Checks the headers of an x64 PE32+ file, then copies its headers and sections to their RVAs in
 * one zero-filled buffer. The constructor from a path only loads the bytes and delegates to the
 * one from a span, which throws at the first field that doesn't hold, so a finished object has
 * each section inside its image. After that, read and place are range checks: both subtract the
 * base from an absolute address and use the RVA left.
 */
#include "PeFileImage.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace {

// The fields read, by their offsets in the PE format.
constexpr std::size_t nt_offset_field = 0x3C;     // in the DOS header
constexpr std::size_t file_header_size = 4 + 20;  // "PE\0\0" and the file header
constexpr std::uint16_t x64_machine = 0x8664;
constexpr std::uint16_t pe32_plus_magic = 0x20B;
constexpr std::size_t section_header_size = 40;
constexpr std::uint32_t executable_section = 0x20000000;  // IMAGE_SCN_MEM_EXECUTE

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    throw std::runtime_error("can't open " + file.string());
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads the little-endian value at `offset`, which the caller has seen to lie in `bytes`.
template <typename Value>
Value value_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  // Compares the room left with the size wanted instead of adding to the offset, so a huge offset
  // from the file can't wrap. With 64 bytes, a two-byte value at 63 has one byte left and throws.
  if (offset > bytes.size() || bytes.size() - offset < sizeof(Value)) {
    throw std::runtime_error("the headers run past the file's end");
  }
  Value value{};
  // Copied, not cast, because a header may put the field at an unaligned offset.
  std::memcpy(&value, bytes.data() + offset, sizeof(Value));
  return value;
}

}  // namespace

// The temporary vector outlives the delegated constructor, which copies what it needs, so no span
// into it remains.
PeFileImage::PeFileImage(const std::filesystem::path& file)
    : PeFileImage(std::span<const std::uint8_t>(file_bytes(file))) {}

PeFileImage::PeFileImage(std::span<const std::uint8_t> file) {
  if (value_at<std::uint16_t>(file, 0) != 0x5A4D) {
    throw std::runtime_error("no DOS header (MZ)");
  }
  const std::size_t nt = value_at<std::uint32_t>(file, nt_offset_field);
  if (value_at<std::uint32_t>(file, nt) != 0x00004550) {
    throw std::runtime_error("no NT headers (PE\\0\\0)");
  }
  if (value_at<std::uint16_t>(file, nt + 4) != x64_machine) {
    throw std::runtime_error("not an image for x64");
  }
  const std::size_t section_count = value_at<std::uint16_t>(file, nt + 6);
  const std::size_t optional_size = value_at<std::uint16_t>(file, nt + 20);
  const std::size_t optional = nt + file_header_size;
  if (value_at<std::uint16_t>(file, optional) != pe32_plus_magic) {
    throw std::runtime_error("not a PE32+ image");
  }
  linker_major_ = value_at<std::uint8_t>(file, optional + 2);
  linker_minor_ = value_at<std::uint8_t>(file, optional + 3);
  base_ = value_at<std::uint64_t>(file, optional + 24);
  const std::uint32_t image_size = value_at<std::uint32_t>(file, optional + 56);
  const std::uint32_t headers_size = value_at<std::uint32_t>(file, optional + 60);
  // Both bounds are needed before the copy below, which reads this many bytes from the file and
  // writes as many to the image.
  if (headers_size > image_size || headers_size > file.size()) {
    throw std::runtime_error("its headers are larger than the image or the file");
  }

  image_.assign(image_size, 0);
  std::copy_n(file.begin(), headers_size, image_.begin());
  // The table follows the optional header by its stated size, not a fixed one: with NT headers at
  // 0x80 and 0xF0 stated, it starts at 0x80 + 24 + 0xF0 = 0x188.
  const std::size_t section_table = optional + optional_size;
  for (std::size_t i = 0; i < section_count; ++i) {
    const std::size_t header = section_table + i * section_header_size;
    const std::uint32_t virtual_size = value_at<std::uint32_t>(file, header + 8);
    const std::uint32_t rva = value_at<std::uint32_t>(file, header + 12);
    const std::uint32_t raw_size = value_at<std::uint32_t>(file, header + 16);
    const std::uint32_t raw_offset = value_at<std::uint32_t>(file, header + 20);
    const std::uint32_t characteristics = value_at<std::uint32_t>(file, header + 36);
    // A section without a virtual size is as long as its raw data.
    const std::uint64_t length = virtual_size != 0 ? virtual_size : raw_size;
    // The first test keeps the subtraction from wrapping. In an image of 0x3000 bytes, a section
    // at 0x2000 may be 0x1000 long but not 0x1001.
    if (rva > image_size || length > image_size - rva) {
      throw std::runtime_error("section " + std::to_string(i) + " runs past the image's end");
    }
    // Beyond its raw data a section holds zeros, and raw data beyond its length is not mapped.
    const std::size_t copied = std::min<std::uint64_t>(raw_size, length);
    if (raw_offset > file.size() || copied > file.size() - raw_offset) {
      throw std::runtime_error("section " + std::to_string(i) + "'s raw data runs past the file's end");
    }
    std::copy_n(file.begin() + raw_offset, copied, image_.begin() + rva);
    // The end comes from the mapped length, so a zero-filled tail still counts as part of its
    // section.
    sections_.push_back({rva, rva + length, (characteristics & executable_section) != 0});
  }
}

// Reads short at the image's end and returns the count: 16 bytes asked for 8 before the end give
// 8. An address outside the image gives 0 and leaves the buffer untouched.
std::size_t PeFileImage::read(std::uint64_t address, std::span<std::uint8_t> into) const {
  if (address < base_ || address - base_ >= image_.size()) {
    return 0;
  }
  const std::uint64_t offset = address - base_;
  const std::size_t count = std::min<std::uint64_t>(into.size(), image_.size() - offset);
  std::copy_n(image_.begin() + static_cast<std::ptrdiff_t>(offset), count, into.begin());
  return count;
}

Place PeFileImage::place(std::uint64_t address) const {
  if (address < base_ || address - base_ >= image_.size()) {
    return Place::no_module;
  }
  const std::uint64_t rva = address - base_;
  // Headers and gaps between sections match no section and so count as data.
  const bool code = std::any_of(sections_.begin(), sections_.end(), [rva](const Section& section) {
    return section.executable && rva >= section.begin && rva < section.end;
  });
  return code ? Place::game_code : Place::game_data;
}
