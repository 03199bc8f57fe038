#include "ImageCodeSpace.h"

#include <algorithm>

#include "REL/CodeWrite.h"
#include "win32.h"

std::size_t ImageCodeSpace::read(std::uint64_t address, std::span<std::uint8_t> into) const {
  const auto code = REL::read_code(address, into.size());
  std::copy(code.begin(), code.end(), into.begin());
  return code.size();
}

Place ImageCodeSpace::place(std::uint64_t address) const {
  if (image_.image_holds(address)) {
    const auto& sections = image_.image_sections();
    const bool code = std::any_of(sections.begin(), sections.end(), [address](const REL::ImageSection& section) {
      return (section.characteristics & IMAGE_SCN_MEM_EXECUTE) != 0 && section.holds(address, 1);
    });
    return code ? Place::game_code : Place::game_data;
  }
  return REL::module_file_name_at(address) ? Place::other_module : Place::no_module;
}
