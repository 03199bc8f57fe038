// GoogleTest starts a death test's child from the narrow path of its own
// program (GetModuleFileNameA). In a checkout whose path the active code page
// can't spell, that path names no file and every death test fails to start.
// Each test program answers that question with its short path instead, which
// the system spells in ASCII, and otherwise as the system does.

#include <gtest/gtest.h>

#include <string>

#include "ImportPatch.h"
#include "win32.h"

namespace {

using path_query_t = DWORD WINAPI(HMODULE, LPSTR, DWORD);

path_query_t* system_query() {
  return reinterpret_cast<path_query_t*>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetModuleFileNameA")));
}

DWORD WINAPI narrow_self_path(HMODULE module, LPSTR buffer, DWORD size) {
  if (module == nullptr && size > 0) {
    std::wstring wide(32768, L'\0');
    wide.resize(::GetModuleFileNameW(nullptr, wide.data(), static_cast<DWORD>(wide.size())));
    BOOL lossy = FALSE;
    ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), -1, nullptr, 0, nullptr, &lossy);
    std::wstring shortened(32768, L'\0');
    if (lossy && ::GetShortPathNameW(wide.c_str(), shortened.data(), static_cast<DWORD>(shortened.size())) != 0) {
      const int length = ::WideCharToMultiByte(CP_ACP, 0, shortened.c_str(), -1, buffer, static_cast<int>(size),
                                               nullptr, nullptr);
      if (length > 0) {
        return static_cast<DWORD>(length - 1);
      }
    }
  }
  return system_query()(module, buffer, size);
}

// Installed before any test runs, in the death tests' children as well.
const bool installed = patch_import(own_module(), "KERNEL32.dll", "GetModuleFileNameA",
                                    reinterpret_cast<const void*>(&narrow_self_path));

}  // namespace
