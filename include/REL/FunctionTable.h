#pragma once

#include <cstdint>
#include <optional>

namespace REL {

/// One function of a loaded image as the image's function table (the x64
/// exception directory) records it: [begin, end).
struct FunctionExtent {
  std::uint64_t image_base = 0;
  std::uint64_t begin = 0;
  std::uint64_t end = 0;

  [[nodiscard]] std::uint64_t size() const noexcept { return end - begin; }
};

/// How much of the code from `site` on one function covers, as its function
/// table entries say when walked from `site`: the entry at the cursor, followed
/// through its chain to its primary entry, then the next entry from that
/// entry's end, as long as every entry leads to the same primary. A compiler may
/// split one function's entries so (a shrink-wrapped prologue, cold code moved
/// away).
struct FunctionCoverage {
  FunctionExtent primary;   // the function's primary entry
  std::uint64_t covered = 0;  // bytes from `site` that its entries cover without a gap, up to the wanted length
};

/// The coverage of `wanted` bytes from `site`; nothing when no entry covers
/// `site` or its chain can't be followed to a primary entry.
std::optional<FunctionCoverage> function_coverage(std::uint64_t site, std::uint64_t wanted) noexcept;

}  // namespace REL
