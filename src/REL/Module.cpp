#include "REL/Module.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <exception>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "SFSE/Report.h"
#include "SFSE/Text.h"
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
constexpr const wchar_t* product_version_key = L"\\StringFileInfo\\040904B0\\ProductVersion";

// The whole path of a loaded module (the executable for null), wide, so that
// any folder name arrives intact, and as long as the system has it; nothing
// when the system can't say.
std::optional<std::wstring> module_path(HMODULE module) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) {
      return std::nullopt;
    }
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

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

Version parse_version_text(const std::wstring& text) {
  // Split by hand, as getline would split it: a wide string stream would set up
  // the C++ library's locale, hundreds of per-character conversions, for four numbers.
  std::array<std::uint16_t, 4> parts{};
  std::size_t start = 0;
  for (std::size_t i = 0; i < parts.size() && start < text.size(); ++i) {
    const std::size_t dot = std::min(text.find(L'.', start), text.size());
    parts[i] = static_cast<std::uint16_t>(std::stoi(text.substr(start, dot - start)));
    start = dot + 1;
  }
  return Version(parts[0], parts[1], parts[2], parts[3]);
}

}  // namespace detail

Module& Module::lookup(std::uint64_t base) {
  static std::unordered_map<std::uint64_t, Module> modules;
  const std::uint64_t key = base & ~std::uint64_t{3};
  auto found = modules.find(key);
  if (found == modules.end()) {
    found = modules.try_emplace(key, key).first;
  }
  return found->second;
}

Module& Module::game() noexcept {
  // The executable can't change while the process runs: it is described once,
  // and every later call only reads.
  static Module& game = []() -> Module& {
    try {
      return lookup(reinterpret_cast<std::uint64_t>(::GetModuleHandleW(nullptr)));
    } catch (const std::exception& error) {
      SFSE::report_fatal(fmt::format("failed to describe the game executable: {}", error.what()));
    } catch (...) {
      SFSE::report_fatal("failed to describe the game executable");
    }
  }();
  return game;
}

Module::Module(std::uint64_t base) {
  if (base == 0) {
    SFSE::report_fatal("failed to initializing module info with null module base");
  }
  base_ = base;
  sections_ = detail::read_sections(base);
  image_size_ = detail::read_image_sections(base, image_sections_);
  // The file of the module at `base`, which need not be the executable.
  auto path = module_path(reinterpret_cast<HMODULE>(base));
  if (!path) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                            "failed to get the module's path");
  }
  filename_ = std::move(*path);
  // The game's version picks its address library, so the game must have one;
  // any other module may carry none.
  const std::optional<Version> version = read_product_version(filename_);
  const bool is_game = base == reinterpret_cast<std::uint64_t>(::GetModuleHandleW(nullptr));
  version_ = is_game ? version.value() : version.value_or(Version());
}

std::optional<std::wstring> module_file_name_at(std::uint64_t address) {
  HMODULE module = nullptr;
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(address), &module)) {
    return std::nullopt;  // memory no module owns
  }
  auto path = module_path(module);
  if (!path) {
    return std::nullopt;
  }
  const auto separator = path->find_last_of(L"\\/");
  return separator == std::wstring::npos ? *path : path->substr(separator + 1);
}

std::string_view process_path() {
  static const std::string path = [] {
    char buffer[MAX_PATH + 1];
    const DWORD length = ::GetModuleFileNameA(nullptr, buffer, sizeof(buffer));
    if (length == 0) {
      throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                              "failed to get the executable's path");
    }
    return std::string(buffer, length);
  }();
  return path;
}

std::wstring executable_path() {
  if (auto path = module_path(nullptr)) {
    return *path;
  }
  throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                          "failed to get the executable's path");
}

std::optional<Version> read_product_version(const std::wstring& filename) {
  const DWORD size = ::GetFileVersionInfoSizeW(filename.c_str(), nullptr);
  std::vector<std::byte> block(size);
  if (size == 0 || !::GetFileVersionInfoW(filename.c_str(), 0, size, block.data())) {
    return std::nullopt;
  }
  void* value = nullptr;
  UINT length = 0;
  if (!::VerQueryValueW(block.data(), product_version_key, &value, &length)) {
    return std::nullopt;
  }
  return detail::parse_version_text(std::wstring(static_cast<const wchar_t*>(value), length));
}

}  // namespace REL
