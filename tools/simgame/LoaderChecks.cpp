// What the script extender's loader checks in a plug-in's version record before
// it calls the plug-in's load entry, release by release.

#include "LoaderChecks.h"

#include <cstdio>
#include <filesystem>
#include <tuple>

#include "GameVersion.h"
#include "HostFacts.h"
#include "REL/Version.h"

namespace {

constexpr std::uint32_t address_library_ids_1 = 1u << 1;  // the first ID scheme
constexpr std::uint32_t address_library_ids_2 = 1u << 2;  // the scheme that replaced it in 0.2.17
constexpr std::uint32_t structure_layout_1 = 1u << 3;
// Release 0.2.12 counts structure flag bits 0 and 2, and not bit 3.
constexpr std::uint32_t structure_flags_of_0_2_12 = 1u << 0 | 1u << 2;

bool at_least(const HostRelease& release, unsigned major, unsigned minor, unsigned patch) {
  return std::tie(release.major, release.minor, release.patch) >= std::tie(major, minor, patch);
}

}  // namespace

std::optional<HostRelease> parse_host_release(std::wstring_view text) {
  HostRelease release;
  wchar_t rest = 0;
  const std::wstring copy(text);
  if (std::swscanf(copy.c_str(), L"%u.%u.%u%lc", &release.major, &release.minor, &release.patch, &rest) != 3 ||
      !game_of(release)) {
    return std::nullopt;
  }
  return release;
}

std::optional<REL::Version> game_of(const HostRelease& release) {
  // Each release of the script extender runs exactly one game version.
  for (const HostReleaseGame& known : host_release_games) {
    if (release.major == known.release.major && release.minor == known.release.minor &&
        release.patch == known.release.patch) {
      return known.game;
    }
  }
  return std::nullopt;
}

std::optional<std::string> loader_refusal(const SFSE::PluginVersionData& record, const HostRelease& release,
                                          bool steam) {
  if (record.layout_version == 0 || record.name[0] == '\0') {
    return "skipped: no data version or no name";
  }
  const std::uint32_t address_flags = record.host_flags_1;
  if ((address_flags & (address_library_ids_1 | address_library_ids_2)) != 0 && steam) {
    // The script extender runs on the Steam build, whose file has no platform suffix. (For the
    // simulated Microsoft Store build this check is left out, so the plug-in's own reports about
    // its library stay within reach of the tests.)
    const REL::Version& game = game_version();
    const auto library = std::filesystem::current_path() / "Data" / "SFSE" / "Plugins" /
                         ("versionlib-" + std::to_string(game.major()) + "-" + std::to_string(game.minor()) + "-" +
                          std::to_string(game.patch()) + "-0.bin");
    if (!std::filesystem::exists(library)) {
      return "disabled, address library needs to be updated";
    }
  }
  const std::uint32_t accepted_address_flags =
      at_least(release, 0, 2, 17) ? address_library_ids_2 : address_library_ids_1;
  const std::uint32_t accepted_structure_flags =
      at_least(release, 0, 2, 13) ? structure_layout_1 : structure_flags_of_0_2_12;
  const bool independent =
      (address_flags & accepted_address_flags) != 0 && (record.host_flags_2 & accepted_structure_flags) != 0;
  if (independent) {
    return std::nullopt;
  }
  for (const std::uint32_t compatible : record.host_words) {
    if (compatible != 0 && compatible == game_version().pack()) {
      return std::nullopt;
    }
  }
  return "disabled, incompatible with current version of the game";
}
