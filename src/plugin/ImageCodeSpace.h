#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "InstructionReader.h"
#include "REL/Module.h"

/// The process as the instruction reader sees it from one loaded image (the
/// game's): that image's executable sections and the rest of it, the other
/// loaded modules, and only the bytes whose pages can be read.
class ImageCodeSpace final : public CodeSpace {
 public:
  explicit ImageCodeSpace(const REL::Module& image) : image_(image) {}

  std::size_t read(std::uint64_t address, std::span<std::uint8_t> into) const override;
  [[nodiscard]] Place place(std::uint64_t address) const override;
  [[nodiscard]] std::optional<std::string> module_name(std::uint64_t address) const override;
  [[nodiscard]] bool in_function(std::uint64_t address) const override;

 private:
  const REL::Module& image_;
  // The last readable region the system described, so that reading the
  // function table entry by entry asks it once per region, not per entry.
  mutable std::uint64_t readable_begin_ = 0;
  mutable std::uint64_t readable_end_ = 0;
};
