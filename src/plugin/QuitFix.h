#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "GameLocations.h"

/// The bytes that replace the start of the quit handler: the jump to `on_quit`,
/// then INT3 up to the replaced length.
using handler_patch = std::array<std::uint8_t, game::replaced_length>;

/// Replaces the game's quit handler with `on_quit` and redirects the exit call
/// of its shutdown to `end_process`, and logs where and by which build. Changes
/// nothing in the game when its code isn't what the fix expects, when the jump
/// can't be generated or when the handler can't be written, nor when another
/// copy of the plug-in installed the fix (one warning names both); a second call
/// finds the fix in place, and says so when this copy installed it.
void install_quit_fix();

/// The jump to `on_quit` padded with INT3; nothing, with an error logged, when
/// the jump can't be generated.
std::optional<handler_patch> quit_handler_replacement();

/// Writes `replacement` over the quit handler in one write, only while it still
/// holds the bytes `judged`, and reads it back: false when the handler kept its
/// bytes or another thread's.
bool replace_quit_handler(std::uintptr_t quit_handler, const std::vector<std::uint8_t>& judged,
                          const handler_patch& replacement);

/// Runs in place of the game's quit handler: says "Bye." on the game's console,
/// starts an `exit_thread` and tells the game the quit went ahead. When no
/// thread can be started, it does the thread's work itself before it returns.
bool on_quit() noexcept;

/// Sets the game's exit flag 200 ms after it starts. When the game object is
/// null or its flag lies in memory that can't be written, it logs why and ends
/// the process as `end_process` does, so the quit still ends.
void exit_thread() noexcept;

/// Where the game's exit call lands: ends the process at once with exit code 0.
void end_process() noexcept;
