#include "REL/CodeWrite.h"

#include <algorithm>
#include <cstring>

#include "win32.h"

namespace REL {

namespace {

// Makes a range of code writable for its lifetime and puts the previous
// protection back when it ends.
class WritableCode {
 public:
  WritableCode(std::uintptr_t address, std::size_t count) noexcept
      : address_(reinterpret_cast<void*>(address)), count_(count) {
    writable_ = ::VirtualProtect(address_, count_, PAGE_EXECUTE_READWRITE, &previous_) != 0;
  }
  WritableCode(const WritableCode&) = delete;
  WritableCode& operator=(const WritableCode&) = delete;
  ~WritableCode() {
    if (writable_) {
      DWORD ignored = 0;
      ::VirtualProtect(address_, count_, previous_, &ignored);
    }
  }

  [[nodiscard]] bool writable() const noexcept { return writable_; }

 private:
  void* address_;
  std::size_t count_;
  DWORD previous_ = 0;
  bool writable_ = false;
};

}  // namespace

void write_code(std::uintptr_t address, const void* source, std::size_t count) noexcept {
  const WritableCode code(address, count);
  if (code.writable()) {
    std::memcpy(reinterpret_cast<void*>(address), source, count);
  }
}

bool write_code_over(std::uintptr_t address, const void* expected, const void* source, std::size_t count) noexcept {
  const WritableCode code(address, count);
  if (!code.writable() || std::memcmp(reinterpret_cast<const void*>(address), expected, count) != 0) {
    return false;
  }
  std::memcpy(reinterpret_cast<void*>(address), source, count);
  return true;
}

void fill_code(std::uintptr_t address, std::uint8_t value, std::size_t count) noexcept {
  const WritableCode code(address, count);
  if (code.writable()) {
    std::memset(reinterpret_cast<void*>(address), value, count);
  }
}

std::vector<std::uint8_t> read_code(std::uintptr_t address, std::size_t count) {
  constexpr DWORD readable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                             PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  std::vector<std::uint8_t> code;
  while (code.size() < count) {
    const std::uintptr_t cursor = address + code.size();
    MEMORY_BASIC_INFORMATION region{};
    if (::VirtualQuery(reinterpret_cast<const void*>(cursor), &region, sizeof(region)) == 0 ||
        region.State != MEM_COMMIT || (region.Protect & readable) == 0 || (region.Protect & PAGE_GUARD) != 0) {
      break;
    }
    const std::uintptr_t region_end = reinterpret_cast<std::uintptr_t>(region.BaseAddress) + region.RegionSize;
    const std::size_t take = std::min<std::size_t>(count - code.size(), region_end - cursor);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(cursor);
    code.insert(code.end(), bytes, bytes + take);
  }
  return code;
}

}  // namespace REL
