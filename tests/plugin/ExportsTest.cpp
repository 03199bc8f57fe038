// What the host reads from the library before it runs any of the plug-in's code.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "PluginRun.h"
#include "win32.h"

namespace {

// Copies the four bytes rather than casting the pointer, so the offset needs no alignment and no
// aliasing rule is broken.
std::uint32_t word_at(const std::byte* record, std::size_t offset) {
  std::uint32_t value = 0;
  std::memcpy(&value, record + offset, sizeof(value));
  return value;
}

// Pins the exported record byte by byte: the layout number at 0, the packed version at 4, two
// 256-byte text fields at 8 and 264, the two flag words at 520 and 524, and zeros from 528 up to
// 608.
TEST(Exports, VersionRecordBytes) {
  // Loaded as data-plus-code without running the plug-in's load entry.
  HMODULE module = ::LoadLibraryW(plugin_path().c_str());
  ASSERT_NE(module, nullptr);
  const auto* record = reinterpret_cast<const std::byte*>(::GetProcAddress(module, "SFSEPlugin_Version"));
  ASSERT_NE(record, nullptr);

  EXPECT_EQ(word_at(record, 0), 1u);
  // The major version is in the top byte and the minor in the next, so 4.1 packs to 0x04010000.
  EXPECT_EQ(word_at(record, 4), 0x04010000u);
  // The string is built with an explicit length, so it takes the whole field and the comparison
  // also covers the 247 zeros after the nine letters of the name.
  const std::string name(reinterpret_cast<const char*>(record + 8), 256);
  EXPECT_EQ(name, std::string("Velstrand") + std::string(256 - 9, '\0'));
  const std::string author(reinterpret_cast<const char*>(record + 264), 256);
  const std::size_t author_length = author.find('\0');
  ASSERT_NE(author_length, std::string::npos);
  EXPECT_GT(author_length, 0u);
  // The author's text itself is left open; it must be non-empty, end within its field and be
  // followed by nothing but zeros.
  EXPECT_EQ(author.substr(author_length), std::string(256 - author_length, '\0'));
  EXPECT_EQ(word_at(record, 520), 2u);
  // The value 8 is bit 3, the structure flag for the 1.14.70 layout that the loader tests below
  // switch on and off.
  EXPECT_EQ(word_at(record, 524), 8u);
  for (std::size_t offset = 528; offset < 608; offset += 4) {
    EXPECT_EQ(word_at(record, offset), 0u) << "offset " << offset;
  }
  EXPECT_NE(::GetProcAddress(module, "SFSEPlugin_Load"), nullptr);
  ::FreeLibrary(module);
}

// Reads one string of the version resource from the table for language 0409 and code page 04B0. A
// key that isn't there gives "<missing>", which keeps it apart from a value that is present but
// empty, as FileDescription is expected to be.
std::wstring version_string(const std::vector<std::byte>& block, const wchar_t* key) {
  void* value = nullptr;
  UINT length = 0;
  const std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + key;
  if (!::VerQueryValueW(block.data(), query.c_str(), &value, &length)) {
    return L"<missing>";
  }
  // For string values the reported length counts the closing null, which is dropped here; a length
  // of 0 must not be reduced, as it is unsigned and would wrap.
  return std::wstring(static_cast<const wchar_t*>(value), length > 0 ? length - 1 : 0);
}

TEST(Exports, VersionResource) {
  const std::wstring path = plugin_path().wstring();
  const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), nullptr);
  ASSERT_GT(size, 0u);
  std::vector<std::byte> block(size);
  ASSERT_TRUE(::GetFileVersionInfoW(path.c_str(), 0, size, block.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixed_length = 0;
  // The query hands back a pointer into the block, so the block has to outlive its use.
  ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixed_length));
  // Each half holds two 16-bit numbers, the higher one first: 0x00040001 is 4.1, and the zero in
  // the low half adds .0.0.
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00040001u);
  EXPECT_EQ(fixed->dwFileVersionLS, 0u);
  EXPECT_EQ(fixed->dwProductVersionMS, 0x00040001u);
  EXPECT_EQ(fixed->dwProductVersionLS, 0u);

  EXPECT_EQ(version_string(block, L"FileDescription"), L"");
  EXPECT_EQ(version_string(block, L"FileVersion"), L"4.1.0.0");
  EXPECT_EQ(version_string(block, L"InternalName"), L"Velstrand");
  EXPECT_EQ(version_string(block, L"ProductName"), L"Velstrand");
  EXPECT_EQ(version_string(block, L"ProductVersion"), L"4.1.0.0");

  WORD* translation = nullptr;
  UINT translation_length = 0;
  ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation),
                               &translation_length));
  // This length is in bytes: 4 is exactly one pair of language and code page, the same pair that
  // version_string spells as 040904B0.
  ASSERT_EQ(translation_length, 4u);
  EXPECT_EQ(translation[0], 0x0409);
  EXPECT_EQ(translation[1], 0x04B0);
}

