// addrlib: reads and writes address library files.
//   addrlib info FILE            the header
//   addrlib lookup FILE ID...    the offset of each ID
//   addrlib dump FILE            every ID and offset, sorted by ID
//   addrlib encode IN.csv OUT    writes a file from "id,offset" lines

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Encoder.h"
#include "REL/AddressLibrary.h"

namespace {

constexpr const char* usage =
    "usage: addrlib info FILE\n"
    "       addrlib lookup FILE ID...\n"
    "       addrlib dump FILE\n"
    "       addrlib encode IN.csv OUT.bin [--version 1.14.74.0] [--name NAME] [--pointer-size 8]\n";

// The table stays empty when only the header was asked for.
struct Library {
  REL::database::header_t header;
  std::vector<REL::database::entry_t> table;
};

// Prints the reason for a failure itself, so callers only have to turn false into exit status 1.
// Without `with_entries` it stops after the header.
bool read_library(const char* path, Library& library, bool with_entries) {
  REL::database::istream_t stream{std::filesystem::path(path)};
  if (!stream.is_open()) {
    std::fprintf(stderr, "addrlib: cannot open %s\n", path);
    return false;
  }
  try {
    library.header.read(stream);
    // Checked before any entry is read, since the entries of another format cannot be assumed to
    // decode the same way.
    if (library.header.format != REL::database::supported_format) {
      std::fprintf(stderr, "addrlib: unsupported format %u (this tool reads format %u)\n", library.header.format,
                   REL::database::supported_format);
      return false;
    }
    if (!with_entries) {
      return true;
    }
    // Comes before the resize because address_count is taken from the file: if this throws, no
    // table has been allocated for a damaged count.
    REL::database::require_room_for_entries(library.header, stream);
    library.table.resize(library.header.address_count);
    // The decoder fills a table of fixed size, so the table must already have its full length.
    const auto result = REL::database::unpack_sorted_entries(stream, library.header.pointer_size, library.table);
    if (result.error != REL::database::stream_error::none) {
      std::fprintf(stderr, "addrlib: entry %" PRIu64 ": %s\n", result.entry,
                   result.error == REL::database::stream_error::unhandled_type ? "unhandled type"
                                                                               : "scale flag with a pointer size of 0");
      return false;
    }
  } catch (const std::exception& error) {
    // Also catches what the header read or the table's allocation throws.
    std::fprintf(stderr, "addrlib: %s: %s\n", path, error.what());
    return false;
  }
  return true;
}

int info(const char* path) {
  Library library;
  // Asks for no entries, so a file whose entries are damaged still shows its header.
  if (!read_library(path, library, false)) return 1;
  const auto& header = library.header;
  std::printf("format: %u\nversion: %s\nname: %s\npointer size: %u\ncount: %u\n", header.format,
              header.version.string(".").c_str(), header.name, header.pointer_size, header.address_count);
  return 0;
}

// Returns 0 when every ID was found, 1 when one is missing or the file cannot be read, and 2 for
// an argument that is no ID. Results come in the order of the arguments, repeats included.
int lookup(const char* path, int count, char** ids) {
  std::vector<std::uint64_t> wanted;
  for (int i = 0; i < count; ++i) {
    // All IDs are parsed before the file is opened, so a typing error in the last one stops the
    // command before it prints any result.
    const auto id = addrlib::parse_id(ids[i]);
    if (!id) {
      std::fprintf(stderr, "addrlib: not an ID (decimal digits): \"%s\"\n", ids[i]);
      return 2;
    }
    wanted.push_back(*id);
  }
  Library library;
  if (!read_library(path, library, true)) return 1;
  int status = 0;
  for (const std::uint64_t id : wanted) {
    const auto* found = REL::database::find_entry(library.table, id);
    if (found == nullptr) {
      std::printf("%" PRIu64 ": not found\n", id);
      // One missing ID does not end the loop; the rest are still looked up.
      status = 1;
    } else {
      std::printf("%" PRIu64 ": 0x%" PRIX64 "\n", found->id, found->offset);
    }
  }
  return status;
}

int dump(const char* path) {
  Library library;
  if (!read_library(path, library, true)) return 1;
  for (const auto& entry : library.table) {
    // These lines have the form that encode reads, "id,0x" and hexadecimal digits, so a dump can
    // be edited and encoded again. The version, name and pointer size are not in it and must be
    // given as options.
    std::printf("%" PRIu64 ",0x%" PRIX64 "\n", entry.id, entry.offset);
  }
  return 0;
}

// argv[2] is the input, argv[3] the output, and options start at argv[4]. Bad options or lines
// give 2, files that cannot be opened or written give 1.
int encode(int argc, char** argv) {
  addrlib::Header header;
  header.version = REL::Version(1, 14, 74, 0);
  // Options come as flag and value; main lets only an even argc through, so no flag is left
  // without its value.
  for (int i = 4; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--name") {
      header.name = value;
    } else if (flag == "--pointer-size" && addrlib::parse_id(value) && *addrlib::parse_id(value) <= UINT32_MAX) {
      // A size that is not decimal or exceeds 32 bits does not get here and ends at the usage
      // text. 0 is accepted and makes the writer leave out scaled offsets.
      header.pointer_size = static_cast<std::uint32_t>(*addrlib::parse_id(value));
    } else if (flag == "--version") {
      // Parts left out stay 0, so "1.14" means 1.14.0.0.
      unsigned parts[4] = {};
      if (std::sscanf(value.c_str(), "%u.%u.%u.%u", &parts[0], &parts[1], &parts[2], &parts[3]) < 1) return 2;
      header.version = REL::Version(static_cast<std::uint16_t>(parts[0]), static_cast<std::uint16_t>(parts[1]),
                                    static_cast<std::uint16_t>(parts[2]), static_cast<std::uint16_t>(parts[3]));
    } else {
      std::fputs(usage, stderr);
      return 2;
    }
  }
  std::ifstream in(argv[2]);
  if (!in) {
    std::fprintf(stderr, "addrlib: cannot open %s\n", argv[2]);
    return 1;
  }
  std::vector<addrlib::Entry> entries;
  std::string line;
  // Counts skipped lines too, so that messages give the line number an editor shows.
  for (int number = 1; std::getline(in, line); ++number) {
    // A carriage return left here would become part of the offset and make it invalid.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const auto comma = line.find(',');
    if (comma == std::string::npos) {
      std::fprintf(stderr, "addrlib: %s:%d: expected id,offset, got \"%s\"\n", argv[2], number, line.c_str());
      return 2;
    }
    const std::string id_text = line.substr(0, comma);
    // Everything after the first comma, untrimmed: a space or a second comma makes the offset
    // invalid.
    const std::string offset_text = line.substr(comma + 1);
    const auto id = addrlib::parse_id(id_text);
    const auto offset = addrlib::parse_offset(offset_text);
    if (!id) {
      std::fprintf(stderr, "addrlib: %s:%d: not an ID (decimal digits): \"%s\"\n", argv[2], number, id_text.c_str());
      return 2;
    }
    if (!offset) {
      std::fprintf(stderr, "addrlib: %s:%d: not an offset (decimal, or 0x and hex digits): \"%s\"\n", argv[2], number,
                   offset_text.c_str());
      return 2;
    }
    entries.push_back({*id, *offset});
  }
  // Rising IDs give short codes: a step of 1 needs no operand at all. Lines with equal IDs may end
  // up in either order.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  if (!addrlib::write_file(argv[3], addrlib::encode(header, entries))) {
    std::fprintf(stderr, "addrlib: cannot write %s\n", argv[3]);
    return 1;
  }
  std::printf("wrote %zu entries to %s\n", entries.size(), argv[3]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "info" && argc == 3) return info(argv[2]);
  if (command == "lookup" && argc >= 4) return lookup(argv[2], argc - 3, argv + 3);
  if (command == "dump" && argc == 3) return dump(argv[2]);
  // The program name, the command and two files make 4, and each option adds 2, so an odd argc
  // means a flag without a value.
  if (command == "encode" && argc >= 4 && argc % 2 == 0) return encode(argc, argv);
  std::fputs(usage, stderr);
  return 2;
}
