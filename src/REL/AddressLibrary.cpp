#include "REL/AddressLibrary.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ios>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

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
    previous_id = id;
    previous_offset = offset;
    return stream_error::none;
  }
};

}  // namespace

namespace {

#ifdef _WIN32
int open_for_reading(const std::filesystem::path& path) {
  return ::_wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}
std::int64_t seek(int descriptor, std::int64_t offset, int origin) { return ::_lseeki64(descriptor, offset, origin); }
int read_some(int descriptor, void* destination, std::size_t count) {
  return ::_read(descriptor, destination, static_cast<unsigned>(std::min<std::size_t>(count, INT_MAX)));
}
void close_descriptor(int descriptor) { ::_close(descriptor); }
#else
int open_for_reading(const std::filesystem::path& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }
std::int64_t seek(int descriptor, std::int64_t offset, int origin) { return ::lseek(descriptor, offset, origin); }
int read_some(int descriptor, void* destination, std::size_t count) {
  return static_cast<int>(::read(descriptor, destination, std::min<std::size_t>(count, INT_MAX)));
}
void close_descriptor(int descriptor) { ::close(descriptor); }
#endif

}  // namespace

istream_t::istream_t(const std::filesystem::path& path, std::size_t window_limit)
    : window_limit_(std::max(window_limit, longest_entry)) {
  descriptor_ = open_for_reading(path);
  if (descriptor_ < 0) {
    not_found_ = errno == ENOENT;
    return;
  }
  const std::int64_t size = seek(descriptor_, 0, SEEK_END);
  if (size < 0) {
    return;
  }
  descriptor_position_ = static_cast<std::uint64_t>(size);
  opened_ = true;
  size_ = static_cast<std::uint64_t>(size);
}

istream_t::~istream_t() {
  if (descriptor_ >= 0) {
    close_descriptor(descriptor_);
  }
}

std::size_t istream_t::read_file(std::uint64_t offset, std::byte* destination, std::size_t count) {
  if (offset != descriptor_position_) {
    if (seek(descriptor_, static_cast<std::int64_t>(offset), SEEK_SET) < 0) {
      return 0;
    }
    descriptor_position_ = offset;
  }
  std::size_t got = 0;
  while (got < count) {
    const int read = read_some(descriptor_, destination + got, count - got);
    if (read <= 0) {
      break;  // the end, or an error: the file ends early either way
    }
    got += static_cast<std::size_t>(read);
  }
  descriptor_position_ += got;
  return got;
}

