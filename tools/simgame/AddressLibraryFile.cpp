#include "AddressLibraryFile.h"

#include <fstream>
#include <vector>

#include "Encoder.h"
#include "Game.h"
#include "GameInfo.h"
#include "REL/AddressLibrary.h"

namespace {

constexpr REL::Version game_version(SIMGAME_VERSION_MAJOR, SIMGAME_VERSION_MINOR, SIMGAME_VERSION_PATCH,
                                    SIMGAME_VERSION_BUILD);
constexpr std::uint64_t filler_entries = 4000;

}  // namespace

std::filesystem::path address_library_path(bool steam) {
  return std::filesystem::current_path() / "Data" / "SFSE" / "Plugins" /
         ("versionlib-" + game_version.string("-") + (steam ? "" : "-1") + ".bin");
}

bool write_address_library(bool steam, std::uint32_t trailing_bytes) {
  std::vector<addrlib::Entry> entries;
  // Filler shaped like a real library: IDs mostly consecutive, offsets growing.
  std::uint64_t offset = 0x1000;
  for (std::uint64_t i = 0; i < filler_entries; ++i) {
    offset += 8 * (1 + i % 7) + (i % 3 == 0 ? 3 : 0);
    entries.push_back({1 + i + i / 100 * 5, offset});
  }
  for (const GameLocation& location : game_locations()) {
    entries.push_back({location.id, location.offset});
  }
  const addrlib::Header header{
      .format = REL::database::supported_format, .version = game_version, .name = "simgame", .pointer_size = 8};
  auto file = addrlib::encode(header, entries);
  file.insert(file.end(), trailing_bytes, std::byte{0xFF});  // type 0xFF: an undefined ID code
  return addrlib::write_file(address_library_path(steam), file);
}

bool break_address_library(bool steam) {
  const auto path = address_library_path(steam);
  REL::database::istream_t stream{path};
  REL::database::header_t header;
  try {
    header.read(stream);
  } catch (const std::exception&) {
    return false;
  }
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  const auto stream_start = static_cast<std::streamoff>(stream.position());
  file.seekp(stream_start);
  file.put(static_cast<char>(0x0F));  // ID code 15 is not defined
  return static_cast<bool>(file);
}
