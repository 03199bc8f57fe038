#include "REL/FunctionTable.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "REL/CodeWrite.h"
#include "win32.h"

namespace REL {

namespace {

constexpr std::uint8_t chained_info_flag = 4;  // UNW_FLAG_CHAININFO
constexpr int max_chain_links = 8;

FunctionExtent extent_of(std::uint64_t image_base, const RUNTIME_FUNCTION& entry) {
  return {.image_base = image_base, .begin = image_base + entry.BeginAddress, .end = image_base + entry.EndAddress};
}

// The entry that `entry`'s chain ends in: its unwind information, when flagged
// as chained, holds the parent entry after its unwind codes. Nothing for a
// chain longer than a compiler writes, or unwind information that can't be read.
std::optional<FunctionExtent> primary_of(std::uint64_t image_base, RUNTIME_FUNCTION entry) {
  for (int link = 0; link <= max_chain_links; ++link) {
    // UNWIND_INFO: version and flags, prologue size, count of codes, frame register; then the codes.
    const auto header = read_code(image_base + entry.UnwindData, 4);
    if (header.size() != 4) {
      return std::nullopt;
    }
    if (((header[0] >> 3) & chained_info_flag) == 0) {
      return extent_of(image_base, entry);
    }
    const std::uint64_t codes_size = 2 * ((header[2] + 1u) & ~1u);  // padded to an even count
    const auto parent = read_code(image_base + entry.UnwindData + 4 + codes_size, sizeof(RUNTIME_FUNCTION));
    if (parent.size() != sizeof(RUNTIME_FUNCTION)) {
      return std::nullopt;
    }
    std::memcpy(&entry, parent.data(), sizeof(entry));
  }
  return std::nullopt;
}

}  // namespace

std::optional<FunctionCoverage> function_coverage(std::uint64_t site, std::uint64_t wanted) noexcept {
  std::optional<FunctionCoverage> coverage;
  std::uint64_t cursor = site;
  while (cursor - site < wanted) {
    DWORD64 image_base = 0;
    const RUNTIME_FUNCTION* entry = ::RtlLookupFunctionEntry(cursor, &image_base, nullptr);
    if (entry == nullptr) {
      break;  // a gap: no entry covers the cursor
    }
    const FunctionExtent found = extent_of(image_base, *entry);
    std::optional<FunctionExtent> primary;
    try {
      primary = primary_of(image_base, *entry);
    } catch (const std::exception&) {
      primary.reset();  // no memory to read the unwind information into
    }
    if (!primary || found.end <= cursor) {
      break;
    }
    if (!coverage) {
      coverage = FunctionCoverage{.primary = *primary};
    } else if (primary->image_base != coverage->primary.image_base || primary->begin != coverage->primary.begin) {
      break;  // another function's entry
    }
    cursor = found.end;
  }
  if (coverage) {
    coverage->covered = std::min(cursor - site, wanted);
  }
  return coverage;
}

}  // namespace REL
