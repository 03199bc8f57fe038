#pragma once

#include <string_view>

namespace SFSE::detail {

/// True for the first copy of the plug-in in this process to ask about `what`,
/// false for every later one: the first leaves a named event that carries the
/// process ID, held until the process ends. True when the event can't be had.
bool first_in_process(std::string_view what);

}  // namespace SFSE::detail
