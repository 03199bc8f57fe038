#pragma once

#include "Options.h"
#include "win32.h"

/// Makes the system calls that `plugin` imports fail as the options ask, the way
/// a starved or locked-down system fails them. False when an import is missing.
bool inject_plugin_faults(HMODULE plugin, const Options& options);

/// With --slow-protection: whether two threads of the plug-ins ever changed
/// memory protections at the same time.
bool plugin_protections_overlapped();

/// With --count-file-reads: the bytes the plug-ins read from files since the last call.
std::uint64_t take_plugin_bytes_read();

/// With --count-debug-output: the strings the plug-ins sent to a debugger's output.
std::uint64_t plugin_debug_strings();

/// How many memory regions the plug-ins reserved and have not released (noted
/// with --unload-plugins).
std::size_t plugin_memory_regions_held();
