#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>

#include "REL/Version.h"
#include "SFSE/Interfaces.h"

namespace SFSE {

/// The handshake with the host: sets up the game facts and the log, then fetches
/// the plug-in's handle and the host's interfaces. Ends the process on failure.
void Init(const LoadInterface* load_interface) noexcept;

namespace detail {

/// What the handshake learnt, kept for the whole process. Usable before any code
/// has run: every field starts at a constant value.
struct HostContext {
  std::string_view name;
  std::string_view author;
  REL::Version version;
  std::uint32_t handle = 0xFFFFFFFF;
  const TrampolineInterface* trampoline = nullptr;
  const MessagingInterface* messaging = nullptr;
  const MenuInterface* menu = nullptr;
  const TaskInterface* task = nullptr;
  std::mutex lock;  // held for the body of the handshake
  bool initialised = false;

  /// The one context of the process.
  static HostContext& instance() noexcept;
};

}  // namespace detail

/// The plug-in's name from its exported record; empty before the handshake.
std::string_view plugin_name() noexcept;
/// The plug-in's version from its exported record; 0.0.0.0 before the handshake.
REL::Version plugin_version() noexcept;
/// The handle the host assigned; 0xFFFFFFFF before the handshake.
std::uint32_t plugin_handle() noexcept;
/// The host's messaging interface, or null.
const MessagingInterface* messaging_interface() noexcept;
/// The host's branch-pool interface, or null.
const TrampolineInterface* trampoline_interface() noexcept;

}  // namespace SFSE
