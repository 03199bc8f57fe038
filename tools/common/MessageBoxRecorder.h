#pragma once

#include <cstdio>
#include <filesystem>

#include "win32.h"

/// Replaces `module`'s MessageBoxW with a recorder that prints the box's caption
/// and text to `out`, and the last line of `log_file` as it stood when the box
/// came up, then answers IDOK without showing a window.
bool record_message_boxes(HMODULE module, std::FILE* out, const std::filesystem::path& log_file);
