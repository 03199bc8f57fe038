#include "Watcher.h"

#include <cstdio>
#include <string>

#include "Handle.h"
#include "StandardHandles.h"
#include "Timeline.h"
#include "win32.h"

unsigned long watch_game() {
  SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
  const Handle mapping{
      ::CreateFileMappingW(INVALID_HANDLE_VALUE, &inheritable, PAGE_READWRITE, 0, sizeof(std::int64_t), nullptr)};
  auto* quit_start = mapping.get() == nullptr ? nullptr
                                              : static_cast<volatile std::int64_t*>(::MapViewOfFile(
                                                    mapping.get(), FILE_MAP_ALL_ACCESS, 0, 0, sizeof(std::int64_t)));
  if (quit_start == nullptr) {
    std::printf("game: error: no shared quit clock (code %lu)\n", ::GetLastError());
    return 3;
  }

  std::wstring command = ::GetCommandLineW();
  command += L" --quit-clock " + std::to_wstring(reinterpret_cast<std::uintptr_t>(mapping.get()));
  STARTUPINFOW startup = startup_with_standard_handles();
  PROCESS_INFORMATION game{};
  std::fflush(stdout);
  // Wine now and then refuses a start with ERROR_INTERNAL_ERROR on a busy
  // machine; the same start a moment later goes through.
  constexpr int attempts = 5;
  for (int attempt = 1;; ++attempt) {
    if (::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &game)) {
      break;
    }
    const DWORD error = ::GetLastError();
    if (error != ERROR_INTERNAL_ERROR || attempt == attempts) {
      std::printf("game: error: the game process could not be started (code %lu)\n", error);
      return 3;
    }
    ::Sleep(100);
  }
  const Handle process{game.hProcess};
  const Handle thread{game.hThread};
  ::WaitForSingleObject(game.hProcess, INFINITE);
  const std::int64_t end = timeline::now();

  DWORD exit_code = 0;
  ::GetExitCodeProcess(game.hProcess, &exit_code);
  if (*quit_start != 0) {
    std::printf("game: [+%8.1f ms] process end, exit code %lu\n", timeline::milliseconds(*quit_start, end), exit_code);
  } else {
    std::printf("game: process end before any quit, exit code %lu\n", exit_code);
  }
  std::fflush(stdout);
  ::UnmapViewOfFile(const_cast<std::int64_t*>(quit_start));
  return exit_code;
}

std::int64_t* attach_quit_clock(std::uintptr_t handle) {
  return static_cast<std::int64_t*>(
      ::MapViewOfFile(reinterpret_cast<HANDLE>(handle), FILE_MAP_ALL_ACCESS, 0, 0, sizeof(std::int64_t)));
}
