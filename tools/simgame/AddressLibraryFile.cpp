#include "AddressLibraryFile.h"

#include <cstdio>
#include <fstream>
#include <vector>

#include "Encoder.h"
#include "Game.h"
#include "GameInfo.h"
#include "REL/AddressLibrary.h"
#include "win32.h"

namespace {

constexpr REL::Version game_version(SIMGAME_VERSION_MAJOR, SIMGAME_VERSION_MINOR, SIMGAME_VERSION_PATCH,
                                    SIMGAME_VERSION_BUILD);
constexpr std::uint64_t filler_entries = 4000;

}  // namespace

std::filesystem::path address_library_path(bool steam) {
  return std::filesystem::current_path() / "Data" / "SFSE" / "Plugins" /
         ("versionlib-" + game_version.string("-") + (steam ? "" : "-1") + ".bin");
}

namespace {

// The address of "MODULE!EXPORT" in this process, or 0.
std::uintptr_t export_address(const std::wstring& location) {
  const auto bang = location.find(L'!');
  if (bang == std::wstring::npos) {
    return 0;
  }
  const HMODULE module = ::GetModuleHandleW(location.substr(0, bang).c_str());
  const std::string name(location.begin() + static_cast<std::ptrdiff_t>(bang) + 1, location.end());
  return module == nullptr ? 0 : reinterpret_cast<std::uintptr_t>(::GetProcAddress(module, name.c_str()));
}

}  // namespace

bool write_address_library(bool steam, std::uint32_t trailing_bytes,
                           const std::map<std::uint64_t, std::wstring>& moved_ids) {
  std::vector<addrlib::Entry> entries;
  // Filler shaped like a real library: IDs mostly consecutive, offsets growing.
  std::uint64_t offset = 0x1000;
  for (std::uint64_t i = 0; i < filler_entries; ++i) {
    offset += 8 * (1 + i % 7) + (i % 3 == 0 ? 3 : 0);
    entries.push_back({1 + i + i / 100 * 5, offset});
  }
  const auto game_base = reinterpret_cast<std::uintptr_t>(::GetModuleHandleW(nullptr));
  for (const GameLocation& location : game_locations()) {
    entries.push_back({location.id, location.offset});
    if (const auto moved = moved_ids.find(location.id); moved != moved_ids.end()) {
      const std::uintptr_t address = export_address(moved->second);
      if (address == 0) {
        std::printf("host: error: no loaded module exports %ls\n", moved->second.c_str());
        return false;
      }
      entries.back().offset = address - game_base;  // wraps below the game's base, as the reader adds it
    }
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
