/*
 * Answers an instruction reader's questions about the running process: which bytes can be read at
 * an address and whose memory it is. Reads go through REL::read_code until one succeeds; the
 * region around that address is then remembered, and later reads that fit inside it are plain
 * copies. Places are judged by the image's own sections first, then by the loaded modules.
 */
#include "ImageCodeSpace.h"

#include <algorithm>
#include <cstring>

#include "REL/CodeWrite.h"
#include "REL/FunctionTable.h"
#include "SFSE/Text.h"
#include "win32.h"

std::size_t ImageCodeSpace::read(std::uint64_t address, std::span<std::uint8_t> into) const {
  // The size is compared with what is left of the region, since address + size could wrap. Both
  // ends start at 0, so the first read takes the slow path.
  if (address >= readable_begin_ && address < readable_end_ && into.size() <= readable_end_ - address) {
    std::memcpy(into.data(), reinterpret_cast<const void*>(address), into.size());
    return into.size();
  }
  const auto code = REL::read_code(address, into.size());
  std::copy(code.begin(), code.end(), into.begin());
  if (!code.empty()) {
    constexpr DWORD readable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                               PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    MEMORY_BASIC_INFORMATION region{};
    // Touching a guard page raises an exception, so a region of such pages is not remembered.
    if (::VirtualQuery(reinterpret_cast<const void*>(address), &region, sizeof(region)) != 0 &&
        region.State == MEM_COMMIT && (region.Protect & readable) != 0 && (region.Protect & PAGE_GUARD) == 0) {
      readable_begin_ = reinterpret_cast<std::uint64_t>(region.BaseAddress);
      readable_end_ = readable_begin_ + region.RegionSize;
    }
  }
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

bool ImageCodeSpace::in_function(std::uint64_t address) const { return REL::function_coverage(address, 1).has_value(); }

std::optional<std::string> ImageCodeSpace::module_name(std::uint64_t address) const {
  const auto name = REL::module_file_name_at(address);
  return name ? SFSE::to_utf8(*name) : std::nullopt;
}
