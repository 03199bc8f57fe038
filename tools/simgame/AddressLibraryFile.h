#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

/// The address library that fits the simulated game, under the working directory.
std::filesystem::path address_library_path(bool steam);

/// Writes that file: the game's locations among `filler_entries` others, then
/// `trailing_bytes` bytes that no reader should reach. Each of `moved_ids` maps
/// an ID elsewhere than the game's own location (see --addrlib-entry); false,
/// with the reason printed, when there is no such place.
/// `order` is empty (the game's five after the filler) or one of `addrlib_orders`.
bool write_address_library(bool steam, std::uint32_t trailing_bytes = 0,
                           const std::map<std::uint64_t, std::wstring>& moved_ids = {},
                           std::uint64_t filler_entries = 4000, const std::wstring& order = {});

/// The orders --addrlib-order writes the entries in.
inline constexpr const wchar_t* addrlib_orders[] = {L"sorted", L"reversed", L"late-stray"};

/// Makes the file's first entry undecodable, so a reader of its entry stream stops.
bool break_address_library(bool steam);
