#pragma once

#include <cstdint>
#include <filesystem>

/// The address library that fits the simulated game, under the working directory.
std::filesystem::path address_library_path(bool steam);

/// Writes that file: the game's locations among many filler entries, then
/// `trailing_bytes` bytes that no reader should reach.
bool write_address_library(bool steam, std::uint32_t trailing_bytes = 0);

/// Makes the file's first entry undecodable, so a reader of its entry stream stops.
bool break_address_library(bool steam);
