#pragma once

/// Replaces the game's quit handler with `on_quit` and redirects the exit call
/// of its shutdown to `end_process`. Does nothing to the game when the jump
/// can't be generated.
void install_quit_fix();

/// Points the quit handler at `on_quit`: false, with nothing changed and an
/// error logged, when the jump can't be generated.
bool replace_quit_handler();

/// Runs in place of the game's quit handler: says "Bye." on the game's console,
/// starts an `exit_thread` and tells the game the quit went ahead.
bool on_quit() noexcept;

/// Sets the game's exit flag 200 ms after it starts.
void exit_thread() noexcept;

/// Where the game's exit call lands: ends the process at once with exit code 0.
void end_process() noexcept;
