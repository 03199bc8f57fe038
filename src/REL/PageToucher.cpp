#include "REL/PageToucher.h"

#include <cstdint>
#include <exception>

namespace REL::detail {

namespace {

constexpr std::size_t page_size = 4096;
// A thread's start costs about as much as faulting in fifty pages: smaller
// memory is left to the caller.
constexpr std::size_t worth_a_thread = 1024 * 1024;
// From here on a second worker, from the last page down, pays off: faulting in
// a large fresh mapping page after page slows down the further it goes (under
// Wine a 64 MB table took 128 ms with one worker, 40 ms with both; 256 MB 1.2 s
// and 0.17 s), while at 16 and 32 MB the second worker cost more than it saved.
constexpr std::size_t worth_two_threads = 32 * 1024 * 1024;

// lock or qword [page], 0: a write fault that keeps the value, whatever the
// caller writes there meanwhile. (A read maps the page for reading only, and
// compilers turn an atomic OR of zero into a read.)
void touch_for_writing(std::byte* page) noexcept {
  asm volatile("lock orq $0, %0" : "+m"(*reinterpret_cast<std::uint64_t*>(page)) : : "memory");
}

}  // namespace

Touching touching_for(std::size_t size) noexcept {
  if (size < worth_a_thread) {
    return Touching::by_caller;
  }
  return size < worth_two_threads ? Touching::ahead : Touching::from_both_ends;
}

PageToucher::PageToucher(void* memory, std::size_t size, Touching how) noexcept {
  auto* const first = static_cast<std::byte*>(memory);
  const std::size_t pages = (size + page_size - 1) / page_size;
  down_next_.store(pages, std::memory_order_relaxed);
  try {
    // The worker going up starts while the caller still reads what it will
    // write, and stays ahead of it for much of the memory.
    if (how != Touching::by_caller) {
      up_ = std::thread([this, first, pages] { touch_up(first, pages); });
    }
    if (how == Touching::from_both_ends) {
      down_ = std::thread([this, first, pages] { touch_down(first, pages); });
    }
  } catch (const std::exception&) {
    // No thread to spare: the caller faults the rest in as it writes.
  }
}

void PageToucher::touch_up(std::byte* first, std::size_t pages) noexcept {
  for (std::size_t page = 0; page < pages && !stop_.load(std::memory_order_relaxed); ++page) {
    if (page >= down_next_.load(std::memory_order_relaxed)) {
      return;  // the worker going down has been here
    }
    touch_for_writing(first + page * page_size);
    up_next_.store(page + 1, std::memory_order_relaxed);
  }
}

void PageToucher::touch_down(std::byte* first, std::size_t pages) noexcept {
  for (std::size_t page = pages; page > 0 && !stop_.load(std::memory_order_relaxed); --page) {
    if (page - 1 < up_next_.load(std::memory_order_relaxed)) {
      return;  // the worker going up has been here
    }
    down_next_.store(page - 1, std::memory_order_relaxed);
    touch_for_writing(first + (page - 1) * page_size);
  }
}

PageToucher::~PageToucher() {
  stop_.store(true, std::memory_order_relaxed);
  if (up_.joinable()) {
    up_.join();
  }
  if (down_.joinable()) {
    down_.join();
  }
}

}  // namespace REL::detail
