/*
 * Turns the process's command line into an Options value. One table holds each flag's name, value
 * name, help text and effect; the parser and the help printer both walk it, so a new row is enough
 * for a flag to be accepted and listed. parse_options finds the row for an argument, takes the
 * next argument as its value when the row names one, and runs the row's effect on the Options
 * being filled. An effect checks its own value, and when it refuses one it prints why and returns
 * false, which ends the parsing. Limits between flags are stated in the help texts and not tested
 * here.
 */
#include "Options.h"

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <functional>

#include "AddressLibraryFile.h"
#include "ForeignHook.h"
#include "SharedTable.h"
#include "win32.h"
// after windows.h
#include <shellapi.h>

namespace {

std::optional<std::uint64_t> parse_wide_number(const std::wstring& text) {
  // Without this test an empty text would pass as 0, since the conversion would stop at once on
  // the terminator that the check below accepts.
  if (text.empty()) {
    return std::nullopt;
  }
  wchar_t* end = nullptr;
  // Base 0 lets the prefix choose the base: "16" and "0x10" both give 16, while "010" is octal and
  // gives 8. A number too large for 64 bits comes out as the largest 64-bit value.
  const unsigned long long value = std::wcstoull(text.c_str(), &end, 0);
  // The whole text has to be a number: "12ms" stops at the m and is refused.
  if (*end != L'\0') {
    return std::nullopt;
  }
  return value;
}

std::optional<std::uint32_t> parse_number(const std::wstring& text) {
  const auto value = parse_wide_number(text);
  // Refuses what would not fit instead of cutting it off: 4294967295 passes, while 4294967296
  // would otherwise turn into 0. A value that overflowed 64 bits is caught here too.
  if (!value || *value > 0xFFFFFFFFull) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*value);
}

// The result is always false, so an effect can print its reason and refuse the value in one return
// statement.
bool fail(const wchar_t* what, const std::wstring& argument) {
  std::fwprintf(stderr, L"simgame: %ls: %ls\n", what, argument.c_str());
  return false;
}

// "KEY=VALUE" split at its first '='; nothing without one.
std::optional<std::pair<std::wstring, std::wstring>> assignment(const std::wstring& text) {
  const auto equals = text.find(L'=');
  if (equals == std::wstring::npos) {
    return std::nullopt;
  }
  // Later equals signs stay in the value: "7=a=b" gives "7" and "a=b". Either side may come out
  // empty, so callers have to check the parts themselves.
  return std::pair{text.substr(0, equals), text.substr(equals + 1)};
}

using Effect = std::function<bool(Options&, const std::wstring&)>;

/// One command-line flag: its name, the name of its value (none for a switch),
/// what it does, and how it changes the options.
struct Flag {
  // The three texts are borrowed pointers, so what they point to must live as long as the table:
  // string literals, or the static help string in flags.
  const wchar_t* name;
  // Null marks a switch. For any other flag the parser consumes the next argument, and the help
  // prints this name after the flag's.
  const wchar_t* value;
  const wchar_t* help;
  // Returns false to stop parsing, after printing the reason. A switch gets an empty text, which
  // its effect ignores.
  Effect effect;
};

Effect turns_on(bool Options::*member) {
  // The assignment's own value, true, doubles as the effect's success.
  return [member](Options& options, const std::wstring&) { return options.*member = true; };
}

Effect sets_number(std::uint32_t Options::*member, std::uint32_t minimum = 0) {
  return [member, minimum](Options& options, const std::wstring& value) {
    const auto number = parse_number(value);
    if (!number) return fail(L"expected a number, got", value);
    // The message names one as the limit, which fits the only minimum besides 0 that the table
    // passes. Another minimum would need another message.
    if (*number < minimum) return fail(L"expected a number of at least one, got", value);
    options.*member = *number;
    return true;
  };
}

// Keeps "not given" apart from 0: --quit-after 0 stores a zero, while leaving the flag out keeps
// the member as Options set it up.
Effect sets_optional_number(std::optional<std::uint32_t> Options::*member) {
  return [member](Options& options, const std::wstring& value) {
    const auto number = parse_number(value);
    if (!number) return fail(L"expected a number, got", value);
    options.*member = *number;
    return true;
  };
}

