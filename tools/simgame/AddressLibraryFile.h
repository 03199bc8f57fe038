#pragma once

#include <filesystem>

/// The address library that fits the simulated game, under the working directory.
std::filesystem::path address_library_path(bool steam);

/// Writes that file: the game's locations among many filler entries.
bool write_address_library(bool steam);

/// Makes the file's first entry undecodable, so a reader of its entry stream stops.
bool break_address_library(bool steam);