istream_t::istream_t(const std::byte* data, std::size_t size, std::size_t window_limit) noexcept
    : memory_(data),
      in_memory_(true),
      window_limit_(std::max(window_limit, longest_entry)),
      size_(size),
      opened_(true) {}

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
  } else if (read_file(position_, static_cast<std::byte*>(destination), count) != count) {
    fail_short_read();  // the file shrank meanwhile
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
    // A file that shrinks meanwhile just ends early.
    window_size_ += read_file(position_ + kept, window_.get() + kept, wanted - kept);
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

namespace {

bool id_below(const entry_t& left, const entry_t& right) noexcept { return left.id < right.id; }

// Puts entries into the table in the order they come.
class file_order_writer {
 public:
  explicit file_order_writer(std::span<entry_t> table) noexcept : table_(table) {}
  void put(entry_t entry) noexcept { table_[count_++] = entry; }

 private:
  std::span<entry_t> table_;
  std::uint32_t count_ = 0;  // not the entries' type: their stores can't alias it
};

// Puts entries into the table in ID order as they come. Real tables come in
// order, or nearly: an entry a few places too low moves into place at once, one
// further down is set aside and merged in at the end; once too many are, the
// table is filled as the entries come and sorted whole at the end. Entries may
// come from the table itself, each from no lower a place than it is put in.
class id_order_writer {
 public:
  explicit id_order_writer(std::span<entry_t> table) noexcept : table_(table) {}

  void put(entry_t entry) {
    if (filled_ != 0 && entry.id < table_[filled_ - 1].id) {
      place_stray(entry);
    } else {
      table_[filled_++] = entry;
    }
  }
  // Once the table has all its entries: sorts it.
  void finish() {
    if (!ordered_) {
      std::sort(table_.begin(), table_.end(), id_below);
      return;
    }
    // From the top down: each stray's place in the ordered run, the entries
    // above it moved up in one block past the strays still to come below.
    std::sort(strays_.begin(), strays_.end(), id_below);
    entry_t* const first = table_.data();
    entry_t* top = first + filled_;  // the ordered run's part not moved yet ends here
    for (std::size_t stray = strays_.size(); stray > 0; --stray) {
      const entry_t& entry = strays_[stray - 1];
      entry_t* const place = std::upper_bound(first, top, entry, id_below);
      std::memmove(place + stray, place, static_cast<std::size_t>(top - place) * sizeof(entry_t));
      place[stray - 1] = entry;
      top = place;
    }
  }

 private:
  static constexpr std::size_t nearby = 16;  // places an entry may move at once

  [[gnu::noinline]] void place_stray(entry_t entry) {
    if (!ordered_) {
      table_[filled_++] = entry;
      return;
    }
    std::size_t place = filled_ - 1;
    while (place > 0 && filled_ - place < nearby && table_[place - 1].id > entry.id) {
      --place;
    }
    if (place == 0 || table_[place - 1].id <= entry.id) {
      std::memmove(&table_[place + 1], &table_[place], (filled_ - place) * sizeof(entry_t));
      table_[place] = entry;
      ++filled_;
      return;
    }
    // At most a sixteenth of the table set aside: no more than a byte per entry.
    const std::size_t most_strays = table_.size() / 16;
    if (strays_.empty()) {
      strays_.reserve(most_strays + 1);
    }
    strays_.push_back(entry);
    if (strays_.size() > most_strays) {
      std::copy(strays_.begin(), strays_.end(), table_.begin() + static_cast<std::ptrdiff_t>(filled_));
      filled_ += static_cast<std::uint32_t>(strays_.size());
      strays_ = {};
      ordered_ = false;
    }
  }

  std::span<entry_t> table_;
  std::uint32_t filled_ = 0;  // entries in place at the table's start; not the entries' type, so
                              // that their stores can't alias it
  std::vector<entry_t> strays_;
  bool ordered_ = true;
};

// Decodes entries at `at` into the writer until `count` are decoded or, with
// room for whole entries only, the window's last whole entry's length begins.
template <room Room, class Writer>
stream_error decode_run(decoder& state, const std::byte*& at, const std::byte* end, std::size_t& decoded,
                        std::size_t count, Writer& writer) {
  while (decoded < count && (Room == room::to_window_end || static_cast<std::size_t>(end - at) >= longest_entry)) {
    entry_t entry;
    if (const stream_error error = state.decode<Room>(at, end, entry); error != stream_error::none) {
      return error;
    }
    writer.put(entry);
    ++decoded;
  }
  return stream_error::none;
}

template <class Writer>
unpack_result unpack_with(istream_t& stream, std::uint32_t pointer_size, std::size_t count, Writer& writer) {
  decoder state{.pointer_size = pointer_size};
  std::uint64_t budget = std::uint64_t{count} * longest_entry;  // the most the entries can take
  std::size_t decoded = 0;
  while (decoded < count) {
    const std::uint64_t wanted = std::min<std::uint64_t>(budget, stream.window_limit());
    const std::span<const std::byte> bytes = stream.window(wanted);
    // The last window reaches the budget's end or the file's.
    const bool last = bytes.size() < wanted || bytes.size() == budget;
    const std::byte* at = bytes.data();
    const std::byte* const end = at + bytes.size();
    // Entries that start a whole entry's length before the window's end need no bounds checks.
    stream_error error = decode_run<room::whole_entry>(state, at, end, decoded, count, writer);
    if (last && error == stream_error::none) {
      error = decode_run<room::to_window_end>(state, at, end, decoded, count, writer);
    }
    const auto consumed = static_cast<std::uint64_t>(at - bytes.data());
    stream.skip(consumed);
    budget -= consumed;
    if (error != stream_error::none) {
      return {error, decoded};
    }
  }
  return {};
}

}  // namespace

unpack_result unpack_entries(istream_t& stream, std::uint32_t pointer_size, std::span<entry_t> table) {
  file_order_writer writer(table);
  return unpack_with(stream, pointer_size, table.size(), writer);
}

unpack_result unpack_sorted_entries(istream_t& stream, std::uint32_t pointer_size, std::span<entry_t> table) {
  id_order_writer writer(table);
  const unpack_result result = unpack_with(stream, pointer_size, table.size(), writer);
  if (result.error == stream_error::none) {
    writer.finish();
  }
  return result;
}

void sort_entries(std::span<entry_t> table) {
  id_order_writer writer(table);
  for (const entry_t entry : table) {
    writer.put(entry);
  }
  writer.finish();
}

const entry_t* find_entry(std::span<const entry_t> table, std::uint64_t id) noexcept {
  const auto found = std::lower_bound(table.begin(), table.end(), id,
                                      [](const entry_t& entry, std::uint64_t wanted) { return entry.id < wanted; });
  return found == table.end() || found->id != id ? nullptr : &*found;
}

}  // namespace REL::database
