#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "LoaderChecks.h"

/// What the simulated host is asked to do, from its command line.
struct Options {
  std::vector<std::wstring> plugins;                // --plugin PATH, in load order
  HostRelease host_release;                         // --host-release X.Y.Z: the script extender judging them
  bool null_interface = false;                      // --null-interface: load with a null LoadInterface
  std::map<std::uint32_t, std::uint32_t> versions;  // --interface-version ID=N
  std::set<std::uint32_t> missing_interfaces;       // --no-interface ID
  bool refuse_listener = false;                     // --refuse-listener
  bool no_branch_pool = false;                      // --no-branch-pool
  bool branch_pool_above = false;                   // --branch-pool-above: lend pool memory above the game
  std::vector<std::uint32_t> messages;              // --message TYPE: these instead of the host's own 0, 1, 2, 3
  bool no_messages = false;                         // --no-messages: deliver none, not even the post-load one
  bool save_and_load = false;                       // --save-and-load: a game is saved and loaded: 6, 7, 4, 5
  bool steam = false;                               // --steam: load steam_api64.dll first, as the Steam build does
  bool write_addrlib = false;                       // --write-addrlib: write the fitting address library first
  bool break_addrlib = false;                       // --break-addrlib-after-first-plugin
  std::uint32_t addrlib_trailing_bytes = 0;         // --addrlib-trailing-bytes N: junk after the entry stream
  std::map<std::uint64_t, std::wstring> addrlib_moved_ids;  // --addrlib-entry ID=MODULE!EXPORT: an ID elsewhere
  bool count_file_reads = false;                            // --count-file-reads: say how much each plug-in read
  std::uint32_t addrlib_filler = 4000;                      // --addrlib-filler N: entries besides the game's five
  std::wstring addrlib_order;                               // --addrlib-order ORDER: the entries' order in the file
  bool time_plugin_load = false;                            // --time-plugin-load: time each load and its system calls
  std::vector<std::wstring> timed_dlls;                     // --time-dll-load PATH: only time LoadLibraryW of each
  std::uint32_t time_zero_fill_bytes = 0;                   // --time-zero-fill BYTES: time a fresh mapping's zero fill
  bool check_shared_table = false;                          // --check-shared-table: compare it with a plain decode
  bool time_zero_fill_after = false;                        // --time-zero-fill-after: fill after the loads, not before
  std::uint32_t time_load_floor_after = 0;  // --time-load-floor-after N: a later load's floor, after the Nth
  bool server_trace_marks = false;          // --server-trace-marks: mark loads in the server's trace
  std::wstring hold_table_fill;             // --hold-table-fill UNTIL: hold the shared table's fill
  bool hold_before_mapping = false;         // --hold-before-mapping: hold it once the marker is made
  bool table_made_meanwhile = false;        // --table-made-meanwhile: another framework makes it first
  bool miss_first_table_open = false;       // --miss-first-table-open: the plug-in's first look finds none
  bool open_held_table = false;             // --open-held-table: open it while another process holds its fill
  std::wstring end_fill_at;                 // --end-fill-at WHEN: the process ends when its table is seen so far
  bool keep_table_open = false;             // --keep-table-open: hold the table open, with no plug-in of its own
  std::wstring hold_table_name;             // --hold-table-name KIND: the table's name held by this first
  std::wstring log_name;                    // --log-name NAME: the plug-in's log is NAME.log
  bool count_debug_output = false;          // --count-debug-output: say how often plug-ins wrote to a debugger
  std::uint32_t message_threads = 1;        // --message-threads N: deliver each message from N threads at once
  bool unload_plugins = false;              // --unload-plugins: free every plug-in after the messages

  // The game after loading.
  std::wstring game_layout = L"shipped";       // --game-layout NAME: its code as shipped or as an update left it
  std::optional<std::uint32_t> quit_after_ms;  // --quit-after MS: the player quits MS after loading
  std::uint32_t quits = 1;                     // --quits N: quit N times, each after the last exit flag
  std::uint32_t slow_shutdown_ms = 3000;       // --slow-shutdown MS: the game's own teardown
  std::uint32_t exit_flag_timeout_ms = 10000;  // --exit-flag-timeout MS: how long a quit waits for its flag
  bool shutdown_thread = false;                // --shutdown-thread: run the shutdown on a thread of its own
  bool null_console = false;                   // --null-console: the console variable holds null
  bool null_main_object = false;               // --null-main-object: the main object variable holds null
  std::wstring main_object_in;                 // --main-object-in KIND: it points where its exit flag can't be written
  bool dump_patch_sites = false;               // --dump-patch-sites: before loading and after the messages
  std::string foreign_hook;                    // --foreign-hook FORM: another module hooks the game in this form first
  // --hook-during-install N: it does so during the install instead, as the plug-in's Nth protection
  // change on the game's image begins, as another thread may
  std::optional<std::uint32_t> hook_during_install;

  // Faults in the system calls a plug-in makes.
  bool refuse_threads = false;               // --refuse-threads: thread starts fail
  bool fail_code_generator = false;          // --fail-code-generator: VirtualProtect only on the game image
  bool refuse_handler_protection = false;    // --refuse-handler-protection: never on the quit handler
  bool refuse_exit_call_protection = false;  // --refuse-exit-call-protection: never on the exit call
  bool fail_module_file_name = false;        // --fail-module-file-name: module paths can't be asked for
  bool fail_documents_query = false;         // --fail-documents-query: the Documents folder query fails
  bool hold_log_during_first_load = false;   // --hold-log-during-first-load: its log is held, unshared
  std::uint32_t slow_protection_ms = 0;      // --slow-protection MS: each protection change takes MS longer
  std::optional<std::uint32_t> game_protections_allowed;  // --allow-game-protections N: then they fail

  // Internal: set by the watching process for the game process it starts.
  std::optional<std::uintptr_t> quit_clock;  // --quit-clock HANDLE: shared start of the quit clock
};

/// The kinds of memory --main-object-in can point the main object variable at.
inline constexpr const wchar_t* main_object_memory_kinds[] = {L"uncommitted",  L"no-access", L"guard", L"read-only",
                                                              L"execute-read", L"rdata",     L"top"};

/// Reads the process's command line; nothing when it is malformed (the reason is
/// printed) or when it asks for --help (the flags are printed).
std::optional<Options> parse_options();