// Sets `member` to `value` when it is one of `names`.
template <std::size_t N>
bool one_of(const wchar_t* const (&names)[N], const std::wstring& value, std::wstring& member) {
  std::wstring expected;
  for (const wchar_t* name : names) {
    // Only an exact match counts, case included. The comma stores the value and then returns true;
    // without a match the member keeps what it had.
    if (value == name) return member = value, true;
    // Collects the names passed over so far. When the loop ends without a match this is the full
    // list, which the error message then shows.
    expected += (expected.empty() ? L"" : L", ") + std::wstring(name);
  }
  return fail((L"expected one of " + expected + L", got").c_str(), value);
}

// The forms of --foreign-hook, "a, b, ...".
std::wstring foreign_hook_form_names() {
  std::wstring names;
  for (const ForeignHookForm& form : foreign_hook_forms) {
    // Building the list from the forms themselves keeps the help and the error message in step
    // with what --foreign-hook accepts.
    names += (names.empty() ? L"" : L", ") + std::wstring(form.name.begin(), form.name.end());
  }
  return names;
}

const std::vector<Flag>& flags() {
  // Static, and declared ahead of the table, because the table's row for --foreign-hook points
  // into the help string made from it, and that row's effect reads this list whenever it refuses a
  // value.
  static const std::wstring foreign_hook_names = foreign_hook_form_names();
  static const std::wstring foreign_hook_help =
      L"another module hooks the quit handler, a call in it or the exit call first: " + foreign_hook_names;
  // Built once, on the first call, and shared by the parser and the help. The order of the rows is
  // the order in which the help lists them.
  static const std::vector<Flag> table = {
      // The host.
      {L"--plugin", L"PATH", L"load this plug-in (repeatable, in load order)",
       [](Options& o, const std::wstring& v) { return o.plugins.push_back(v), true; }},
      {L"--host-release", L"X.Y.Z", L"the script extender release that judges each plug-in's record",
       [](Options& o, const std::wstring& v) {
         // Being well formed is not enough: the parser also refuses a release that has no known
         // game version.
         const auto release = parse_host_release(v);
         if (!release) return fail(L"expected a release this host knows (0.2.12 and later), got", v);
         o.host_release = *release;
         return true;
       }},
      {L"--null-interface", nullptr, L"call each plug-in's load with a null LoadInterface",
       turns_on(&Options::null_interface)},
      {L"--interface-version", L"ID=N", L"answer queries for interface ID with version N",
       [](Options& o, const std::wstring& v) {
         const auto parts = assignment(v);
         // A text without '=' leaves both numbers empty, so one test below covers a missing sign,
         // a bad ID and a bad version. "3=2" answers queries for interface 3 with version 2, and a
         // later value for the same ID replaces it.
         const auto id = parts ? parse_number(parts->first) : std::nullopt;
         const auto version = parts ? parse_number(parts->second) : std::nullopt;
         if (!id || !version) return fail(L"expected ID=N, got", v);
         o.versions[*id] = *version;
         return true;
       }},
      {L"--no-interface", L"ID", L"answer queries for interface ID with null",
       [](Options& o, const std::wstring& v) {
         const auto id = parse_number(v);
         if (!id) return fail(L"expected an interface ID, got", v);
         o.missing_interfaces.insert(*id);
         return true;
       }},
      {L"--refuse-listener", nullptr, L"refuse every listener", turns_on(&Options::refuse_listener)},
      {L"--no-branch-pool", nullptr, L"grant no branch-pool memory", turns_on(&Options::no_branch_pool)},
      {L"--branch-pool-above", nullptr,
       L"lend branch-pool memory 16 MiB to 1 GiB above the game's image base, not just below the image",
       turns_on(&Options::branch_pool_above)},
      {L"--message", L"TYPE",
       L"deliver a message of this type after the loads (repeatable, in order), instead of the host's own: 0 and 1 "
       L"after the loads, 2 and 3 once the game's data has loaded",
       [](Options& o, const std::wstring& v) {
         const auto type = parse_number(v);
         if (!type) return fail(L"expected a message type, got", v);
         // Kept in command-line order with repeats, so "--message 1 --message 1" asks for type 1
         // twice.
         o.messages.push_back(*type);
         return true;
       }},
      {L"--no-messages", nullptr, L"deliver no message at all", turns_on(&Options::no_messages)},
      {L"--save-and-load", nullptr, L"a game is saved and loaded after the other messages: deliver 6, 7, 4 and 5",
       turns_on(&Options::save_and_load)},
      {L"--message-threads", L"N", L"deliver each message from N threads at the same moment",
       sets_number(&Options::message_threads, 1)},
      {L"--unload-plugins", nullptr, L"free every plug-in after the messages", turns_on(&Options::unload_plugins)},
      {L"--steam", nullptr, L"load steam_api64.dll first, as the Steam build does", turns_on(&Options::steam)},

      // The address library.
      {L"--write-addrlib", nullptr, L"write the address library that fits the game first",
       turns_on(&Options::write_addrlib)},
      {L"--addrlib-trailing-bytes", L"N", L"append N bytes after the library's entry stream",
       sets_number(&Options::addrlib_trailing_bytes)},
      {L"--addrlib-entry", L"ID=WHERE",
       L"map ID elsewhere in the written library: MODULE!EXPORT, another ID with +N or -N bytes, or 0xOFFSET",
       [](Options& o, const std::wstring& v) {
         const auto parts = assignment(v);
         // IDs here may use all 64 bits, unlike the interface IDs above.
         const auto id = parts ? parse_wide_number(parts->first) : std::nullopt;
         // The order of the tests matters: an ID exists only when the text was split, so the
         // second test reads the pair only when there is one. WHERE itself is kept as text, and
         // its form is not checked at this point.
         if (!id || parts->second.empty()) return fail(L"expected ID=WHERE, got", v);
         o.addrlib_moved_ids[*id] = parts->second;
         return true;
       }},
      {L"--break-addrlib-after-first-plugin", nullptr,
       L"spoil the library's entry stream once the first plug-in loaded", turns_on(&Options::break_addrlib)},
      {L"--count-file-reads", nullptr, L"say how many bytes each plug-in read from files",
       turns_on(&Options::count_file_reads)},
      {L"--addrlib-filler", L"N", L"write N filler entries besides the game's five (4000 by default)",
       sets_number(&Options::addrlib_filler)},
      {L"--addrlib-order", L"ORDER",
       L"write the library's entries sorted by ID, in reverse ID order (reversed), or sorted but for the lowest, "
       L"which comes last (late-stray); by default the game's five come after the filler",
       [](Options& o, const std::wstring& v) { return one_of(addrlib_orders, v, o.addrlib_order); }},
      {L"--time-plugin-load", nullptr, L"time each plug-in's load, and what it spent in file, mapping and log calls",
       turns_on(&Options::time_plugin_load)},
      {L"--time-dll-load", L"PATH",
       L"do nothing but time LoadLibraryW of this DLL (repeatable, in order), once the DLLs it imports are in",
       [](Options& o, const std::wstring& v) { return o.timed_dlls.push_back(v), true; }},
      {L"--time-zero-fill", L"BYTES",
       L"time a zero fill of a fresh shared mapping of BYTES before loading, by one writer and by two",
       sets_number(&Options::time_zero_fill_bytes)},
      {L"--time-zero-fill-after", nullptr, L"with --time-zero-fill: fill after the plug-ins' loads",
       turns_on(&Options::time_zero_fill_after)},
      {L"--time-load-floor-after", L"N",
       L"right after the Nth plug-in's load, time what a later one's load must do at the least: the Documents "
       L"folder, a log file of its own with a line, the library's header, the shared table's mapping",
       sets_number(&Options::time_load_floor_after, 1)},
      {L"--server-trace-marks", nullptr,
       L"ask the system's server for named events around each plug-in's load and the load floor, marks in a "
       L"trace of its requests (WINEDEBUG=+server)",
       turns_on(&Options::server_trace_marks)},
      {L"--hold-table-fill", L"UNTIL",
       L"hold the fill of a shared table the plug-in made until the plug-in of a process with --open-held-table "
       L"waits (opened), the same and then end (opened-then-end), or until that process is done (second-done); "
       L"not with --time-plugin-load",
       [](Options& o, const std::wstring& v) { return one_of(fill_hold_ends, v, o.hold_table_fill); }},
      {L"--end-fill-at", L"WHEN",
       L"end the process, as a kill would, once its plug-in's table is seen from outside to have its middle entry "
       L"written (half-written), its last (last-written), or its first moved after its last was written "
       L"(first-moved)",
       [](Options& o, const std::wstring& v) { return one_of(fill_ends, v, o.end_fill_at); }},
      {L"--keep-table-open", nullptr,
       L"load no plug-in: once another process holds its fill (see --hold-table-fill), open its table, tell it, and "
       L"keep the table open until a process with --open-held-table is done",
       turns_on(&Options::keep_table_open)},
      {L"--table-made-meanwhile", nullptr,
       L"as the plug-in makes the shared table, another framework's plug-in, which marks nothing, makes it first, "
       L"filled with the file's entries: the plug-in finds it there",
       turns_on(&Options::table_made_meanwhile)},
      {L"--miss-first-table-open", nullptr,
       L"the plug-in's first look for the shared table finds none, as when it looks just before one is made; with "
       L"--open-held-table --hold-table-name KIND, the name is held once the other process holds its fill",
       turns_on(&Options::miss_first_table_open)},
      {L"--hold-before-mapping", nullptr,
       L"with --hold-table-fill: hold once the plug-in made the table's marker, before it makes the table",
       turns_on(&Options::hold_before_mapping)},
      {L"--open-held-table", nullptr,
       L"load once another process holds its fill (see --hold-table-fill); not with --time-plugin-load",
       turns_on(&Options::open_held_table)},
      {L"--hold-table-name", L"KIND",
       L"hold the shared table's name first with an empty-mapping, small-mapping or read-only-mapping of the "
       L"table's size (half of it for the small one), a mutex or an event; marker-event holds the table's marker's "
       L"name; whole-table, misplaced-table and other-table share a table of the file's entries, the same with "
       L"the quit handler's entry elsewhere, or of none of the game's IDs; "
       L"held-marker holds the marker as a mutex, with an empty-mapping of the table's size; abandoned-old-table "
       L"holds the marker and a table of the entries' size exactly with no stamp, every entry written but in "
       L"reverse ID order, as an older release's sort left it, and ends the process 2 s later holding the marker",
       [](Options& o, const std::wstring& v) { return one_of(table_name_holders, v, o.hold_table_name); }},
      {L"--check-shared-table", nullptr,
       L"after the loads, compare the shared table with a plain decode of the library, entry by entry",
       turns_on(&Options::check_shared_table)},
      {L"--log-name", L"NAME", L"the plug-in's log file is NAME.log in its folder; not with --time-plugin-load",
       [](Options& o, const std::wstring& v) {
         // Stores the name before testing it. That does no harm for an empty one, because the
         // refusal makes parse_options drop all the options.
         return o.log_name = v, !v.empty() || fail(L"expected a name, got", v);
       }},

      // The game.
      {L"--game-layout", L"NAME", L"lay the game's code out as shipped or as an update left it",
       [](Options& o, const std::wstring& v) { return o.game_layout = v, true; }},
      {L"--quit-after", L"MS", L"the player quits MS after loading", sets_optional_number(&Options::quit_after_ms)},
      {L"--quits", L"N", L"quit N times, each after the last exit flag", sets_number(&Options::quits)},
      {L"--slow-shutdown", L"MS", L"the game's own teardown takes MS", sets_number(&Options::slow_shutdown_ms)},
      {L"--exit-flag-timeout", L"MS", L"how long a quit waits for its exit flag",
       sets_number(&Options::exit_flag_timeout_ms)},
      {L"--shutdown-thread", nullptr, L"run the shutdown on a thread of its own", turns_on(&Options::shutdown_thread)},
      {L"--null-console", nullptr, L"the console variable holds null", turns_on(&Options::null_console)},
      {L"--null-main-object", nullptr, L"the main object variable holds null", turns_on(&Options::null_main_object)},
      {L"--main-object-in", L"KIND",
       L"the main object's exit flag lies in memory that can't be written: uncommitted, no-access, guard, read-only "
       L"or execute-read (a page of its own, the object starting 16 bytes before it), rdata (in the game's .rdata), or "
       L"top (the object's first 16 bytes the address space's last, its exit flag past them)",
       [](Options& o, const std::wstring& v) {
         for (const wchar_t* kind : main_object_memory_kinds) {
           if (v == kind) return o.main_object_in = v, true;
         }
         // These names are written out by hand, so a kind added to main_object_memory_kinds has to
         // be added here and in the help text above as well.
         return fail(L"expected uncommitted, no-access, guard, read-only, execute-read, rdata or top, got", v);
       }},
      {L"--dump-patch-sites", nullptr, L"print both patch sites before loading and after the messages",
       turns_on(&Options::dump_patch_sites)},
      {L"--foreign-hook", L"FORM", foreign_hook_help.c_str(),
       [](Options& o, const std::wstring& v) {
         const auto* form = std::find_if(
             std::begin(foreign_hook_forms), std::end(foreign_hook_forms),
             [&v](const ForeignHookForm& f) { return std::equal(f.name.begin(), f.name.end(), v.begin(), v.end()); });
         if (form == std::end(foreign_hook_forms)) {
           return fail((L"expected one of " + foreign_hook_names + L", got").c_str(), v);
         }
         // Takes the name from the matching form and not from the argument.
         o.foreign_hook = form->name;
         return true;
       }},

      {L"--hook-during-install", L"N",
       L"with --foreign-hook: the other module hooks the game as the plug-in's Nth protection change on the "
       L"game's image begins, not before the plug-ins load",
       sets_optional_number(&Options::hook_during_install)},

      // Faults in the system calls a plug-in makes.
      {L"--refuse-threads", nullptr, L"the plug-in's thread starts fail", turns_on(&Options::refuse_threads)},
      {L"--fail-code-generator", nullptr, L"the plug-in's protection changes fail outside the game's image",
       turns_on(&Options::fail_code_generator)},
      {L"--refuse-handler-protection", nullptr, L"the plug-in's protection changes fail on the quit handler",
       turns_on(&Options::refuse_handler_protection)},
      {L"--refuse-exit-call-protection", nullptr, L"the plug-in's protection changes fail on the exit call",
       turns_on(&Options::refuse_exit_call_protection)},
      {L"--slow-protection", L"MS", L"each protection change takes MS longer; say whether two ever overlapped",
       sets_number(&Options::slow_protection_ms)},
      {L"--allow-game-protections", L"N",
       L"the plug-in's first N protection changes on the game's image work, later ones fail",
       sets_optional_number(&Options::game_protections_allowed)},
      {L"--fail-module-file-name", nullptr, L"module paths can't be asked for",
       turns_on(&Options::fail_module_file_name)},
      {L"--fail-documents-query", nullptr, L"the Documents folder query fails after handing out a path",
       turns_on(&Options::fail_documents_query)},
      {L"--hold-log-during-first-load", nullptr,
       L"the first plug-in's log file is held open, shared with nothing, while that plug-in loads, as another "
       L"program may hold it",
       turns_on(&Options::hold_log_during_first_load)},
      {L"--count-debug-output", nullptr, L"say how many strings the plug-ins sent to a debugger",
       turns_on(&Options::count_debug_output)},

      // Internal: set by the watching process for the game process it starts.
      {L"--quit-clock", L"HANDLE", L"(internal) the shared start of the quit clock",
       [](Options& o, const std::wstring& v) {
         // The handle travels as a plain number in text, decimal or with 0x, and is parsed at 64
         // bits so that a value of pointer size is not refused.
         const auto handle = parse_wide_number(v);
         if (!handle) return fail(L"expected a handle, got", v);
         o.quit_clock = static_cast<std::uintptr_t>(*handle);
         return true;
       }},
  };
  return table;
}

