#pragma once

// The one way the project's sources include the Windows headers.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

/// The image this code is linked into (the plug-in DLL, or a test program).
extern "C" IMAGE_DOS_HEADER __ImageBase;
inline HMODULE own_module() noexcept { return reinterpret_cast<HMODULE>(&__ImageBase); }
