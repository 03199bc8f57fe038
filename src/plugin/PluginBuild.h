#pragma once

#include <optional>
#include <string>

#include "REL/Version.h"
#include "win32.h"

/// Who a loaded copy of the plug-in is: the name and version of its exported
/// record, and the build its version resource names.
struct PluginBuild {
  std::string name;
  REL::Version version;
  std::string date = "unknown";    // the commit's date (UTC), YYYY-MM-DD
  std::string commit = "unknown";  // the commit's short hash
  bool named = true;               // false for a release from before builds were named in the version resource
};

/// What the loaded `module` says of itself; nothing when it exports no plug-in
/// record of the known layout that lies whole inside its image.
std::optional<PluginBuild> plugin_build(HMODULE module);

/// Another loaded module whose exported record has this copy's name, the first
/// in load order; nothing when there is none.
std::optional<HMODULE> other_loaded_copy();

/// True when `a` is an older build than `b`: a lower version, or the same one
/// from a release that named no build, or built from a commit of an earlier
/// date. An unknown date orders nothing.
bool older_build(const PluginBuild& a, const PluginBuild& b);

/// The build as the log names it: "4.1.0.0, built 2026-12-30, commit 1a2b3c4".
std::string build_text(const PluginBuild& build);
