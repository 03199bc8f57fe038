#include "PluginFaults.h"

#include <io.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>

#include "Game.h"
#include "ImportPatch.h"
#include "ModuleImage.h"
// after windows.h
#include <shlobj.h>

namespace {

// The runtime's thread start, failing as it does when the system has no threads to spare.
std::uintptr_t __cdecl refused_thread_start(void*, unsigned, unsigned(__stdcall*)(void*), void*, unsigned, unsigned*) {
  errno = EAGAIN;
  return 0;
}

// The protection faults the options ask for, all of them in one replacement of
// VirtualProtect, since an import can be replaced only once.
struct ProtectionFaults {
  bool game_image_only = false;                       // a code generator that protects a buffer of its own fails
  bool refuse_quit_handler = false;                   // any range touching the quit handler's first 41 bytes
  bool refuse_exit_call = false;                      // any range touching the exit call's five bytes
  std::uint32_t delay_ms = 0;                         // each change takes longer, as on a loaded machine
  std::optional<std::uint32_t> game_changes_allowed;  // changes on the game's image that succeed, then none
  std::optional<std::uint32_t> hook_at_change;        // the change on the game's image another module hooks at
  std::string hook_form;
};
ProtectionFaults protection_faults;
std::atomic<std::uint32_t> game_changes_made = 0;
std::atomic<std::uint32_t> game_changes_begun = 0;
std::atomic<int> protections_under_way = 0;
std::atomic<bool> protections_overlapped = false;

bool touches(LPVOID address, SIZE_T size, const void* place, std::size_t length) {
  const auto start = reinterpret_cast<std::uintptr_t>(address);
  const auto first = reinterpret_cast<std::uintptr_t>(place);
  return start < first + length && first < start + size;
}

BOOL WINAPI faulty_protect(LPVOID address, SIZE_T size, DWORD protection, PDWORD previous) {
  const ProtectionFaults& faults = protection_faults;
  // Another module's thread hooks the game right then, between the plug-in's reads and writes.
  if (faults.hook_at_change && image_holds(::GetModuleHandleW(nullptr), address, size) &&
      game_changes_begun.fetch_add(1) + 1 == *faults.hook_at_change) {
    install_foreign_hook(faults.hook_form);
  }
  if ((faults.game_image_only && !image_holds(::GetModuleHandleW(nullptr), address, size)) ||
      (faults.refuse_quit_handler && touches(address, size, quit_handler_code(), 41)) ||
      (faults.refuse_exit_call && touches(address, size, exit_call_code(), 5)) ||
      (faults.game_changes_allowed && image_holds(::GetModuleHandleW(nullptr), address, size) &&
       game_changes_made.fetch_add(1) >= *faults.game_changes_allowed)) {
    ::SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // Notes when two threads change protections at the same time.
  if (protections_under_way.fetch_add(1) != 0) {
    protections_overlapped = true;
  }
  ::Sleep(faults.delay_ms);
  const BOOL changed = ::VirtualProtect(address, size, protection, previous);
  protections_under_way.fetch_sub(1);
  return changed;
}

std::atomic<std::uint64_t> bytes_read = 0;

// The runtime's file read, counting what it hands the plug-in.
int __cdecl counted_read(int descriptor, void* buffer, unsigned count) {
  const int got = ::_read(descriptor, buffer, count);
  if (got > 0) {
    bytes_read += static_cast<std::uint64_t>(got);
  }
  return got;
}

// The known-folder query failing after it has handed out a path, which a caller
// must not use.
HRESULT WINAPI failing_known_folder_query(REFKNOWNFOLDERID folder, DWORD flags, HANDLE token, PWSTR* path) {
  ::SHGetKnownFolderPath(folder, flags, token, path);
  return E_FAIL;
}

DWORD WINAPI failing_module_file_name(HMODULE, LPWSTR, DWORD) {
  ::SetLastError(ERROR_ACCESS_DENIED);
  return 0;
}

std::atomic<std::uint64_t> debug_strings = 0;

// The debugger output call, counting each string on its way.
void WINAPI counted_debug_output(LPCSTR text) {
  ++debug_strings;
  ::OutputDebugStringA(text);
}

std::mutex held_regions_lock;
std::set<void*> held_regions;

// The plug-ins' own memory, noting each region until it is released.
LPVOID WINAPI noted_alloc(LPVOID address, SIZE_T size, DWORD type, DWORD protection) {
  void* region = ::VirtualAlloc(address, size, type, protection);
  if (region != nullptr && (type & MEM_RESERVE) != 0) {
    const std::scoped_lock lock(held_regions_lock);
    held_regions.insert(region);
  }
  return region;
}

BOOL WINAPI noted_free(LPVOID address, SIZE_T size, DWORD type) {
  const BOOL freed = ::VirtualFree(address, size, type);
  if (freed && (type & MEM_RELEASE) != 0) {
    const std::scoped_lock lock(held_regions_lock);
    held_regions.erase(address);
  }
  return freed;
}

}  // namespace

bool inject_plugin_faults(HMODULE plugin, const Options& options) {
  const ImportHook hooks[] = {
      {options.refuse_threads, "msvcrt.dll", "_beginthreadex", replacing_with(&refused_thread_start)},
      {options.fail_module_file_name, "KERNEL32.dll", "GetModuleFileNameW", replacing_with(&failing_module_file_name)},
      {options.fail_documents_query, "SHELL32.dll", "SHGetKnownFolderPath",
       replacing_with(&failing_known_folder_query)},
      {options.count_debug_output, "KERNEL32.dll", "OutputDebugStringA", replacing_with(&counted_debug_output)},
      {options.count_file_reads, "msvcrt.dll", "_read", replacing_with(&counted_read)},
      {options.fail_code_generator || options.refuse_handler_protection || options.refuse_exit_call_protection ||
           options.slow_protection_ms != 0 || options.game_protections_allowed.has_value() ||
           options.hook_during_install.has_value(),
       "KERNEL32.dll", "VirtualProtect", replacing_with(&faulty_protect)},
      {options.unload_plugins, "KERNEL32.dll", "VirtualAlloc", replacing_with(&noted_alloc)},
      {options.unload_plugins, "KERNEL32.dll", "VirtualFree", replacing_with(&noted_free)},
  };
  protection_faults = {.game_image_only = options.fail_code_generator,
                       .refuse_quit_handler = options.refuse_handler_protection,
                       .refuse_exit_call = options.refuse_exit_call_protection,
                       .delay_ms = options.slow_protection_ms,
                       .game_changes_allowed = options.game_protections_allowed,
                       .hook_at_change = options.hook_during_install,
                       .hook_form = options.foreign_hook};
  return patch_imports(plugin, hooks);
}

bool plugin_protections_overlapped() { return protections_overlapped; }

std::uint64_t take_plugin_bytes_read() { return bytes_read.exchange(0); }

std::uint64_t plugin_debug_strings() { return debug_strings; }

std::size_t plugin_memory_regions_held() {
  const std::scoped_lock lock(held_regions_lock);
  return held_regions.size();
}
