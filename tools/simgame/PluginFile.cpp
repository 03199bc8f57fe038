// The script extender reads a plug-in's version record from its DLL file before
// it loads the DLL, so that it can refuse a plug-in before any of its code runs.
// This reads it the same way: the file's PE headers, its sections and its
// export table, every offset checked against the file's size.

#include "PluginFile.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "win32.h"

namespace {

constexpr const char* record_export = "SFSEPlugin_Version";

class ImageFile {
 public:
  explicit ImageFile(std::vector<char> bytes) : bytes_(std::move(bytes)) {}

  /// The T at `offset` in the file, when it lies there whole.
  template <class T>
  std::optional<T> at(std::uint64_t offset) const {
    if (offset > bytes_.size() || bytes_.size() - offset < sizeof(T)) {
      return std::nullopt;
    }
    T value;
    std::memcpy(&value, bytes_.data() + offset, sizeof(T));
    return value;
  }

  /// Reads the headers; an error, or empty when they are those of a 64-bit image.
  std::string read_headers() {
    const auto dos = at<IMAGE_DOS_HEADER>(0);
    if (!dos || dos->e_magic != IMAGE_DOS_SIGNATURE) {
      return "the plug-in file is not a DLL: it has no DOS header";
    }
    const auto nt = at<IMAGE_NT_HEADERS64>(static_cast<std::uint32_t>(dos->e_lfanew));
    if (!nt || nt->Signature != IMAGE_NT_SIGNATURE || nt->FileHeader.Machine != IMAGE_FILE_MACHINE_AMD64 ||
        nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
      return "the plug-in file is not a 64-bit x86 image";
    }
    if (nt->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_EXPORT) {
      return "the plug-in file has no export table";
    }
    exports_ = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    const std::uint64_t sections = static_cast<std::uint32_t>(dos->e_lfanew) +
                                   offsetof(IMAGE_NT_HEADERS64, OptionalHeader) + nt->FileHeader.SizeOfOptionalHeader;
    for (unsigned i = 0; i < nt->FileHeader.NumberOfSections; ++i) {
      const auto section = at<IMAGE_SECTION_HEADER>(sections + i * sizeof(IMAGE_SECTION_HEADER));
      if (!section) {
        return "the plug-in file's section table is cut short";
      }
      sections_.push_back(*section);
    }
    return {};
  }

  const IMAGE_DATA_DIRECTORY& exports() const { return exports_; }

  /// Where the `size` bytes at `rva` lie in the file: in one section's data, as
  /// the loader would map them.
  std::optional<std::uint64_t> offset_of(std::uint64_t rva, std::uint64_t size) const {
    for (const IMAGE_SECTION_HEADER& section : sections_) {
      const std::uint64_t mapped = section.Misc.VirtualSize != 0
                                       ? std::min<std::uint64_t>(section.Misc.VirtualSize, section.SizeOfRawData)
                                       : section.SizeOfRawData;
      if (rva >= section.VirtualAddress && rva - section.VirtualAddress <= mapped &&
          mapped - (rva - section.VirtualAddress) >= size) {
        const std::uint64_t offset = section.PointerToRawData + (rva - section.VirtualAddress);
        return offset <= bytes_.size() && bytes_.size() - offset >= size ? std::optional(offset) : std::nullopt;
      }
    }
    return std::nullopt;
  }

  template <class T>
  std::optional<T> at_rva(std::uint64_t rva) const {
    const auto offset = offset_of(rva, sizeof(T));
    return offset ? at<T>(*offset) : std::nullopt;
  }

  /// Whether the zero-terminated name at `rva` is `name`.
  bool name_at_rva_is(std::uint64_t rva, const char* name) const {
    const std::size_t length = std::strlen(name) + 1;
    const auto offset = offset_of(rva, length);
    return offset && std::memcmp(bytes_.data() + *offset, name, length) == 0;
  }

 private:
  std::vector<char> bytes_;
  IMAGE_DATA_DIRECTORY exports_{};
  std::vector<IMAGE_SECTION_HEADER> sections_;
};

}  // namespace

PluginFileRecord read_plugin_record(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return {std::nullopt, "the plug-in file can't be opened"};
  }
  ImageFile file({std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
  if (std::string error = file.read_headers(); !error.empty()) {
    return {std::nullopt, error};
  }
  const IMAGE_DATA_DIRECTORY& directory = file.exports();
  if (directory.VirtualAddress == 0) {
    return {std::nullopt, "the plug-in file has no export table"};
  }
  const auto exports = file.at_rva<IMAGE_EXPORT_DIRECTORY>(directory.VirtualAddress);
  if (!exports) {
    return {std::nullopt, "the plug-in file's export table can't be read"};
  }
  for (std::uint32_t i = 0; i < exports->NumberOfNames; ++i) {
    const auto name = file.at_rva<std::uint32_t>(exports->AddressOfNames + std::uint64_t{4} * i);
    if (!name || !file.name_at_rva_is(*name, record_export)) {
      continue;
    }
    const auto ordinal = file.at_rva<std::uint16_t>(exports->AddressOfNameOrdinals + std::uint64_t{2} * i);
    const auto function = ordinal && *ordinal < exports->NumberOfFunctions
                              ? file.at_rva<std::uint32_t>(exports->AddressOfFunctions + std::uint64_t{4} * *ordinal)
                              : std::nullopt;
    // An address inside the export table itself names a forwarder, not a record.
    if (!function || (*function >= directory.VirtualAddress && *function - directory.VirtualAddress < directory.Size)) {
      break;
    }
    if (const auto record = file.at_rva<SFSE::PluginVersionData>(*function)) {
      return {record, {}};
    }
    return {std::nullopt, "unsupported version record: it doesn't lie whole in the file's data"};
  }
  return {std::nullopt, "the plug-in lacks SFSEPlugin_Version"};
}
