#pragma once

// Reading code and its memory back, for the tests of code patches and the trampoline.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "win32.h"

using bytes = std::vector<std::uint8_t>;

/// The `count` bytes at `address`.
inline bytes read(const void* address, std::size_t count) {
  const auto* start = static_cast<const std::uint8_t*>(address);
  return {start, start + count};
}

/// FF 25 00000000 <destination>: the 14 bytes of an absolute jump.
inline bytes absolute_jump(std::uintptr_t destination) {
  bytes jump = {0xFF, 0x25, 0x00, 0x00, 0x00, 0x00};
  for (int i = 0; i < 8; ++i) {
    jump.push_back(static_cast<std::uint8_t>(destination >> (8 * i)));
  }
  return jump;
}

/// What the system says of the pages at `address`.
inline MEMORY_BASIC_INFORMATION region_of(const void* address) {
  MEMORY_BASIC_INFORMATION region{};
  EXPECT_NE(::VirtualQuery(address, &region, sizeof(region)), 0u);
  return region;
}