void print_help() {
  std::wprintf(L"simgame: the simulated game and script extender host\n");
  for (const Flag& flag : flags()) {
    std::wstring head = flag.name;
    if (flag.value != nullptr) head += std::wstring(L" ") + flag.value;
    // The flag and its value name are padded to 38 columns: "--quits N" has 9 characters and gets
    // 29 spaces. A longer head is not cut; it pushes its help text to the right.
    std::wprintf(L"  %-38ls %ls\n", head.c_str(), flag.help);
  }
}

}  // namespace

// Gives nothing after an error and after --help alike, so the caller sees the same result for
// both; what happened has been printed, except when the command line can't be split.
std::optional<Options> parse_options() {
  int count = 0;
  wchar_t** arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (arguments == nullptr) {
    return std::nullopt;
  }
  Options options;
  bool ok = true;
  // Starts at 1 because the first entry is the program itself. The first refusal ends the loop, so
  // at most one error is printed.
  for (int i = 1; ok && i < count; ++i) {
    const std::wstring name = arguments[i];
    // Handled apart from the table, so the help does not list it. Flags before it have taken
    // effect by now, but their options are dropped with the rest.
    if (name == L"--help") {
      print_help();
      ok = false;
      break;
    }
    const auto& table = flags();
    // Names must match whole, so "--steam=1" is an unknown option; values come as an argument of
    // their own.
    const auto flag = std::find_if(table.begin(), table.end(), [&](const Flag& f) { return name == f.name; });
    if (flag == table.end()) {
      ok = fail(L"unknown option", name);
    } else if (flag->value != nullptr && i + 1 >= count) {
      ok = fail(L"missing value for", name);
    } else {
      // Moves on to the value, so the loop does not read it as a flag. The value is taken whatever
      // it looks like: "--log-name --steam" sets the log's name to "--steam" and does not turn on
      // the Steam build.
      ok = flag->effect(options, flag->value != nullptr ? arguments[++i] : L"");
    }
  }
  ::LocalFree(arguments);
  // Reached on every way out of the loop, after the argument array is freed, so a half-filled
  // Options never gets to the caller.
  if (!ok) {
    return std::nullopt;
  }
  return options;
}
