#pragma once

#include <string_view>
#include <vector>

#include "SFSE/Interfaces.h"
#include "win32.h"

// What the copies of the plug-in in one process tell each other: named objects
// whose names carry the process ID, and the modules that export a record of the
// same name.

namespace SFSE::detail {

/// True for the first copy of the plug-in in this process to ask about `what`,
/// false for every later one: the first leaves a named event, unset, held until
/// the process ends. True when the event can't be had.
bool first_in_process(std::string_view what);

/// Sets the event of `what`, for the copy that asked first once its work is done.
void mark_done_in_process(std::string_view what);

/// True when the copy that asked first about `what` has marked it done.
bool done_in_process(std::string_view what);

/// The module's exported plug-in record, when it lies whole inside its image.
const PluginVersionData* plugin_record(HMODULE module);

/// The loaded modules other than this one whose exported plug-in record has
/// the name `name`, in load order.
std::vector<HMODULE> other_loaded_copies(std::string_view name);

}  // namespace SFSE::detail
