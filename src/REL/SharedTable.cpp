#include "SharedTable.h"

#include <fmt/format.h>

#include <system_error>

#include "SFSE/Text.h"

namespace REL::detail {

namespace {

std::string system_error_text(DWORD code) {
  return fmt::format("system error {} ({})", code, std::system_category().message(static_cast<int>(code)));
}

constexpr const char* abandoned_reason = "the game process that was filling it ended before it was whole";
constexpr const char* still_filling_reason = "another game process was still filling it after {} ms";

// Why a table found by name is not whole, or nothing when it is: a Velstrand
// that is still filling it holds its marker, and is waited for a while.
std::optional<std::string> wait_until_whole(const std::wstring& marker_name) {
  const HANDLE marker = ::OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, marker_name.c_str());
  if (marker == nullptr) {
    return std::nullopt;  // no one is filling it, or its maker marks nothing
  }
  std::optional<std::string> reason;
  switch (::WaitForSingleObject(marker, filler_wait_ms)) {
    case WAIT_OBJECT_0:
      ::ReleaseMutex(marker);
      break;
    case WAIT_ABANDONED:
      ::ReleaseMutex(marker);
      reason = abandoned_reason;
      break;
    case WAIT_TIMEOUT:
      reason = fmt::format(still_filling_reason, filler_wait_ms);
      break;
    default: {
      constexpr const char* wait_failed_reason = "waiting for the game process filling it failed: {}";
      reason = fmt::format(wait_failed_reason, system_error_text(::GetLastError()));
    }
  }
  ::CloseHandle(marker);
  return reason;
}

// Why a mapping that could not be opened, created or mapped can't serve.
std::string mapping_failure(const database::memory_map& map, bool creating) {
  constexpr const char* not_a_mapping_reason = "its name is held by an object that is not a mapping: {}";
  constexpr const char* unopenable_reason = "it can't be opened: {}";
  constexpr const char* uncreatable_reason = "it can't be created: {}";
  constexpr const char* unmappable_reason = "it can't be mapped for reading: {}";
  const std::string error = system_error_text(map.error());
  if (!map.name_failed()) {
    return fmt::format(unmappable_reason, error);  // a smaller mapping, say
  }
  if (map.error() == ERROR_INVALID_HANDLE) {
    return fmt::format(not_a_mapping_reason, error);  // a mutex, an event and so on
  }
  return creating ? fmt::format(uncreatable_reason, error) : fmt::format(unopenable_reason, error);
}

}  // namespace

shared_table take_shared_table(database::memory_map& map, const std::wstring& name, std::uint64_t size,
                               filling_marker& marker) {
  if (map.open(name, size)) {
    return {.unusable = wait_until_whole(IDDatabase::filling_marker_name(name))};
  }
  if (map.error() != ERROR_FILE_NOT_FOUND) {
    return {.unusable = mapping_failure(map, false)};
  }
  // The marker is held before the mapping is made: a reader that finds a table
  // of ours by name then always finds the marker too, held until the table is
  // whole. Marking after making would leave a moment in which a reader finds
  // the table but no marker, and takes a table not yet filled for a whole one.
  const std::wstring marker_name = IDDatabase::filling_marker_name(name);
  bool abandoned = false;
  switch (marker.take(marker_name)) {
    case filling_marker::taken::held:
      break;
    case filling_marker::taken::held_after_abandon:
      abandoned = true;
      break;
    case filling_marker::taken::timed_out:
      return {.unusable = fmt::format(still_filling_reason, filler_wait_ms)};
    case filling_marker::taken::failed: {
      constexpr const char* marker_failed_reason = "its marker {} can't be created: {}";
      return {.unusable = fmt::format(marker_failed_reason, SFSE::to_utf8(marker_name).value_or("?"),
                                      system_error_text(marker.error()))};
    }
  }
  // Whoever held the marker before may have made the table meanwhile.
  if (map.open(name, size)) {
    return {.unusable = abandoned ? std::optional<std::string>(abandoned_reason) : std::nullopt};
  }
  if (map.error() != ERROR_FILE_NOT_FOUND) {
    return {.unusable = mapping_failure(map, false)};
  }
  if (!map.create(name, size)) {
    return {.unusable = mapping_failure(map, true)};
  }
  // Not made here when a plug-in that marks nothing made it since: that one's to fill.
  return {.made_here = map.created(), .unusable = std::nullopt};
}

}  // namespace REL::detail
