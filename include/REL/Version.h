#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/core.h>

namespace REL {

/// A four-part version: the game's, the address library's, or the plug-in's own.
class Version {
 public:
  constexpr Version() noexcept = default;
  constexpr Version(std::uint16_t major, std::uint16_t minor, std::uint16_t patch, std::uint16_t build) noexcept
      : major_(major), minor_(minor), patch_(patch), build_(build) {}

  [[nodiscard]] constexpr std::uint16_t major() const noexcept { return major_; }
  [[nodiscard]] constexpr std::uint16_t minor() const noexcept { return minor_; }
  [[nodiscard]] constexpr std::uint16_t patch() const noexcept { return patch_; }
  [[nodiscard]] constexpr std::uint16_t build() const noexcept { return build_; }

  /// The four parts in decimal, joined by `separator` ("1.7.23.0", "1-7-23-0").
  [[nodiscard]] std::string string(std::string_view separator = ".") const;

  /// Packs into 8, 8, 12 and 4 bits, major highest. Wider parts are cut to their field.
  [[nodiscard]] constexpr std::uint32_t pack() const noexcept {
    return (std::uint32_t{major_} & 0xFF) << 24 | (std::uint32_t{minor_} & 0xFF) << 16 |
           (std::uint32_t{patch_} & 0xFFF) << 4 | (std::uint32_t{build_} & 0xF);
  }

  /// The inverse of pack().
  [[nodiscard]] static constexpr Version unpack(std::uint32_t packed) noexcept {
    return Version(static_cast<std::uint16_t>(packed >> 24), static_cast<std::uint16_t>((packed >> 16) & 0xFF),
                   static_cast<std::uint16_t>((packed >> 4) & 0xFFF), static_cast<std::uint16_t>(packed & 0xF));
  }

  friend constexpr bool operator==(const Version&, const Version&) noexcept = default;

 private:
  std::uint16_t major_ = 0;
  std::uint16_t minor_ = 0;
  std::uint16_t patch_ = 0;
  std::uint16_t build_ = 0;
};

}  // namespace REL

/// Formats a version as its dotted text; fill, alignment and width apply to that whole text.
template <>
struct fmt::formatter<REL::Version> : fmt::formatter<std::string_view> {
  auto format(const REL::Version& version, fmt::format_context& context) const -> fmt::format_context::iterator;
};
