#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "REL/AddressLibrary.h"
#include "REL/Version.h"

namespace REL {

namespace database {

/// The hold on a named shared mapping: its handle and its mapped view.
class memory_map {
 public:
  memory_map() = default;
  memory_map(const memory_map&) = delete;
  memory_map& operator=(const memory_map&) = delete;
  ~memory_map() { release(); }

  /// Maps an existing mapping of that name; true when a view is held.
  bool open(const std::wstring& name, std::uint64_t size);
  /// Opens the mapping of that name, or creates it on the paging file; true when a view is held.
  bool create(const std::wstring& name, std::uint64_t size);
  void release() noexcept;

  [[nodiscard]] void* view() const noexcept { return view_; }

 private:
  void* handle_ = nullptr;
  void* view_ = nullptr;
};

/// Decodes the entry stream into a table just mapped and sorts it by ID. The
/// table's pages fault in on a worker of the call's own meanwhile, joined before
/// it returns; without a thread to spare the call does it all itself.
unpack_result fill_fresh_table(istream_t& stream, std::uint32_t pointer_size, std::span<entry_t> table);

}  // namespace database

/// The address library of the running game: IDs to offsets from the game's base,
/// loaded once per process and shared with other plug-ins by a named mapping.
class IDDatabase {
 public:
  enum platform_code : std::int32_t { unknown = -1, steam = 0, store = 1 };

  /// The process-wide database, loaded on first use. Ends the process when the
  /// address library is missing or doesn't fit the game.
  static IDDatabase& instance();

  /// The offset of `id`; ends the process when the table doesn't hold it.
  [[nodiscard]] std::uint64_t id2offset(std::uint64_t id) const;

  /// Where the game's address library lies: the working directory's
  /// Data\SFSE\Plugins\versionlib-<version>[-1].bin. Also detects the platform.
  std::wstring addresslib_filename();

  /// Reads the file, or the existing shared mapping, into the table.
  bool load_file(std::wstring_view path, const Version& version);

  /// The name of the shared mapping for a game version and platform.
  static std::wstring mapping_name(const Version& version, std::int32_t platform);

  [[nodiscard]] std::int32_t platform() const noexcept { return platform_; }
  [[nodiscard]] std::span<const database::entry_t> table() const noexcept { return {table_, count_}; }

  IDDatabase(const IDDatabase&) = delete;
  IDDatabase& operator=(const IDDatabase&) = delete;

 private:
  IDDatabase() = default;

  /// Decodes the entry stream into the table and sorts it.
  void unpack_file(database::istream_t& stream, const database::header_t& header);

  database::memory_map map_;
  database::entry_t* table_ = nullptr;
  std::uint64_t count_ = 0;
  std::int32_t platform_ = unknown;
  std::atomic<bool> loaded_ = false;
  std::mutex load_lock_;
};

/// The game's base address plus the offset of `id`.
std::uint64_t id2address(std::uint64_t id);

}  // namespace REL
