#include "Game.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "Timeline.h"
#include "win32.h"

// The game's own functions and variables, found by plug-ins through the address
// library. The two functions whose layout matters are in GameCode.S.
extern "C" {
bool game_quit_handler(void* event);
void game_shutdown();
extern const std::uint8_t game_quit_handler_end[];
extern const std::uint8_t game_exit_call[];

void game_timeline_event(const char* text);
void game_note_quit_event(void* event);
void game_release_subsystem(int subsystem);
[[noreturn]] void game_slow_shutdown();
void game_console_print(void* console, const char* text);

void* game_console_ptr = nullptr;
void* game_main_object_ptr = nullptr;
}

namespace {

constexpr std::uint64_t quit_handler_id = 110562;
constexpr std::uint64_t shutdown_function_id = 149084;
constexpr std::uint64_t console_print_id = 166359;
constexpr std::uint64_t console_variable_id = 879277;
constexpr std::uint64_t main_variable_id = 881027;

constexpr std::ptrdiff_t exit_call_offset = 171;
constexpr std::ptrdiff_t replaced_length = 41;
constexpr std::size_t exit_flag_offset = 40;
constexpr std::uint8_t main_object_filler = 0xA5;

struct Console {
  char name[8] = "console";
};

// Bytes of a game object with its exit flag at offset 40; every other byte holds
// a filler that nothing should ever change.
struct MainObject {
  std::array<std::uint8_t, 64> bytes;
};

Console console;
MainObject main_object;
std::uint32_t slow_shutdown_ms = 0;
std::uint32_t exit_flag_timeout_ms = 0;

std::uintptr_t address_of(const void* location) { return reinterpret_cast<std::uintptr_t>(location); }

std::atomic_ref<std::uint8_t> exit_flag() { return std::atomic_ref(main_object.bytes[exit_flag_offset]); }

bool only_exit_flag_written() {
  for (std::size_t i = 0; i < main_object.bytes.size(); ++i) {
    if (i != exit_flag_offset && main_object.bytes[i] != main_object_filler) {
      return false;
    }
  }
  return true;
}

// The game's frame loop, reduced to watching its exit flag.
bool wait_for_exit_flag() {
  const std::int64_t start = timeline::now();
  while (exit_flag().load(std::memory_order_acquire) == 0) {
    if (timeline::milliseconds(start, timeline::now()) > exit_flag_timeout_ms) {
      return false;
    }
    ::SwitchToThread();
  }
  return true;
}

std::string hex_bytes(const std::uint8_t* bytes, std::size_t count) {
  std::string text;
  char byte[4];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(byte, sizeof(byte), i == 0 ? "%02X" : " %02X", bytes[i]);
    text += byte;
  }
  return text;
}

// "<module file name>+0x<offset>" for an address inside a loaded image, else the address.
std::string describe(std::uintptr_t address) {
  HMODULE module = nullptr;
  wchar_t path[MAX_PATH] = {};
  char text[MAX_PATH + 32];
  if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(address), &module) &&
      ::GetModuleFileNameW(module, path, MAX_PATH) != 0) {
    const wchar_t* name = std::wcsrchr(path, L'\\');
    std::snprintf(text, sizeof(text), "%ls+0x%llX", name != nullptr ? name + 1 : path,
                  static_cast<unsigned long long>(address - address_of(module)));
  } else {
    std::snprintf(text, sizeof(text), "0x%016llX", static_cast<unsigned long long>(address));
  }
  return text;
}

std::string protection_name(const void* address) {
  MEMORY_BASIC_INFORMATION region{};
  if (::VirtualQuery(address, &region, sizeof(region)) == 0) {
    return "unknown";
  }
  switch (region.Protect) {
    case PAGE_EXECUTE_READ:
      return "PAGE_EXECUTE_READ";
    case PAGE_EXECUTE_READWRITE:
      return "PAGE_EXECUTE_READWRITE";
    case PAGE_EXECUTE_WRITECOPY:
      return "PAGE_EXECUTE_WRITECOPY";
    case PAGE_READONLY:
      return "PAGE_READONLY";
    case PAGE_READWRITE:
      return "PAGE_READWRITE";
    default:
      return "0x" + std::to_string(region.Protect);
  }
}

// The destination of "FF 25 00000000 <destination>" at `code`, or 0.
std::uintptr_t absolute_jump_destination(const std::uint8_t* code) {
  static constexpr std::uint8_t prefix[] = {0xFF, 0x25, 0, 0, 0, 0};
  if (std::memcmp(code, prefix, sizeof(prefix)) != 0) {
    return 0;
  }
  std::uintptr_t destination = 0;
  std::memcpy(&destination, code + sizeof(prefix), sizeof(destination));
  return destination;
}

std::uintptr_t call_target(const std::uint8_t* call) {
  std::int32_t displacement = 0;
  std::memcpy(&displacement, call + 1, sizeof(displacement));
  return address_of(call) + 5 + static_cast<std::intptr_t>(displacement);
}

}  // namespace

