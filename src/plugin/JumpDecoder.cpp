#include "JumpDecoder.h"

#include <algorithm>
#include <cstring>

namespace {

bool starts_with(std::span<const std::uint8_t> code, std::initializer_list<std::uint8_t> prefix) {
  return code.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), code.begin());
}

template <class T>
T field(std::span<const std::uint8_t> code, std::size_t offset) {
  T value;
  std::memcpy(&value, code.data() + offset, sizeof(value));
  return value;
}

}  // namespace

std::optional<std::uint64_t> jump_destination(std::span<const std::uint8_t> code, std::uint64_t address,
                                              const read_qword_t& read_qword) {
  if (starts_with(code, {0xEB}) && code.size() >= 2) {
    return address + 2 + static_cast<std::uint64_t>(static_cast<std::int64_t>(field<std::int8_t>(code, 1)));
  }
  if (starts_with(code, {0xE9}) && code.size() >= 5) {
    return address + 5 + static_cast<std::uint64_t>(static_cast<std::int64_t>(field<std::int32_t>(code, 1)));
  }
  if (starts_with(code, {0xFF, 0x25}) && code.size() >= 6) {
    const std::uint64_t pointer =
        address + 6 + static_cast<std::uint64_t>(static_cast<std::int64_t>(field<std::int32_t>(code, 2)));
    return read_qword(pointer);
  }
  if (starts_with(code, {0x48, 0xB8}) && code.size() >= 12 && code[10] == 0xFF && code[11] == 0xE0) {
    return field<std::uint64_t>(code, 2);
  }
  if (starts_with(code, {0x49, 0xBB}) && code.size() >= 13 && code[10] == 0x41 && code[11] == 0xFF &&
      code[12] == 0xE3) {
    return field<std::uint64_t>(code, 2);
  }
  if (starts_with(code, {0x68}) && code.size() >= 6) {
    // push imm32 pushes the value sign-extended to 64 bits.
    const auto low = static_cast<std::uint64_t>(static_cast<std::int64_t>(field<std::int32_t>(code, 1)));
    if (code[5] == 0xC3) {
      return low;
    }
    if (code.size() >= 14 && code[5] == 0xC7 && code[6] == 0x44 && code[7] == 0x24 && code[8] == 0x04 &&
        code[13] == 0xC3) {
      return (low & 0xFFFFFFFFu) | (std::uint64_t{field<std::uint32_t>(code, 9)} << 32);
    }
  }
  return std::nullopt;
}
