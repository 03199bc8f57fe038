// The simulated game: a Windows program that carries a game's version resource,
// has the code and data that plug-ins patch, and loads plug-ins the way the
// script extender does, so every path of a plug-in can run for real.

#include <cstdio>

#include "AddressLibraryFile.h"
#include "DllLoadTimer.h"
#include "Game.h"
#include "GameVersion.h"
#include "Host.h"
#include "HostFacts.h"
#include "LoadTimer.h"
#include "LoaderChecks.h"
#include "Options.h"
#include "PluginFaults.h"
#include "SharedTable.h"
#include "Watcher.h"
#include "win32.h"

namespace {

// The floors of a table's fill: a fresh mapping of its size zero-filled by one
// writer, then by two.
void time_zero_fills(const Options& options) {
  if (options.time_zero_fill_bytes == 0) {
    return;
  }
  const double one = zero_fill_milliseconds(options.time_zero_fill_bytes, 1);
  const double two = zero_fill_milliseconds(options.time_zero_fill_bytes, 2);
  std::printf("host: zero fill of a fresh %u-byte mapping took %.2f ms with one writer, %.2f ms with two\n",
              options.time_zero_fill_bytes, one, two);
}

}  // namespace

int main() {
  const auto options = parse_options();
  if (!options) {
    return 2;
  }
  if (!options->timed_dlls.empty()) {
    return time_dll_loads(options->timed_dlls) ? 0 : 3;
  }
  // A quit is timed to the end of the process, which only a second process sees.
  if (options->quit_after_ms && !options->quit_clock) {
    return static_cast<int>(watch_game());
  }
  if (options->quit_clock) {
    mark_game_started(*options->quit_clock);
  }
  if (!select_code_layout(options->game_layout)) {
    return 2;
  }
  if (!game_code_intact() || !apply_code_layout()) {
    return 3;
  }
  if (options->steam && ::LoadLibraryW(L"steam_api64.dll") == nullptr) {
    std::printf("host: error: steam_api64.dll could not be loaded\n");
    return 3;
  }
  if (options->write_addrlib) {
    if (!write_address_library(options->steam, options->addrlib_trailing_bytes, options->addrlib_moved_ids,
                               options->addrlib_filler, options->addrlib_order)) {
      std::printf("host: error: could not write %s\n", address_library_path(options->steam).string().c_str());
      return 3;
    }
    std::printf("host: wrote %s\n", address_library_path(options->steam).string().c_str());
  }
  start_game(*options);
  if (!options->foreign_hook.empty() && !options->hook_during_install && !install_foreign_hook(options->foreign_hook)) {
    return 3;
  }
  if (options->dump_patch_sites) {
    dump_patch_sites("before");
  }

  if (!options->time_zero_fill_after) {
    time_zero_fills(*options);
  }
  if (!prepare_shared_table(*options)) {
    return 3;
  }
  Host host(*options);
  // A script extender release runs exactly one game: on any other its loader starts nothing.
  const REL::Version release_game = game_of(options->host_release).value_or(REL::Version());
  const bool loader_runs = release_game == game_version();
  if (!loader_runs) {
    std::printf("host: script extender %u.%u.%u runs game %s, not %s: it loads no plug-in\n",
                options->host_release.major, options->host_release.minor, options->host_release.patch,
                release_game.string(".").c_str(), game_version().string(".").c_str());
  }
  if (loader_runs && !options->steam && !options->plugins.empty()) {
    std::printf(
        "host: the real script extender's loader refuses the Microsoft Store build (\"%s\"); this host "
        "leaves that check out and loads the plug-ins\n",
        store_build_refusal);
  }
  for (std::size_t i = 0; loader_runs && i < options->plugins.size(); ++i) {
    if (!host.load_plugin(options->plugins[i])) {
      return 3;
    }
    if (i == 0 && options->break_addrlib && !break_address_library(options->steam)) {
      std::printf("host: error: could not alter the address library\n");
      return 3;
    }
  }
  check_shared_table(*options);
  if (options->time_zero_fill_after) {
    time_zero_fills(*options);
  }
  host.send_messages();
  finish_shared_table(*options);
  if (options->slow_protection_ms != 0) {
    std::printf("host: protection changes on several threads at once: %s\n",
                plugin_protections_overlapped() ? "yes" : "no");
  }
  if (options->dump_patch_sites) {
    dump_patch_sites("after");
  }
  if (options->unload_plugins) {
    host.unload_plugins();
    print_exit_call_target_state();
    std::printf("host: memory regions the plug-ins reserved and still hold: %zu\n", plugin_memory_regions_held());
  }
  if (options->count_debug_output) {
    std::printf("host: the plug-ins sent %llu string(s) to a debugger\n",
                static_cast<unsigned long long>(plugin_debug_strings()));
  }
  std::printf("host: done\n");
  std::fflush(stdout);

  if (options->quit_after_ms) {
    ::Sleep(*options->quit_after_ms);  // the game runs until the player quits
    return static_cast<int>(run_quit(*options, attach_quit_clock(*options->quit_clock)));
  }
  return 0;
}
