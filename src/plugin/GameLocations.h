#pragma once

// What the quit fix knows of the game's code and data: address-library IDs and
// the offsets and lengths around them.

#include <cstddef>
#include <cstdint>

namespace game {

constexpr std::uint64_t quit_handler_id = 110562;
constexpr std::uint64_t shutdown_function_id = 149084;  // holds the exit call
constexpr std::uint64_t console_variable_id = 879277;   // points to the console object
constexpr std::uint64_t console_print_id = 166359;      // void print(console, text)
constexpr std::uint64_t main_variable_id = 881027;      // points to the object holding the exit flag
constexpr std::uint64_t fix_ids[] = {quit_handler_id, shutdown_function_id, console_variable_id, console_print_id,
                                     main_variable_id};

// Where the game's shutdown calls the rest of its slow teardown: redirected, that
// call ends the process instead. A fact of the game's code, which moves with a
// game update; the install checks that a call instruction of its own is there.
constexpr std::uintptr_t exit_call_offset = 0xAB;  // into the shutdown function
constexpr std::size_t exit_call_length = 5;        // E8 <rel32>
constexpr std::uint8_t call_opcode = 0xE8;
// The quit handler's bytes the fix takes over: the 14-byte jump, then INT3 over
// the rest, so that code still leading into the old handler traps instead of
// running part of an instruction. The install checks the function holds them all.
constexpr std::size_t replaced_length = 41;
// The byte of the game object that, set to 1, has the game's main loop begin its
// shutdown. A fact of the game's code.
constexpr std::size_t exit_flag_offset = 40;

}  // namespace game
