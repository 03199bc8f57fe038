#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "Options.h"
#include "SFSE/Interfaces.h"
#include "win32.h"

/// How the process ends when a plug-in breaks one of the host's assertions: as a
/// failed assertion ends a program (STATUS_ASSERTION_FAILURE).
constexpr unsigned long assertion_failure_exit_code = 0xC0000420;

/// A script extender host as plug-ins see it: it loads them, answers their
/// interface queries, registers their listeners, lends branch-pool memory and
/// delivers its own messages. It prints every request a plug-in makes.
class Host {
 public:
  explicit Host(const Options& options);
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  ~Host();

  /// Loads one plug-in and calls its load entry. False when it can't be loaded.
  bool load_plugin(const std::wstring& path);

  /// Delivers the messages of the game's events after the loads, as the script
  /// extender does: 0 (post-load) and 1 (post-post-load), then, once the game's
  /// data has loaded, 2 and 3; with --save-and-load 6, 7, 4 and 5 after them.
  /// The options can ask for others instead, or for none.
  void send_messages();

  /// Delivers one message from sender "SFSE" to every registered listener, from
  /// as many threads at once as the options ask.
  void send_message(std::uint32_t type);

  /// Frees every plug-in it loaded, which runs their exit-time destructors.
  void unload_plugins();

 private:
  struct Listener {
    std::uint32_t handle;
    SFSE::MessagingInterface::Listener function;
  };

  static void* query_interface(std::uint32_t id);
  static std::uint32_t get_plugin_handle();
  static bool register_listener(std::uint32_t handle, const char* sender, SFSE::MessagingInterface::Listener listener);
  static void* branch_pool_allocate(std::uint32_t handle, std::uint64_t size);

  void* allocate_from_pool(std::uint64_t size);

  const Options& options_;
  SFSE::LoadInterface load_interface_{};
  SFSE::MessagingInterface messaging_{};
  SFSE::TrampolineInterface trampoline_{};
  SFSE::MenuInterface menu_{};
  SFSE::TaskInterface task_{};
  std::uint32_t loading_handle_ = 0;
  std::atomic<bool> loading_ = false;  // while a plug-in's load entry runs
  std::vector<Listener> listeners_;
  std::vector<HMODULE> modules_;
  std::byte* pool_ = nullptr;
  std::uint64_t pool_used_ = 0;
};
