#pragma once

#include "win32.h"

/// Start-up information that hands a child this process's standard input,
/// output and error, so what it prints lands where this process's output goes.
inline STARTUPINFOW startup_with_standard_handles() {
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  return startup;
}
