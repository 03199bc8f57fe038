// A plug-in for the tests of the host itself: it says on the host's standard
// output when its DLL entry and its load entry run, so a test sees whether any
// of its code ran. Built again as late_handle_plugin.dll, it also asks the host
// for its handle at the post-load message, after its load, which the script
// extender doesn't allow.

#include <cstdio>

#include "SFSE/Interfaces.h"
#include "win32.h"

namespace {

const SFSE::LoadInterface* host = nullptr;

void say(const char* text) {
  std::printf("probe: %s\n", text);
  std::fflush(stdout);
}

void on_host_message(SFSE::MessagingInterface::Message* message) {
#ifdef PROBE_ASKS_FOR_ITS_HANDLE_LATE
  if (message->type == 0) {
    say("asks for its handle at the post-load message");
    std::printf("probe: its handle is %u\n", host->get_plugin_handle());
    std::fflush(stdout);
  }
#else
  (void)message;
#endif
}

}  // namespace

extern "C" __declspec(dllexport) constinit const SFSE::PluginVersionData SFSEPlugin_Version = {
    .layout_version = SFSE::PluginVersionData::current_layout,
    .packed_version = 0x01000000,
    .name = "Probe",
    .author = "The Velstrand developers",
    .host_flags_1 = SFSE::PluginVersionData::uses_address_library,
    .host_flags_2 = SFSE::PluginVersionData::uses_1_14_70_layout,
    .host_words = {},
    .reserved = {},
};

extern "C" __declspec(dllexport) bool SFSEPlugin_Load(const SFSE::LoadInterface* load_interface) {
  say("SFSEPlugin_Load runs");
  if (load_interface == nullptr) {
    ::MessageBoxW(nullptr, L"The host handed no interface.", L"Probe", MB_OK);
    return false;
  }
  host = load_interface;
  const std::uint32_t handle = host->get_plugin_handle();
  const auto* messaging = static_cast<const SFSE::MessagingInterface*>(host->query_interface(1));
  return messaging != nullptr && messaging->register_listener(handle, "SFSE", on_host_message);
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    say("DllMain runs");
  }
  return TRUE;
}
