#include "QuitFix.h"

#include <chrono>
#include <cstdint>
#include <thread>

#include "AsmPatch.h"
#include "REL/CodeWrite.h"
#include "REL/ID.h"
#include "SFSE/Logger.h"
#include "SFSE/Trampoline.h"
#include "win32.h"

namespace {

// The game's locations, by address-library ID.
constexpr std::uint64_t quit_handler_id = 110562;
constexpr std::uint64_t shutdown_function_id = 149084;  // holds the exit call
constexpr std::uint64_t console_variable_id = 879277;   // points to the console object
constexpr std::uint64_t console_print_id = 166359;      // void print(console, text)
constexpr std::uint64_t main_variable_id = 881027;      // points to the object holding the exit flag

constexpr std::uintptr_t exit_call_offset = 0xAB;
constexpr std::size_t replaced_length = 41;
constexpr std::uint8_t int3 = 0xCC;
constexpr std::size_t exit_flag_offset = 40;
constexpr std::chrono::milliseconds exit_delay{200};
constexpr const char* farewell = "Bye.";

constexpr const char* generator_failed_message =
    "the quit fix was not installed: the code generator failed with error {}: {}";
constexpr const char* no_console_message = "the console object (ID {}) is null; \"{}\" was not printed";
constexpr const char* thread_failed_message = "the exit thread could not be started: {}";
constexpr const char* no_main_object_message = "the game object (ID {}) is null; the exit flag was not set";

using console_print_t = void(void* console, const char* text);

template <class T>
T read_variable(std::uintptr_t address) noexcept {
  return *reinterpret_cast<const T*>(address);
}

}  // namespace

void install_quit_fix() {
  if (!replace_quit_handler()) {
    return;  // without its handler the game keeps its own shutdown too
  }
  static const std::uintptr_t exit_call_address = REL::id2address(shutdown_function_id) + exit_call_offset;
  SFSE::DefaultTrampoline().redirect_5call(exit_call_address, reinterpret_cast<std::uintptr_t>(&end_process));
}

bool replace_quit_handler() {
  static const std::uintptr_t quit_handler_address = REL::id2address(quit_handler_id);
  // The jump is generated before the handler is filled with INT3: if the
  // generator fails, the game must keep a handler that still runs.
  try {
    util::detail::asm_patch patch(reinterpret_cast<std::uintptr_t>(&on_quit));
    patch.ready();
    REL::fill_code(quit_handler_address, int3, replaced_length);
    REL::write_code(quit_handler_address, patch.getCode(), patch.getSize());
  } catch (const Xbyak::Error& error) {
    SFSE::log::write(SFSE::log::level::err, generator_failed_message, static_cast<int>(error), error.what());
    return false;
  }
  return true;
}

bool on_quit() noexcept {
  static const std::uintptr_t console_variable = REL::id2address(console_variable_id);
  static const auto console_print = reinterpret_cast<console_print_t*>(REL::id2address(console_print_id));

  if (void* console = read_variable<void*>(console_variable); console != nullptr) {
    console_print(console, farewell);
  } else {
    SFSE::log::write(SFSE::log::level::err, no_console_message, console_variable_id, farewell);
  }
  try {
    std::thread(exit_thread).detach();
  } catch (const std::exception& error) {
    // The game called us in place of its handler: an exception must not reach it.
    SFSE::log::write(SFSE::log::level::err, thread_failed_message, error.what());
  }
  return true;
}

void exit_thread() noexcept {
  // An early wake-up sleeps again for the rest.
  const auto deadline = std::chrono::steady_clock::now() + exit_delay;
  for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
    std::this_thread::sleep_for(deadline - now);
  }
  static const std::uintptr_t main_variable = REL::id2address(main_variable_id);
  auto* main_object = read_variable<std::uint8_t*>(main_variable);
  if (main_object == nullptr) {
    SFSE::log::write(SFSE::log::level::err, no_main_object_message, main_variable_id);
    return;
  }
  main_object[exit_flag_offset] = 1;
}

void end_process() noexcept { ::TerminateProcess(::GetCurrentProcess(), 0); }
