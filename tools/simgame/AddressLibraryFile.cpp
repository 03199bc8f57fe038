#include "AddressLibraryFile.h"

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <fstream>
#include <optional>
#include <vector>

#include "Encoder.h"
#include "Game.h"
#include "GameVersion.h"
#include "REL/AddressLibrary.h"
#include "SFSE/Text.h"
#include "win32.h"

std::filesystem::path address_library_path(bool steam) {
  return std::filesystem::current_path() / "Data" / "SFSE" / "Plugins" /
         ("versionlib-" + game_version().string("-") + (steam ? "" : "-1") + ".bin");
}

namespace {

// The game's location of that ID, or null.
const GameLocation* location_of(const std::vector<GameLocation>& locations, std::uint64_t id) {
  const auto found = std::find_if(locations.begin(), locations.end(), [id](const auto& l) { return l.id == id; });
  return found == locations.end() ? nullptr : &*found;
}

// The offset from the game's base that `where` names (see --addrlib-entry):
// "MODULE!EXPORT", a function of a loaded module; "ID", "ID+N" or "ID-N", bytes
// from where another of the game's IDs lies; "0xOFFSET", an offset as it stands.
std::optional<std::uint64_t> offset_of(const std::wstring& where, const std::vector<GameLocation>& locations) {
  const auto game_base = reinterpret_cast<std::uintptr_t>(::GetModuleHandleW(nullptr));
  if (const auto bang = where.find(L'!'); bang != std::wstring::npos) {
    const HMODULE module = ::GetModuleHandleW(where.substr(0, bang).c_str());
    const std::string name(where.begin() + static_cast<std::ptrdiff_t>(bang) + 1, where.end());
    const auto address =
        module == nullptr ? 0 : reinterpret_cast<std::uintptr_t>(::GetProcAddress(module, name.c_str()));
    // Below the game's base the offset wraps, as the reader adds it.
    return address == 0 ? std::nullopt : std::optional<std::uint64_t>(address - game_base);
  }
  wchar_t* end = nullptr;
  if (where.starts_with(L"0x")) {
    const std::uint64_t offset = std::wcstoull(where.c_str(), &end, 16);
    return *end == L'\0' ? std::optional(offset) : std::nullopt;
  }
  const std::uint64_t id = std::wcstoull(where.c_str(), &end, 10);
  const GameLocation* const location = location_of(locations, id);
  if (end == where.c_str() || location == nullptr) {
    return std::nullopt;
  }
  const std::int64_t shift = *end == L'\0' ? 0 : std::wcstoll(end, &end, 10);
  return *end == L'\0' ? std::optional(location->offset + static_cast<std::uint64_t>(shift)) : std::nullopt;
}

}  // namespace

bool write_address_library(bool steam, std::uint32_t trailing_bytes,
                           const std::map<std::uint64_t, std::wstring>& moved_ids, std::uint64_t filler_entries,
                           const std::wstring& order) {
  std::vector<addrlib::Entry> entries;
  const auto locations = game_locations();
  // Filler shaped like a real library: IDs mostly consecutive, offsets growing,
  // none of them one of the game's own IDs.
  std::uint64_t offset = 0x1000;
  for (std::uint64_t i = 0; entries.size() < filler_entries; ++i) {
    offset += 8 * (1 + i % 7) + (i % 3 == 0 ? 3 : 0);
    if (const std::uint64_t id = 1 + i + i / 100 * 5; location_of(locations, id) == nullptr) {
      entries.push_back({id, offset});
    }
  }
  for (const GameLocation& location : locations) {
    entries.push_back({location.id, location.offset});
    if (const auto moved = moved_ids.find(location.id); moved != moved_ids.end()) {
      const auto offset = offset_of(moved->second, locations);
      if (!offset) {
        std::printf("host: error: no such place for ID %llu: %s\n", static_cast<unsigned long long>(location.id),
                    SFSE::to_utf8(moved->second).value_or("?").c_str());
        return false;
      }
      entries.back().offset = *offset;
    }
  }
  // Orders a library's writer may leave: sorted, backwards, or sorted but for one
  // entry that comes too late, which a reader has to move a long way.
  if (!order.empty()) {
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  }
  if (order == L"reversed") {
    std::reverse(entries.begin(), entries.end());
  } else if (order == L"late-stray") {
    std::rotate(entries.begin(), entries.begin() + 1, entries.end());
  }
  const addrlib::Header header{
      .format = REL::database::supported_format, .version = game_version(), .name = "simgame", .pointer_size = 8};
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
