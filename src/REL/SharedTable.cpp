#include "SharedTable.h"

#include <fmt/format.h>

#include <system_error>

#include "SFSE/Text.h"

namespace REL::detail {

namespace {

// "Velstrnd", "filling" and "whole" as little-endian text.
constexpr std::uint64_t stamp_tag = 0x646E7274736C6556;
constexpr std::uint64_t filling_word = 0x00676E696C6C6966;
constexpr std::uint64_t whole_word = 0x000000656C6F6877;

std::string system_error_text(DWORD code) {
  return fmt::format("system error {} ({})", code, std::system_category().message(static_cast<int>(code)));
}

constexpr const char* still_filling_reason = "another game process was still filling it after {} ms";

table_stamp* stamp_in(const database::memory_map& map, std::uint64_t entries_size) {
  if (map.view() == nullptr || map.view_size() < entries_size + stamp_size) {
    return nullptr;
  }
  return reinterpret_cast<table_stamp*>(static_cast<std::byte*>(map.view()) + entries_size);
}

// Whether an open of a name found something there: the object it opened
// (closed again at once), or another kind of object that holds the name.
bool found_held(HANDLE opened) {
  if (opened != nullptr) {
    ::CloseHandle(opened);
    return true;
  }
  return ::GetLastError() != ERROR_FILE_NOT_FOUND;
}

bool name_held(const std::wstring& name) { return found_held(::OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str())); }

bool marker_exists(const std::wstring& marker_name) {
  return found_held(::OpenMutexW(SYNCHRONIZE, FALSE, marker_name.c_str()));
}

// Why a mapping that could not be opened, created or mapped can't serve.
std::string mapping_failure(const database::memory_map& map, std::uint64_t size, bool creating) {
  constexpr const char* not_a_mapping_reason = "its name is held by an object that is not a mapping: {}";
  constexpr const char* unopenable_reason = "it can't be opened: {}";
  constexpr const char* uncreatable_reason = "it can't be created: {}";
  constexpr const char* unmappable_reason = "it can't be mapped for reading: {}";
  constexpr const char* too_small_reason = "it is too small for the address library's entries: {} bytes, not {}";
  const std::string error = system_error_text(map.error());
  if (!map.name_failed()) {
    if (map.smaller_size() != 0 && map.smaller_size() < size) {
      return fmt::format(too_small_reason, map.smaller_size(), size);
    }
    return fmt::format(unmappable_reason, error);
  }
  if (map.error() == ERROR_INVALID_HANDLE) {
    return fmt::format(not_a_mapping_reason, error);  // a mutex, an event and so on
  }
  return creating ? fmt::format(uncreatable_reason, error) : fmt::format(unopenable_reason, error);
}

std::optional<std::string> marker_refusal(filling_marker::taken taken, const filling_marker& marker,
                                          const std::wstring& marker_name) {
  switch (taken) {
    case filling_marker::taken::held:
    case filling_marker::taken::held_after_abandon:
      return std::nullopt;
    case filling_marker::taken::timed_out:
      return fmt::format(still_filling_reason, filler_wait_ms);
    case filling_marker::taken::held_elsewhere: {
      constexpr const char* held_elsewhere_reason =
          "its marker {} is held by another program, and no table of its name was made within {} ms";
      return fmt::format(held_elsewhere_reason, SFSE::to_utf8(marker_name).value_or("?"), marker_grace_ms);
    }
    case filling_marker::taken::failed:
      break;
  }
  constexpr const char* marker_failed_reason = "its marker {} can't be created: {}";
  return fmt::format(marker_failed_reason, SFSE::to_utf8(marker_name).value_or("?"), system_error_text(marker.error()));
}

// A Velstrand stamps its table before its first entry: one killed in between
// leaves a mapping of this table's size with no entry in it. Anything else
// with no stamp, a table begun (an older release's) or a mapping of another
// size (another library's table, whose room after these entries is its own),
// is never written into.
bool untouched_table_of_this_size(const database::memory_map& map, std::uint64_t size) {
  SYSTEM_INFO system{};
  ::GetSystemInfo(&system);
  const std::uint64_t page = system.dwPageSize == 0 ? 4096 : system.dwPageSize;
  const std::uint64_t pages = (size + stamp_size + page - 1) / page * page;
  const auto* const first = static_cast<const database::entry_t*>(map.view());
  return map.size_of_whole() == pages && *first == database::entry_t{};
}

constexpr const char* unknown_unfinished_reason =
    "it was left unfinished by a game process that ended, and carries no word of the file it was made from";

// A table with no stamp that a Velstrand found left unfinished: an event of its
// name, which that plug-in keeps for as long as its game runs, tells the games
// that come later, to whom the marker is no longer abandoned.
std::wstring left_unfinished_name(const std::wstring& table_name) { return table_name + L"-LeftUnfinished"; }

void say_left_unfinished(const std::wstring& table_name) {
  // Never closed: the word lasts as long as this game.
  ::CreateEventW(nullptr, TRUE, TRUE, left_unfinished_name(table_name).c_str());
}

bool said_left_unfinished(const std::wstring& table_name) {
  const HANDLE event = ::OpenEventW(SYNCHRONIZE, FALSE, left_unfinished_name(table_name).c_str());
  if (event != nullptr) {
    ::CloseHandle(event);
    return true;
  }
  return false;
}

constexpr const char* another_file_reason =
    "another game process made it from another address library file than this game's";

// A table found by name, judged with the marker held: whole by its filler's
// word, or left unfinished by a Velstrand that read the same file, and filled
// anew here before anyone else is let in. Nothing is ever written into a table
// whose stamp doesn't say it is this file's: its room may be another library's.
shared_table judge_under_marker(database::memory_map& map, const std::wstring& name, std::uint64_t size,
                                const file_identity& file, bool abandoned) {
  const table_state state = stamp_of(map, size, file);
  if (state == table_state::unstamped && !abandoned && said_left_unfinished(name)) {
    return {.unusable = unknown_unfinished_reason};
  }
  if (state == table_state::whole || (state == table_state::unstamped && !abandoned)) {
    return {.stamped = state == table_state::whole, .unusable = std::nullopt};
  }
  if (state == table_state::another_file) {
    return {.unusable = another_file_reason};
  }
  if (state == table_state::unstamped && !untouched_table_of_this_size(map, size)) {
    // Only the first waiter is told the marker was abandoned: the word that
    // this table was left unfinished is passed on to the others.
    say_left_unfinished(name);
    return {.unusable = unknown_unfinished_reason};
  }
  // Readers that took it earlier read through their own views what is written now.
  if (!map.open(name, size, stamp_size, database::memory_map::access::read_write)) {
    constexpr const char* unwritable_reason = "it was left unfinished, and can't be opened for writing: {}";
    return {.unusable = fmt::format(unwritable_reason, system_error_text(map.error()))};
  }
  stamp(map, size, file, table_state::filling);  // so that a refill killed in turn is refilled too
  return {.fill_here = true, .left_unfinished = true, .stamped = true, .unusable = std::nullopt};
}

// A table found by name: whole by its filler's word, or waited for under the
// marker of the Velstrand that fills it, or left unfinished.
shared_table take_found_table(database::memory_map& map, const std::wstring& name, std::uint64_t size,
                              const file_identity& file, filling_marker& marker) {
  const table_state state = stamp_of(map, size, file);
  const std::wstring marker_name = IDDatabase::filling_marker_name(name);
  if (state == table_state::whole) {
    return {.stamped = true, .unusable = std::nullopt};
  }
  if (state == table_state::another_file) {
    return {.unusable = another_file_reason};
  }
  if (state == table_state::unstamped && said_left_unfinished(name)) {
    return {.unusable = unknown_unfinished_reason};
  }
  if (state == table_state::unstamped && !marker_exists(marker_name)) {
    return {};  // no one is filling it, or its maker marks nothing
  }
  const auto taken = marker.take(marker_name);
  if (taken == filling_marker::taken::timed_out && stamp_of(map, size, file) == table_state::unstamped) {
    // A Velstrand stamps its table the moment it makes it: a marker held this
    // long over a table with no stamp is another program's, or a game
    // process's stopped in that moment; which, can't be told.
    constexpr const char* held_elsewhere_reason =
        "its marker {} is held by another program, or by a game process that has not stamped the table, after {} ms";
    return {.unusable = fmt::format(held_elsewhere_reason, SFSE::to_utf8(marker_name).value_or("?"), filler_wait_ms)};
  }
  if (auto refusal = marker_refusal(taken, marker, marker_name)) {
    return {.unusable = std::move(refusal)};
  }
  return judge_under_marker(map, name, size, file, taken == filling_marker::taken::held_after_abandon);
}

}  // namespace

