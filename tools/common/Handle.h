/*
 * Move-only ownership of one HANDLE: a move leaves null in the source, so two Handle objects don't
 * close the same handle. Null and INVALID_HANDLE_VALUE both count as nothing to close, since
 * Windows calls report failure with either.
 */
#pragma once

#include <utility>

#include "win32.h"

/// Owns a system handle and closes it when it goes out of scope.
class Handle {
 public:
  explicit Handle(HANDLE handle = nullptr) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  ~Handle() { reset(); }

  void reset() {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) {
      ::CloseHandle(handle_);
    }
    handle_ = nullptr;
  }
  HANDLE* receiver() { return &handle_; }
  [[nodiscard]] HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};
