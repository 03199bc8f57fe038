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

/// The function table's entry that covers `address`, in whichever loaded image
/// holds it; nothing for a leaf function (which has no entry) or an address in no
/// image's code.
std::optional<FunctionExtent> function_containing(std::uint64_t address) noexcept;

}  // namespace REL
