#pragma once

// Reads the plug-in's error line of a quit fix that stood down back into its
// reason, by the templates the plug-in writes it from: tests compare reasons,
// not wording.

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "StandDown.h"

struct StandDownLine {
  StandDown reason;
  std::string game_version{};  // for a line that names a place
};

/// The reason `line` gives; nothing when it is no line of a quit fix that stood
/// down, or when its values don't read back (an ID that isn't its place's, a
/// byte count that isn't the bytes shown).
std::optional<StandDownLine> read_stand_down(std::string_view line);

/// The reason a place's text gives (what follows "expects: " or "expects it: "),
/// for the place `site`.
std::optional<StandDown> read_reason(std::string_view text, FixSite site);

/// How a test's failure shows a reason: its values by name.
void PrintTo(const StandDown& reason, std::ostream* out);
