/*
 * Opens or creates a named block of shared memory and maps a view of it. Both ways in drop what
 * was held and end in map(), which leaves either a handle with its view or neither. After a
 * failure, the error fields keep what a caller needs to explain it until the next open, create or
 * release.
 */
#include "REL/ID.h"
#include "win32.h"

namespace REL::database {

namespace {

DWORD view_access(memory_map::access how) {
  return how == memory_map::access::read_write ? FILE_MAP_READ | FILE_MAP_WRITE : FILE_MAP_READ;
}

// A view of size 0 spans the whole mapping, however small.
std::uint64_t size_of_whole_mapping(HANDLE mapping, DWORD access) {
  void* const whole = ::MapViewOfFile(mapping, access, 0, 0, 0);
  if (whole == nullptr) {
    return 0;
  }
  MEMORY_BASIC_INFORMATION region{};
  // Counted in whole pages: a mapping of 5000 bytes gives 8192 with pages of 4096.
  const std::uint64_t size = ::VirtualQuery(whole, &region, sizeof(region)) == sizeof(region) ? region.RegionSize : 0;
  ::UnmapViewOfFile(whole);
  return size;
}

}  // namespace

bool memory_map::map(std::uint32_t access, std::uint64_t size, std::uint64_t room_after) {
  // A mapping made without the room after the size maps only as the size.
  if (room_after != 0) {
    // view_size_ records which attempt succeeded, and so whether there is room behind the entries
    // for a stamp.
    view_ = ::MapViewOfFile(handle_, access, 0, 0, static_cast<SIZE_T>(size + room_after));
    view_size_ = size + room_after;
  }
  if (view_ == nullptr) {
    view_ = ::MapViewOfFile(handle_, access, 0, 0, static_cast<SIZE_T>(size));
    view_size_ = size;
  }
  if (view_ == nullptr) {
    // Read first, as the calls below may overwrite it; measuring the mapping also needs the handle
    // still open.
    error_ = ::GetLastError();
    view_size_ = 0;
    smaller_size_ = size_of_whole_mapping(handle_, access);
    ::CloseHandle(handle_);
    handle_ = nullptr;
  }
  return view_ != nullptr;
}

std::uint64_t memory_map::size_of_whole() const {
  return handle_ == nullptr ? 0 : size_of_whole_mapping(handle_, FILE_MAP_READ);
}

bool memory_map::open(const std::wstring& name, std::uint64_t size, std::uint64_t room_after, access how) {
  // What is held goes once the name is opened anew: it may be the mapping's
  // last hold, and the mapping would go with it.
  const HANDLE opened = ::OpenFileMappingW(view_access(how), FALSE, name.c_str());
  // Saved at once: release() makes system calls of its own and clears error_.
  const DWORD error = ::GetLastError();
  release();
  handle_ = opened;
  if (handle_ == nullptr) {
    error_ = error;
    name_failed_ = true;
    return false;
  }
  return map(view_access(how), size, room_after);
}

bool memory_map::create(const std::wstring& name, std::uint64_t size, std::uint64_t room_after) {
  release();
  const std::uint64_t whole = size + room_after;
  handle_ = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, static_cast<DWORD>(whole >> 32),
                                 static_cast<DWORD>(whole), name.c_str());
  if (handle_ == nullptr) {
    error_ = ::GetLastError();
    name_failed_ = true;
    return false;
  }
  // For a name already in use the system hands back the existing mapping, with its old size, and
  // says so only through the last error, which map() may overwrite.
  created_ = ::GetLastError() != ERROR_ALREADY_EXISTS;
  return map(FILE_MAP_READ | FILE_MAP_WRITE, size, room_after);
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
  view_size_ = 0;
  created_ = false;
  error_ = 0;
  name_failed_ = false;
  smaller_size_ = 0;
}

}  // namespace REL::database