// A change to the probe plug-in's file: the bytes at `offset` from the start of
// its exported record (or, with `in_export_name`, of the record's name in its
// export table) replaced by `value`.
struct FilePatch {
  std::size_t offset;
  std::string value;
  bool in_export_name = false;
};

// The value's bytes as they lie in memory, ready to be searched for or written into the file.
std::string word(std::uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), sizeof(value)); }

// probe_plugin.dll copied into `folder` with the patches applied, and cut after
// `size` bytes when it is given.
std::filesystem::path patched_probe(const std::filesystem::path& folder, const std::vector<FilePatch>& patches,
                                    std::optional<std::size_t> size = std::nullopt) {
  std::ifstream in(binary_folder() / "probe_plugin.dll", std::ios::binary);
  std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The record: layout 1, the packed version 1.0.0.0, the name.
  const std::string record_head = word(1) + word(0x01000000) + std::string("Probe\0", 6);
  // The explicit length of 19 takes in the closing zero, so a longer name that merely begins this
  // way doesn't match.
  const std::string export_name = std::string("SFSEPlugin_Version\0", 19);
  for (const FilePatch& patch : patches) {
    const std::string& needle = patch.in_export_name ? export_name : record_head;
    // The search runs on data that earlier patches have already changed. A patch within the first
    // 14 bytes of the record alters the needle itself, so it has to be the last one that targets
    // the record.
    const std::size_t at = data.find(needle);
    EXPECT_NE(at, std::string::npos);
    EXPECT_EQ(data.find(needle, at + 1), std::string::npos) << "found twice";
    // As many bytes are replaced as are put in, so nothing after them moves and the offsets in the
    // DLL's headers stay true.
    if (at != std::string::npos) data.replace(at + patch.offset, patch.value.size(), patch.value);
  }
  if (size) data.resize(*size);
  const auto path = folder / "probe_plugin.dll";
  std::ofstream(path, std::ios::binary) << data;
  return path;
}

