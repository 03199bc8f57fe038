#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace REL::detail {

/// How the pages of fresh memory fault in while a caller fills it from its start.
enum class Touching : std::uint8_t {
  by_caller,      // the caller faults each page in as it writes it
  ahead,          // one worker from the first page up, ahead of the caller
  from_both_ends  // that worker, and a second from the last page down, until they meet
};

/// The touching that fills memory of `size` bytes fastest: a thread's start
/// outweighs small memory; a second worker pays off once the system faults
/// pages in slower than the caller fills them.
Touching touching_for(std::size_t size) noexcept;

/// Faults in the pages of fresh memory on threads of its own while the caller
/// fills them: the system's page faults then overlap the caller's work instead
/// of adding to it. Each page is touched with an atomic OR of zero, which makes
/// it writable without changing what the caller has written there. The workers
/// stop when the toucher is destroyed, which joins them; when no thread can be
/// started the caller faults the pages in itself.
class PageToucher {
 public:
  PageToucher(void* memory, std::size_t size, Touching how) noexcept;
  PageToucher(const PageToucher&) = delete;
  PageToucher& operator=(const PageToucher&) = delete;
  ~PageToucher();

 private:
  void touch_up(std::byte* first, std::size_t pages) noexcept;
  void touch_down(std::byte* first, std::size_t pages) noexcept;

  std::atomic<bool> stop_ = false;
  // The pages each worker has reached: the one going up stops below the other's.
  std::atomic<std::size_t> up_next_ = 0;
  std::atomic<std::size_t> down_next_ = 0;
  std::thread up_;
  std::thread down_;
};

}  // namespace REL::detail
