#include "REL/PageToucher.h"

#include <cstdint>
#include <exception>

namespace REL::detail {

namespace {

constexpr std::size_t page_size = 4096;
// A thread's start costs about as much as faulting in fifty pages: smaller
// memory is left to the caller.
constexpr std::size_t worth_a_thread = 1024 * 1024;

// lock or qword [page], 0: a write fault that keeps the value, whatever the
// caller writes there meanwhile. (A read maps the page for reading only, and
// compilers turn an atomic OR of zero into a read.)
void touch_for_writing(std::byte* page) noexcept {
  asm volatile("lock orq $0, %0" : "+m"(*reinterpret_cast<std::uint64_t*>(page)) : : "memory");
}

}  // namespace

PageToucher::PageToucher(void* memory, std::size_t size) noexcept {
  auto* const first = static_cast<std::byte*>(memory);
  if (size < worth_a_thread) {
    return;
  }
  try {
    // From the first page on: it starts while the caller still reads what it
    // will write, and stays ahead of it for most of the table.
    thread_ = std::thread([this, first, size] {
      for (std::size_t at = 0; at < size && !stop_.load(std::memory_order_relaxed); at += page_size) {
        touch_for_writing(first + at);
      }
    });
  } catch (const std::exception&) {
    // No thread to spare: the caller faults the pages in as it writes them.
  }
}

PageToucher::~PageToucher() {
  stop_.store(true, std::memory_order_relaxed);
  if (thread_.joinable()) {
    thread_.join();
  }
}

}  // namespace REL::detail
