#pragma once

// The address library file format: a header and a packed stream of (ID, offset)
// entries. Decoding here reports problems to its caller, so the plug-in and the
// command-line tool share it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <ios>
#include <memory>
#include <span>

#include "REL/Version.h"

namespace REL::database {

/// The one format number this reader supports.
inline constexpr std::uint32_t supported_format = 2;

/// One decoded table entry; the table in the shared mapping is an array of these.
struct entry_t {
  std::uint64_t id;
  std::uint64_t offset;

  friend constexpr bool operator==(const entry_t&, const entry_t&) = default;
};
static_assert(sizeof(entry_t) == 16);

/// The most bytes one entry takes: a type byte and two 8-byte operands.
inline constexpr std::size_t longest_entry = 1 + 8 + 8;

/// The file's bytes with a cursor. The header's fields are read one by one, and
/// the entry stream through a window of a fixed size, read piece by piece and
/// never past what its entries can take, so a reader that only needs the header
/// reads nothing else. A read past the end throws std::ios_base::failure, a
/// std::system_error, like a stream set to raise on end of file. A file is read
/// through the C runtime's descriptor calls, unbuffered, which set up nothing
/// of the C++ library's locale.
class istream_t {
 public:
  /// The window of a stream over a file: small enough to stay in the cache.
  static constexpr std::size_t file_window = 64 * 1024;

  /// Opens the file; reads nothing yet. A window holds at most `window_limit`
  /// bytes (and never fewer than one entry can take).
  explicit istream_t(const std::filesystem::path& path, std::size_t window_limit = file_window);
  /// A stream over bytes already in memory (the caller keeps them alive); its
  /// windows show them in place, all at once unless `window_limit` says less.
  istream_t(const std::byte* data, std::size_t size, std::size_t window_limit = SIZE_MAX) noexcept;
  istream_t(const istream_t&) = delete;
  istream_t& operator=(const istream_t&) = delete;
  ~istream_t();

  [[nodiscard]] bool is_open() const noexcept { return opened_; }
  /// After a failed open: whether no file (or no folder on its path) was there.
  [[nodiscard]] bool not_found() const noexcept { return not_found_; }
  /// Bytes between the cursor and the end of the file.
  [[nodiscard]] std::uint64_t remaining() const noexcept { return size_ - position_; }
  [[nodiscard]] std::uint64_t position() const noexcept { return position_; }
  /// What tells the open file from any other: its volume, its file number and
  /// its size, from one query of the open file; all zero for a stream over
  /// memory, or when the system can't say. (Not the time it was written: a
  /// table made from this very file stays this file's.)
  struct file_identity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    std::uint64_t size = 0;
    friend bool operator==(const file_identity&, const file_identity&) = default;
  };
  [[nodiscard]] file_identity identity() const noexcept;

  /// Copies `count` bytes to `destination`.
  void read(void* destination, std::size_t count);
  /// Moves past `count` bytes.
  void skip(std::uint64_t count);
  /// The next bytes from the cursor, as many as `count` and the window limit
  /// allow; fewer than that only where the file ends (or has shrunk). The cursor
  /// stays where it is. Bytes of the last window still ahead of the cursor are
  /// kept, so each byte of the file is read once.
  std::span<const std::byte> window(std::uint64_t count);
  [[nodiscard]] std::size_t window_limit() const noexcept { return window_limit_; }

  [[noreturn]] static void fail_short_read();

 private:
  // Up to `count` bytes of the file from `offset`, fewer only where it ends; the count read.
  std::size_t read_file(std::uint64_t offset, std::byte* destination, std::size_t count);

  int descriptor_ = -1;                    // for one over a file
  std::uint64_t descriptor_position_ = 0;  // where the descriptor's next read starts
  bool not_found_ = false;
  const std::byte* memory_ = nullptr;  // the whole stream, for one over bytes in memory
  bool in_memory_ = false;
  std::unique_ptr<std::byte[]> window_;  // for one over a file: the last window's bytes
  std::size_t window_limit_ = file_window;
  std::uint64_t window_start_ = 0;  // where in the file the window's bytes come from
  std::size_t window_size_ = 0;
  std::uint64_t size_ = 0;
  std::uint64_t position_ = 0;
  bool opened_ = false;
};

/// What the file's header says.
struct header_t {
  static constexpr std::size_t name_capacity = 20;  // at most 19 bytes and a terminating zero

  char name[name_capacity]{};
  Version version;
  std::uint32_t pointer_size = 0;
  std::uint32_t address_count = 0;
  std::uint32_t format = 0;

  /// Reads the header field by field. Stops right after the format number when it
  /// isn't supported_format. A name longer than 19 bytes is cut, the rest skipped.
  void read(istream_t& stream);
};

/// Every entry takes at least one byte: throws std::ios_base::failure, as for a
/// file cut short, when the rest of the stream can't hold the header's count.
/// Callers check this before they ask for the table's memory.
void require_room_for_entries(const header_t& header, const istream_t& stream);

/// Why an entry stream can't be decoded.
enum class stream_error { none, unhandled_type, zero_pointer_size };

struct unpack_result {
  stream_error error = stream_error::none;
  std::uint64_t entry = 0;  // index of the entry at fault
};

/// Decodes `table.size()` entries from the stream into `table`, in file order,
/// reading no more of the stream than that many entries can take. Throws
/// std::ios_base::failure when the stream ends early.
unpack_result unpack_entries(istream_t& stream, std::uint32_t pointer_size, std::span<entry_t> table);

/// Decodes as unpack_entries does, but leaves the table sorted by ID (entries
/// of equal IDs in no particular order): an ordered stream costs no more than
/// the decoding, a nearly ordered one a merge at the end.
unpack_result unpack_sorted_entries(istream_t& stream, std::uint32_t pointer_size, std::span<entry_t> table);

/// Sorts a decoded table by ID, cheaply when it is in order already.
void sort_entries(std::span<entry_t> table);

/// The entry of `id` in a sorted table (binary search), or null.
const entry_t* find_entry(std::span<const entry_t> table, std::uint64_t id) noexcept;

}  // namespace REL::database
