// Any bytes as an address library file: the header, then as many entries as it
// counts, into a table sized by that count once the count fits the bytes left,
// as the plug-in does. Nothing may crash, overrun or loop; a decoded table sorts.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ios>
#include <vector>

#include "REL/AddressLibrary.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace REL::database;
  istream_t stream(reinterpret_cast<const std::byte*>(data), size);
  try {
    header_t header;
    header.read(stream);
    if (header.format != supported_format) {
      return 0;
    }
    require_room_for_entries(header, stream);
    std::vector<entry_t> table(header.address_count);
    if (unpack_entries(stream, header.pointer_size, table).error != stream_error::none) {
      return 0;
    }
    sort_entries(table);
    if (!std::is_sorted(table.begin(), table.end(), [](auto& a, auto& b) { return a.id < b.id; })) {
      __builtin_trap();
    }
  } catch (const std::ios_base::failure&) {
    // a file that ends early: the plug-in's failed-to-locate report
  }
  return 0;
}
