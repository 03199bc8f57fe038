#pragma once

// A function of an image as its function table (the x64 exception directory)
// describes it: its primary entry, where the function begins, and every entry
// whose chain of unwind information ends in that primary entry, wherever the
// compiler put it (a shrink-wrapped prologue, cold code moved away). Read
// through a `CodeSpace`, so an image loaded by the system and one read from its
// file are read the same way.

#include <cstdint>
#include <optional>
#include <vector>

#include "InstructionReader.h"

/// [begin, end) of code.
struct CodeRange {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;

  [[nodiscard]] bool holds(std::uint64_t address) const noexcept { return address >= begin && address < end; }
  friend bool operator==(const CodeRange&, const CodeRange&) = default;
};

/// One function of an image: where its primary entry begins, and the range of
/// every entry whose chain ends in it, the primary's first.
struct ImageFunction {
  std::uint64_t begin = 0;
  std::vector<CodeRange> parts;
};

/// Where an image's exception directory lies, as RVAs.
struct ExceptionDirectory {
  std::uint32_t rva = 0;
  std::uint32_t size = 0;
};

/// The exception directory of the PE image at `image_base`, from its headers;
/// nothing when they can't be read or name none.
std::optional<ExceptionDirectory> exception_directory(const CodeSpace& space, std::uint64_t image_base);

/// Every function of the image at `image_base`, in the order of their begins.
/// Entries whose chain can't be followed to a primary entry belong to none.
std::vector<ImageFunction> image_functions(const CodeSpace& space, std::uint64_t image_base,
                                           std::uint32_t directory_rva, std::uint32_t directory_size);

/// The parts of the one function whose primary entry begins at `begin`; empty
/// when no entry of the table leads there.
std::vector<CodeRange> function_parts(const CodeSpace& space, std::uint64_t image_base,
                                      const ExceptionDirectory& directory, std::uint64_t begin);
