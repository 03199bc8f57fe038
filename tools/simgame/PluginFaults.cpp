#include "PluginFaults.h"

#include <cerrno>
#include <cstdint>

#include "ImportPatch.h"
#include "ModuleImage.h"

namespace {

// The runtime's thread start, failing as it does when the system has no threads to spare.
std::uintptr_t __cdecl refused_thread_start(void*, unsigned, unsigned(__stdcall*)(void*), void*, unsigned, unsigned*) {
  errno = EAGAIN;
  return 0;
}

// Protection changes allowed on the game's image only, so a code generator that
// protects a buffer of its own fails while patches of game code still work.
BOOL WINAPI protect_game_image_only(LPVOID address, SIZE_T size, DWORD protection, PDWORD previous) {
  if (!image_holds(::GetModuleHandleW(nullptr), address, size)) {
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