table_state stamp_of(const database::memory_map& map, std::uint64_t entries_size, const file_identity& file) {
  const table_stamp* const stamp = stamp_in(map, entries_size);
  if (stamp == nullptr || stamp->tag.load(std::memory_order_acquire) != stamp_tag) {
    return table_state::unstamped;
  }
  if (!(stamp->file == file)) {
    return table_state::another_file;
  }
  return stamp->state.load(std::memory_order_acquire) == whole_word ? table_state::whole : table_state::filling;
}

void stamp(database::memory_map& map, std::uint64_t entries_size, const file_identity& file, table_state state) {
  table_stamp* const stamp = stamp_in(map, entries_size);
  if (stamp == nullptr) {
    return;
  }
  // The file and the word before the tag: a reader that sees the tag sees them
  // too. The release makes every entry written before "whole" seen with it.
  stamp->file = file;
  stamp->state.store(state == table_state::whole ? whole_word : filling_word, std::memory_order_release);
  stamp->tag.store(stamp_tag, std::memory_order_release);
}

filling_marker::taken filling_marker::take(const std::wstring& name, const std::wstring* table_name) {
  handle_ = ::CreateMutexW(nullptr, TRUE, name.c_str());
  if (handle_ == nullptr) {
    error_ = ::GetLastError();
    return taken::failed;
  }
  if (::GetLastError() != ERROR_ALREADY_EXISTS) {
    held_ = true;
    return taken::held;
  }
  DWORD waited = ::WaitForSingleObject(handle_, table_name == nullptr ? filler_wait_ms : marker_grace_ms);
  if (waited == WAIT_TIMEOUT && table_name != nullptr) {
    if (!name_held(*table_name)) {
      return taken::held_elsewhere;
    }
    waited = ::WaitForSingleObject(handle_, filler_wait_ms - marker_grace_ms);
  }
  switch (waited) {
    case WAIT_OBJECT_0:
      held_ = true;
      return taken::held;
    case WAIT_ABANDONED:
      held_ = true;
      return taken::held_after_abandon;
    case WAIT_TIMEOUT:
      return taken::timed_out;
    default:
      error_ = ::GetLastError();
      return taken::failed;
  }
}

