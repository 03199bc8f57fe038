#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "SFSE/Interfaces.h"

/// A plug-in's exported version record as its DLL file holds it, or why it
/// can't be read from there.
struct PluginFileRecord {
  std::optional<SFSE::PluginVersionData> record;
  std::string error;  // when there is no record
};

/// Reads the record that the DLL file at `path` exports as `SFSEPlugin_Version`
/// from the file itself, through its PE headers and export table, without
/// loading the DLL: nothing of the plug-in runs.
PluginFileRecord read_plugin_record(const std::filesystem::path& path);
