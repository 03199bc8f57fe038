#include "REL/FunctionTable.h"

#include "win32.h"

namespace REL {

std::optional<FunctionExtent> function_containing(std::uint64_t address) noexcept {
  DWORD64 image_base = 0;
  const RUNTIME_FUNCTION* entry = ::RtlLookupFunctionEntry(address, &image_base, nullptr);
  if (entry == nullptr) {
    return std::nullopt;
  }
  return FunctionExtent{
      .image_base = image_base, .begin = image_base + entry->BeginAddress, .end = image_base + entry->EndAddress};
}

}  // namespace REL
