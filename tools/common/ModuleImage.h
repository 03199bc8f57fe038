#pragma once

#include <cstddef>

#include "win32.h"

/// The PE headers of a module loaded in this process.
inline const IMAGE_NT_HEADERS64& nt_headers(HMODULE module) {
  const auto* base = reinterpret_cast<const std::byte*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  return *reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
}

/// True when the `size` bytes at `start` lie whole inside `module`'s image.
inline bool image_holds(HMODULE module, const void* start, std::size_t size) {
  const auto* base = reinterpret_cast<const std::byte*>(module);
  const auto* first = static_cast<const std::byte*>(start);
  return first >= base && first + size <= base + nt_headers(module).OptionalHeader.SizeOfImage;
}
