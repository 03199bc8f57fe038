#include "REL/CodeWrite.h"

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

void fill_code(std::uintptr_t address, std::uint8_t value, std::size_t count) noexcept {
  const WritableCode code(address, count);
  if (code.writable()) {
    std::memset(reinterpret_cast<void*>(address), value, count);
  }
}

}  // namespace REL
