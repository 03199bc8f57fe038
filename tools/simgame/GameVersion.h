#pragma once

#include "REL/Version.h"

/// The running game's version, as its executable's version resource says, read once.
const REL::Version& game_version();
