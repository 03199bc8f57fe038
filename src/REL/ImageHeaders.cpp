// The section headers of a PE image in memory, read field by field.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "REL/Module.h"
#include "win32.h"

namespace REL {

namespace {

struct SectionKind {
  std::string_view name;
  std::uint32_t required_flags;
};

constexpr std::array<SectionKind, Section::total> section_kinds = {{
    {".text", IMAGE_SCN_MEM_EXECUTE},
    {".idata", 0},
    {".rdata", 0},
    {".data", 0},
    {".pdata", 0},
    {".tls", 0},
    {".text", IMAGE_SCN_MEM_WRITE},
    {".gfids", 0},
}};

constexpr std::size_t examined_section_headers = 8;

// The section headers of the PE image in memory at `base`, with the image's
// size, read field by field from its headers.
struct SectionTable {
  const std::byte* headers = nullptr;
  std::size_t count = 0;
  std::uint64_t image_size = 0;

  [[nodiscard]] IMAGE_SECTION_HEADER header(std::size_t index) const noexcept {
    IMAGE_SECTION_HEADER header;
    std::memcpy(&header, headers + index * sizeof(header), sizeof(header));
    return header;
  }
};

SectionTable section_table(std::uint64_t base) noexcept {
  const auto* image = reinterpret_cast<const std::byte*>(base);
  std::int32_t nt_offset = 0;
  std::memcpy(&nt_offset, image + 0x3C, sizeof(nt_offset));
  const std::byte* nt = image + nt_offset;
  std::uint16_t section_count = 0;
  std::uint16_t optional_header_size = 0;
  std::uint32_t image_size = 0;
  std::memcpy(&section_count, nt + 6, sizeof(section_count));
  std::memcpy(&optional_header_size, nt + 0x14, sizeof(optional_header_size));
  std::memcpy(&image_size, nt + 0x18 + offsetof(IMAGE_OPTIONAL_HEADER64, SizeOfImage), sizeof(image_size));
  return {.headers = nt + 0x18 + optional_header_size, .count = section_count, .image_size = image_size};
}

// A name matches when it begins with the kind's name.
bool matches(const IMAGE_SECTION_HEADER& header, const SectionKind& kind) {
  return std::memcmp(header.Name, kind.name.data(), kind.name.size()) == 0 &&
         (header.Characteristics & kind.required_flags) == kind.required_flags;
}

}  // namespace

namespace detail {

Module::Sections read_sections(std::uint64_t base) noexcept {
  Module::Sections sections{};
  const SectionTable table = section_table(base);
  const std::size_t examined = std::min<std::size_t>(table.count, examined_section_headers);
  for (std::size_t i = 0; i < examined; ++i) {
    const IMAGE_SECTION_HEADER header = table.header(i);
    for (std::size_t kind = 0; kind < section_kinds.size(); ++kind) {
      if (matches(header, section_kinds[kind])) {
        sections[kind] = {base, base + header.VirtualAddress, header.Misc.VirtualSize};
        break;
      }
    }
  }
  return sections;
}

std::uint64_t read_image_sections(std::uint64_t base, std::vector<ImageSection>& sections) {
  const SectionTable table = section_table(base);
  sections.clear();
  for (std::size_t i = 0; i < table.count; ++i) {
    const IMAGE_SECTION_HEADER header = table.header(i);
    // The raw size is rounded up to the file alignment; the virtual size is the section's own.
    const std::uint64_t size = header.Misc.VirtualSize != 0 ? header.Misc.VirtualSize : header.SizeOfRawData;
    sections.push_back({base + header.VirtualAddress, size, header.Characteristics});
  }
  return table.image_size;
}

}  // namespace detail

}  // namespace REL
