/*
 * Measures how long LoadLibraryW takes for given DLLs, without the cost of loading the DLLs they
 * import directly. It first reads each import table from the file on disk, so that no timed DLL
 * has to be loaded to learn its imports. It then loads those imports and leaves them loaded, and
 * only after that times each path, counting the process's modules before and after.
 */
#include "DllLoadTimer.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <utility>

#include "Handle.h"
#include "LoadTimer.h"
#include "SFSE/Text.h"
#include "win32.h"
// after windows.h
#include <tlhelp32.h>

namespace {

/// A PE32+ file's bytes, read with bounds checks.
class PeFile {
 public:
  explicit PeFile(std::vector<char> bytes) : bytes_(std::move(bytes)) {}

  template <class T>
  std::optional<T> at(std::uint64_t offset) const {
    // Testing the offset first keeps the subtraction from wrapping. In a 100-byte file, a 4-byte
    // read at 98 fails because only 2 bytes remain.
    if (offset > bytes_.size() || bytes_.size() - offset < sizeof(T)) return std::nullopt;
    T value;
    // Copied out because a file offset need not be aligned for T.
    std::memcpy(&value, bytes_.data() + offset, sizeof(T));
    return value;
  }

  /// The file offset of `rva`, through the section that holds it.
  std::optional<std::uint64_t> offset_of(std::uint32_t rva) const {
    // Needs the section fields that imported_dlls() fills in; before that the count is 0 and no
    // address is found.
    for (std::uint32_t i = 0; i < section_count_; ++i) {
      const auto section = at<IMAGE_SECTION_HEADER>(sections_at_ + i * sizeof(IMAGE_SECTION_HEADER));
      if (!section) return std::nullopt;
      const std::uint32_t size = std::max(section->Misc.VirtualSize, section->SizeOfRawData);
      if (rva >= section->VirtualAddress && rva - section->VirtualAddress < size) {
        // For a section at address 0x1000 whose data starts at 0x400 in the file, rva 0x1010 gives
        // 0x410.
        return std::uint64_t{section->PointerToRawData} + (rva - section->VirtualAddress);
      }
    }
    return std::nullopt;
  }

  std::optional<std::string> string_at(std::uint32_t rva) const {
    const auto offset = offset_of(rva);
    if (!offset || *offset >= bytes_.size()) return std::nullopt;
    const auto* start = bytes_.data() + *offset;
    // The search stops at the end of the file, so a name without a terminator is rejected rather
    // than read past the buffer.
    const auto* end = static_cast<const char*>(std::memchr(start, '\0', bytes_.size() - *offset));
    if (end == nullptr) return std::nullopt;
    return std::string(start, end);
  }

  /// The names of the DLLs its import table names, in its order.
  std::optional<std::vector<std::string>> imported_dlls() {
    const auto dos = at<IMAGE_DOS_HEADER>(0);
    if (!dos || dos->e_magic != IMAGE_DOS_SIGNATURE) return std::nullopt;
    const auto nt = at<IMAGE_NT_HEADERS64>(static_cast<std::uint32_t>(dos->e_lfanew));
    if (!nt || nt->Signature != IMAGE_NT_SIGNATURE || nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
      return std::nullopt;
    }
    section_count_ = nt->FileHeader.NumberOfSections;
    // The section table follows the optional header, whose size the file states. With e_lfanew
    // 0x80 and an optional header of 0xF0 bytes, it starts at 0x80 + 0x18 + 0xF0 = 0x188.
    sections_at_ = static_cast<std::uint32_t>(dos->e_lfanew) + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) +
                   nt->FileHeader.SizeOfOptionalHeader;
    std::vector<std::string> names;
    const std::uint32_t table = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT].VirtualAddress;
    // No import table is a valid result with no names, unlike nullopt, which means the file could
    // not be parsed.
    if (table == 0) return names;
    auto descriptor_at = offset_of(table);
    if (!descriptor_at) return std::nullopt;
    for (;; *descriptor_at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
      const auto descriptor = at<IMAGE_IMPORT_DESCRIPTOR>(*descriptor_at);
      if (!descriptor) return std::nullopt;
      // A descriptor without a name ends the table.
      if (descriptor->Name == 0) return names;
      auto name = string_at(descriptor->Name);
      if (!name) return std::nullopt;
      names.push_back(std::move(*name));
    }
  }

 private:
  std::vector<char> bytes_;
  std::uint32_t section_count_ = 0;
  std::uint64_t sections_at_ = 0;
};

std::optional<std::vector<std::string>> imported_dlls(const std::wstring& path) {
  std::ifstream file(std::filesystem::path(path), std::ios::binary);
  if (!file) return std::nullopt;
  return PeFile(std::vector<char>(std::istreambuf_iterator<char>(file), {})).imported_dlls();
}

bool same_name(const std::string& a, const std::string& b) {
  // Windows ignores case in DLL names. The casts matter because std::tolower is undefined for
  // negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

/// How many modules the process has loaded.
std::size_t module_count() {
  const Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0));
  MODULEENTRY32W entry{};
  // Module32FirstW fails unless the size is set beforehand.
  entry.dwSize = sizeof(entry);
  std::size_t count = 0;
  for (BOOL more = ::Module32FirstW(snapshot.get(), &entry); more; more = ::Module32NextW(snapshot.get(), &entry)) {
    ++count;
  }
  return count;
}

}  // namespace

bool time_dll_loads(const std::vector<std::wstring>& paths) {
  std::vector<std::string> imports;
  for (const std::wstring& path : paths) {
    const auto names = imported_dlls(path);
    if (!names) {
      std::printf("host: error: could not read the import table of %s\n", SFSE::to_utf8(path).value_or("?").c_str());
      return false;
    }
    for (const std::string& name : *names) {
      // DLLs often share imports, so each name is kept once, in the order first met.
      if (std::none_of(imports.begin(), imports.end(),
                       [&](const std::string& known) { return same_name(known, name); })) {
        imports.push_back(name);
      }
    }
  }
  std::string loaded;
  for (const std::string& name : imports) {
    // These modules are never freed, so they are still loaded when the timed calls need them.
    if (::LoadLibraryA(name.c_str()) == nullptr) {
      std::printf("host: error: LoadLibrary of %s, which a timed DLL imports, failed: error %lu\n", name.c_str(),
                  ::GetLastError());
      return false;
    }
    loaded += (loaded.empty() ? "" : ", ") + name;
  }
  std::printf("host: loaded the DLLs the timed DLLs import first: %s\n", loaded.c_str());

  for (const std::wstring& path : paths) {
    // Both module counts are taken outside the timed span, so the snapshots don't add to the
    // result.
    const std::size_t before = module_count();
    const double start = now_milliseconds();
    const HMODULE module = ::LoadLibraryW(path.c_str());
    const double took = now_milliseconds() - start;
    if (module == nullptr) {
      std::printf("host: error: LoadLibraryW of %s failed: error %lu\n", SFSE::to_utf8(path).value_or("?").c_str(),
                  ::GetLastError());
      return false;
    }
    // Is 0 when the DLL was already loaded, for instance because another timed DLL imports it.
    const std::size_t added = module_count() - before;
    std::printf("host: LoadLibraryW took %.3f ms and loaded %zu module%s: %s\n", took, added, added == 1 ? "" : "s",
                SFSE::to_utf8(path).value_or("?").c_str());
  }
  std::fflush(stdout);
  return true;
}
