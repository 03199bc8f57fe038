#include "REL/AddressLibrary.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <ios>
#include <vector>

namespace REL::database {

namespace {

static_assert(std::endian::native == std::endian::little, "operands are little-endian in the file and in memory");

// Per code, as masks so that decoding needs no branch on it: the operand's size,
// and what the value is made of (previous value kept, operand added or taken
// away, one added). Undefined codes (8 to 15) are refused before these are used.
constexpr std::uint8_t operand_size[16] = {8, 0, 1, 1, 2, 2, 2, 4};
constexpr std::uint8_t defined_codes = 8;
constexpr std::uint64_t all_bits = ~std::uint64_t{0};
constexpr std::uint64_t operand_mask[9] = {0, 0xFF, 0xFFFF, 0, 0xFFFFFFFF, 0, 0, 0, all_bits};
constexpr std::uint64_t keeps_previous[8] = {0, all_bits, all_bits, all_bits, all_bits, all_bits, 0, 0};
constexpr std::uint64_t subtracts[8] = {0, 0, 0, all_bits, 0, all_bits, 0, 0};
constexpr std::uint64_t adds_one[8] = {0, 1, 0, 0, 0, 0, 0, 0};

// The value code `code` gives from the previous value and its operand.
std::uint64_t apply_code(std::uint8_t code, std::uint64_t previous, std::uint64_t operand) noexcept {
  const std::uint64_t signed_operand = (operand ^ subtracts[code]) - subtracts[code];
  return (previous & keeps_previous[code]) + signed_operand + adds_one[code];
}

// Whether an entry's operands may be read 8 bytes at a time (the window holds
// a whole entry's worth past them), or only byte by byte up to its end.
enum class room { whole_entry, to_window_end };

template <room Room>
std::uint64_t load_operand(const std::byte* at, std::uint8_t size) noexcept {
  std::uint64_t value = 0;
  if constexpr (Room == room::whole_entry) {
    std::memcpy(&value, at, sizeof(value));
    return value & operand_mask[size];
  } else {
    std::memcpy(&value, at, size);
    return value;
  }
}

// The decoder between entries: the previous entry's values and the file's pointer size.
struct decoder {
  std::uint32_t pointer_size;
  std::uint64_t previous_id = 0;
  std::uint64_t previous_offset = 0;
  bool in_order = true;

