// Random tables, with many equal IDs: the sort gives what a stable sort by ID
// gives (up to the order of equal IDs), and the lookup finds what a linear
// search finds: the first entry of that ID, or none.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "REL/AddressLibrary.h"

using REL::database::entry_t;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const auto id_range = input.ConsumeIntegralInRange<std::uint64_t>(1, UINT64_MAX);
  std::vector<entry_t> table;
  for (std::uint64_t i = 0; input.remaining_bytes() > 8 && table.size() < 8192; ++i) {
    const auto kind = input.ConsumeIntegralInRange<int>(0, 3);
    const std::uint64_t previous = table.empty() ? 0 : table.back().id;
    // Mostly ascending, as real tables are, with strays and repeats.
    const std::uint64_t id = kind == 0   ? input.ConsumeIntegralInRange<std::uint64_t>(0, id_range)
                             : kind == 1 ? previous
                                         : previous + input.ConsumeIntegralInRange<std::uint64_t>(0, 3);
    table.push_back({id, i});
  }

  auto expected = table;
  const auto by_id = [](const entry_t& a, const entry_t& b) { return a.id < b.id; };
  std::stable_sort(expected.begin(), expected.end(), by_id);
  REL::database::sort_entries(table);
  const auto by_id_then_offset = [](const entry_t& a, const entry_t& b) {
    return a.id != b.id ? a.id < b.id : a.offset < b.offset;
  };
  auto sorted = table;
  std::sort(sorted.begin(), sorted.end(), by_id_then_offset);
  std::sort(expected.begin(), expected.end(), by_id_then_offset);
  if (!std::is_sorted(table.begin(), table.end(), by_id) || sorted != expected) {
    __builtin_trap();
  }

  while (input.remaining_bytes() >= 8) {
    const auto wanted = input.ConsumeIntegralInRange<std::uint64_t>(0, std::max(id_range, id_range + 1));
    const entry_t* linear = nullptr;
    for (const entry_t& entry : table) {
      if (entry.id == wanted) {
        linear = &entry;
        break;
      }
    }
    if (REL::database::find_entry(table, wanted) != linear) {
      __builtin_trap();
    }
  }
  return 0;
}
