// The address library as the plug-in meets it at load: every unfit file ends
// the game with its own report, and a fitting one lets the load go on.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "Encoder.h"
#include "GameRun.h"
#include "PluginRun.h"

namespace {

const addrlib::Header fitting_header{.version = {1, 14, 74, 0}, .name = "t", .pointer_size = 8};
const std::vector<addrlib::Entry> small_entries = {{100, 0x1000}, {101, 0x1010}, {103, 0x1028}, {104, 0x1029}};

const std::string locate_failed_start = "Failed to locate an appropriate address library with the path: ";

// These libraries hold none of the game's locations, so the game stops after
// the load: a post-load message would have the plug-in look them up.
ProcessResult run_with_library(const std::vector<std::byte>& library, std::vector<std::wstring> flags = {}) {
  flags.emplace_back(L"--no-messages");
  const auto folder = fresh_game_folder();
  EXPECT_TRUE(addrlib::write_file(address_library_in(folder), library));
  return run_game(folder, std::move(flags));
}

std::string locate_failed_message(const std::filesystem::path& folder) {
  return locate_failed_start + address_library_in(folder).string() +
         "\nThis means you are either missing the address library for this specific version of the game or running "
         "on unsupported platform.\nPlease continue to the mod page for address library to download an appropriate "
         "version or platform. \nIf one is not available, then it is likely that address library has not yet added "
         "support for this version of the game or this platform.\nCurrent version: 1.14.74.0\nCurrent platform: "
         "Microsoft Store";
}

TEST(AddressLibrary, FittingFileLetsTheLoadGoOn) {
  const auto run = run_with_library(addrlib::encode(fitting_header, small_entries));
  EXPECT_EQ(run.exit_code, 0u) << run.output;
  EXPECT_EQ(run.lines_starting_with("host: SFSEPlugin_Load -> true").size(), 1u);
}

TEST(AddressLibrary, MissingFileNamesThePathItLookedFor) {
  const auto folder = fresh_game_folder();
  const auto run = run_game(folder);  // nothing in the working directory
  EXPECT_EQ(run.exit_code, 1u);
  EXPECT_EQ(reported_message(run), "Failed to find address library file: \n" + address_library_in(folder).string());
}

TEST(AddressLibrary, AFileThatIsNotThereIsToldFromOneThatCantBeOpened) {
  // The open itself tells them apart: no file, in a folder that is there, is a
  // missing file; a folder in the file's place is a file that can't be opened.
  struct Case {
    const char* what;
    bool folder_in_its_place;
    std::string message_start;
  };
  const Case cases[] = {
      {"the plug-in folder without the file", false, "Failed to find address library file: \n"},
      {"a folder in the file's place", true, "failed to open address library file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto folder = fresh_game_folder();
    const auto library = address_library_in(folder);
    std::filesystem::create_directories(c.folder_in_its_place ? library : library.parent_path());
    const auto run = run_game(folder);
    EXPECT_EQ(run.exit_code, 1u) << run.output;
    const std::string expected = c.folder_in_its_place ? c.message_start : c.message_start + library.string();
    EXPECT_EQ(reported_message(run), expected) << run.output;
  }
}

TEST(AddressLibrary, SteamBuildLooksForTheFileWithoutPlatformSuffix) {
  const auto folder = fresh_game_folder();
  ASSERT_TRUE(addrlib::write_file(address_library_in(folder, false), addrlib::encode(fitting_header, small_entries)));
  // Without its file the script extender itself disables the plug-in, and the game goes on.
  auto run = run_game(folder, {L"--steam"});
  EXPECT_EQ(run.exit_code, 0u) << run.output;
  EXPECT_EQ(run.lines_starting_with("host: plugin Velstrand: disabled, address library needs to be updated").size(), 1u)
      << run.output;
  EXPECT_TRUE(run.lines_starting_with("host: SFSEPlugin_Load").empty()) << run.output;

  ASSERT_TRUE(addrlib::write_file(address_library_in(folder, true), addrlib::encode(fitting_header, small_entries)));
  run = run_game(folder, {L"--steam", L"--no-messages"});
  EXPECT_EQ(run.exit_code, 0u) << run.output;
}

struct UnfitCase {
  const char* what;
  std::vector<std::byte> file;
  std::string message;
};

std::vector<std::byte> with_header(addrlib::Header header) { return addrlib::encode(header, small_entries); }

std::vector<std::byte> with_type(std::uint8_t type) {
  addrlib::Writer writer(fitting_header);
  writer.entry(100, 0x1000);
  writer.raw(type, std::vector<std::uint8_t>(16, 0));
  return writer.bytes();
}

const char* const unsupported_tail =
    "\nCompiled IDDatabase version: 2\nThis means this script extender plugin is incompatible with the address library "
    "available for this version of the game, and thus does not support it.";

TEST(AddressLibrary, EachUnfitFileEndsTheGameWithItsOwnReport) {
  std::vector<UnfitCase> cases = {
      {"format 1", with_header({.format = 1, .version = {1, 14, 74, 0}, .name = "t"}),
       std::string("Unsupported address library format: 1") + unsupported_tail},
      {"format 3", with_header({.format = 3, .version = {1, 14, 74, 0}, .name = "t"}),
       std::string("Unsupported address library format: 3") + unsupported_tail},
      {"another game version", with_header({.version = {1, 7, 22, 0}, .name = "t"}),
       "Address library version mismatch.\nRead-in: 1.7.22.0"},
  };
  addrlib::Writer unscalable({.version = {1, 14, 74, 0}, .name = "t", .pointer_size = 0});
  unscalable.raw(0x91, {});
  cases.push_back({"scale flag with pointer size 0", unscalable.bytes(),
                   "address library entry 0 uses the scale flag, but the file's pointer size is 0"});
  for (std::uint8_t id_code = 8; id_code < 16; ++id_code) {
    cases.push_back({"an undefined ID code", with_type(static_cast<std::uint8_t>(0x80 | id_code)), "unhandled type"});
  }
  for (const UnfitCase& c : cases) {
    const auto run = run_with_library(c.file);
    EXPECT_EQ(run.exit_code, 1u) << c.what << "\n" << run.output;
    EXPECT_EQ(reported_message(run), c.message) << c.what;
  }
}

TEST(AddressLibrary, VersionFieldsCountOnlyTheirLowSixteenBits) {
  auto file = addrlib::encode(fitting_header, small_entries);
  file[6] = std::byte{1};  // major 0x00010001, i.e. 65537
  const auto run = run_with_library(file);
  EXPECT_EQ(run.exit_code, 0u) << run.output;
}

TEST(AddressLibrary, FileCutAtAnyByteGivesTheFailedToLocateReport) {
  const auto whole = addrlib::encode(fitting_header, small_entries);
  const auto folder = fresh_game_folder();
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    ASSERT_TRUE(addrlib::write_file(address_library_in(folder), {whole.data(), cut}));
    const auto run = run_game(folder);
    EXPECT_EQ(run.exit_code, 1u) << "cut at " << cut;
    EXPECT_EQ(reported_message(run), locate_failed_message(folder)) << "cut at " << cut;
    // The box speaks of a missing library; the line before it says the file is damaged, and where.
    constexpr std::size_t header_size = 33;  // the name "t"
    const auto errors = logged_errors();
    ASSERT_EQ(errors.size(), 1u) << "cut at " << cut;
    EXPECT_EQ(errors[0], "the address library file is damaged: it ends inside its " +
                             std::string(cut < header_size ? "header" : "entries") + " (" + std::to_string(cut) +
                             " bytes in all), or can't be read to its end")
        << "cut at " << cut;
  }
}

TEST(AddressLibrary, CountTheFileCannotHoldIsReportedBeforeAnyMappingIsMade) {
  addrlib::Writer writer(fitting_header);
  writer.entry(100, 0x1000);
  const auto folder = fresh_game_folder();
  ASSERT_TRUE(addrlib::write_file(address_library_in(folder), writer.bytes(0xFFFFFFFF)));
  const auto run = run_game(folder);
  EXPECT_EQ(run.exit_code, 1u);
  EXPECT_EQ(reported_message(run), locate_failed_message(folder));
}

TEST(AddressLibrary, ASecondPluginUsesTheSharedTableAndNeverReadsTheEntryStream) {
  const auto folder = fresh_game_folder();
  const auto second = folder / "Velstrand-Second.dll";
  std::filesystem::copy_file(plugin_path(), second);
  // After the first plug-in has loaded, the host makes the file's entry stream
  // undecodable: only a plug-in that reads it again would stop.
  const auto run =
      run_game(folder, {L"--write-addrlib", L"--break-addrlib-after-first-plugin", L"--plugin", second.wstring()});
  EXPECT_EQ(run.exit_code, 0u) << run.output;
  EXPECT_EQ(run.lines_starting_with("host: SFSEPlugin_Load -> true").size(), 2u) << run.output;

  // Alone, the broken file stops the game.
  const auto alone = run_game(folder);
  EXPECT_EQ(alone.exit_code, 1u);
  EXPECT_EQ(reported_message(alone), "unhandled type");
}

TEST(AddressLibrary, TheFirstPluginReadsNoMoreThanItsEntriesCanTakeAndASecondOnlyTheHeader) {
  const auto folder = fresh_game_folder();
  const auto second = folder / "Velstrand-Second.dll";
  std::filesystem::copy_file(plugin_path(), second);
  // The game's library: 4,005 entries after a 39-byte header (the name is "simgame"),
  // then 4 MB that no reader needs.
  constexpr std::uint64_t header_size = 4 + 16 + 4 + 7 + 4 + 4;
  constexpr std::uint64_t entries = 4005;
  const auto run = run_game(folder, {L"--write-addrlib", L"--addrlib-trailing-bytes", L"4000000", L"--count-file-reads",
                                     L"--plugin", second.wstring()});
  ASSERT_EQ(run.exit_code, 0u) << run.output;
  const auto reads = run.lines_starting_with("host: the plug-in read ");
  ASSERT_EQ(reads.size(), 2u) << run.output;
  std::uint64_t first = 0;
  std::uint64_t later = 0;
  ASSERT_EQ(std::sscanf(reads[0].c_str(), "host: the plug-in read %llu", &first), 1);
  ASSERT_EQ(std::sscanf(reads[1].c_str(), "host: the plug-in read %llu", &later), 1);
  EXPECT_GT(first, header_size + entries);  // every entry takes a byte at least
  EXPECT_LE(first, header_size + entries * 17);
  EXPECT_EQ(later, header_size);
}

}  // namespace
