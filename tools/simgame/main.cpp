// The simulated game: a Windows program that loads plug-ins the way the script
// extender does, so every path of a plug-in can run for real.

#include <cstdio>

#include "Host.h"
#include "Options.h"

int main() {
  const auto options = parse_options();
  if (!options) {
    return 2;
  }
  Host host(*options);
  for (const auto& plugin : options->plugins) {
    if (!host.load_plugin(plugin)) {
      return 3;
    }
  }
  for (const std::uint32_t type : options->messages) {
    host.send_message(type);
  }
  std::printf("host: done\n");
  return 0;
}
