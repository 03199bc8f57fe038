#include "Watcher.h"

#include <cstdio>
#include <string>

#include "Handle.h"
#include "StandardHandles.h"
#include "Timeline.h"
#include "win32.h"

namespace {

// The mapping the watcher shares with the game process: the quit clock's start,
// then the game's mark that it started.
struct WatchedGame {
  std::int64_t quit_start;
  std::int64_t started;
};

WatchedGame* map_watched(HANDLE mapping) {
  return static_cast<WatchedGame*>(::MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(WatchedGame)));
}

}  // namespace

unsigned long watch_game() {
  SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
  const Handle mapping{
      ::CreateFileMappingW(INVALID_HANDLE_VALUE, &inheritable, PAGE_READWRITE, 0, sizeof(WatchedGame), nullptr)};
  volatile WatchedGame* watched = mapping.get() == nullptr ? nullptr : map_watched(mapping.get());
  if (watched == nullptr) {
    std::printf("game: error: no shared quit clock (code %lu)\n", ::GetLastError());
    return 3;
  }

  std::wstring command = ::GetCommandLineW();
  command += L" --quit-clock " + std::to_wstring(reinterpret_cast<std::uintptr_t>(mapping.get()));
  STARTUPINFOW startup = startup_with_standard_handles();
  std::fflush(stdout);
  // Wine now and then refuses a start on a busy machine: CreateProcess fails
  // (ERROR_INTERNAL_ERROR, say), or the process ends before any of its code ran
  // ("wine: failed to map the shared user data"). The same start a moment
  // later goes through. A program that isn't there is no such refusal.
  constexpr int attempts = 5;
  DWORD exit_code = 0;
  std::int64_t end = 0;
  for (int attempt = 1;; ++attempt) {
    PROCESS_INFORMATION game{};
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &game)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || attempt == attempts) {
        std::printf("game: error: the game process could not be started (code %lu)\n", error);
        return 3;
      }
      ::Sleep(100 * attempt);
      continue;
    }
    const Handle process{game.hProcess};
    const Handle thread{game.hThread};
    ::WaitForSingleObject(game.hProcess, INFINITE);
    end = timeline::now();
    ::GetExitCodeProcess(game.hProcess, &exit_code);
    if (watched->started != 0 || attempt == attempts) {
      break;
    }
    std::printf(
        "game: the game process ended before it started (exit code %lu), as Wine refuses a start now and "
        "then; it is started again\n",
        exit_code);
    std::fflush(stdout);
    ::Sleep(100 * attempt);
  }
  if (watched->started == 0) {
    std::printf("game: error: the game process did not start in %d attempts\n", attempts);
  } else if (watched->quit_start != 0) {
    std::printf("game: [+%8.1f ms] process end, exit code %lu\n", timeline::milliseconds(watched->quit_start, end),
                exit_code);
  } else {
    std::printf("game: process end before any quit, exit code %lu\n", exit_code);
  }
  std::fflush(stdout);
  ::UnmapViewOfFile(const_cast<WatchedGame*>(watched));
  return exit_code;
}

void mark_game_started(std::uintptr_t handle) {
  if (auto* watched = map_watched(reinterpret_cast<HANDLE>(handle))) {
    watched->started = 1;
    ::UnmapViewOfFile(watched);
  }
}

std::int64_t* attach_quit_clock(std::uintptr_t handle) {
  WatchedGame* watched = map_watched(reinterpret_cast<HANDLE>(handle));
  return watched == nullptr ? nullptr : &watched->quit_start;
}
