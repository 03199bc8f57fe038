/*
 * Measures how long a plug-in's load spends in file, log and mapping calls, and how long a plain
 * zero fill takes for comparison. time_plugin_calls points the plug-in's imports at the timed_
 * wrappers; each wrapper makes the real call under a Stopwatch, which adds the elapsed time to one
 * field of `spent`. take_load_breakdown hands out those sums and resets them, so it has to be
 * called between two loads to keep their times apart.
 */
#include "LoadTimer.h"

#include <fcntl.h>
#include <io.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <thread>

#include "ImportPatch.h"
#include "REL/ID.h"

namespace {

// Plain sums without a lock: the wrappers add to them on whichever thread makes the call.
LoadBreakdown spent;

class Stopwatch {
 public:
  explicit Stopwatch(double& total) : total_(total), start_(now_milliseconds()) {}
  Stopwatch(const Stopwatch&) = delete;
  Stopwatch& operator=(const Stopwatch&) = delete;
  // Runs after the wrapper's return expression has been evaluated, so the timed call is included
  // although the watch is declared before it.
  ~Stopwatch() { total_ += now_milliseconds() - start_; }

 private:
  double& total_;
  double start_;
};

double& opening(const wchar_t* path) {
  // Sorts by path text alone: whatever contains ".log" counts as the log, and every other path
  // opened counts as the library.
  return std::wcsstr(path, L".log") != nullptr ? spent.log_file : spent.library_open;
}

// The library is opened through the runtime's descriptor call, the log through the system's.
int __cdecl timed_wopen(const wchar_t* path, int flags, ...) {
  int mode = 0;
  // The mode argument is passed only together with _O_CREAT; reading it without that flag would be
  // undefined behaviour.
  if ((flags & _O_CREAT) != 0) {
    va_list arguments;
    va_start(arguments, flags);
    mode = va_arg(arguments, int);
    va_end(arguments);
  }
  const Stopwatch watch(opening(path));
  return ::_wopen(path, flags, mode);
}

HANDLE WINAPI timed_create_file(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                DWORD disposition, DWORD attributes, HANDLE template_file) {
  const Stopwatch watch(opening(path));
  return ::CreateFileW(path, access, share, security, disposition, attributes, template_file);
}

int __cdecl timed_read(int descriptor, void* buffer, unsigned count) {
  const Stopwatch watch(spent.library_read);
  return ::_read(descriptor, buffer, count);
}

HANDLE WINAPI timed_create_mapping(HANDLE file, LPSECURITY_ATTRIBUTES security, DWORD protection, DWORD high, DWORD low,
                                   LPCWSTR name) {
  // Creating, opening and viewing a mapping share one sum, so calls of 1, 2 and 3 ms show as 6 ms
  // of mapping.
  const Stopwatch watch(spent.mapping);
  return ::CreateFileMappingW(file, security, protection, high, low, name);
}

HANDLE WINAPI timed_open_mapping(DWORD access, BOOL inherit, LPCWSTR name) {
  const Stopwatch watch(spent.mapping);
  return ::OpenFileMappingW(access, inherit, name);
}

LPVOID WINAPI timed_map_view(HANDLE mapping, DWORD access, DWORD high, DWORD low, SIZE_T size) {
  const Stopwatch watch(spent.mapping);
  return ::MapViewOfFile(mapping, access, high, low, size);
}

}  // namespace

double now_milliseconds() {
  // The counter's frequency is fixed while the system runs, so it is asked for once. At 10,000,000
  // ticks a second this is 10,000, and a counter of 25,000 reads as 2.5 ms.
  static const double ticks_per_millisecond = [] {
    LARGE_INTEGER frequency{};
    ::QueryPerformanceFrequency(&frequency);
    return static_cast<double>(frequency.QuadPart) / 1000.0;
  }();
  LARGE_INTEGER counter{};
  ::QueryPerformanceCounter(&counter);
  return static_cast<double>(counter.QuadPart) / ticks_per_millisecond;
}

bool time_plugin_calls(HMODULE plugin) {
  const ImportHook hooks[] = {
      {true, "msvcrt.dll", "_wopen", replacing_with(&timed_wopen)},
      {true, "KERNEL32.dll", "CreateFileW", replacing_with(&timed_create_file)},
      {true, "msvcrt.dll", "_read", replacing_with(&timed_read)},
      {true, "KERNEL32.dll", "CreateFileMappingW", replacing_with(&timed_create_mapping)},
      {true, "KERNEL32.dll", "OpenFileMappingW", replacing_with(&timed_open_mapping)},
      {true, "KERNEL32.dll", "MapViewOfFile", replacing_with(&timed_map_view)},
  };
  return patch_imports(plugin, hooks);
}

LoadBreakdown take_load_breakdown() {
  const LoadBreakdown taken = spent;
  spent = {};
  return taken;
}

double zero_fill_milliseconds(std::uint64_t bytes, int writers) {
  const double start = now_milliseconds();
  REL::database::memory_map map;
  // The process ID and the writer count in the name keep the runs with one and two writers, and
  // those of other processes, from meeting in the same mapping.
  map.create(
      L"velstrand-simgame-zero-fill-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(writers),
      bytes);
  auto* const memory = static_cast<std::byte*>(map.view());
  if (writers == 1) {
    std::memset(memory, 0, bytes);
  } else {
    // The second writer takes the back half, page-aligned.
    const std::uint64_t half = bytes / 2 & ~std::uint64_t{4095};
    // The back half also takes what rounding cut off: for 20,000 bytes, half is 8192 and this
    // thread clears the other 11,808.
    std::thread back([memory, half, bytes] { std::memset(memory + half, 0, bytes - half); });
    std::memset(memory, 0, half);
    // The clock is read only after both writers are done, so the slower one sets the result.
    back.join();
  }
  return now_milliseconds() - start;
}
