/*
 * Redirects a loaded module's imported functions by overwriting slots in its import address table,
 * which it finds through the parallel table of import names. patch_imports applies patch_import to
 * each wanted hook in order. Only calls that go through this module's own table change; other
 * modules still reach the original function.
 */
#include "ImportPatch.h"

#include <cstring>

#include "ModuleImage.h"

namespace {

bool equal_ignoring_case(const char* left, std::string_view right) {
  // The length check keeps a longer name with the same beginning from matching, as _strnicmp stops
  // after right.size() characters.
  return std::strlen(left) == right.size() && ::_strnicmp(left, right.data(), right.size()) == 0;
}

}  // namespace

bool patch_import(HMODULE module, std::string_view library, std::string_view function, const void* replacement) {
  auto* const base = reinterpret_cast<std::byte*>(module);
  const IMAGE_DATA_DIRECTORY& directory = nt_headers(module).OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (directory.VirtualAddress == 0) {
    return false;
  }
  for (auto* import = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
       import->Name != 0; ++import) {
    if (!equal_ignoring_case(reinterpret_cast<const char*>(base + import->Name), library)) {
      continue;
    }
    // The loader overwrites FirstThunk with addresses, so the names must come from
    // OriginalFirstThunk, and both pointers have to advance together.
    auto* names = reinterpret_cast<const IMAGE_THUNK_DATA64*>(base + import->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA64*>(base + import->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      // An import by ordinal has no name to compare.
      if (IMAGE_SNAP_BY_ORDINAL64(names->u1.Ordinal)) {
        continue;
      }
      const auto* by_name = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (function != reinterpret_cast<const char*>(by_name->Name)) {
        continue;
      }
      DWORD previous = 0;
      if (!::VirtualProtect(&slots->u1.Function, sizeof(slots->u1.Function), PAGE_READWRITE, &previous)) {
        return false;
      }
      slots->u1.Function = reinterpret_cast<ULONGLONG>(replacement);
      ::VirtualProtect(&slots->u1.Function, sizeof(slots->u1.Function), previous, &previous);
      return true;
    }
  }
  return false;
}

bool patch_imports(HMODULE module, std::span<const ImportHook> hooks) {
  for (const ImportHook& hook : hooks) {
    // Hooks patched before a failure stay in place.
    if (hook.wanted && !patch_import(module, hook.library, hook.function, hook.replacement)) {
      return false;
    }
  }
  return true;
}
