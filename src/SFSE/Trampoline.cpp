#include "SFSE/Trampoline.h"

#include <cstring>

#include "REL/CodeWrite.h"
#include "REL/Module.h"
#include "SFSE/API.h"
#include "SFSE/Logger.h"
#include "SFSE/Report.h"
#include "win32.h"

namespace SFSE {

namespace {

constexpr const char* default_name = "Default Trampoline";
constexpr const char* zero_size_message = "cannot create a trampoline with a zero size";
constexpr const char* create_failed_message = "failed to create trampoline";
constexpr const char* allocation_failed_message = "Failed to handle allocation request";
constexpr const char* out_of_range_message = "displacement is out of range";
constexpr const char* query_failed_message = "VirtualQuery failed with code: 0x{:08X}";
constexpr const char* alloc_refused_message = "VirtualAlloc failed with code: 0x{:08X}";
constexpr const char* stats_message = "{} => {}B / {}B ({:05.2f}%)";

constexpr std::uint64_t reach = 0x80000000;  // 2 GiB, the reach of a rel32

#pragma pack(push, 1)
// E8/E9 <rel32>    call/jmp slot
struct branch5 {
  std::uint8_t opcode;
  std::int32_t displacement;
};
static_assert(sizeof(branch5) == 5);

// FF 25 00000000   jmp qword ptr [rip+0]
// <destination>    dq destination
struct branch_slot {
  std::uint8_t opcode = 0xFF;
  std::uint8_t modrm = 0x25;
  std::int32_t displacement = 0;
  std::uint64_t destination;
};
static_assert(sizeof(branch_slot) == 14);
#pragma pack(pop)

std::uint64_t round_up(std::uint64_t value, std::uint64_t granularity) noexcept {
  if (granularity == 0) {
    return 0;
  }
  const std::uint64_t remainder = value % granularity;
  return remainder == 0 ? value : value + granularity - remainder;
}

std::uint64_t round_down(std::uint64_t value, std::uint64_t granularity) noexcept {
  return granularity == 0 ? 0 : value - value % granularity;
}

}  // namespace

namespace detail {

search_range search_bounds(std::uintptr_t centre, std::uint64_t granularity) noexcept {
  constexpr std::uint64_t highest_centre_with_room = ~std::uint64_t{0} - reach;  // 2^64 - 2^31 - 1
  return {
      .lower = centre >= reach ? round_up(centre - reach, granularity) : 0,
      .upper = centre < highest_centre_with_room ? round_down(centre + reach, granularity) : ~std::uint64_t{0},
  };
}

std::optional<std::int32_t> branch_displacement(std::uintptr_t source, std::uintptr_t target) noexcept {
  const std::uint64_t displacement = target - (source + sizeof(branch5));
  if (displacement + reach > 0xFFFFFFFF) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(displacement);
}

std::uintptr_t branch_target(std::uintptr_t source) noexcept {
  std::int32_t displacement = 0;
  std::memcpy(&displacement, reinterpret_cast<const void*>(source + 1), sizeof(displacement));
  return source + sizeof(branch5) + static_cast<std::int64_t>(displacement);
}

}  // namespace detail

void Trampoline::create(std::size_t size, const void* module) {
  if (size == 0) {
    report_fatal(zero_size_message);
  }
  const REL::Module& owner =
      module == nullptr ? REL::Module::game() : REL::Module::lookup(reinterpret_cast<std::uintptr_t>(module));
  const REL::Section& code = owner.section(REL::Section::text_exec);
  void* memory = do_create(size, code.address + code.size);
  if (memory == nullptr) {
    report_fatal(create_failed_message);
  }
  adopt(memory, size, [](void* allocation, std::size_t) { ::VirtualFree(allocation, 0, MEM_RELEASE); });
}

void* Trampoline::do_create(std::size_t size, std::uintptr_t address) {
  SYSTEM_INFO system{};
  ::GetSystemInfo(&system);
  const std::uint64_t granularity = system.dwAllocationGranularity;
  const auto [lower, upper] = detail::search_bounds(address, granularity);

  // First fit, upward: the first free region with room at a granularity boundary.
  std::uintptr_t cursor = lower;
  do {
    MEMORY_BASIC_INFORMATION region{};
    static_assert(sizeof(region) == 48);
    if (::VirtualQuery(reinterpret_cast<void*>(cursor), &region, sizeof(region)) == 0) {
      log::write(log::level::err, query_failed_message, ::GetLastError());
      return nullptr;
    }
    const auto base = reinterpret_cast<std::uintptr_t>(region.BaseAddress);
    const std::uintptr_t end = base + region.RegionSize;
    cursor = end;
    if (region.State == MEM_FREE) {
      const std::uintptr_t candidate = round_up(base, granularity);
      if (candidate < end && end - candidate >= size) {
        if (void* memory = ::VirtualAlloc(reinterpret_cast<void*>(candidate), size, MEM_COMMIT | MEM_RESERVE,
                                          PAGE_EXECUTE_READWRITE)) {
          return memory;
        }
        log::write(log::level::warn, alloc_refused_message, ::GetLastError());
      }
    }
  } while (cursor < upper);
  return nullptr;
}

void Trampoline::adopt(void* memory, std::size_t size, deleter_type deleter) {
  if (memory != nullptr) {
    std::memset(memory, 0xCC, size);
  }
  release_memory();
  deleter_ = std::move(deleter);
  data_ = static_cast<std::byte*>(memory);
  capacity_ = size;
  used_ = 0;
  log_stats();
}

void Trampoline::release_memory() noexcept {
  if (data_ != nullptr && deleter_) {
    deleter_(data_, capacity_);
  }
  branches_.clear();
  data_ = nullptr;
  capacity_ = 0;
  used_ = 0;
}

std::byte* Trampoline::do_allocate(std::size_t size) {
  if (capacity_ - used_ < size) {
    report_fatal(allocation_failed_message);
  }
  std::byte* memory = data_ + used_;
  used_ += size;
  return memory;
}

void Trampoline::log_stats() const {
  const double percentage = static_cast<double>(used_) / static_cast<double>(capacity_) * 100.0;
  log::write(log::level::debug, stats_message, name_, used_, capacity_, percentage);
}

void Trampoline::write_5branch(std::uintptr_t source, std::uintptr_t destination, std::uint8_t opcode,
                               const std::vector<std::uint8_t>* expected) {
  std::byte* slot = nullptr;
  if (const auto known = branches_.find(destination); known != branches_.end()) {
    slot = known->second;
  } else {
    slot = do_allocate(sizeof(branch_slot));
    log_stats();
    branches_.emplace(destination, slot);
  }

  const auto displacement = detail::branch_displacement(source, reinterpret_cast<std::uintptr_t>(slot));
  if (!displacement) {
    report_fatal(out_of_range_message);
  }
  // The slot is finished before the branch that leads to it goes live: a thread
  // may take the branch the moment it is written.
  const branch_slot jump{.destination = destination};
  std::memcpy(slot, &jump, sizeof(jump));

  const branch5 call_site{.opcode = opcode, .displacement = *displacement};
  if (expected == nullptr) {
    REL::write_code(source, &call_site, sizeof(call_site));
  } else if (expected->size() == sizeof(call_site)) {
    REL::write_code_over(source, expected->data(), &call_site, sizeof(call_site));
  }
}

std::uintptr_t Trampoline::redirect_5call(std::uintptr_t source, std::uintptr_t destination) {
  // Read before anything is written; written only over what was read, so that a
  // change another thread makes meanwhile is kept.
  const auto call = REL::read_code(source, sizeof(branch5));
  const std::uintptr_t previous_target = detail::branch_target(source);
  write_5branch(source, destination, 0xE8, &call);
  return previous_target;
}

Trampoline& DefaultTrampoline() {
  static Trampoline trampoline(default_name);
  return trampoline;
}

void ReserveTrampoline(std::size_t size) {
  Trampoline& trampoline = DefaultTrampoline();
  if (const TrampolineInterface* host = trampoline_interface(); host != nullptr) {
    if (void* memory = host->branch_pool_allocate(plugin_handle(), size); memory != nullptr) {
      trampoline.adopt(memory, size, {});  // lent by the host for good: never given back
      return;
    }
  }
  trampoline.create(size);
}

}  // namespace SFSE
