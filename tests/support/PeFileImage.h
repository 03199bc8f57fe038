#pragma once

// A PE file for x64 laid out as the system's loader maps it, at the image base
// its headers prefer, for reading its code as the plug-in reads the game's: the
// bytes only, nothing of it is loaded or run. At its preferred base every
// absolute value in the code is right as written, so nothing is relocated.
// Plain C++: it needs no Windows.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "InstructionReader.h"

class PeFileImage final : public CodeSpace {
 public:
  /// Reads the file; throws std::runtime_error, saying what is wrong, when it
  /// is no PE32+ image for x64 or its headers say more than it holds.
  explicit PeFileImage(const std::filesystem::path& file);
  /// The same, from the file's bytes.
  explicit PeFileImage(std::span<const std::uint8_t> file);

  std::size_t read(std::uint64_t address, std::span<std::uint8_t> into) const override;
  /// Game code in an executable section, game data elsewhere in the image, no module outside it.
  [[nodiscard]] Place place(std::uint64_t address) const override;

  [[nodiscard]] std::uint64_t base() const noexcept { return base_; }
  [[nodiscard]] std::uint64_t size() const noexcept { return image_.size(); }
  /// The image's bytes from its base, as laid out.
  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return image_; }
  /// The linker's version, from the optional header.
  [[nodiscard]] std::uint8_t linker_major() const noexcept { return linker_major_; }
  [[nodiscard]] std::uint8_t linker_minor() const noexcept { return linker_minor_; }

 private:
  struct Section {
    std::uint64_t begin = 0;  // RVAs
    std::uint64_t end = 0;
    bool executable = false;
  };

  std::uint64_t base_ = 0;
  std::vector<std::uint8_t> image_;
  std::vector<Section> sections_;
  std::uint8_t linker_major_ = 0;
  std::uint8_t linker_minor_ = 0;
};
