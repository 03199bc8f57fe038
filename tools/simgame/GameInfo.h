#pragma once

// The simulated game's version, shared by its version resource and its code.
#define SIMGAME_VERSION_MAJOR 1
#define SIMGAME_VERSION_MINOR 14
#define SIMGAME_VERSION_PATCH 74
#define SIMGAME_VERSION_BUILD 0
#define SIMGAME_VERSION_TEXT "1.14.74.0"
