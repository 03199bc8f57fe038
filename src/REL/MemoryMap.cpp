#include "REL/ID.h"
#include "win32.h"

namespace REL::database {

bool memory_map::map(std::uint32_t access, std::uint64_t size) {
  view_ = ::MapViewOfFile(handle_, access, 0, 0, static_cast<SIZE_T>(size));
  if (view_ == nullptr) {
    error_ = ::GetLastError();
    ::CloseHandle(handle_);
    handle_ = nullptr;
  }
  return view_ != nullptr;
}

bool memory_map::open(const std::wstring& name, std::uint64_t size) {
  release();
  // Reading is all a table made elsewhere is for; it may even be read-only.
  handle_ = ::OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str());
  if (handle_ == nullptr) {
    error_ = ::GetLastError();
    name_failed_ = true;
    return false;
  }
  return map(FILE_MAP_READ, size);
}

bool memory_map::create(const std::wstring& name, std::uint64_t size) {
  release();
  handle_ = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, static_cast<DWORD>(size >> 32),
                                 static_cast<DWORD>(size), name.c_str());
  if (handle_ == nullptr) {
    error_ = ::GetLastError();
    name_failed_ = true;
    return false;
  }
  created_ = ::GetLastError() != ERROR_ALREADY_EXISTS;
  return map(FILE_MAP_READ | FILE_MAP_WRITE, size);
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
  created_ = false;
  error_ = 0;
  name_failed_ = false;
}

}  // namespace REL::database
