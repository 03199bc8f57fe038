#pragma once

// A log sink for the debugger's output window that writes only while a debugger
// is attached, so a player's game pays nothing for it.

#include <mutex>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include "win32.h"

namespace SFSE::log::detail {

template <class Mutex>
class debugger_output_sink final : public spdlog::sinks::base_sink<Mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    if (!::IsDebuggerPresent()) {
      return;
    }
    spdlog::memory_buf_t line;
    this->formatter_->format(message, line);
    line.push_back('\0');
    ::OutputDebugStringA(line.data());
  }

  void flush_() override {}
};

using debugger_output_sink_mt = debugger_output_sink<std::mutex>;

}  // namespace SFSE::log::detail
