#include "REL/AddressLibrary.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <ios>
#include <vector>

namespace REL::database {

namespace {

// Operand sizes of the eight defined codes; undefined codes (8 to 15) have none.
constexpr std::uint8_t operand_size[16] = {8, 0, 1, 1, 2, 2, 2, 4};
constexpr std::uint8_t defined_codes = 8;

template <class T>
T load(const std::byte* at) noexcept {
  T value;
  std::memcpy(&value, at, sizeof(value));
  return value;
}

// Reads an operand of `size` bytes, already known to be in bounds.
std::uint64_t load_operand(const std::byte* at, std::uint8_t size) noexcept {
  switch (size) {
    case 1:
      return load<std::uint8_t>(at);
    case 2:
      return load<std::uint16_t>(at);
    case 4:
      return load<std::uint32_t>(at);
    case 8:
      return load<std::uint64_t>(at);
    default:
      return 0;
  }
}

// The value a code gives, from the previous value and its operand.
std::uint64_t apply_code(std::uint8_t code, std::uint64_t previous, std::uint64_t operand) noexcept {
  switch (code) {
    case 0:
      return operand;
    case 1:
      return previous + 1;
    case 2:
      return previous + operand;
    case 3:
      return previous - operand;
    case 4:
      return previous + operand;
    case 5:
      return previous - operand;
    case 6:
      return operand;
    case 7:
      return operand;
    default:
      return 0;
  }
}

}  // namespace

istream_t::istream_t(const std::filesystem::path& path) {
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

istream_t::istream_t(const std::byte* data, std::size_t size) noexcept : memory_(data), size_(size), opened_(true) {}

void istream_t::fail_short_read() { throw std::ios_base::failure("the address library file ends early"); }

void istream_t::read(void* destination, std::size_t count) {
  if (remaining() < count) {
    fail_short_read();
  }
  if (memory_ != nullptr) {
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

std::span<const std::byte> istream_t::fetch(std::uint64_t count) {
  const auto wanted = static_cast<std::size_t>(std::min(count, remaining()));
  if (memory_ != nullptr) {
    return {memory_ + position_, wanted};
  }
  fetched_ = std::make_unique_for_overwrite<std::byte[]>(wanted);
  file_.clear();
  file_.seekg(static_cast<std::streamoff>(position_));
  file_.read(reinterpret_cast<char*>(fetched_.get()), static_cast<std::streamsize>(wanted));
  // A file that shrinks meanwhile just ends early.
  return {fetched_.get(), static_cast<std::size_t>(std::max<std::streamsize>(file_.gcount(), 0))};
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
  std::uint64_t previous_id = 0;
  std::uint64_t previous_offset = 0;
  bool in_order = true;
  const std::span<const std::byte> bytes = stream.fetch(std::uint64_t{table.size()} * longest_entry);
  const std::byte* at = bytes.data();
  const std::byte* const end = at + bytes.size();

  for (std::size_t index = 0; index < table.size(); ++index) {
    // Whole entries far from the end need no per-field bounds checks.
    const bool near_end = static_cast<std::size_t>(end - at) < longest_entry;
    if (at == end) {
      istream_t::fail_short_read();
    }
    const auto type = static_cast<std::uint8_t>(*at++);
    const std::uint8_t id_code = type & 0x0F;
    const std::uint8_t offset_code = (type >> 4) & 0x07;
    const bool scaled = (type & 0x80) != 0;
    if (id_code >= defined_codes) {
      return {stream_error::unhandled_type, index};
    }
    if (scaled && pointer_size == 0) {
      return {stream_error::zero_pointer_size, index};
    }
    const std::uint8_t id_size = operand_size[id_code];
    const std::uint8_t offset_size = operand_size[offset_code];
    if (near_end && static_cast<std::size_t>(end - at) < std::size_t{id_size} + offset_size) {
      istream_t::fail_short_read();
    }
    const std::uint64_t id = apply_code(id_code, previous_id, load_operand(at, id_size));
    at += id_size;
    const std::uint64_t base = scaled ? previous_offset / pointer_size : previous_offset;
    std::uint64_t offset = apply_code(offset_code, base, load_operand(at, offset_size));
    at += offset_size;
    if (scaled) {
      offset *= pointer_size;
    }
    table[index] = {id, offset};
    in_order = in_order && (index == 0 || id >= previous_id);
    previous_id = id;
    previous_offset = offset;
  }
  stream.skip(static_cast<std::uint64_t>(at - bytes.data()));
  return {.in_order = in_order};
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
