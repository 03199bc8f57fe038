#include "FunctionParts.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace {

constexpr std::uint8_t chained_info_flag = 4;     // UNW_FLAG_CHAININFO, in the unwind information's flags
constexpr std::uint32_t indirect_entry_flag = 1;  // an entry's unwind RVA that names another entry instead
constexpr int longest_chain = 8;                  // links; no compiler writes more
constexpr std::size_t entry_size = 12;            // RUNTIME_FUNCTION: begin, end, unwind, as RVAs

struct Entry {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  std::uint32_t unwind = 0;
};

std::optional<Entry> read_entry(const CodeSpace& space, std::uint64_t address) {
  std::uint8_t bytes[entry_size];
  if (space.read(address, bytes) != entry_size) {
    return std::nullopt;
  }
  Entry entry;
  std::memcpy(&entry.begin, bytes, 4);
  std::memcpy(&entry.end, bytes + 4, 4);
  std::memcpy(&entry.unwind, bytes + 8, 4);
  return entry;
}

// The entry that `entry`'s chain ends in: chained unwind information holds its
// parent entry after its unwind codes. Nothing for a chain longer than a
// compiler writes, or one that can't be read.
std::optional<Entry> primary_of(const CodeSpace& space, std::uint64_t image_base, Entry entry) {
  for (int link = 0; link <= longest_chain; ++link) {
    if ((entry.unwind & indirect_entry_flag) != 0) {
      const auto parent = read_entry(space, image_base + (entry.unwind & ~indirect_entry_flag));
      if (!parent) {
        return std::nullopt;
      }
      entry = *parent;
      continue;
    }
    // UNWIND_INFO: version and flags, prologue size, count of codes, frame register; then the codes.
    std::uint8_t header[4];
    if (space.read(image_base + entry.unwind, header) != sizeof(header)) {
      return std::nullopt;
    }
    if (((header[0] >> 3) & chained_info_flag) == 0) {
      return entry;
    }
    const std::uint64_t codes_size = 2 * ((header[2] + 1u) & ~1u);  // padded to an even count
    const auto parent = read_entry(space, image_base + entry.unwind + 4 + codes_size);
    if (!parent) {
      return std::nullopt;
    }
    entry = *parent;
  }
  return std::nullopt;
}

// Calls `visit(entry, primary)` for every well-formed entry whose chain ends in a primary entry.
template <class Visit>
void for_each_entry(const CodeSpace& space, std::uint64_t image_base, std::uint32_t rva, std::uint32_t size,
                    Visit&& visit) {
  std::vector<std::uint8_t> table(size / entry_size * entry_size);
  table.resize(space.read(image_base + rva, table) / entry_size * entry_size);
  for (std::size_t offset = 0; offset < table.size(); offset += entry_size) {
    Entry entry;
    std::memcpy(&entry.begin, table.data() + offset, 4);
    std::memcpy(&entry.end, table.data() + offset + 4, 4);
    std::memcpy(&entry.unwind, table.data() + offset + 8, 4);
    if (entry.begin >= entry.end) {
      continue;  // the zero entries a linker may leave at the end
    }
    if (const auto primary = primary_of(space, image_base, entry)) {
      visit(entry, *primary);
    }
  }
}

}  // namespace

std::optional<ExceptionDirectory> exception_directory(const CodeSpace& space, std::uint64_t image_base) {
  constexpr std::uint32_t pe_signature = 0x00004550;      // "PE\0\0"
  constexpr std::uint16_t pe32_plus_magic = 0x20B;        // a 64-bit optional header
  constexpr std::uint32_t exception_directory_index = 3;  // IMAGE_DIRECTORY_ENTRY_EXCEPTION
  constexpr std::uint64_t directory_count_offset = 0x6C;  // NumberOfRvaAndSizes, in the optional header
  constexpr std::uint64_t directories_offset = 0x70;      // the data directories, in the optional header
  std::uint32_t nt = 0;
  std::uint32_t signature = 0;
  std::uint16_t magic = 0;
  std::uint32_t directory_count = 0;
  const auto read_field = [&](std::uint64_t address, auto& field) {
    std::uint8_t bytes[sizeof(field)];
    if (space.read(address, bytes) != sizeof(field)) {
      return false;
    }
    std::memcpy(&field, bytes, sizeof(field));
    return true;
  };
  if (!read_field(image_base + 0x3C, nt) || !read_field(image_base + nt, signature) || signature != pe_signature) {
    return std::nullopt;
  }
  const std::uint64_t optional_header = image_base + nt + 0x18;
  if (!read_field(optional_header, magic) || magic != pe32_plus_magic ||
      !read_field(optional_header + directory_count_offset, directory_count) ||
      directory_count <= exception_directory_index) {
    return std::nullopt;
  }
  ExceptionDirectory directory;
  const std::uint64_t entry = optional_header + directories_offset + 8 * exception_directory_index;
  if (!read_field(entry, directory.rva) || !read_field(entry + 4, directory.size) || directory.size == 0) {
    return std::nullopt;
  }
  return directory;
}

std::vector<ImageFunction> image_functions(const CodeSpace& space, std::uint64_t image_base,
                                           std::uint32_t directory_rva, std::uint32_t directory_size) {
  std::map<std::uint32_t, ImageFunction> functions;
  for_each_entry(space, image_base, directory_rva, directory_size, [&](const Entry& entry, const Entry& primary) {
    ImageFunction& function = functions[primary.begin];
    function.begin = image_base + primary.begin;
    const CodeRange part{image_base + entry.begin, image_base + entry.end};
    if (entry.begin == primary.begin) {
      function.parts.insert(function.parts.begin(), part);
    } else {
      function.parts.push_back(part);
    }
  });
  std::vector<ImageFunction> all;
  all.reserve(functions.size());
  for (auto& [begin, function] : functions) {
    all.push_back(std::move(function));
  }
  return all;
}

std::vector<CodeRange> function_parts(const CodeSpace& space, std::uint64_t image_base,
                                      const ExceptionDirectory& directory, std::uint64_t begin) {
  std::vector<CodeRange> parts;
  for_each_entry(space, image_base, directory.rva, directory.size, [&](const Entry& entry, const Entry& primary) {
    if (image_base + primary.begin != begin) {
      return;
    }
    const CodeRange part{image_base + entry.begin, image_base + entry.end};
    if (entry.begin == primary.begin) {
      parts.insert(parts.begin(), part);
    } else {
      parts.push_back(part);
    }
  });
  return parts;
}
