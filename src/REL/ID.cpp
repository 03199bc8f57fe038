#include "REL/ID.h"

#include <exception>
#include <filesystem>
#include <system_error>

#include "REL/Module.h"
#include "REL/PageToucher.h"
#include "SFSE/Report.h"
#include "SFSE/Text.h"
#include "win32.h"

namespace REL {

namespace {

constexpr const char* plugins_folder = R"(Data\SFSE\Plugins)";
constexpr std::uint64_t entry_size = sizeof(database::entry_t);

constexpr const char* missing_file_message = "Failed to find address library file: \n{}";
constexpr const char* open_failed_message = "failed to open address library file";
constexpr const char* unsupported_format_message =
    "Unsupported address library format: {}\nCompiled IDDatabase version: {}\nThis means this script extender plugin "
    "is incompatible with the address library available for this version of the game, and thus does not support it.";
constexpr const char* version_mismatch_message = "Address library version mismatch.\nRead-in: {}";
constexpr const char* mapping_name_message = "Failed to generate memory map name.";
constexpr const char* mapping_failed_message = "failed to create shared mapping";
constexpr const char* unhandled_type_message = "unhandled type";
constexpr const char* zero_pointer_size_message =
    "address library entry {} uses the scale flag, but the file's pointer size is 0";
constexpr const char* locate_failed_message =
    "Failed to locate an appropriate address library with the path: {}\nThis means you are either missing the address "
    "library for this specific version of the game or running on unsupported platform.\nPlease continue to the mod "
    "page for address library to download an appropriate version or platform. \nIf one is not available, then it is "
    "likely that address library has not yet added support for this version of the game or this platform.\nCurrent "
    "version: {}\nCurrent platform: {}";
constexpr const char* id_not_found_message =
    "Failed to find the id within the address library: {}\nCompiled IDDatabase version: {}\nThis means this script "
    "extender plugin is incompatible with the address library for this version of the game, and thus does not "
    "support it.";
constexpr const char* load_failed_message = "failed to load the address library: {}";

const char* platform_display_name(std::int32_t platform) {
  return platform == IDDatabase::steam ? "Steam" : "Microsoft Store";
}

}  // namespace

namespace database {

bool memory_map::open(const std::wstring& name, std::uint64_t size) {
  release();
  handle_ = ::OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, name.c_str());
  if (handle_ != nullptr) {
    view_ = ::MapViewOfFile(handle_, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, static_cast<SIZE_T>(size));
    if (view_ == nullptr) {
      release();
    }
  }
  return view_ != nullptr;
}

bool memory_map::create(const std::wstring& name, std::uint64_t size) {
  release();
  handle_ = ::OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, name.c_str());
  if (handle_ == nullptr) {
    handle_ = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, static_cast<DWORD>(size >> 32),
                                   static_cast<DWORD>(size), name.c_str());
  }
  if (handle_ != nullptr) {
    view_ = ::MapViewOfFile(handle_, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, static_cast<SIZE_T>(size));
  }
  return view_ != nullptr;
}

void memory_map::release() noexcept {
  if (view_ != nullptr) {
    ::UnmapViewOfFile(view_);
    view_ = nullptr;
  }
  if (handle_ != nullptr) {
    ::CloseHandle(handle_);
    handle_ = nullptr;
  }
}

unpack_result fill_fresh_table(istream_t& stream, std::uint32_t pointer_size, std::span<entry_t> table) {
  const detail::PageToucher toucher(table.data(), table.size_bytes());
  return unpack_sorted_entries(stream, pointer_size, table);
}

}  // namespace database

