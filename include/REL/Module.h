#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "REL/Version.h"

namespace REL {

/// One section of a loaded module, all zero when no section header matched its kind.
struct Section {
  /// Section kinds in recording order; the index is the kind's number.
  enum kind : std::size_t { text_exec, idata, rdata, data, pdata, tls, text_write, gfids, total };

  std::uint64_t module_base = 0;
  std::uint64_t address = 0;
  std::uint64_t size = 0;
};

/// A section of a loaded image as its header records it, whatever its name.
struct ImageSection {
  std::uint64_t address = 0;
  std::uint64_t size = 0;
  std::uint32_t characteristics = 0;  // IMAGE_SCN_* flags

  [[nodiscard]] bool holds(std::uint64_t first, std::uint64_t count) const noexcept {
    return first >= address && first - address <= size && count <= size - (first - address);
  }
};

/// What the plug-in knows of a loaded module: its base, sections and product version.
class Module {
 public:
  using Sections = std::array<Section, Section::total>;

  /// The description of the module at `base` (low two bits ignored), built on first request.
  static Module& lookup(std::uint64_t base);

  /// The description of the game executable, built once. Ends the process when it
  /// can't be built.
  static Module& game() noexcept;

  [[nodiscard]] std::uint64_t base() const noexcept { return base_; }
  [[nodiscard]] const Section& section(Section::kind kind) const noexcept { return sections_[kind]; }
  [[nodiscard]] const Version& version() const noexcept { return version_; }
  [[nodiscard]] const std::wstring& filename() const noexcept { return filename_; }
  /// The image's size in memory, from its base (SizeOfImage).
  [[nodiscard]] std::uint64_t image_size() const noexcept { return image_size_; }
  /// Every section header of the image.
  [[nodiscard]] const std::vector<ImageSection>& image_sections() const noexcept { return image_sections_; }
  /// True when the `count` bytes at `address` lie inside the image.
  [[nodiscard]] bool image_holds(std::uint64_t address, std::uint64_t count = 1) const noexcept {
    return count != 0 && ImageSection{.address = base_, .size = image_size_}.holds(address, count);
  }

  explicit Module(std::uint64_t base);
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

 private:
  std::uint64_t base_ = 0;
  Sections sections_{};
  std::uint64_t image_size_ = 0;
  std::vector<ImageSection> image_sections_;
  Version version_;
  std::wstring filename_;
};

/// The file name (no folder) of the loaded module whose image holds `address`,
/// or nothing when no module's does.
std::optional<std::wstring> module_file_name_at(std::uint64_t address);

/// The running process's executable path as narrow text in the active code page,
/// read once; characters outside that code page don't survive in it.
std::string_view process_path();

/// The running process's executable path, whole and wide.
std::wstring executable_path();

/// The "ProductVersion" of a file's version resource (string table 040904B0), or nothing.
std::optional<Version> read_product_version(const std::wstring& filename);

namespace detail {

/// The whole path of a loaded module (the executable for null), wide, so that
/// any folder name arrives intact, and as long as the system has it; nothing
/// when the system can't say.
std::optional<std::wstring> module_path(void* module);

/// Reads the sections of the PE image in memory at `base`: the first eight section
/// headers at most, each recorded under the first kind it matches.
Module::Sections read_sections(std::uint64_t base) noexcept;

/// Reads the size of the PE image in memory at `base` and all of its section headers.
std::uint64_t read_image_sections(std::uint64_t base, std::vector<ImageSection>& sections);

/// Reads up to four dot-separated parts, each as std::stoi reads it, cut to 16 bits.
/// Throws std::invalid_argument or std::out_of_range for a part that isn't a number.
Version parse_version_text(const std::wstring& text);

}  // namespace detail

}  // namespace REL
