#pragma once

#include <cstdint>

/// True when the game's code at both places the quit fix rewrites has the shape
/// the fix was made for, as the game's own function and section tables tell:
/// a quit handler that the function table lists from its first byte with room for
/// the replaced bytes, and a shutdown function listed from its first byte that
/// holds a whole call into the game's code at the exit call's offset. Otherwise
/// false, with one error line naming the site and the bytes found there.
bool quit_fix_sites_match(std::uintptr_t quit_handler, std::uintptr_t shutdown_function);
