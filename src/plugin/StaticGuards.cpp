// The guards of function-local statics, over the system's slim lock.
//
// The C++ library's own guard takes its mutex through pthread_once, and the
// threads runtime each copy of this plug-in carries (linked in statically)
// answers the first pthread_once on a thread by making its record of that
// thread: an event, a duplicated thread handle and the thread's priority, three
// requests to Wine's server at every copy's load. These guards, defined here,
// replace the library's in this module; they take a slim reader/writer lock and
// a condition variable, which cost the system nothing while no thread waits.

#include <cstdint>

#include "win32.h"

namespace {

SRWLOCK guard_lock = SRWLOCK_INIT;
CONDITION_VARIABLE guard_done = CONDITION_VARIABLE_INIT;

// The guard's first byte is what the compiled code checks before it calls in:
// nonzero once the object is made. Its second byte marks an object being made.
std::uint8_t* made(long long* guard) noexcept { return reinterpret_cast<std::uint8_t*>(guard); }
std::uint8_t* in_making(long long* guard) noexcept { return reinterpret_cast<std::uint8_t*>(guard) + 1; }

}  // namespace

// 1 when the caller is to make the object (and then release or abort), 0 when it is made.
extern "C" int __cxa_guard_acquire(long long* guard) noexcept {
  if (__atomic_load_n(made(guard), __ATOMIC_ACQUIRE) != 0) {
    return 0;
  }
  ::AcquireSRWLockExclusive(&guard_lock);
  while (*made(guard) == 0 && *in_making(guard) != 0) {
    ::SleepConditionVariableSRW(&guard_done, &guard_lock, INFINITE, 0);
  }
  const bool to_make = *made(guard) == 0;
  if (to_make) {
    *in_making(guard) = 1;
  }
  ::ReleaseSRWLockExclusive(&guard_lock);
  return to_make ? 1 : 0;
}

extern "C" void __cxa_guard_release(long long* guard) noexcept {
  ::AcquireSRWLockExclusive(&guard_lock);
  *in_making(guard) = 0;
  __atomic_store_n(made(guard), 1, __ATOMIC_RELEASE);
  ::ReleaseSRWLockExclusive(&guard_lock);
  ::WakeAllConditionVariable(&guard_done);
}

// The object's making threw: another thread may try.
extern "C" void __cxa_guard_abort(long long* guard) noexcept {
  ::AcquireSRWLockExclusive(&guard_lock);
  *in_making(guard) = 0;
  ::ReleaseSRWLockExclusive(&guard_lock);
  ::WakeAllConditionVariable(&guard_done);
}
