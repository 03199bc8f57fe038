#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace REL {

/// Copies `count` bytes from `source` over the game code at `address`, under a
/// temporary execute-read-write protection that is put back afterwards. When the
/// protection can't be changed, nothing is written and nothing is reported.
void write_code(std::uintptr_t address, const void* source, std::size_t count) noexcept;

/// Copies `count` bytes from `source` over the game code at `address` as
/// `write_code` does, but only while that code still holds `expected`, compared
/// under the writable protection, so that what another thread wrote since it
/// was read is kept. True when the bytes were written.
bool write_code_over(std::uintptr_t address, const void* expected, const void* source, std::size_t count) noexcept;

/// Stores `value` into `count` bytes of game code at `address`, the same way.
void fill_code(std::uintptr_t address, std::uint8_t value, std::size_t count) noexcept;

/// Up to `count` bytes of the code at `address`, ending early at the first byte
/// whose page can't be read, so that showing code never faults.
std::vector<std::uint8_t> read_code(std::uintptr_t address, std::size_t count);

}  // namespace REL
