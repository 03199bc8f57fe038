#pragma once

// The address table shared among game processes by a named mapping: found, or
// made and marked while this plug-in fills it.

#include <optional>
#include <string>

#include "REL/ID.h"
#include "win32.h"

namespace REL::detail {

// How long a plug-in waits for another game process to finish the shared table:
// a fill takes milliseconds, so only a stuck process takes this long, and the
// game then starts without that table.
constexpr DWORD filler_wait_ms = 3000;

// The mutex a Velstrand holds from before it makes the shared mapping until the
// table in it is filled and sorted. Other frameworks' plug-ins know nothing of
// it: their tables carry none, and are taken as they are.
class filling_marker {
 public:
  enum class taken { held, held_after_abandon, timed_out, failed };

  filling_marker() = default;
  filling_marker(const filling_marker&) = delete;
  filling_marker& operator=(const filling_marker&) = delete;
  ~filling_marker() { release(); }

  // Creates the marker held; when another game process has it, waits for that
  // one to let go, a while at most.
  taken take(const std::wstring& name) {
    handle_ = ::CreateMutexW(nullptr, TRUE, name.c_str());
    if (handle_ == nullptr) {
      error_ = ::GetLastError();
      return taken::failed;
    }
    if (::GetLastError() != ERROR_ALREADY_EXISTS) {
      held_ = true;
      return taken::held;
    }
    switch (::WaitForSingleObject(handle_, filler_wait_ms)) {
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

  void release() noexcept {
    if (held_) {
      ::ReleaseMutex(handle_);
      held_ = false;
    }
    if (handle_ != nullptr) {
      ::CloseHandle(handle_);
      handle_ = nullptr;
    }
  }

  [[nodiscard]] DWORD error() const noexcept { return error_; }

 private:
  HANDLE handle_ = nullptr;
  bool held_ = false;
  DWORD error_ = 0;
};

struct shared_table {
  bool made_here = false;               // this plug-in fills it, holding the marker until it is whole
  std::optional<std::string> unusable;  // why it can't serve
};

// Opens the shared table, or makes it, holding `marker` while it is filled.
shared_table take_shared_table(database::memory_map& map, const std::wstring& name, std::uint64_t size,
                               filling_marker& marker);

}  // namespace REL::detail
