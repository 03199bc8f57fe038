#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "REL/AddressLibrary.h"
#include "REL/Version.h"

namespace REL {

namespace detail {
enum class Touching : std::uint8_t;
}

namespace database {

/// The hold on a named shared mapping: its handle and its mapped view.
class memory_map {
 public:
  enum class access : std::uint8_t { read, read_write };

  memory_map() = default;
  memory_map(const memory_map&) = delete;
  memory_map& operator=(const memory_map&) = delete;
  ~memory_map() { release(); }

  /// Maps `size` bytes of the existing mapping of that name, and the `room_after`
  /// bytes after them when the mapping is that large; true when a view is held.
  bool open(const std::wstring& name, std::uint64_t size, std::uint64_t room_after = 0, access how = access::read);
  /// Creates the mapping of that name on the paging file, `size` and
  /// `room_after` bytes large, or takes the mapping that holds the name already
  /// (created() tells which), and maps it for reading and writing; true when a
  /// view is held.
  bool create(const std::wstring& name, std::uint64_t size, std::uint64_t room_after = 0);
  void release() noexcept;

  [[nodiscard]] void* view() const noexcept { return view_; }
  /// The bytes the view holds: the size asked for, with the room after it or without.
  [[nodiscard]] std::uint64_t view_size() const noexcept { return view_size_; }
  /// After create: whether that call made the mapping.
  [[nodiscard]] bool created() const noexcept { return created_; }
  /// After a failed open or create: the system's error, and whether the name
  /// itself could not be had (or only a view of what holds it).
  [[nodiscard]] std::uint32_t error() const noexcept { return error_; }
  [[nodiscard]] bool name_failed() const noexcept { return name_failed_; }
  /// After an open that found a mapping too small for the size asked: the
  /// bytes a view of all of it spans (whole pages), or 0 when that is unknown.
  [[nodiscard]] std::uint64_t smaller_size() const noexcept { return smaller_size_; }
  /// The bytes a view of all of the mapping held spans (whole pages), or 0 when
  /// that can't be had: one more view, made and let go.
  [[nodiscard]] std::uint64_t size_of_whole() const;

 private:
  bool map(std::uint32_t access, std::uint64_t size, std::uint64_t room_after);

  void* handle_ = nullptr;
  void* view_ = nullptr;
  std::uint64_t view_size_ = 0;
  bool created_ = false;
  std::uint32_t error_ = 0;
  bool name_failed_ = false;
  std::uint64_t smaller_size_ = 0;
};

/// Decodes the entry stream into a table just mapped and sorts it by ID. The
/// table's pages fault in on workers of the call's own meanwhile, as many as
/// pay off for its size, joined before it returns; without a thread to spare the
/// call does it all itself.
unpack_result fill_fresh_table(istream_t& stream, std::uint32_t pointer_size, std::span<entry_t> table);
/// The same, with the pages faulted in as `how` says, whatever the table's size.
unpack_result fill_fresh_table(istream_t& stream, std::uint32_t pointer_size, std::span<entry_t> table,
                               detail::Touching how);

}  // namespace database

/// The address library of the running game: IDs to offsets from the game's base,
/// loaded once per process and shared with other plug-ins by a named mapping.
/// A table that can't be shared, or that another plug-in shared unfinished or
/// without an ID asked for, gives way to one decoded into this plug-in's own memory.
class IDDatabase {
 public:
  enum platform_code : std::int32_t { unknown = -1, steam = 0, store = 1 };

  /// The process-wide database, loaded on first use. Ends the process when the
  /// address library is missing or doesn't fit the game.
  static IDDatabase& instance();

  /// The offset of `id`; ends the process when the table doesn't hold it.
  [[nodiscard]] std::uint64_t id2offset(std::uint64_t id);

  /// Where the running game's address library lies, for the platform it
  /// detects once and keeps for the mapping's name (`load_file` names the
  /// mapping after it). Whether the file is there is told when it is opened.
  std::wstring addresslib_filename();
  /// Steam when the process holds steam_api64; the Microsoft Store otherwise.
  static platform_code detect_platform();
  /// The working directory's Data\SFSE\Plugins\versionlib-<version>[-1].bin:
  /// "-1" for every platform but Steam.
  static std::wstring addresslib_path(const Version& version, std::int32_t platform);

  /// Reads the file, or the existing shared mapping, into the table.
  bool load_file(std::wstring_view path, const Version& version);

  /// The name of the shared mapping for a game version and platform.
  static std::wstring mapping_name(const Version& version, std::int32_t platform);
  /// The name of the mutex that the plug-in filling the mapping of that name
  /// holds until the table is whole.
  static std::wstring filling_marker_name(std::wstring_view mapping_name);

  /// When lookups use a table another game process shared: decodes this
  /// plug-in's own file and, when any of `ids` has another offset there (that
  /// process read another library), uses it from now on, after a warning that
  /// gives `reason`; true then. The table a check found unfit is then the
  /// other process's, not the player's file's.
  bool prefer_own_table_for(std::span<const std::uint64_t> ids, std::string_view reason);

  /// Lets go of the table, shared or own, once the quit has begun and nothing
  /// of this plug-in looks an ID up any more: the process's end then frees no
  /// table of this plug-in's. A later lookup loads it again.
  void release_at_quit() noexcept;

  [[nodiscard]] std::int32_t platform() const noexcept { return platform_; }
  /// The table lookups use: the shared one, or this plug-in's own.
  [[nodiscard]] std::span<const database::entry_t> table() const noexcept {
    const table_view* current = current_.load(std::memory_order_acquire);
    return {current->entries, current->count};
  }

  IDDatabase(const IDDatabase&) = delete;
  IDDatabase& operator=(const IDDatabase&) = delete;

 private:
  struct table_view {
    const database::entry_t* entries = nullptr;
    std::uint64_t count = 0;
  };

  IDDatabase() = default;

  /// Decodes the entry stream into `table` and sorts it.
  static void unpack_file(database::istream_t& stream, const database::header_t& header,
                          std::span<database::entry_t> table);
  /// Decodes the entry stream into memory of this plug-in's own, and sorts it.
  static std::unique_ptr<database::entry_t[]> decode_own_table(database::istream_t& stream,
                                                               const database::header_t& header);
  /// Decodes the entry stream into memory of this plug-in's own, which lookups
  /// use from then on, after a warning that says why the shared table wasn't.
  void use_own_table(database::istream_t& stream, const database::header_t& header, std::string_view reason);
  /// The same, reading the file again, at most once: for a shared table found to lack an ID.
  void use_own_table_instead(std::string_view reason);
  /// Lookups use `entries` from now on, after the warning.
  void adopt_own_table(std::unique_ptr<database::entry_t[]> entries, std::uint64_t count, std::string_view reason);

  database::memory_map map_;
  table_view shared_;
  table_view own_;
  std::unique_ptr<database::entry_t[]> own_entries_;
  std::atomic<const table_view*> current_ = &shared_;
  bool shared_by_another_ = false;  // the shared table was opened, not made here
  std::wstring name_;
  std::wstring path_;
  Version version_;
  std::int32_t platform_ = unknown;
  std::atomic<bool> loaded_ = false;
  std::mutex load_lock_;
  std::mutex own_lock_;
};

/// The game's base address plus the offset of `id`.
std::uint64_t id2address(std::uint64_t id);

}  // namespace REL
