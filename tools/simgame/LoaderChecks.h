#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "REL/Version.h"
#include "SFSE/Interfaces.h"

/// A release of the script extender, whose loader judges each plug-in's record.
struct HostRelease {
  unsigned major = 0;
  unsigned minor = 2;
  unsigned patch = 16;  // the release for game 1.14.74
};

/// "0.2.17" and the like, for the releases this host knows (docs/host-facts.json);
/// nothing for anything else.
std::optional<HostRelease> parse_host_release(std::wstring_view text);

/// The one game version a release runs on (its loader starts nothing on any
/// other); nothing for a release this host doesn't know.
std::optional<REL::Version> game_of(const HostRelease& release);

/// Why that release's loader would not load the plug-in of `record` into the
/// running game, in the loader's words, or nothing when it loads it. `steam`
/// says whether the game is the Steam build.
std::optional<std::string> loader_refusal(const SFSE::PluginVersionData& record, const HostRelease& release,
                                          bool steam);
