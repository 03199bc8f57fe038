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

#include "win32.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace REL::database {

namespace {

static_assert(std::endian::native == std::endian::little, "operands are little-endian in the file and in memory");

// The operand sizes of the eight defined codes; ID codes 8 to 15 are undefined.
constexpr std::uint8_t operand_size[8] = {8, 0, 1, 1, 2, 2, 2, 4};
constexpr std::uint8_t undefined_id_codes = 0x08;  // the type bit of ID codes 8 to 15
constexpr std::uint8_t scaled_flag = 0x80;

// What a type byte of a defined ID code says: its two codes, whether the offset
// is scaled, the ID operand's size and the entry's length.
struct type_parts {
  unsigned id_code;
  unsigned offset_code;
  bool scaled;
  unsigned id_size;
  unsigned length;

  explicit constexpr type_parts(std::uint8_t type) noexcept
      : id_code(type & 0x07u),
        offset_code((type >> 4) & 0x07u),
        scaled((type & scaled_flag) != 0),
        id_size(operand_size[id_code]),
        length(1 + id_size + operand_size[offset_code]) {}
};

// The value code `code` makes of the previous value and its operand: codes 0, 6
// and 7 take the operand as it is, 1 adds one, 2 and 4 add the operand, and 3 and
// 5 take it away.
constexpr std::uint64_t apply_code(unsigned code, std::uint64_t previous, std::uint64_t operand) noexcept {
  switch (code) {
    case 1:
      return previous + 1;
    case 2:
    case 4:
      return previous + operand;
    case 3:
    case 5:
      return previous - operand;
    default:
      return operand;
  }
}

// The operand of `size` bytes among 8 read at its place.
constexpr std::uint64_t operand_of(std::uint64_t eight_bytes, unsigned size) noexcept {
  return size == 8 ? eight_bytes : eight_bytes & ((std::uint64_t{1} << (8 * size)) - 1);
}

std::uint64_t load_8_bytes(const std::byte* at) noexcept {
  std::uint64_t value;
  std::memcpy(&value, at, sizeof(value));
  return value;
}

// How a scaled entry's offset comes from the previous offset and goes back to an
// offset: for a pointer size that is a power of two by shifts, for any other by
// a division and a multiplication, and for zero not at all.
class offset_scale {
 public:
  explicit offset_scale(std::uint32_t pointer_size) noexcept
      : pointer_size_(pointer_size),
        shifts_(std::has_single_bit(pointer_size)),
        shift_(static_cast<unsigned>(std::countr_zero(pointer_size))) {}

  [[nodiscard]] bool refused() const noexcept { return pointer_size_ == 0; }
  [[nodiscard]] std::uint64_t down(std::uint64_t offset) const noexcept {
    return shifts_ ? offset >> shift_ : offset / pointer_size_;
  }
  [[nodiscard]] std::uint64_t up(std::uint64_t value) const noexcept {
    return shifts_ ? value << shift_ : value * pointer_size_;
  }

 private:
  std::uint32_t pointer_size_;
  bool shifts_;
  unsigned shift_;
};

// The decoder between entries: the previous entry's values and the file's pointer size.
struct decoder {
  std::uint32_t pointer_size;
  std::uint64_t previous_id = 0;
  std::uint64_t previous_offset = 0;

