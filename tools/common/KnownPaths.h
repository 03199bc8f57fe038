#pragma once

#include <filesystem>
#include <string_view>

/// Where a plug-in named `plugin_name` keeps its log: the Documents folder's
/// My Games\Starfield\SFSE\Logs\<name>.log. Empty when Documents can't be found.
std::filesystem::path plugin_log_path(std::string_view plugin_name);
