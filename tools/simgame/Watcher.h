#pragma once

#include <cstdint>

/// Runs this program again, as the game proper, with the same arguments, and
/// prints when its process ended, on the game's quit clock: a process that ends
/// itself abruptly can't report that itself. A game process that ends before it
/// marked its start (one that Wine refused to start) is started again, a few
/// times. Returns the game's exit code.
unsigned long watch_game();

/// In the game process, first thing: marks for the watcher that it started.
void mark_game_started(std::uintptr_t handle);

/// In the game process: the quit clock's start that the watcher reads, shared
/// through the mapping `handle` it passed down; null when there is none.
std::int64_t* attach_quit_clock(std::uintptr_t handle);
