#pragma once

#include <cstddef>
#include <cstdint>

namespace REL {

/// Copies `count` bytes from `source` over the game code at `address`, under a
/// temporary execute-read-write protection that is put back afterwards. When the
/// protection can't be changed, nothing is written and nothing is reported.
void write_code(std::uintptr_t address, const void* source, std::size_t count) noexcept;

/// Stores `value` into `count` bytes of game code at `address`, the same way.
void fill_code(std::uintptr_t address, std::uint8_t value, std::size_t count) noexcept;

}  // namespace REL