void filling_marker::release() noexcept {
  if (held_) {
    ::ReleaseMutex(handle_);
    held_ = false;
  }
  if (handle_ != nullptr) {
    ::CloseHandle(handle_);
    handle_ = nullptr;
  }
}

shared_table take_shared_table(database::memory_map& map, const std::wstring& name, std::uint64_t size,
                               const file_identity& file, filling_marker& marker) {
  if (map.open(name, size, stamp_size)) {
    return take_found_table(map, name, size, file, marker);
  }
  if (map.error() != ERROR_FILE_NOT_FOUND) {
    return {.unusable = mapping_failure(map, size, false)};
  }
  // The marker is held before the mapping is made: a reader that finds a table
  // of ours by name then always finds the marker too, held until the table is
  // whole.
  const std::wstring marker_name = IDDatabase::filling_marker_name(name);
  const auto taken = marker.take(marker_name, &name);
  if (auto refusal = marker_refusal(taken, marker, marker_name)) {
    return {.unusable = std::move(refusal)};
  }
  // Whoever held the marker before may have made the table meanwhile.
  if (map.open(name, size, stamp_size)) {
    return judge_under_marker(map, name, size, file, taken == filling_marker::taken::held_after_abandon);
  }
  if (map.error() != ERROR_FILE_NOT_FOUND) {
    return {.unusable = mapping_failure(map, size, false)};
  }
  if (!map.create(name, size, stamp_size)) {
    return {.unusable = mapping_failure(map, size, true)};
  }
  if (!map.created()) {
    return {};  // a plug-in that marks nothing made it since: that one's to fill
  }
  stamp(map, size, file, table_state::filling);
  return {.fill_here = true, .stamped = true, .unusable = std::nullopt};
}

}  // namespace REL::detail
