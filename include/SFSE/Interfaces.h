#pragma once

// The records shared with the script extender host. Their layouts are a fixed
// contract with the host: every offset below is checked at compile time.

#include <cstddef>
#include <cstdint>

namespace SFSE {

/// Handed to SFSEPlugin_Load; the host's way in to its other interfaces.
struct LoadInterface {
  std::byte host_data[16];                               // not read by the plug-in
  void* (*query_interface)(std::uint32_t interface_id);  // null when the host has no such interface
  std::uint32_t (*get_plugin_handle)();
};
static_assert(offsetof(LoadInterface, query_interface) == 16);
static_assert(offsetof(LoadInterface, get_plugin_handle) == 24);

/// Interface 1: registration of message listeners.
struct MessagingInterface {
  static constexpr std::uint32_t id = 1;
  static constexpr std::uint32_t definition_version = 1;

  /// A message as the host delivers it; only `type` is read.
  struct Message {
    std::byte host_data[8];
    std::uint32_t type;
  };
  using Listener = void (*)(Message* message);

  std::uint32_t version;
  bool (*register_listener)(std::uint32_t plugin_handle, const char* sender, Listener listener);

  /// Registers `listener` for the messages of `sender`; logs a refusal.
  bool RegisterListener(const char* sender, Listener listener) const;
};
static_assert(offsetof(MessagingInterface::Message, type) == 8);
static_assert(offsetof(MessagingInterface, register_listener) == 8);

/// Interface 2: the host's branch pool, memory near the game's code.
struct TrampolineInterface {
  static constexpr std::uint32_t id = 2;
  static constexpr std::uint32_t definition_version = 1;

  std::uint32_t version;
  void* (*branch_pool_allocate)(std::uint32_t plugin_handle, std::uint64_t size);
};
static_assert(offsetof(TrampolineInterface, branch_pool_allocate) == 8);

/// Interface 3; only its version is read.
struct MenuInterface {
  static constexpr std::uint32_t id = 3;
  static constexpr std::uint32_t definition_version = 2;

  std::uint32_t version;
};

/// Interface 4; only its version is read.
struct TaskInterface {
  static constexpr std::uint32_t id = 4;
  static constexpr std::uint32_t definition_version = 1;

  std::uint32_t version;
};

/// The exported record `SFSEPlugin_Version` that tells the host who the plug-in is.
struct PluginVersionData {
  static constexpr std::uint32_t current_layout = 1;
  /// In `host_flags_1`: the plug-in looks its addresses up in the Address
  /// Library, so it runs on any game version the library knows.
  static constexpr std::uint32_t uses_address_library = 1u << 1;
  /// In `host_flags_2`: the plug-in was built for the structure layout of game
  /// 1.14.70 and later.
  static constexpr std::uint32_t uses_1_14_70_layout = 1u << 3;

  std::uint32_t layout_version;
  std::uint32_t packed_version;  // REL::Version::pack()
  char name[256];                // zero-terminated
  char author[256];              // zero-terminated
  std::uint32_t host_flags_1;    // address independence: how the plug-in finds the game's addresses
  std::uint32_t host_flags_2;    // structure independence: the layouts of the game's objects it was built for
  std::uint32_t host_words[16];
  std::uint32_t reserved[4];
};
static_assert(offsetof(PluginVersionData, name) == 8);
static_assert(offsetof(PluginVersionData, author) == 264);
static_assert(offsetof(PluginVersionData, host_flags_1) == 520);
static_assert(offsetof(PluginVersionData, host_flags_2) == 524);
static_assert(offsetof(PluginVersionData, host_words) == 528);
static_assert(sizeof(PluginVersionData) == 608);

}  // namespace SFSE
