// Any bytes as an address library file: the header, then as many entries as it
// counts, into a table sized by that count once the count fits the bytes left,
// as the plug-in does. Nothing may crash, overrun or loop. The sorted decoding,
// through a small window, gives what the plain one gives, sorted: the same
// table, error or early end.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ios>
#include <optional>
#include <vector>

#include "REL/AddressLibrary.h"

namespace {

using namespace REL::database;

struct outcome {
  std::optional<stream_error> error;  // none when the stream ended early
  std::uint64_t entry = 0;
  std::vector<entry_t> table;
};

template <class Unpack>
std::optional<outcome> decode(const std::uint8_t* data, std::size_t size, std::size_t window, Unpack unpack) {
  istream_t stream(reinterpret_cast<const std::byte*>(data), size, window);
  outcome result;
  try {
    header_t header;
    header.read(stream);
    if (header.format != supported_format) {
      return std::nullopt;
    }
    require_room_for_entries(header, stream);
    result.table.resize(header.address_count);
    const unpack_result unpacked = unpack(stream, header.pointer_size, result.table);
    result.error = unpacked.error;
    result.entry = unpacked.entry;
  } catch (const std::ios_base::failure&) {
    // a file that ends early: the plug-in's failed-to-locate report
    result.table.clear();
  }
  return result;
}

bool by_id_then_offset(const entry_t& a, const entry_t& b) { return a.id != b.id ? a.id < b.id : a.offset < b.offset; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto plain = decode(data, size, SIZE_MAX, unpack_entries);
  if (!plain) {
    return 0;
  }
  auto sorted = decode(data, size, longest_entry + size % 48, unpack_sorted_entries);
  if (!sorted || plain->error != sorted->error) {
    __builtin_trap();
  }
  if (plain->error != stream_error::none) {
    if (plain->entry != sorted->entry) {
      __builtin_trap();
    }
    return 0;
  }
  if (!std::is_sorted(sorted->table.begin(), sorted->table.end(), [](auto& a, auto& b) { return a.id < b.id; })) {
    __builtin_trap();
  }
  // Entries of equal IDs may come in either order.
  std::sort(plain->table.begin(), plain->table.end(), by_id_then_offset);
  std::sort(sorted->table.begin(), sorted->table.end(), by_id_then_offset);
  if (plain->table != sorted->table) {
    __builtin_trap();
  }
  return 0;
}
