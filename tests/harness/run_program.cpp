// Runs the program that the rest of its command line names, with this process's
// standard handles, then prints how that program ended as Windows reports it.
// Under Wine a crashed program's exit status, as seen from outside, can read 0;
// a Windows parent's GetExitCodeProcess sees the exception code.
#include <cstdio>
#include <string>

#include "StandardHandles.h"
#include "win32.h"

namespace {

// The command line without its first argument (this program), as the system gave it.
std::wstring rest_of_command_line() {
  const wchar_t* cursor = ::GetCommandLineW();
  bool quoted = false;
  for (; *cursor != L'\0' && (quoted || (*cursor != L' ' && *cursor != L'\t')); ++cursor) {
    if (*cursor == L'"') quoted = !quoted;
  }
  while (*cursor == L' ' || *cursor == L'\t') ++cursor;
  return cursor;
}

}  // namespace

int main() {
  std::wstring command = rest_of_command_line();
  if (command.empty()) {
    std::fputs("usage: run_program PROGRAM [ARGS...]\n", stderr);
    return 2;
  }
  STARTUPINFOW startup = startup_with_standard_handles();
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &started)) {
    std::fprintf(stderr, "run_program: the program could not be started: error %lu\n", ::GetLastError());
    return 2;
  }
  ::WaitForSingleObject(started.hProcess, INFINITE);
  DWORD exit_code = 0;
  ::GetExitCodeProcess(started.hProcess, &exit_code);
  ::CloseHandle(started.hThread);
  ::CloseHandle(started.hProcess);
  std::printf("run_program: exit code 0x%08lX\n", exit_code);
  std::fflush(stdout);
  return exit_code == 0 ? 0 : 1;
}
