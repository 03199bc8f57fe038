// GoogleTest starts a death test's child from the narrow path of its own
// program (GetModuleFileNameA) in the narrow working directory it started in.
// In a checkout whose path the active code page can't spell, neither names a
// folder, and every death test fails to start. Each test program therefore
// starts in the short form of its working directory, and answers the question
// for its own path with its short path; the system spells both in ASCII. And
// Wine now and then refuses a start with ERROR_INTERNAL_ERROR on a busy
// machine, which a second try a moment later gets past: death tests try again.

#include <gtest/gtest.h>

#include <string>

#include "ImportPatch.h"
#include "win32.h"

namespace {

bool spellable(const std::wstring& path) {
  BOOL lossy = FALSE;
  ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, path.c_str(), -1, nullptr, 0, nullptr, &lossy);
  return !lossy;
}

std::wstring short_form(const std::wstring& path) {
  std::wstring shortened(32768, L'\0');
  shortened.resize(::GetShortPathNameW(path.c_str(), shortened.data(), static_cast<DWORD>(shortened.size())));
  return shortened;
}

using path_query_t = DWORD WINAPI(HMODULE, LPSTR, DWORD);

path_query_t* system_query() {
  return reinterpret_cast<path_query_t*>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetModuleFileNameA")));
}

DWORD WINAPI narrow_self_path(HMODULE module, LPSTR buffer, DWORD size) {
  if (module == nullptr && size > 0) {
    std::wstring wide(32768, L'\0');
    wide.resize(::GetModuleFileNameW(nullptr, wide.data(), static_cast<DWORD>(wide.size())));
    const std::wstring shortened = spellable(wide) ? L"" : short_form(wide);
    if (!shortened.empty()) {
      const int length = ::WideCharToMultiByte(CP_ACP, 0, shortened.c_str(), -1, buffer, static_cast<int>(size),
                                               nullptr, nullptr);
      if (length > 0) {
        return static_cast<DWORD>(length - 1);
      }
    }
  }
  return system_query()(module, buffer, size);
}

using process_start_t = BOOL WINAPI(LPCSTR, LPSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD, LPVOID,
                                     LPCSTR, LPSTARTUPINFOA, LPPROCESS_INFORMATION);

BOOL WINAPI start_process_again_if_refused(LPCSTR application, LPSTR command_line, LPSECURITY_ATTRIBUTES process,
                                           LPSECURITY_ATTRIBUTES thread, BOOL inherit, DWORD flags, LPVOID environment,
                                           LPCSTR directory, LPSTARTUPINFOA startup, LPPROCESS_INFORMATION started) {
  static auto* const system_start = reinterpret_cast<process_start_t*>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "CreateProcessA")));
  constexpr int attempts = 5;
  for (int attempt = 1;; ++attempt) {
    if (system_start(application, command_line, process, thread, inherit, flags, environment, directory, startup,
                     started)) {
      return TRUE;
    }
    if (::GetLastError() != ERROR_INTERNAL_ERROR || attempt == attempts) {
      return FALSE;
    }
    ::Sleep(100);
  }
}

bool start_in_a_spellable_folder() {
  std::wstring folder(32768, L'\0');
  folder.resize(::GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data()));
  const std::wstring shortened = spellable(folder) ? L"" : short_form(folder);
  if (!shortened.empty()) {
    ::SetCurrentDirectoryW(shortened.c_str());
  }
  return patch_import(own_module(), "KERNEL32.dll", "GetModuleFileNameA",
                      reinterpret_cast<const void*>(&narrow_self_path)) &&
         patch_import(own_module(), "KERNEL32.dll", "CreateProcessA",
                      reinterpret_cast<const void*>(&start_process_again_if_refused));
}

// Before any test runs, in the death tests' children as well.
const bool installed = start_in_a_spellable_folder();

}  // namespace