extern "C" {

void game_timeline_event(const char* text) { timeline::event(text); }

// What the quit handler and the shutdown call besides their timeline lines: the
// game's bookkeeping, reduced to nothing, giving the two functions their length.
void game_note_quit_event(void*) {}

void game_release_subsystem(int) {}

void game_slow_shutdown() {
  timeline::event("slow shutdown: tearing down every subsystem");
  ::Sleep(slow_shutdown_ms);
  timeline::event("slow shutdown: done");
  ::ExitProcess(normal_shutdown_exit_code);
}

void game_console_print(void* object, const char* text) {
  if (object != &console) {
    timeline::event("console print: called with something other than the console");
    return;
  }
  timeline::event(("console: " + std::string(text)).c_str());
}

}  // extern "C"

std::vector<GameLocation> game_locations() {
  const auto base = address_of(::GetModuleHandleW(nullptr));
  const auto offset = [base](const void* location) { return address_of(location) - base; };
  return {
      {quit_handler_id, offset(reinterpret_cast<const void*>(&game_quit_handler))},
      {shutdown_function_id, offset(reinterpret_cast<const void*>(&game_shutdown))},
      {console_print_id, offset(reinterpret_cast<const void*>(&game_console_print))},
      {console_variable_id, offset(&game_console_ptr)},
      {main_variable_id, offset(&game_main_object_ptr)},
  };
}

bool game_code_intact() {
  const auto* shutdown = reinterpret_cast<const std::uint8_t*>(&game_shutdown);
  const auto* handler = reinterpret_cast<const std::uint8_t*>(&game_quit_handler);
  if (game_exit_call - shutdown != exit_call_offset || game_exit_call[0] != 0xE8 ||
      call_target(game_exit_call) != address_of(reinterpret_cast<const void*>(&game_slow_shutdown))) {
    std::printf("game: error: the exit call isn't a call to the slow shutdown %td bytes into the shutdown\n",
                exit_call_offset);
    return false;
  }
  if (game_quit_handler_end - handler < replaced_length) {
    std::printf("game: error: the quit handler is shorter than %td bytes\n", replaced_length);
    return false;
  }
  return true;
}

void start_game(const Options& options) {
  main_object.bytes.fill(main_object_filler);
  main_object.bytes[exit_flag_offset] = 0;
  game_console_ptr = options.null_console ? nullptr : &console;
  game_main_object_ptr = options.null_main_object ? nullptr : &main_object;
  slow_shutdown_ms = options.slow_shutdown_ms;
  exit_flag_timeout_ms = options.exit_flag_timeout_ms;
}

unsigned long run_quit(const Options& options, std::int64_t* shared_quit_start) {
  for (std::uint32_t quit = 0; quit < options.quits; ++quit) {
    timeline::start_quit(shared_quit_start);
    timeline::event("quit called");
    const bool accepted = game_quit_handler(nullptr);
    timeline::event(accepted ? "quit handler returned true" : "quit handler returned false");
    if (!wait_for_exit_flag()) {
      timeline::event("exit flag never set");
      return exit_flag_missing_exit_code;
    }
    timeline::event("exit flag seen");
    if (!only_exit_flag_written()) {
      timeline::event("main object: a byte other than the exit flag was written");
      return main_object_damaged_exit_code;
    }
    exit_flag().store(0, std::memory_order_relaxed);
  }
  if (options.shutdown_thread) {
    std::thread(game_shutdown).join();
  } else {
    game_shutdown();
  }
  timeline::event("the exit call returned");
  return exit_call_returned_exit_code;
}

void dump_patch_sites(const char* stage) {
  const auto* handler = reinterpret_cast<const std::uint8_t*>(&game_quit_handler);
  std::printf("sites %s: quit handler %s\n", stage,
              hex_bytes(handler, static_cast<std::size_t>(game_quit_handler_end - handler)).c_str());
  if (const std::uintptr_t destination = absolute_jump_destination(handler); destination != 0) {
    std::printf("sites %s: quit handler jumps to %s\n", stage, describe(destination).c_str());
  }
  const std::uintptr_t target = call_target(game_exit_call);
  std::printf("sites %s: exit call %s -> %s\n", stage, hex_bytes(game_exit_call, 5).c_str(), describe(target).c_str());
  const auto* slot = reinterpret_cast<const std::uint8_t*>(target);
  if (const std::uintptr_t destination = absolute_jump_destination(slot); destination != 0) {
    std::printf("sites %s: slot %s -> %s\n", stage, hex_bytes(slot, 14).c_str(), describe(destination).c_str());
  }
  std::printf("sites %s: protection quit handler=%s exit call=%s\n", stage, protection_name(handler).c_str(),
              protection_name(game_exit_call).c_str());
  std::fflush(stdout);
}
