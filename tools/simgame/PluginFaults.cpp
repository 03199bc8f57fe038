#include "PluginFaults.h"

#include <cerrno>
#include <cstdint>

#include "ImportPatch.h"

namespace {

// The runtime's thread start, failing as it does when the system has no threads to spare.
std::uintptr_t __cdecl refused_thread_start(void*, unsigned, unsigned(__stdcall*)(void*), void*, unsigned, unsigned*) {
  errno = EAGAIN;
  return 0;
}

bool inside_game_image(const void* address, SIZE_T size) {
  const auto* base = reinterpret_cast<const std::byte*>(::GetModuleHandleW(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
  const auto* start = static_cast<const std::byte*>(address);
  return start >= base && start + size <= base + nt->OptionalHeader.SizeOfImage;
}

// Protection changes allowed on the game's image only, so a code generator that
// protects a buffer of its own fails while patches of game code still work.
BOOL WINAPI protect_game_image_only(LPVOID address, SIZE_T size, DWORD protection, PDWORD previous) {
  if (!inside_game_image(address, size)) {
    ::SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return ::VirtualProtect(address, size, protection, previous);
}

}  // namespace

bool inject_plugin_faults(HMODULE plugin, const Options& options) {
  if (options.refuse_threads &&
      !patch_import(plugin, "msvcrt.dll", "_beginthreadex", reinterpret_cast<const void*>(&refused_thread_start))) {
    return false;
  }
  if (options.fail_code_generator && !patch_import(plugin, "KERNEL32.dll", "VirtualProtect",
                                                   reinterpret_cast<const void*>(&protect_game_image_only))) {
    return false;
  }
  return true;
}