TEST(Exports, TheHostJudgesTheRecordInTheFileBeforeAnyOfThePluginsCodeRuns) {
  constexpr std::size_t address_flags = 520;
  constexpr std::size_t structure_flags = 524;
  constexpr std::size_t compatible_versions = 528;
  // Major, minor and patch are shifted by 24, 16 and 4 bits: 1.14.74 becomes 0x010E04A0.
  constexpr std::uint32_t game_1_14_74 = 1u << 24 | 14u << 16 | 74u << 4;
  constexpr std::uint32_t game_1_14_70 = 1u << 24 | 14u << 16 | 70u << 4;
  const std::string loaded = "host: plugin Probe: loaded by script extender 0.2.16";
  const std::string incompatible = "host: plugin Probe: disabled, incompatible with current version of the game";
  struct Case {
    const char* what;
    std::vector<FilePatch> patches;
    std::string verdict;                             // the host's line on the record
    unsigned long exit_code = 0;                     // 3: the host stops at a record it can't read
    std::optional<std::size_t> size = std::nullopt;  // the file cut after so many bytes
  };
  // Each case changes just enough to reach one verdict. The fitting game version goes into the
  // list's second place, so the host must look past the first. For the missing record, offset 17
  // is the last letter of the export name, which becomes "SFSEPlugin_Versioo" and no longer
  // matches.
  const Case cases[] = {
      {"as built: the Address Library and the 1.14.70 layout", {}, loaded},
      {"no structure flag", {{structure_flags, word(0)}}, incompatible},
      {"no address flag", {{address_flags, word(0)}}, incompatible},
      {"the Address Library's later ID scheme only", {{address_flags, word(1u << 2)}}, incompatible},
      {"no flags, this game in the list",
       {{address_flags, word(0)}, {structure_flags, word(0)}, {compatible_versions + 4, word(game_1_14_74)}},
       loaded},
      {"no flags, another game in the list",
       {{address_flags, word(0)}, {structure_flags, word(0)}, {compatible_versions, word(game_1_14_70)}},
       incompatible},
      {"no name", {{8, std::string(1, '\0')}}, "host: plugin : skipped: no data version or no name"},
      {"a record of layout 2", {{0, word(2)}}, "host: error: unsupported version record", 3},
      {"no record exported", {{17, "o", true}}, "host: error: the plug-in lacks SFSEPlugin_Version", 3},
      {"a file cut after its headers", {}, "host: error: the plug-in file's export table can't be read", 3, 1024},
      {"a file of 32 bytes", {}, "host: error: the plug-in file is not a DLL: it has no DOS header", 3, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto folder = fresh_game_folder();
    const auto probe = patched_probe(folder, c.patches, c.size);
    const auto run = run_simgame({L"--plugin", probe.wstring()}, folder);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.output;
    // An empty prefix matches every line, so this is the whole output in order, and positions in
    // it tell what happened first.
    const auto lines = run.lines_starting_with("");
    // Gives the number of lines when nothing matches, which the checks below use as "not found".
    const auto index_of = [&lines](auto matches) {
      return static_cast<std::size_t>(std::find_if(lines.begin(), lines.end(), matches) - lines.begin());
    };
    const std::size_t verdict = index_of([&c](const std::string& line) { return line == c.verdict; });
    ASSERT_LT(verdict, lines.size()) << run.output;
    // The DLL's entry runs only once the record passed, and never before the verdict.
    const std::size_t first_probe_line = index_of([](const std::string& line) { return line.starts_with("probe: "); });
    // A plug-in that passed must show its first sign of life after the verdict. For the other
    // verdicts, no line from the probe may appear at all, not even from DllMain.
    if (c.verdict == loaded) {
      ASSERT_LT(first_probe_line, lines.size()) << run.output;
      EXPECT_EQ(lines[first_probe_line], "probe: DllMain runs");
      EXPECT_GT(first_probe_line, verdict) << run.output;
      EXPECT_EQ(run.lines_starting_with("probe: SFSEPlugin_Load runs").size(), 1u) << run.output;
    } else {
      EXPECT_EQ(first_probe_line, lines.size()) << run.output;
    }
  }
}

// The same probe goes through several host releases, each paired with a game executable, and only
// its structure flags differ. Flags 1 and 8 together make 9, which release 0.2.12 accepts for bit
// 0 alone.
TEST(Exports, EachLoaderReleaseCountsItsOwnStructureFlags) {
  // Release 0.2.12 counts bits 0 and 2 and not bit 3, the 1.14.70 layout that
  // the later releases count; the record's address flag is the Address Library's.
  constexpr std::size_t structure_flags = 524;
  struct Case {
    const wchar_t* release;
    const wchar_t* game;
    std::uint32_t flags;
    bool loaded;
  };
  const Case cases[] = {
      {L"0.2.12", L"simgame-1.13.61.exe", 1u << 3, false},           // the plug-in's own: not counted
      {L"0.2.12", L"simgame-1.13.61.exe", 1u << 2, true},            // counted
      {L"0.2.12", L"simgame-1.13.61.exe", 1u << 0, true},            // counted
      {L"0.2.12", L"simgame-1.13.61.exe", 1u << 0 | 1u << 3, true},  // one counted is enough
      {L"0.2.12", L"simgame-1.13.61.exe", 1u << 1, false},           // not counted
      {L"0.2.13", L"simgame-1.14.70.exe", 1u << 3, true},            // counted from 0.2.13 on
      {L"0.2.16", L"simgame.exe", 1u << 3, true},
  };
  for (const Case& c : cases) {
    const std::string release = std::filesystem::path(c.release).string();
    SCOPED_TRACE(release + " with structure flags " + std::to_string(c.flags));
    const auto folder = fresh_game_folder();
    // Only the structure word is patched; the address flag stays as built, so it can't be what
    // decides between the cases.
    const auto probe = patched_probe(folder, {{structure_flags, word(c.flags)}});
    const auto run =
        run_process(binary_folder() / c.game, {L"--host-release", c.release, L"--plugin", probe.wstring()}, folder);
    // A refused plug-in is no error for the host: the run ends with 0 either way, and the verdict
    // line tells the cases apart.
    EXPECT_EQ(run.exit_code, 0u) << run.output;
    const std::string verdict = c.loaded ? "loaded by script extender " + release
                                         : std::string("disabled, incompatible with current version of the game");
    EXPECT_EQ(run.lines_starting_with("host: plugin Probe: " + verdict).size(), 1u) << run.output;
    // DllMain's own line shows whether the DLL was really loaded: once when accepted, not at all
    // when refused.
    EXPECT_EQ(run.lines_starting_with("probe: DllMain runs").size(), c.loaded ? 1u : 0u) << run.output;
  }
}

}  // namespace
