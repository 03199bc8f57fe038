#pragma once

#include <span>
#include <string_view>

#include "win32.h"

/// Points the import of `function` from `library` in `module`'s import address
/// table at `replacement`. Returns false when the module doesn't import it.
bool patch_import(HMODULE module, std::string_view library, std::string_view function, const void* replacement);

/// One import to point elsewhere, when `wanted`.
struct ImportHook {
  bool wanted;
  const char* library;
  const char* function;
  const void* replacement;
};

/// Patches every wanted import; false at the first one the module doesn't import.
bool patch_imports(HMODULE module, std::span<const ImportHook> hooks);

/// A function as an import's replacement.
template <class Function>
const void* replacing_with(Function* function) {
  return reinterpret_cast<const void*>(function);
}
