#pragma once

// The address table shared among game processes by a named mapping: found, or
// made and marked while this plug-in fills it, or filled anew when the game
// process that began it ended first.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "REL/ID.h"
#include "win32.h"

namespace REL::detail {

// How long a plug-in waits for another game process to finish the shared table:
// a fill takes milliseconds, so only a stuck process takes this long, and the
// game then starts without that table.
constexpr DWORD filler_wait_ms = 3000;
// A filler makes the table right after it takes the marker: a marker held this
// long with no table of its name is another program's.
constexpr DWORD marker_grace_ms = 75;

// The filler's own word on its table, in the bytes after the entries that only
// a Velstrand maps: "filling" before the first entry, "whole" once the table
// is sorted, and which file it was made from. It lives as long as the mapping,
// so a table whose filler was killed says so to every later game, whoever else
// holds the mapping. Other plug-ins map the entries alone and never see it; a
// mapping without it was made by another framework's plug-in, and is taken as
// it is.
using file_identity = database::istream_t::file_identity;

struct table_stamp {
  std::atomic<std::uint64_t> tag;
  std::atomic<std::uint64_t> state;
  file_identity file;
};
static_assert(sizeof(table_stamp) == 40);
constexpr std::uint64_t stamp_size = sizeof(table_stamp);

// A table made from another file than `file` (another game folder's library,
// or this one's rewritten since) is another game's: never used, never written.
enum class table_state { unstamped, filling, whole, another_file };

// What the stamp after `entries_size` bytes of the view says of a table of `file`.
table_state stamp_of(const database::memory_map& map, std::uint64_t entries_size, const file_identity& file);
// Stamps a table of this plug-in's making, from `file`, as filling, or as whole.
void stamp(database::memory_map& map, std::uint64_t entries_size, const file_identity& file, table_state state);

// The mutex a Velstrand holds from before it makes the shared mapping until the
// table in it is filled and sorted. Other frameworks' plug-ins know nothing of
// it: their tables carry none, and are taken as they are.
class filling_marker {
 public:
  enum class taken { held, held_after_abandon, timed_out, held_elsewhere, failed };

  filling_marker() = default;
  filling_marker(const filling_marker&) = delete;
  filling_marker& operator=(const filling_marker&) = delete;
  ~filling_marker() { release(); }

  // Creates the marker held; when another game process has it, waits for that
  // one to let go, a while at most. With `table_name`, no table of that name
  // was there: a holder that makes none within the grace is another program.
  taken take(const std::wstring& name, const std::wstring* table_name = nullptr);
  void release() noexcept;

  [[nodiscard]] DWORD error() const noexcept { return error_; }

 private:
  HANDLE handle_ = nullptr;
  bool held_ = false;
  DWORD error_ = 0;
};

struct shared_table {
  bool fill_here = false;               // this plug-in fills it, holding the marker until it is whole
  bool left_unfinished = false;         // another game process began it and ended before it was whole
  bool stamped = false;                 // a Velstrand made it, and says whether it is whole
  std::optional<std::string> unusable;  // why it can't serve
};

// Opens the shared table of `file`'s entries, or makes it, holding `marker` while it is filled.
shared_table take_shared_table(database::memory_map& map, const std::wstring& name, std::uint64_t size,
                               const file_identity& file, filling_marker& marker);

}  // namespace REL::detail
