/*
 * Turns numeric ids into addresses in the running game by searching a table decoded from the
 * address library file. The first use of instance() loads the table under load_lock_, either in a
 * named mapping that game processes share or, when that can't serve, in private memory; current_
 * selects shared_ or own_ for the lookups. A table filled elsewhere may lack an id or disagree
 * with this plug-in's file, and a switch to a private decode then happens under own_lock_. Both
 * the first load and such a switch read the file through read_library().
 */
#include "REL/ID.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "REL/Module.h"
#include "REL/PageToucher.h"
#include "SFSE/FirstInProcess.h"
#include "SFSE/Logger.h"
#include "SFSE/Report.h"
#include "SFSE/Text.h"
#include "SharedTable.h"
#include "win32.h"

namespace REL {

namespace {

constexpr const wchar_t* plugins_folder = LR"(Data\SFSE\Plugins)";
constexpr std::uint64_t entry_size = sizeof(database::entry_t);

constexpr const char* missing_file_message = "Failed to find address library file: \n{}";
constexpr const char* open_failed_message = "failed to open address library file";
constexpr const char* unsupported_format_message =
    "Unsupported address library format: {}\nCompiled IDDatabase version: {}\nThis means this script extender plugin "
    "is incompatible with the address library available for this version of the game, and thus does not support it.";
constexpr const char* version_mismatch_message = "Address library version mismatch.\nRead-in: {}";
constexpr const char* mapping_name_message = "Failed to generate memory map name.";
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
constexpr const char* damaged_file_message =
    "the address library file is damaged: it ends inside its {} ({} bytes in all), or can't be read to its end";
constexpr const char* load_failed_message = "failed to load the address library: {}";

const char* platform_display_name(std::int32_t platform) {
  return platform == IDDatabase::steam ? "Steam" : "Microsoft Store";
}

// Opens the address library, reads its header and checks that it fits the game,
// then hands the stream on to `use`; ends the process with the report that
// fits otherwise (a missing file is told by the open itself, with no query of
// its own), also when the entry stream ends early.
template <class Use>
void read_library(std::wstring_view path, const Version& version, std::int32_t platform, Use use) {
  // Where a file that ends early ends: the box that follows speaks of a missing file.
  const char* part = "header";
  std::uint64_t file_size = 0;
  try {
    database::istream_t stream{std::filesystem::path(path)};
    // Taken before the header is read, so that the handler below can log the size wherever the
    // reading fails.
    file_size = stream.position() + stream.remaining();
    if (!stream.is_open()) {
      if (stream.not_found()) {
        SFSE::report_fatal(fmt::format(missing_file_message, SFSE::to_utf8(path).value_or("")));
      }
      SFSE::report_fatal(open_failed_message);
    }
    database::header_t header;
    header.read(stream);
    if (header.format != database::supported_format) {
      SFSE::report_fatal(fmt::format(unsupported_format_message, header.format, database::supported_format));
    }
    if (header.version != version) {
      SFSE::report_fatal(fmt::format(version_mismatch_message, header.version.string(".")));
    }
    part = "entries";
    // Comes before `use`, which sizes a mapping or an allocation by the header's entry count.
    database::require_room_for_entries(header, stream);
    // Runs inside the try: a std::system_error thrown while the entries are decoded ends in the
    // same report, while other exceptions, such as std::bad_alloc, pass to the caller.
    use(stream, header);
  } catch (const std::system_error&) {
    SFSE::log::write(SFSE::log::level::err, damaged_file_message, part, file_size);
    const std::string shown_path = SFSE::to_utf8(path).value_or("<unknown filename>");
    SFSE::report_fatal(
        fmt::format(locate_failed_message, shown_path, version.string("."), platform_display_name(platform)));
  }
}

}  // namespace

namespace database {

// Picks the page touching by the table's size in bytes: 512 KiB is left to the caller, 8 MiB gets
// one worker, 64 MiB gets two.
unpack_result fill_fresh_table(istream_t& stream, std::uint32_t pointer_size, std::span<entry_t> table) {
  return fill_fresh_table(stream, pointer_size, table, detail::touching_for(table.size_bytes()));
}

unpack_result fill_fresh_table(istream_t& stream, std::uint32_t pointer_size, std::span<entry_t> table,
                               detail::Touching how) {
  // Must be a named local: its destructor joins the workers once the entries are unpacked, so no
  // thread still touches the table when the caller goes on to release or publish it.
  const detail::PageToucher toucher(table.data(), table.size_bytes(), how);
  return unpack_sorted_entries(stream, pointer_size, table);
}

}  // namespace database

IDDatabase& IDDatabase::instance() {
  static IDDatabase database;
  if (database.loaded_.load(std::memory_order_acquire)) {
    return database;
  }
  std::unique_lock guard(database.load_lock_);
  // Another thread may have loaded the table while this one waited for the lock. The mutex already
  // orders the two, so a relaxed read is enough.
  if (!database.loaded_.load(std::memory_order_relaxed)) {
    try {
      const Version version = Module::game().version();
      // Also sets platform_, which load_file() needs for the mapping's name and the reports, so it
      // has to come first.
      const std::wstring path = database.addresslib_filename();
      database.load_file(path, version);
    } catch (const std::exception& error) {
      // release_at_quit() locks load_lock_ too and would block if it ran while the report ends the
      // process.
      guard.unlock();
      SFSE::report_fatal(fmt::format(load_failed_message, error.what()));
    }
    // Release order: whoever sees the flag sees the whole table.
    database.loaded_.store(true, std::memory_order_release);
  }
  return database;
}

// Searches the table in use and, if another plug-in filled it, gives a missing id a second chance
// in this plug-in's own file. An id missing there too ends the process, so a returned offset
// always comes from a found entry.
std::uint64_t IDDatabase::id2offset(std::uint64_t id) {
  const database::entry_t* found = database::find_entry(table(), id);
  if (found == nullptr && shared_by_another_) {
    // Another plug-in's table may have been made from another file, or may
    // still be filling without a marker: this plug-in's own file decides.
    constexpr const char* missing_id_reason = "it lacks ID {}";
    use_own_table_instead(fmt::format(missing_id_reason, id));
    found = database::find_entry(table(), id);
  }
  if (found == nullptr) {
    SFSE::report_fatal(fmt::format(id_not_found_message, id, database::supported_format));
  }
  return found->offset;
}

std::wstring IDDatabase::addresslib_filename() {
  platform_ = detect_platform();
  return addresslib_path(Module::game().version(), platform_);
}

// Asks only whether the module is already loaded in this process; nothing is loaded by the
// question, and the answer is store until it is.
IDDatabase::platform_code IDDatabase::detect_platform() {
  return ::GetModuleHandleW(L"steam_api64") != nullptr ? steam : store;
}

std::wstring IDDatabase::addresslib_path(const Version& version, std::int32_t platform) {
  // Only names for platforms other than steam end in the platform's number: with the version text
  // 1-2-3-0 and platform 3 the file is versionlib-1-2-3-0-3.bin, for steam versionlib-1-2-3-0.bin.
  const std::string name = platform == steam ? fmt::format("versionlib-{}.bin", version.string("-"))
                                             : fmt::format("versionlib-{}-{}.bin", version.string("-"), platform);
  // Wide all the way: the working directory may hold any character.
  return (std::filesystem::current_path() / plugins_folder / SFSE::to_utf16(name).value_or(L"")).wstring();
}

// Format, version and platform are all in the name, so processes that differ in one of them never
// meet in one table. Two different files for the same three do share a name; the file identity in
// the table's stamp tells them apart.
std::wstring IDDatabase::mapping_name(const Version& version, std::int32_t platform) {
  const auto name = SFSE::to_utf16(
      fmt::format("AddressLibrary-Offsets-v{}-{}-{}", database::supported_format, version.string("-"), platform));
  if (!name) {
    SFSE::report_fatal(mapping_name_message);
  }
  return *name;
}

// The suffix is needed because mutexes and mappings share one namespace in Windows: a marker with
// the table's own name would collide with it.
std::wstring IDDatabase::filling_marker_name(std::wstring_view mapping_name) {
  return std::wstring(mapping_name) + L"-BeingFilled";
}

// Keeps the path and version because a later switch to a private table reads the file again. The
// result is true whenever the call returns; a file that can't be used ends the process instead.
bool IDDatabase::load_file(std::wstring_view path, const Version& version) {
  path_ = path;
  version_ = version;
  read_library(path, version, platform_,
               [this, &version](database::istream_t& stream, const database::header_t& header) {
                 if (header.address_count == 0) {
                   // The system can't map zero bytes; an empty table needs no mapping.
                   return;
                 }
                 name_ = mapping_name(version, platform_);
                 const std::uint64_t size = std::uint64_t{header.address_count} * entry_size;
                 detail::filling_marker marker;
                 const auto file = stream.identity();
                 const detail::shared_table shared = detail::take_shared_table(map_, name_, size, file, marker);
                 if (shared.unusable) {
                   map_.release();
                   // The stream still stands at its first entry, since taking the shared table
                   // needed only the file's identity.
                   use_own_table(stream, header, *shared.unusable);
                   return;
                 }
                 // The stamp lies right behind the entries in the view. The span leaves it out, so
                 // that searches and table.back() see entries only.
                 const std::span table(static_cast<database::entry_t*>(map_.view()), header.address_count);
                 shared_ = {table.data(), table.size()};
                 if (shared.fill_here) {
                   if (shared.left_unfinished) {
                     constexpr const char* refilled_message =
                         "the shared address table {} was left unfinished by a game process that ended; this "
                         "plug-in fills it anew from the address library";
                     SFSE::log::write(SFSE::log::level::info, refilled_message, SFSE::to_utf8(name_).value_or("?"));
                   }
                   unpack_file(stream, header, table);
                   // Must follow the last entry: a process that finds the word for whole reads the
                   // table at once, without waiting for the marker.
                   detail::stamp(map_, size, file, detail::table_state::whole);
                   return;  // the marker is let go on the way out, with the table whole
                 }
                 shared_by_another_ = true;
                 // A table with no stamp of its filler's: one that still ends in a zero entry is not yet whole.
                 constexpr const char* not_whole_reason = "it is not whole: its last entry is still empty";
                 // A stamped table that needs no filling here is already whole. Without a stamp
                 // the last entry has to tell: fresh mapping memory is zero and is filled from its
                 // start, so the last entry is written late.
                 if (!shared.stamped && table.back() == database::entry_t{}) {
                   use_own_table(stream, header, not_whole_reason);
                 }
               });
  return true;
}

// Ends the process on a decode error. A shared table is then still stamped as filling, so that no
// later process takes its partial entries for a whole table.
void IDDatabase::unpack_file(database::istream_t& stream, const database::header_t& header,
                             std::span<database::entry_t> table) {
  const auto result = database::fill_fresh_table(stream, header.pointer_size, table);
  switch (result.error) {
    case database::stream_error::none:
      return;
    case database::stream_error::unhandled_type:
      SFSE::report_fatal(unhandled_type_message);
    case database::stream_error::zero_pointer_size:
      SFSE::report_fatal(fmt::format(zero_pointer_size_message, result.entry));
  }
}

std::unique_ptr<database::entry_t[]> IDDatabase::decode_own_table(database::istream_t& stream,
                                                                  const database::header_t& header) {
  // Skips value-initialising the entries, as the decode overwrites them.
  auto entries = std::make_unique_for_overwrite<database::entry_t[]>(header.address_count);
  unpack_file(stream, header, {entries.get(), header.address_count});
  return entries;
}

void IDDatabase::use_own_table(database::istream_t& stream, const database::header_t& header, std::string_view reason) {
  adopt_own_table(decode_own_table(stream, header), header.address_count, reason);
}

void IDDatabase::adopt_own_table(std::unique_ptr<database::entry_t[]> entries, std::uint64_t count,
                                 std::string_view reason) {
  constexpr const char* own_table_message =
      "the shared address table {} is not used: {}; the address library is read into this plug-in's own memory";
  // Every copy of the plug-in in the process finds the same table: one says so.
  const std::string shared_name = SFSE::to_utf8(name_).value_or("?");
  if (SFSE::detail::first_in_process(shared_name + ".not-used")) {
    SFSE::log::write(SFSE::log::level::warn, own_table_message, shared_name, reason);
  }
  // The entries and the span have to be in place before the release store: a thread that sees
  // &own_ in current_ then sees the whole table. The shared view stays mapped, so entry pointers
  // found in it earlier remain valid.
  own_entries_ = std::move(entries);
  own_ = {own_entries_.get(), count};
  current_.store(&own_, std::memory_order_release);
}

// When two threads miss an id together, the first decodes the file and the second finds current_
// already switched and returns; both then search the private table.
void IDDatabase::use_own_table_instead(std::string_view reason) {
  const std::lock_guard guard(own_lock_);
  if (current_.load(std::memory_order_relaxed) == &own_) {
    return;  // another thread got there first
  }
  read_library(path_, version_, platform_,
               [this, reason](database::istream_t& stream, const database::header_t& header) {
                 use_own_table(stream, header, reason);
               });
}

// Compares the given ids in a fresh decode of the file with the shared table, and switches if one
// differs. With id 7 at 0x1000 in the file, a shared offset of 0x2000 or no shared entry counts as
// a difference; an id the file lacks does not. Returns true only if this call made the switch, and
// otherwise drops the decode.
bool IDDatabase::prefer_own_table_for(std::span<const std::uint64_t> ids, std::string_view reason) {
  const std::lock_guard guard(own_lock_);
  if (!shared_by_another_ || current_.load(std::memory_order_relaxed) == &own_) {
    return false;  // the table in use is this plug-in's own decode of its own file
  }
  bool differs = false;
  read_library(path_, version_, platform_, [&](database::istream_t& stream, const database::header_t& header) {
    auto entries = decode_own_table(stream, header);
    const std::span own(entries.get(), header.address_count);
    differs = std::any_of(ids.begin(), ids.end(), [&](std::uint64_t id) {
      const database::entry_t* const shared = database::find_entry(table(), id);
      const database::entry_t* const file = database::find_entry(own, id);
      return file != nullptr && (shared == nullptr || shared->offset != file->offset);
    });
    if (differs) {
      adopt_own_table(std::move(entries), header.address_count, reason);
    }
  });
  return differs;
}

// Lookups take neither lock, so none may be running when this is called. The flag and the spans
// are reset before the memory behind them goes.
void IDDatabase::release_at_quit() noexcept {
  const std::scoped_lock guard(load_lock_, own_lock_);
  if (!loaded_.load(std::memory_order_relaxed)) {
    return;
  }
  loaded_.store(false, std::memory_order_release);
  // A later load fills in shared_ without setting current_, so current_ has to point there again.
  current_.store(&shared_, std::memory_order_release);
  shared_ = {};
  own_ = {};
  own_entries_.reset();
  map_.release();
  shared_by_another_ = false;
}

std::uint64_t id2address(std::uint64_t id) {
  const std::uint64_t base = Module::game().base();
  // Offsets are relative to the executable's load address: base 0x140000000 and offset 0x1234 give
  // 0x140001234.
  return base + IDDatabase::instance().id2offset(id);
}

}  // namespace REL
