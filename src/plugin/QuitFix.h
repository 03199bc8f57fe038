#pragma once

/// Replaces the game's quit handler and redirects its exit call.
void install_quit_fix();
