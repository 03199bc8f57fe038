#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

/// What the simulated host is asked to do, from its command line.
struct Options {
  std::vector<std::wstring> plugins;                  // --plugin PATH, in load order
  bool null_interface = false;                        // --null-interface: load with a null LoadInterface
  std::map<std::uint32_t, std::uint32_t> versions;    // --interface-version ID=N
  std::set<std::uint32_t> missing_interfaces;         // --no-interface ID
  bool refuse_listener = false;                       // --refuse-listener
  bool no_branch_pool = false;                        // --no-branch-pool
  std::vector<std::uint32_t> messages;                // --message TYPE; one post-load message by default
  bool steam = false;                                 // --steam: load steam_api64.dll first, as the Steam build does
  bool write_addrlib = false;                         // --write-addrlib: write the fitting address library first
  bool break_addrlib = false;                         // --break-addrlib-after-first-plugin
};

/// Reads the process's command line; nothing when it is malformed (the reason is printed).
std::optional<Options> parse_options();
