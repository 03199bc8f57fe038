#pragma once

#include <string_view>

#include "win32.h"

/// Points the import of `function` from `library` in `module`'s import address
/// table at `replacement`. Returns false when the module doesn't import it.
bool patch_import(HMODULE module, std::string_view library, std::string_view function, const void* replacement);