  // Decodes the entry at `at`, which may end anywhere before `end`, into `out`
  // and moves past it, reading nothing at or past `end`. Throws, as for a file
  // cut short, when the window ends inside the entry.
  stream_error decode_to_end(const std::byte*& at, const std::byte* end, entry_t& out) {
    if (at == end) {
      istream_t::fail_short_read();
    }
    const auto type = static_cast<std::uint8_t>(*at);
    const bool scaled = (type & scaled_flag) != 0;
    if ((type & undefined_id_codes) != 0) {
      return stream_error::unhandled_type;
    }
    if (scaled && pointer_size == 0) {
      return stream_error::zero_pointer_size;
    }
    const type_parts parts(type);
    if (static_cast<std::size_t>(end - at) < parts.length) {
      istream_t::fail_short_read();
    }
    std::uint64_t id_operand = 0;
    std::uint64_t offset_operand = 0;
    std::memcpy(&id_operand, at + 1, parts.id_size);
    std::memcpy(&offset_operand, at + 1 + parts.id_size, parts.length - 1 - parts.id_size);
    const std::uint64_t id = apply_code(parts.id_code, previous_id, id_operand);
    const std::uint64_t base = scaled ? previous_offset / pointer_size : previous_offset;
    std::uint64_t offset = apply_code(parts.offset_code, base, offset_operand);
    if (scaled) {
      offset *= pointer_size;
    }
    at += parts.length;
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

istream_t::file_identity istream_t::identity() const noexcept {
  file_identity identity;
  if (descriptor_ < 0) {
    return identity;
  }
#ifdef _WIN32
  BY_HANDLE_FILE_INFORMATION information{};
  const auto file = reinterpret_cast<HANDLE>(::_get_osfhandle(descriptor_));
  if (file != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(file, &information)) {
    identity = {.volume = information.dwVolumeSerialNumber,
                .index = std::uint64_t{information.nFileIndexHigh} << 32 | information.nFileIndexLow,
                .size = std::uint64_t{information.nFileSizeHigh} << 32 | information.nFileSizeLow};
  }
#else
  struct stat status {};
  if (::fstat(descriptor_, &status) == 0) {
    identity = {.volume = static_cast<std::uint64_t>(status.st_dev),
                .index = static_cast<std::uint64_t>(status.st_ino),
                .size = static_cast<std::uint64_t>(status.st_size)};
  }
#endif
  return identity;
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

// Puts entries into the table in the order they come. A decoder keeps where the
// next one goes in a `place` of its own while it decodes, so that it stays in a
// register, and hands it back when it stops.
class file_order_writer {
 public:
  struct place {
    entry_t* next;
  };

  explicit file_order_writer(std::span<entry_t> table) noexcept : next_(table.data()) {}
  [[nodiscard]] place resume() const noexcept { return {next_}; }
  void pause(place at) noexcept { next_ = at.next; }
  static place put(place at, entry_t entry) noexcept {
    *at.next = entry;
    return {at.next + 1};
  }

 private:
  entry_t* next_;
};

// Puts entries into the table in ID order as they come. Real tables come in
// order, or nearly: an entry a few places too low moves into place at once, one
// further down is set aside and merged in at the end; once too many are, the
// table is filled as the entries come and sorted whole at the end. Entries may
// come from the table itself, each from no lower a place than it is put in.
class id_order_writer {
 public:
  // Where the next entry goes, and the ID of the one before it there (zero for
  // none): an entry of no lower an ID just goes there.
  struct place {
    entry_t* next;
    std::uint64_t least_id;
  };

  explicit id_order_writer(std::span<entry_t> table) noexcept : table_(table) {}

  [[nodiscard]] place resume() const noexcept {
    entry_t* const next = table_.data() + filled_;
    return {next, filled_ == 0 ? 0 : next[-1].id};
  }
  void pause(place at) noexcept { filled_ = static_cast<std::uint32_t>(at.next - table_.data()); }

  place put(place at, entry_t entry) {
    if (entry.id < at.least_id) [[unlikely]] {
      return place_stray(at, entry);
    }
    *at.next = entry;
    return {at.next + 1, entry.id};
  }
  // Once the table has all its entries (and the last place is handed back): sorts it.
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

  [[gnu::noinline]] place place_stray(place at, entry_t entry) {
    pause(at);
    if (!ordered_) {
      table_[filled_++] = entry;
    } else {
      place_stray_in_order(entry);
    }
    return resume();
  }

  void place_stray_in_order(entry_t entry) {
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
  std::uint32_t filled_ = 0;  // entries in place at the table's start, while the decoder doesn't hold its place
  std::vector<entry_t> strays_;
  bool ordered_ = true;
};

// Decodes the entry at `from`, of type byte `Type` (a defined ID code), and moves
// past it. The entry starts at least a whole entry's length before the window's
// end, so its operands are read 8 bytes at a time with no bounds checks. Its
// codes, sizes and scaling are constants here, so each type decodes in a few
// instructions, and where the next entry starts is known as soon as the jump to
// this type's code is taken: a decoder that looked the length up in a table
// would wait, entry after entry, for two loads in a row (the type byte, then its
// length) before it could read on.
template <unsigned Type>
[[gnu::always_inline]] inline stream_error decode_whole(const std::byte*& from, std::uint64_t& id,
                                                        std::uint64_t& offset, const offset_scale scale) {
  static_assert((Type & undefined_id_codes) == 0);
  constexpr type_parts parts(Type);
  const std::uint64_t offset_operand =
      operand_of(load_8_bytes(from + 1 + parts.id_size), operand_size[parts.offset_code]);
  if constexpr (parts.scaled) {
    if (scale.refused()) {
      return stream_error::zero_pointer_size;
    }
    offset = scale.up(apply_code(parts.offset_code, scale.down(offset), offset_operand));
  } else {
    offset = apply_code(parts.offset_code, offset, offset_operand);
  }
  id = apply_code(parts.id_code, id, operand_of(load_8_bytes(from + 1), parts.id_size));
  from += parts.length;
  return stream_error::none;
}

// The jump's case for one type byte, and the sixteen under one high nibble: the
// eight defined ID codes, and the eight undefined ones. With a case for every
// byte, the jump needs no range check.
// clang-format off
#define VELSTRAND_TYPE_CASE(type) \
  case type: error = decode_whole<type>(from, id, offset, scale); break;
#define VELSTRAND_TYPE_CASES(high) \
  VELSTRAND_TYPE_CASE(high | 0) VELSTRAND_TYPE_CASE(high | 1) VELSTRAND_TYPE_CASE(high | 2) \
  VELSTRAND_TYPE_CASE(high | 3) VELSTRAND_TYPE_CASE(high | 4) VELSTRAND_TYPE_CASE(high | 5) \
  VELSTRAND_TYPE_CASE(high | 6) VELSTRAND_TYPE_CASE(high | 7) \
  case high | 8: case high | 9: case high | 10: case high | 11: \
  case high | 12: case high | 13: case high | 14: case high | 15: \
    error = stream_error::unhandled_type; break;
// clang-format on

// Decodes entries at `at` into the writer until `count` are decoded or the
// window's last whole entry's length begins. A run of entries that surely start
// that far from the end (the window's rest over the longest entry) is decoded
// with a count alone, each entry through a jump on its type byte to the decoder
// of that type. The decoder's values and the writer's place stay in locals
// meanwhile.
template <class Writer>
stream_error decode_whole_entries(decoder& state, const offset_scale scale, const std::byte*& at, const std::byte* end,
                                  std::size_t& decoded, std::size_t count, Writer& writer) {
  const std::byte* from = at;
  std::uint64_t id = state.previous_id;
  std::uint64_t offset = state.previous_offset;
  typename Writer::place place = writer.resume();
  stream_error error = stream_error::none;
  while (error == stream_error::none) {
    const std::size_t run = std::min(count - decoded, static_cast<std::size_t>(end - from) / longest_entry);
    if (run == 0) {
      break;
    }
    decoded += run;
    std::size_t left = run;
    do {
      switch (static_cast<std::uint8_t>(*from)) {
        VELSTRAND_TYPE_CASES(0x00)
        VELSTRAND_TYPE_CASES(0x10)
        VELSTRAND_TYPE_CASES(0x20)
        VELSTRAND_TYPE_CASES(0x30)
        VELSTRAND_TYPE_CASES(0x40)
        VELSTRAND_TYPE_CASES(0x50)
        VELSTRAND_TYPE_CASES(0x60)
        VELSTRAND_TYPE_CASES(0x70)
        VELSTRAND_TYPE_CASES(0x80)
        VELSTRAND_TYPE_CASES(0x90)
        VELSTRAND_TYPE_CASES(0xA0)
        VELSTRAND_TYPE_CASES(0xB0)
        VELSTRAND_TYPE_CASES(0xC0)
        VELSTRAND_TYPE_CASES(0xD0)
        VELSTRAND_TYPE_CASES(0xE0)
        VELSTRAND_TYPE_CASES(0xF0)
      }
      if (error != stream_error::none) [[unlikely]] {
        decoded -= left;
        break;
      }
      place = writer.put(place, {id, offset});
    } while (--left != 0);
  }
  at = from;
  state.previous_id = id;
  state.previous_offset = offset;
  writer.pause(place);
  return error;
}

#undef VELSTRAND_TYPE_CASES
#undef VELSTRAND_TYPE_CASE

// Decodes entries at `at` into the writer until `count` are decoded, each with
// its bounds checked against the window's end.
template <class Writer>
stream_error decode_to_window_end(decoder& state, const std::byte*& at, const std::byte* end, std::size_t& decoded,
                                  std::size_t count, Writer& writer) {
  typename Writer::place place = writer.resume();
  stream_error error = stream_error::none;
  while (decoded < count) {
    entry_t entry;
    error = state.decode_to_end(at, end, entry);
    if (error != stream_error::none) {
      break;
    }
    place = writer.put(place, entry);
    ++decoded;
  }
  writer.pause(place);
  return error;
}

template <class Writer>
unpack_result unpack_with(istream_t& stream, std::uint32_t pointer_size, std::size_t count, Writer& writer) {
  decoder state{.pointer_size = pointer_size};
  std::uint64_t budget = std::uint64_t{count} * longest_entry;  // the most the entries can take
  std::size_t decoded = 0;
  const offset_scale scale(pointer_size);
  while (decoded < count) {
    const std::uint64_t wanted = std::min<std::uint64_t>(budget, stream.window_limit());
    const std::span<const std::byte> bytes = stream.window(wanted);
    // The last window reaches the budget's end or the file's.
    const bool last = bytes.size() < wanted || bytes.size() == budget;
    const std::byte* at = bytes.data();
    const std::byte* const end = at + bytes.size();
    stream_error error = decode_whole_entries(state, scale, at, end, decoded, count, writer);
    if (last && error == stream_error::none) {
      error = decode_to_window_end(state, at, end, decoded, count, writer);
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
  id_order_writer::place place = writer.resume();
  for (const entry_t entry : table) {
    place = writer.put(place, entry);
  }
  writer.pause(place);
  writer.finish();
}

const entry_t* find_entry(std::span<const entry_t> table, std::uint64_t id) noexcept {
  const auto found = std::lower_bound(table.begin(), table.end(), id,
                                      [](const entry_t& entry, std::uint64_t wanted) { return entry.id < wanted; });
  return found == table.end() || found->id != id ? nullptr : &*found;
}

}  // namespace REL::database
