#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace SFSE {

/// A small block of executable memory within reach of a five-byte call from the
/// game's code. A redirected call site calls a 14-byte slot in the block, and the
/// slot jumps on to the plug-in's function through a full 64-bit address.
class Trampoline {
 public:
  /// Gives memory back; empty for memory that someone else owns.
  using deleter_type = std::function<void(void* memory, std::size_t size)>;

  explicit Trampoline(std::string_view name) : name_(name) {}
  Trampoline(const Trampoline&) = delete;
  Trampoline& operator=(const Trampoline&) = delete;
  ~Trampoline() { release_memory(); }

  /// Allocates `size` fresh bytes within 2 GiB of the end of a module's code (the
  /// game's when `module` is null, else the module whose base it is) and adopts
  /// them. Ends the process when it can't.
  void create(std::size_t size, const void* module = nullptr);

  /// The lowest free place at or above 2 GiB below `address` that can hold
  /// `size` bytes, allocated executable and writable; null when there is none.
  static void* do_create(std::size_t size, std::uintptr_t address);

  /// Makes `memory` the trampoline's memory, filled with INT3, giving back what it
  /// held before. An empty deleter means the memory is never given back.
  void adopt(void* memory, std::size_t size, deleter_type deleter);

  /// Gives the memory back through the deleter and forgets every slot.
  void release_memory() noexcept;

  /// Makes the five bytes at `source` an `opcode` (call or jump) to a slot that
  /// jumps to `destination`. A destination that has a slot already reuses it.
  /// With `expected`, the five bytes are written only while they still hold it.
  void write_5branch(std::uintptr_t source, std::uintptr_t destination, std::uint8_t opcode,
                     const std::vector<std::uint8_t>* expected = nullptr);

  /// Redirects the five-byte call at `source` to `destination` and returns the
  /// address it called before; a call another thread changes meanwhile keeps
  /// that change.
  std::uintptr_t redirect_5call(std::uintptr_t source, std::uintptr_t destination);

  /// Logs how full the trampoline is, at level debug.
  void log_stats() const;

  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  [[nodiscard]] std::byte* data() const noexcept { return data_; }
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
  [[nodiscard]] std::size_t used() const noexcept { return used_; }

 private:
  std::byte* do_allocate(std::size_t size);

  std::map<std::uintptr_t, std::byte*> branches_;
  std::string name_;
  deleter_type deleter_;
  std::byte* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
};

/// The process's one trampoline, "Default Trampoline".
Trampoline& DefaultTrampoline();

/// Gives the process's trampoline `size` bytes: lent from the host's branch pool
/// when the host grants them, otherwise fresh memory near the game's code.
void ReserveTrampoline(std::size_t size);

namespace detail {

/// Where the search for memory near `centre` runs: from 2 GiB below it, rounded up
/// to the allocation granularity, to 2 GiB above it, rounded down.
struct search_range {
  std::uintptr_t lower;
  std::uintptr_t upper;
};
search_range search_bounds(std::uintptr_t centre, std::uint64_t granularity) noexcept;

/// The rel32 of a five-byte branch at `source` that lands on `target`, or nothing
/// when `target` lies out of its reach.
std::optional<std::int32_t> branch_displacement(std::uintptr_t source, std::uintptr_t target) noexcept;

/// Where the five-byte branch (opcode, rel32) at `source` lands, read from its bytes.
std::uintptr_t branch_target(std::uintptr_t source) noexcept;

}  // namespace detail

}  // namespace SFSE
