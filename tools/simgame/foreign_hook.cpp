// Another plug-in's hooks, as a test bed's second DLL: it takes the game's quit
// handler or its exit call before Velstrand gets its post-load message, the way
// other mods patch the same code. What it does at the quit shows on the game's
// timeline through the event function the game hands it.

#include <cstdint>
#include <cstring>

#include "win32.h"

namespace {

using event_t = void (*)(const char* text);

event_t timeline_event = nullptr;
void (*game_set_exit_flag)() = nullptr;
void (*game_exit_call_target)() = nullptr;

bool write_code(void* address, const void* bytes, std::size_t count) {
  DWORD previous = 0;
  if (!::VirtualProtect(address, count, PAGE_EXECUTE_READWRITE, &previous)) {
    return false;
  }
  std::memcpy(address, bytes, count);
  ::VirtualProtect(address, count, previous, &previous);
  ::FlushInstructionCache(::GetCurrentProcess(), address, count);
  return true;
}

// Runs in place of the game's quit handler: the other mod's own quit.
bool other_mod_quit(void*) {
  timeline_event("other mod: its quit handler saves its data");
  game_set_exit_flag();
  return true;
}

// Where the game's exit call now leads: the other mod's step, then the game's own.
void other_mod_exit_call() {
  timeline_event("other mod: its exit call runs");
  game_exit_call_target();
}

}  // namespace

/// Writes the 14-byte absolute jump FF 25 00000000 <other_mod_quit> over the start of `handler`.
extern "C" __declspec(dllexport) bool foreign_hook_quit_handler(void* handler, event_t event, void (*set_exit_flag)()) {
  timeline_event = event;
  game_set_exit_flag = set_exit_flag;
  std::uint8_t jump[14] = {0xFF, 0x25, 0, 0, 0, 0};
  const auto destination = reinterpret_cast<std::uintptr_t>(&other_mod_quit);
  std::memcpy(jump + 6, &destination, sizeof(destination));
  return write_code(handler, jump, sizeof(jump));
}

/// Points the call E8 <rel32> at `call` to `other_mod_exit_call`, which then calls the call's old target.
extern "C" __declspec(dllexport) bool foreign_hook_exit_call(std::uint8_t* call, event_t event) {
  timeline_event = event;
  std::int32_t displacement = 0;
  std::memcpy(&displacement, call + 1, sizeof(displacement));
  game_exit_call_target = reinterpret_cast<void (*)()>(call + 5 + displacement);
  const auto distance =
      reinterpret_cast<std::intptr_t>(&other_mod_exit_call) - reinterpret_cast<std::intptr_t>(call + 5);
  if (distance < INT32_MIN || distance > INT32_MAX) {
    return false;
  }
  displacement = static_cast<std::int32_t>(distance);
  std::uint8_t redirected[5] = {0xE8};
  std::memcpy(redirected + 1, &displacement, sizeof(displacement));
  return write_code(call, redirected, sizeof(redirected));
}
