#pragma once

// The shared address table as a game process meets it among others: a second
// game process that opens it while the first is still filling it, and a name
// already held by an object of another process that can't serve as the table.

#include "Options.h"
#include "win32.h"

/// How a game process held in the middle of its fill ends with --hold-table-fill opened-then-end.
constexpr unsigned long ended_in_fill_exit_code = 9;

/// Before any plug-in loads: holds the table's name (or its marker's) with the
/// object --hold-table-name asks for, and with --open-held-table waits until
/// another game process holds its fill. False, with the reason printed, when
/// that can't be done.
bool prepare_shared_table(const Options& options);

/// Hooks the plug-in's calls that --hold-table-fill, --hold-before-mapping,
/// --open-held-table and --log-name need. False when an import is missing.
bool hook_shared_table_calls(HMODULE plugin, const Options& options);

/// After the plug-ins' loads: with --check-shared-table, compares the shared
/// table with a plain decode of the library in the working directory and says so.
void check_shared_table(const Options& options);

/// After the messages: with --open-held-table, tells the process that holds its
/// fill that this one is done.
void finish_shared_table(const Options& options);

/// What --hold-table-name can hold the name with.
inline constexpr const wchar_t* table_name_holders[] = {
    L"empty-mapping",   L"small-mapping", L"read-only-mapping",  L"mutex",
    L"event",           L"marker-event",  L"whole-table",        L"other-table",
    L"misplaced-table", L"held-marker",   L"abandoned-old-table"};

/// Until when --hold-table-fill holds the fill.
inline constexpr const wchar_t* fill_hold_ends[] = {L"opened", L"opened-then-end", L"second-done"};

/// When --end-fill-at ends the process.
inline constexpr const wchar_t* fill_ends[] = {L"half-written", L"last-written", L"first-moved"};
