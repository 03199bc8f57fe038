// Random entries through the encoder and back through the decoder: every entry
// comes back as it went in, in the same order, whatever the pointer size.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <vector>

#include "Encoder.h"
#include "REL/AddressLibrary.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  addrlib::Header header{.version = {1, 7, 23, 0}, .name = input.ConsumeBytesAsString(input.ConsumeIntegral<std::uint8_t>() % 40)};
  // The size travels in the header and is also handed to the decoder, so odd values such as 0, 3
  // and 0xFFFFFFFF must survive as well as 8.
  header.pointer_size = input.PickValueInArray<std::uint32_t>({0, 1, 2, 3, 4, 8, 16, 0x10000, 0xFFFFFFFF});
  std::vector<addrlib::Entry> entries;
  std::uint64_t id = 0;
  std::uint64_t offset = 0;
  // Each pass takes at least one byte, for its ConsumeBool, so the loop ends. With no bytes left
  // at the start, a table of no entries is tested.
  while (input.remaining_bytes() > 0 && entries.size() < 4096) {
    // Small steps, as real tables take, mixed with arbitrary jumps.
    id = input.ConsumeBool() ? id + input.ConsumeIntegralInRange<std::uint64_t>(0, 300)
                             : input.ConsumeIntegral<std::uint64_t>();
    // A small step is at most 70000 * 8 = 560000. Unsigned sums wrap, so an offset near the top
    // may be followed by a low one.
    offset = input.ConsumeBool() ? offset + input.ConsumeIntegralInRange<std::uint64_t>(0, 70000) *
                                                input.PickValueInArray<std::uint64_t>({1, 8, 3})
                                 : input.ConsumeIntegral<std::uint64_t>();
    entries.push_back({id, offset});
  }

  const auto file = addrlib::encode(header, entries);
  REL::database::istream_t stream(file.data(), file.size());
  REL::database::header_t decoded;
  decoded.read(stream);
  if (decoded.address_count != entries.size() || decoded.pointer_size != header.pointer_size) {
    __builtin_trap();
  }
  // The header must be read first: it gives the count and leaves the stream at the entries. A byte
  // left over fails too, since both sides must agree on each entry's length.
  std::vector<REL::database::entry_t> table(decoded.address_count);
  if (REL::database::unpack_entries(stream, decoded.pointer_size, table).error !=
          REL::database::stream_error::none ||
      stream.remaining() != 0) {
    __builtin_trap();
  }
  // The counts were found equal above, so the index fits both tables.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (table[i].id != entries[i].id || table[i].offset != entries[i].offset) {
      __builtin_trap();
    }
  }
  return 0;
}
