// The plug-in's two exports and its message listener.

#include <exception>

#include "PluginInfo.h"
#include "QuitFix.h"
#include "SFSE/API.h"
#include "SFSE/Logger.h"
#include "SFSE/Trampoline.h"
#include "StandDown.h"

namespace {

// The listener compares this with a message's type; a message of another type is ignored.
constexpr std::uint32_t post_load_message = 0;

// Both catches are needed: the function is noexcept, so an exception that left it would end the
// whole process through std::terminate. A failed install is logged as a stand-down instead.
void on_host_message(SFSE::MessagingInterface::Message* message) noexcept {
  try {
    if (message->type == post_load_message) {
      install_quit_fix();
    }
  } catch (const std::exception& error) {
    log_stand_down({.why = StandDown::Why::error, .detail = error.what()});
  } catch (...) {
    log_stand_down({.why = StandDown::Why::error});
  }
}

}  // namespace

// constinit makes the compiler refuse an initializer it can't work out itself, so the data stands
// in the image before any of the plug-in's code runs.
extern "C" __declspec(dllexport) constinit const SFSE::PluginVersionData SFSEPlugin_Version = {
    .layout_version = SFSE::PluginVersionData::current_layout,
    .packed_version = REL::Version(VELSTRAND_VERSION_MAJOR, VELSTRAND_VERSION_MINOR, VELSTRAND_VERSION_PATCH,
                                   VELSTRAND_VERSION_BUILD)
                          .pack(),
    .name = VELSTRAND_NAME,
    .author = VELSTRAND_AUTHOR,
    .host_flags_1 = SFSE::PluginVersionData::uses_address_library,
    .host_flags_2 = SFSE::PluginVersionData::uses_1_14_70_layout,
    .host_words = {},
    .reserved = {},
};

extern "C" __declspec(dllexport) bool SFSEPlugin_Load(const SFSE::LoadInterface* load_interface) {
  SFSE::Init(load_interface);
  // One branch slot (14 bytes) for the exit call, reserved before any message can arrive.
  SFSE::ReserveTrampoline(16);

  // Nothing is installed here: the fix waits for the listener's message. Without the interface
  // that message can't come, yet the load still reports success.
  if (const auto* messaging = SFSE::messaging_interface(); messaging != nullptr) {
    messaging->RegisterListener("SFSE", on_host_message);
  } else {
    SFSE::log::write(SFSE::log::level::err, "the host has no messaging interface; the quit fix stays off");
  }
  return true;
}
