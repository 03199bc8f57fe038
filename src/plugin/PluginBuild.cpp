#include "PluginBuild.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <tuple>
#include <vector>

#include "PluginInfo.h"
#include "REL/Module.h"
#include "SFSE/API.h"
#include "SFSE/FirstInProcess.h"
#include "SFSE/Interfaces.h"
#include "SFSE/Text.h"

namespace {

constexpr const char* build_format = "{}, built {}, commit {}";
constexpr const char* unknown = "unknown";
constexpr WORD version_type = 16;  // RT_VERSION, whose own macro follows the character set

// A copy of the module's version resource, as the module holds it in memory.
std::vector<std::byte> version_resource(HMODULE module) {
  HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(VS_VERSION_INFO), MAKEINTRESOURCEW(version_type));
  HGLOBAL loaded = found != nullptr ? ::LoadResource(module, found) : nullptr;
  const void* bytes = loaded != nullptr ? ::LockResource(loaded) : nullptr;
  const DWORD size = found != nullptr ? ::SizeofResource(module, found) : 0;
  if (bytes == nullptr || size == 0) {
    return {};
  }
  // The version API may write into its block: it gets a copy, never the image.
  std::vector<std::byte> block(size);
  std::memcpy(block.data(), bytes, size);
  return block;
}

// The string of `key`; nothing when the block has no such key.
std::optional<std::string> version_string(std::vector<std::byte>& block, const wchar_t* key) {
  void* value = nullptr;
  UINT length = 0;
  const std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + key;
  if (block.empty() || !::VerQueryValueW(block.data(), query.c_str(), &value, &length) || length == 0) {
    return std::nullopt;
  }
  const auto* text = static_cast<const wchar_t*>(value);
  return SFSE::to_utf8(std::wstring_view(text, ::wcsnlen(text, length))).value_or(unknown);
}

}  // namespace

std::optional<PluginBuild> plugin_build(HMODULE module) {
  const SFSE::PluginVersionData* record = SFSE::detail::plugin_record(module);
  if (record == nullptr || record->layout_version != SFSE::PluginVersionData::current_layout) {
    return std::nullopt;
  }
  auto block = version_resource(module);
  const auto date = version_string(block, L"" VELSTRAND_BUILD_DATE_KEY);
  return PluginBuild{
      .name = std::string(record->name, ::strnlen(record->name, sizeof(record->name))),
      .version = REL::Version::unpack(record->packed_version),
      .date = date.value_or(unknown),
      .commit = version_string(block, L"" VELSTRAND_BUILD_COMMIT_KEY).value_or(unknown),
      .named = date.has_value(),
  };
}

std::optional<HMODULE> other_loaded_copy() {
  const auto copies = SFSE::detail::other_loaded_copies(SFSE::plugin_name());
  return copies.empty() ? std::nullopt : std::optional(copies.front());
}

bool older_build(const PluginBuild& a, const PluginBuild& b) {
  const auto parts = [](const REL::Version& v) { return std::tuple(v.major(), v.minor(), v.patch(), v.build()); };
  if (a.version != b.version) {
    return parts(a.version) < parts(b.version);
  }
  // A release that named no build came before the ones that do; ISO dates
  // compare as text.
  if (a.named != b.named) {
    return !a.named;
  }
  return a.date != unknown && b.date != unknown && a.date < b.date;
}

std::string build_text(const PluginBuild& build) {
  return fmt::format(build_format, build.version, build.date, build.commit);
}
