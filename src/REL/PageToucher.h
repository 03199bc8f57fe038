#pragma once

#include <atomic>
#include <cstddef>
#include <thread>

namespace REL::detail {

/// Faults in the pages of fresh memory on a thread of its own while the caller
/// fills them: the system's page faults then overlap the caller's work instead
/// of adding to it. Each page is touched with an atomic OR of zero, which makes
/// it writable without changing what the caller has written there. The thread
/// stops when the toucher is destroyed, which joins it; for memory under a
/// megabyte, or when no thread can be started, nothing is touched and the
/// caller faults the pages in itself.
class PageToucher {
 public:
  PageToucher(void* memory, std::size_t size) noexcept;
  PageToucher(const PageToucher&) = delete;
  PageToucher& operator=(const PageToucher&) = delete;
  ~PageToucher();

 private:
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

}  // namespace REL::detail
