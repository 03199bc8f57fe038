/*
 * Builds the compact binary form of an address library and parses the numbers people write for it.
 * An entry becomes a type byte, the ID's operand and the offset's operand, each value coded
 * against the entry before it, so the order of calls decides the bytes. Writer gathers that stream
 * and counts entries; the header goes in front only when the whole file is asked for, once the
 * count is known.
 */
#include "Encoder.h"

#include <charconv>
#include <filesystem>
#include <fstream>

namespace addrlib {

namespace {

// A code (0 to 7) and its operand for going from `previous` to `value`.
struct Code {
  std::uint8_t code;
  std::uint8_t size;
  std::uint64_t operand;
};

Code shortest_code(std::uint64_t previous, std::uint64_t value) {
  // Unsigned differences wrap, so the wrong direction gives a huge number and fails the size
  // tests: from 100 to 90, `up` is 2^64 - 10 and `down` is 10, which gives code 3 with one byte.
  // Equal values give code 2 with operand 0.
  const std::uint64_t up = value - previous;
  const std::uint64_t down = previous - value;
  if (up == 1) return {1, 0, 0};
  if (up <= 0xFF) return {2, 1, up};
  if (down <= 0xFF) return {3, 1, down};
  if (up <= 0xFFFF) return {4, 2, up};
  if (down <= 0xFFFF) return {5, 2, down};
  if (value <= 0xFFFF) return {6, 2, value};
  if (value <= 0xFFFFFFFF) return {7, 4, value};
  return {0, 8, value};
}

// Lowest byte first, whatever the host's byte order. `size` must be at most 8, or the shift would
// reach the width of the value.
void append(std::vector<std::byte>& out, std::uint64_t value, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(static_cast<std::byte>(value >> (8 * i)));
  }
}

}  // namespace

Writer::Writer(Header header) : header_(std::move(header)) {}

void Writer::entry(std::uint64_t id, std::uint64_t offset) {
  const Code id_code = shortest_code(previous_id_, id);
  Code offset_code = shortest_code(previous_offset_, offset);
  bool scaled = false;
  const std::uint32_t scale = header_.pointer_size;
  if (scale != 0 && offset % scale == 0) {
    // The previous offset is divided with the remainder dropped, and a decoder must do the same.
    // From 0x1000 to 0x1400 with scale 8, the plain step 0x400 needs two bytes, but 0x200 to 0x280
    // is 0x80 and needs one. On a tie the unscaled form stays.
    const Code scaled_code = shortest_code(previous_offset_ / scale, offset / scale);
    if (scaled_code.size < offset_code.size) {
      offset_code = scaled_code;
      scaled = true;
    }
  }
  // Bit 7 is the scale flag, bits 4 to 6 the offset code, bits 0 to 2 the ID code. The example
  // above with an ID one higher gives 0x80 | 0x20 | 1 = 0xA1.
  stream_.push_back(static_cast<std::byte>((scaled ? 0x80 : 0) | offset_code.code << 4 | id_code.code));
  append(stream_, id_code.operand, id_code.size);
  append(stream_, offset_code.operand, offset_code.size);
  previous_id_ = id;
  previous_offset_ = offset;
  ++entries_;
}

void Writer::raw(std::uint8_t type, std::span<const std::uint8_t> operands, std::uint64_t id, std::uint64_t offset) {
  stream_.push_back(static_cast<std::byte>(type));
  for (const std::uint8_t byte : operands) {
    stream_.push_back(static_cast<std::byte>(byte));
  }
  previous_id_ = id;
  previous_offset_ = offset;
  ++entries_;
}

std::vector<std::byte> Writer::bytes(std::optional<std::uint32_t> count) const {
  std::vector<std::byte> out;
  append(out, header_.format, 4);
  append(out, header_.version.major(), 4);
  append(out, header_.version.minor(), 4);
  append(out, header_.version.patch(), 4);
  append(out, header_.version.build(), 4);
  // The name's length comes before its characters, as no terminator is written.
  append(out, header_.name.size(), 4);
  for (const char c : header_.name) {
    out.push_back(static_cast<std::byte>(c));
  }
  append(out, header_.pointer_size, 4);
  append(out, count.value_or(entries_), 4);
  out.insert(out.end(), stream_.begin(), stream_.end());
  return out;
}

std::vector<std::byte> encode(const Header& header, std::span<const Entry> entries) {
  Writer writer(header);
  for (const Entry& entry : entries) {
    writer.entry(entry.id, entry.offset);
  }
  return writer.bytes();
}

bool write_file(const std::filesystem::path& file, std::span<const std::byte> bytes) {
  std::error_code error;
  if (file.has_parent_path()) {
    // With the error code overload a failure does not throw; a missing folder then shows as a file
    // that cannot be opened.
    std::filesystem::create_directories(file.parent_path(), error);
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

namespace {

std::optional<std::uint64_t> parse_digits(std::string_view text, int base) {
  std::uint64_t value = 0;
  const char* const end = text.data() + text.size();
  // Reports values beyond 64 bits as an error. It takes no "0x" either, so parse_offset cuts that
  // off first.
  const auto [stop, error] = std::from_chars(text.data(), end, value, base);
  // from_chars takes no sign for unsigned types, but would stop early at any other character.
  if (text.empty() || error != std::errc{} || stop != end) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<std::uint64_t> parse_id(std::string_view text) { return parse_digits(text, 10); }

std::optional<std::uint64_t> parse_offset(std::string_view text) {
  if (text.starts_with("0x")) {
    return parse_digits(text.substr(2), 16);
  }
  return parse_digits(text, 10);
}

}  // namespace addrlib
