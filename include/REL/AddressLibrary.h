#pragma once

// The address library file format: a header and a packed stream of (ID, offset)
// entries. Decoding here reports problems to its caller, so the plug-in and the
// command-line tool share it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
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

/// The file's bytes with a cursor. The header's fields are read one by one, and
/// the entry stream is fetched in one read of no more than its entries can take,
/// so a reader that only needs the header reads nothing else. A read past the end
/// throws std::ios_base::failure, a std::system_error, like a stream set to raise
/// on end of file.
class istream_t {
 public:
  /// Opens the file; reads nothing yet.
  explicit istream_t(const std::filesystem::path& path);
  /// A stream over bytes already in memory (the caller keeps them alive).
  istream_t(const std::byte* data, std::size_t size) noexcept;

  [[nodiscard]] bool is_open() const noexcept { return opened_; }
  /// Bytes between the cursor and the end of the file.
  [[nodiscard]] std::uint64_t remaining() const noexcept { return size_ - position_; }
  [[nodiscard]] std::uint64_t position() const noexcept { return position_; }

  /// Copies `count` bytes to `destination`.
  void read(void* destination, std::size_t count);
  /// Moves past `count` bytes.
  void skip(std::uint64_t count);
  /// The next `count` bytes, or fewer where the file ends first, brought into
  /// memory in one read; the cursor stays where it is.
  std::span<const std::byte> fetch(std::uint64_t count);

  [[noreturn]] static void fail_short_read();

 private:
  std::ifstream file_;
  const std::byte* memory_ = nullptr;     // the whole stream, for one over bytes in memory
  std::unique_ptr<std::byte[]> fetched_;  // for one over a file: the last fetch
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
  bool in_order = true;     // every ID at least the one before it: the table needs no sort
};

/// The most bytes one entry takes: a type byte and two 8-byte operands.
inline constexpr std::size_t longest_entry = 1 + 8 + 8;

/// Decodes `table.size()` entries from the stream into `table`, in file order,
/// reading no more of the stream than that many entries can take. Throws
/// std::ios_base::failure when the stream ends early.
unpack_result unpack_entries(istream_t& stream, std::uint32_t pointer_size, std::span<entry_t> table);

/// Sorts a decoded table by ID, cheaply when it is in order already.
void sort_entries(std::span<entry_t> table);

/// The entry of `id` in a sorted table (binary search), or null.
const entry_t* find_entry(std::span<const entry_t> table, std::uint64_t id) noexcept;

}  // namespace REL::database
