#include "QuitFix.h"

void install_quit_fix() {
  // The game-code patches join here once addresses can be resolved.
}