IDDatabase& IDDatabase::instance() {
  static IDDatabase database;
  if (database.loaded_.load(std::memory_order_acquire)) {
    return database;
  }
  std::unique_lock guard(database.load_lock_);
  if (!database.loaded_.load(std::memory_order_relaxed)) {
    try {
      const Version version = Module::game().version();
      const std::wstring path = database.addresslib_filename();
      database.load_file(path, version);
    } catch (const std::exception& error) {
      guard.unlock();
      SFSE::report_fatal(fmt::format(load_failed_message, error.what()));
    }
    // Release order: whoever sees the flag sees the whole table.
    database.loaded_.store(true, std::memory_order_release);
  }
  return database;
}

std::uint64_t IDDatabase::id2offset(std::uint64_t id) const {
  const database::entry_t* found = database::find_entry(table(), id);
  if (found == nullptr) {
    SFSE::report_fatal(fmt::format(id_not_found_message, id, database::supported_format));
  }
  return found->offset;
}

std::wstring IDDatabase::addresslib_filename() {
  const Version version = Module::game().version();
  std::filesystem::path path =
      std::filesystem::current_path() / fmt::format("{}\\versionlib-{}", plugins_folder, version.string("-"));
  platform_ = ::GetModuleHandleW(L"steam_api64") != nullptr ? steam : store;
  if (platform_ != steam) {
    path += fmt::format("-{}", platform_);
  }
  path += ".bin";
  if (!std::filesystem::exists(path)) {
    SFSE::report_fatal(fmt::format(missing_file_message, path.string()));
  }
  return path.wstring();
}

std::wstring IDDatabase::mapping_name(const Version& version, std::int32_t platform) {
  const auto name = SFSE::to_utf16(
      fmt::format("AddressLibrary-Offsets-v{}-{}-{}", database::supported_format, version.string("-"), platform));
  if (!name) {
    SFSE::report_fatal(mapping_name_message);
  }
  return *name;
}

bool IDDatabase::load_file(std::wstring_view path, const Version& version) {
  try {
    database::istream_t stream{std::filesystem::path(path)};
    if (!stream.is_open()) {
      SFSE::report_fatal(open_failed_message);
    }
    database::header_t header;
    header.read(stream);
    if (header.format != database::supported_format) {
      SFSE::report_fatal(
          fmt::format(unsupported_format_message, header.format, database::supported_format));
    }
    if (header.version != version) {
      SFSE::report_fatal(fmt::format(version_mismatch_message, header.version.string(".")));
    }
    database::require_room_for_entries(header, stream);
    if (header.address_count == 0) {
      // The system can't map zero bytes; an empty table needs no mapping.
      table_ = nullptr;
      count_ = 0;
      return true;
    }
    const std::wstring name = mapping_name(version, platform_);
    const std::uint64_t size = std::uint64_t{header.address_count} * entry_size;

    // A mapping that exists already was filled by another plug-in: used as it is.
    const bool shared = map_.open(name, size);
    if (!shared && !map_.create(name, size)) {
      SFSE::report_fatal(mapping_failed_message);
    }
    table_ = static_cast<database::entry_t*>(map_.view());
    count_ = header.address_count;
    if (!shared) {
      unpack_file(stream, header);
    }
    return true;
  } catch (const std::system_error&) {
    const std::string shown_path = SFSE::to_utf8(path).value_or("<unknown filename>");
    SFSE::report_fatal(fmt::format(locate_failed_message, shown_path, version.string("."),
                                   platform_display_name(platform_)));
  }
}

void IDDatabase::unpack_file(database::istream_t& stream, const database::header_t& header) {
  const auto result = database::fill_fresh_table(stream, header.pointer_size, {table_, count_});
  switch (result.error) {
    case database::stream_error::none: return;
    case database::stream_error::unhandled_type: SFSE::report_fatal(unhandled_type_message);
    case database::stream_error::zero_pointer_size:
      SFSE::report_fatal(fmt::format(zero_pointer_size_message, result.entry));
  }
}

std::uint64_t id2address(std::uint64_t id) {
  const std::uint64_t base = Module::game().base();
  return base + IDDatabase::instance().id2offset(id);
}

}  // namespace REL