  // Decodes the entry at `at` into `out` and moves past it. Throws, as for a
  // file cut short, when the window ends inside the entry.
  template <room Room>
  stream_error decode(const std::byte*& at, const std::byte* end, entry_t& out) {
    if constexpr (Room == room::to_window_end) {
      if (at == end) {
        istream_t::fail_short_read();
      }
    }
    const auto type = static_cast<std::uint8_t>(*at);
    const std::uint8_t id_code = type & 0x0F;
    const std::uint8_t offset_code = (type >> 4) & 0x07;
    const bool scaled = (type & 0x80) != 0;
    if (id_code >= defined_codes) {
      return stream_error::unhandled_type;
    }
    if (scaled && pointer_size == 0) {
      return stream_error::zero_pointer_size;
    }
    const std::uint8_t id_size = operand_size[id_code];
    const std::uint8_t offset_size = operand_size[offset_code];
    if constexpr (Room == room::to_window_end) {
      if (static_cast<std::size_t>(end - at) < std::size_t{1} + id_size + offset_size) {
        istream_t::fail_short_read();
      }
    }
    const std::uint64_t id = apply_code(id_code, previous_id, load_operand<Room>(at + 1, id_size));
    const std::uint64_t base = scaled ? previous_offset / pointer_size : previous_offset;
    std::uint64_t offset = apply_code(offset_code, base, load_operand<Room>(at + 1 + id_size, offset_size));
    if (scaled) {
      offset *= pointer_size;
    }
    at += 1 + id_size + offset_size;
    out = {id, offset};
    in_order = in_order && id >= previous_id;
    previous_id = id;
    previous_offset = offset;
    return stream_error::none;
  }
};

}  // namespace

istream_t::istream_t(const std::filesystem::path& path, std::size_t window_limit)
    : window_limit_(std::max(window_limit, longest_entry)) {
  // Unbuffered: the header is read field by field, and nothing past what is asked for.
  file_.rdbuf()->pubsetbuf(nullptr, 0);
  file_.open(path, std::ios::binary | std::ios::ate);
  if (!file_.is_open()) {
    return;
  }
  const std::streamoff size = file_.tellg();
  if (size < 0) {
    return;
  }
  opened_ = true;
  size_ = static_cast<std::uint64_t>(size);
}

istream_t::istream_t(const std::byte* data, std::size_t size, std::size_t window_limit) noexcept
    : memory_(data), in_memory_(true), window_limit_(std::max(window_limit, longest_entry)), size_(size), opened_(true) {}

void istream_t::fail_short_read() { throw std::ios_base::failure("the address library file ends early"); }

void istream_t::read(void* destination, std::size_t count) {
  if (remaining() < count) {
    fail_short_read();
  }
  if (count == 0) {
    return;
  }
  if (in_memory_) {
    std::memcpy(destination, memory_ + position_, count);
  } else {
    file_.clear();
    file_.seekg(static_cast<std::streamoff>(position_));
    file_.read(static_cast<char*>(destination), static_cast<std::streamsize>(count));
    if (static_cast<std::size_t>(file_.gcount()) != count) {
      fail_short_read();  // the file shrank meanwhile
    }
  }
  position_ += count;
}

void istream_t::skip(std::uint64_t count) {
  if (remaining() < count) {
    fail_short_read();
  }
  position_ += count;
}

std::span<const std::byte> istream_t::window(std::uint64_t count) {
  const auto wanted = static_cast<std::size_t>(std::min({count, remaining(), std::uint64_t{window_limit_}}));
  if (in_memory_) {
    return {memory_ + position_, wanted};
  }
  if (window_ == nullptr) {
    window_ = std::make_unique_for_overwrite<std::byte[]>(window_limit_);
  }
  // What the last window holds from the cursor on moves to the front.
  std::size_t kept = 0;
  if (position_ >= window_start_ && position_ < window_start_ + window_size_) {
    const auto from = static_cast<std::size_t>(position_ - window_start_);
    kept = window_size_ - from;
    std::memmove(window_.get(), window_.get() + from, kept);
  }
  window_start_ = position_;
  window_size_ = kept;
  if (wanted > kept) {
    file_.clear();
    file_.seekg(static_cast<std::streamoff>(position_ + kept));
    file_.read(reinterpret_cast<char*>(window_.get() + kept), static_cast<std::streamsize>(wanted - kept));
    // A file that shrinks meanwhile just ends early.
    window_size_ += static_cast<std::size_t>(std::max<std::streamsize>(file_.gcount(), 0));
  }
  return {window_.get(), std::min(window_size_, wanted)};
}

void header_t::read(istream_t& stream) {
  stream.read(&format, sizeof(format));
  if (format != supported_format) {
    return;
  }
  std::uint32_t parts[4];
  stream.read(parts, sizeof(parts));
  version = Version(static_cast<std::uint16_t>(parts[0]), static_cast<std::uint16_t>(parts[1]),
                    static_cast<std::uint16_t>(parts[2]), static_cast<std::uint16_t>(parts[3]));

  std::uint32_t name_length = 0;
  stream.read(&name_length, sizeof(name_length));
  const std::size_t kept = std::min<std::size_t>(name_length, name_capacity - 1);
  std::memset(name, 0, sizeof(name));
  stream.read(name, kept);
  stream.skip(name_length - kept);

  stream.read(&pointer_size, sizeof(pointer_size));
  stream.read(&address_count, sizeof(address_count));
}

void require_room_for_entries(const header_t& header, const istream_t& stream) {
  if (header.address_count > stream.remaining()) {
    istream_t::fail_short_read();
  }
}

unpack_result unpack_entries(istream_t& stream, std::uint32_t pointer_size, std::span<entry_t> table) {
  decoder state{.pointer_size = pointer_size};
  std::uint64_t budget = std::uint64_t{table.size()} * longest_entry;  // the most the entries can take
  std::size_t index = 0;
  while (index < table.size()) {
    const std::uint64_t wanted = std::min<std::uint64_t>(budget, stream.window_limit());
    const std::span<const std::byte> bytes = stream.window(wanted);
    // The last window reaches the budget's end or the file's.
    const bool last = bytes.size() < wanted || bytes.size() == budget;
    const std::byte* at = bytes.data();
    const std::byte* const end = at + bytes.size();
    stream_error error = stream_error::none;
    // Entries that start a whole entry's length before the window's end need no bounds checks.
    while (index < table.size() && static_cast<std::size_t>(end - at) >= longest_entry && error == stream_error::none) {
      error = state.decode<room::whole_entry>(at, end, table[index]);
      index += error == stream_error::none ? 1 : 0;
    }
    while (last && index < table.size() && error == stream_error::none) {
      error = state.decode<room::to_window_end>(at, end, table[index]);
      index += error == stream_error::none ? 1 : 0;
    }
    const auto consumed = static_cast<std::uint64_t>(at - bytes.data());
    stream.skip(consumed);
    budget -= consumed;
    if (error != stream_error::none) {
      return {error, index};
    }
  }
  return {.in_order = state.in_order};
}

void sort_entries(std::span<entry_t> table) {
  const auto by_id = [](const entry_t& left, const entry_t& right) { return left.id < right.id; };
  // Real tables are in order, or nearly: keep the ascending run in place, set
  // the few strays aside, sort those and merge them back from the end.
  std::vector<entry_t> strays;
  const std::size_t most_strays = table.size() / 8;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (kept == 0 || table[i].id >= table[kept - 1].id) {
      table[kept++] = table[i];
      continue;
    }
    strays.push_back(table[i]);
    if (strays.size() > most_strays) {
      // Far from sorted: every entry already looked at is either kept or a stray.
      std::copy(strays.begin(), strays.end(), table.begin() + static_cast<std::ptrdiff_t>(kept));
      std::sort(table.begin(), table.end(), by_id);
      return;
    }
  }
  std::sort(strays.begin(), strays.end(), by_id);
  std::size_t out = table.size();
  std::size_t stray = strays.size();
  while (stray > 0) {
    if (kept > 0 && table[kept - 1].id > strays[stray - 1].id) {
      table[--out] = table[--kept];
    } else {
      table[--out] = strays[--stray];
    }
  }
}

const entry_t* find_entry(std::span<const entry_t> table, std::uint64_t id) noexcept {
  const auto found = std::lower_bound(table.begin(), table.end(), id,
                                      [](const entry_t& entry, std::uint64_t wanted) { return entry.id < wanted; });
  return found == table.end() || found->id != id ? nullptr : &*found;
}

}  // namespace REL::database
