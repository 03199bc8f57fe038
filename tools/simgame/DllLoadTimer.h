#pragma once

#include <string>
#include <vector>

/// With --time-dll-load: loads every DLL that the DLLs at `paths` import, then
/// times LoadLibraryW of each of them, in order, and prints one line for each:
///   host: LoadLibraryW took <ms> ms and loaded <n> module(s): <path>
/// where n counts the modules the call added to the process (1 when the DLL's
/// imports were all in before). False, with the reason printed, when a DLL's
/// import table can't be read or a load fails.
bool time_dll_loads(const std::vector<std::wstring>& paths);
