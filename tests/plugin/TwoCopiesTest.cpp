// Two copies of the plug-in in the game's plug-in folder, as a second download
// or a mod manager's old deployment leaves them: the first to get the post-load
// message installs the fix, the other recognises it by name, changes nothing and
// says so once, and the log keeps the lines of both.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "GameRun.h"
#include "SFSE/Text.h"
#include "StandDownLine.h"

namespace {

// One copy: its file name, and the version, build date and name patched into it (empty: as built).
struct Copy {
  std::string file;
  std::string version;
  std::string date;
  std::string name = {};  // of nine letters, as the built one has
  // A build from before the build's strings and the named events, as the
  // released 4.1.0.0 is: its version resource names no date or commit, and it
  // empties the log and tries the fix whatever else is loaded.
  bool without_markers = false;
};

std::vector<char> read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string utf16(const std::string& ascii) {
  std::string bytes;
  for (char c : ascii) bytes += {c, '\0'};
  return bytes;
}

// The one place of `needle` in `data`; fails the test when there are none or several.
std::size_t unique_find(const std::vector<char>& data, const std::string& needle) {
  const auto find = [&](std::size_t start) {
    return static_cast<std::size_t>(
        std::search(data.begin() + static_cast<std::ptrdiff_t>(start), data.end(), needle.begin(), needle.end()) -
        data.begin());
  };
  const std::size_t at = find(0);
  EXPECT_LT(at, data.size()) << "not found";
  EXPECT_EQ(at < data.size() ? find(at + 1) : data.size(), data.size()) << "found twice";
  return at;
}

std::uint32_t packed(const std::string& version) {
  unsigned major = 0, minor = 0, patch = 0, build = 0;
  EXPECT_EQ(std::sscanf(version.c_str(), "%u.%u.%u.%u", &major, &minor, &patch, &build), 4) << version;
  return major << 24 | minor << 16 | patch << 4 | build;
}

// The built plug-in copied to `folder / copy.file`, with the exported record's
// version and name and the version resource's build date replaced by the copy's.
std::filesystem::path make_copy(const std::filesystem::path& folder, const Copy& copy) {
  auto data = read_file(plugin_path());
  if (!copy.version.empty() || !copy.name.empty()) {
    // The record: layout 1, the packed version 4.1.0.0, the name.
    const std::string record_head = std::string("\1\0\0\0\0\0\1\4Velstrand\0", 18);
    const std::size_t at = unique_find(data, record_head);
    const std::uint32_t version = packed(copy.version.empty() ? "4.1.0.0" : copy.version);
    EXPECT_TRUE(copy.name.empty() || copy.name.size() == 9) << copy.name;
    if (at < data.size()) {
      std::memcpy(data.data() + at + 4, &version, sizeof(version));
      if (copy.name.size() == 9) std::memcpy(data.data() + at + 8, copy.name.data(), copy.name.size());
    }
  }
  if (!copy.date.empty()) {
    const std::string built = plugin_resource_string(plugin_path(), L"BuildDate");
    EXPECT_EQ(built.size(), copy.date.size()) << "the date as built: " << built;
    // The resource's string: its key, a zero and padding to four bytes, its value.
    const std::string key = utf16("BuildDate") + std::string(2, '\0');
    const std::string padding = std::string((4 - (6 + key.size()) % 4) % 4, '\0');
    const std::size_t at = unique_find(data, key + padding + utf16(built));
    const std::string replacement = utf16(copy.date);
    if (at < data.size() && built.size() == copy.date.size()) {
      std::copy(replacement.begin(), replacement.end(),
                data.begin() + static_cast<std::ptrdiff_t>(at + key.size() + padding.size()));
    }
  }
  if (copy.without_markers) {
    // A key of another name is a string the resource lacks; an event name in no
    // namespace is one the system can't create, so the copy always counts as first.
    for (const wchar_t* key : {L"BuildDate", L"SourceCommit"}) {
      const std::string text = SFSE::to_utf8(key).value_or("");
      const std::string key_bytes = utf16(text) + std::string(2, '\0');
      const std::string padding = std::string((4 - (6 + key_bytes.size()) % 4) % 4, '\0');
      const std::size_t at = unique_find(data, key_bytes + padding + utf16(plugin_resource_string(plugin_path(), key)));
      if (at < data.size()) data[at + key_bytes.size() - 4] = 'X';
    }
    const std::size_t at = unique_find(data, std::string("Local\\{}-{}"));
    if (at < data.size()) data[at + 4] = 'x';
  }
  const auto path = folder / copy.file;
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!copy.date.empty()) {
    EXPECT_EQ(plugin_resource_string(path, L"BuildDate"), copy.date) << copy.file;
  }
  return path;
}

std::string version_of(const Copy& copy) { return copy.version.empty() ? "4.1.0.0" : copy.version; }

// Two copies in a fresh game folder's plug-in folder, loaded in this order, with further host flags.
struct TwoCopiesRun {
  std::filesystem::path first;
  std::filesystem::path second;
  ProcessResult run;
};

TwoCopiesRun run_two_copies(const Copy& first, const Copy& second, std::vector<std::wstring> flags) {
  const auto folder = fresh_game_folder();
  const auto plugins = address_library_in(folder).parent_path();
  std::filesystem::create_directories(plugins);
  TwoCopiesRun copies{.first = make_copy(plugins, first), .second = make_copy(plugins, second), .run = {}};
  flags.insert(flags.begin(),
               {L"--write-addrlib", L"--plugin", copies.first.wstring(), L"--plugin", copies.second.wstring()});
  copies.run = run_process(binary_folder() / "simgame.exe", flags, folder);
  return copies;
}

// The second copy's line when the first tried the fix and did not install it.
std::string tried_first_warning(const TwoCopiesRun& copies) {
  return "another copy of Velstrand tried the quit fix first in this game, " + copies.first.filename().string() + " (" +
         plugin_build_text(copies.first, "4.1.0.0") + "), and its line above says how that went; this copy, " +
         copies.second.filename().string() + " (" + plugin_build_text(copies.second, "4.1.0.0") +
         "), changed nothing and can be deleted";
}

TEST(TwoCopies, TheSecondStandsDownByNameWithOneWarningAndTheLogKeepsBoth) {
  struct Case {
    const char* what;
    Copy first;   // loaded first: it installs the fix
    Copy second;  // finds the first one's fix
    bool first_is_older;
    std::size_t post_load_messages = 1;
  };
  const Case cases[] = {
      {"the same build twice", {"Velstrand (1).dll", "", ""}, {"Velstrand.dll", "", ""}, false},
      {"the older build first", {"Velstrand (1).dll", "", "2020-01-01"}, {"Velstrand.dll", "", ""}, true},
      {"the newer build first", {"Velstrand (1).dll", "", ""}, {"Velstrand.dll", "", "2020-01-01"}, false, 2},
      {"a lower version first, though of a later date",
       {"Velstrand (1).dll", "4.0.0.0", "2099-12-31"},
       {"Velstrand.dll", "", ""},
       true},
      {"a higher version first, though of an earlier date",
       {"Velstrand (1).dll", "4.2.0.0", "2020-01-01"},
       {"Velstrand.dll", "", ""},
       false},
      {"an old copy a mod manager left under another name, loaded second",
       {"Velstrand.dll", "", ""},
       {"Velstrand-old.dll", "4.0.0.0", ""},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto folder = fresh_game_folder();
    const auto plugins = address_library_in(folder).parent_path();
    std::filesystem::create_directories(plugins);
    const auto first = make_copy(plugins, c.first);
    const auto second = make_copy(plugins, c.second);
    // A line of the game's previous start, which this start's log must not keep.
    std::filesystem::create_directories(velstrand_log().parent_path());
    std::ofstream(velstrand_log(), std::ios::binary) << "[18:42:07.512] [ 4120] [I] a line of an earlier start\r\n";

    std::vector<std::wstring> flags = {L"--write-addrlib", L"--plugin",           first.wstring(), L"--plugin",
                                       second.wstring(),   L"--dump-patch-sites", L"--quit-after", L"0"};
    for (std::size_t i = 0; i < c.post_load_messages; ++i) flags.insert(flags.end(), {L"--message", L"0"});
    const auto run = run_process(binary_folder() / "simgame.exe", flags, folder);
    EXPECT_EQ(run.exit_code, 0u) << run.output;
    expect_fixed_quits(run, 1);
    // One fix, the first copy's.
    const PatchSites after = patch_sites(run, "after");
    EXPECT_TRUE(after.quit_handler_jump.starts_with(c.first.file + "+")) << after.quit_handler_jump;
    EXPECT_TRUE(after.slot_target.starts_with(c.first.file + "+")) << after.slot_target;

    const std::string first_build = plugin_build_text(first, version_of(c.first));
    const std::string second_build = plugin_build_text(second, version_of(c.second));
    const std::string head =
        "another copy of Velstrand installed the quit fix: " + c.first.file + " (" + first_build + ") does the work";
    const std::string warning =
        c.first_is_older
            ? head + ", although it is an older build than this copy, " + c.second.file + " (" + second_build +
                  "), which changed nothing; delete " + c.first.file + " to have the newer build do the work"
            : head + "; this copy, " + c.second.file + " (" + second_build + "), changed nothing and can be deleted";
    std::vector<std::string> expected = {
        "I: Velstrand v" + version_of(c.first),
        "I: Velstrand v" + version_of(c.second),
        "I: " + installed_line(address_library_in(folder), "1.14.74.0", first_build),
        "W: " + warning,
    };
    // A later message: the copy that installed says so, the other stays silent.
    for (std::size_t i = 1; i < c.post_load_messages; ++i) {
      expected.push_back("I: the quit fix was installed already, at an earlier post-load message");
    }
    std::vector<std::string> logged;
    for (const LogRecord& record : read_log_records()) {
      logged.push_back(std::string(1, record.level) + ": " + record.message);
    }
    EXPECT_EQ(logged, expected) << run.output;
  }
}

TEST(TwoCopies, WhenTheFirstStandsDownTheSecondSaysSoInsteadOfRepeatingItsLine) {
  // Another mod hooked the game first: the first copy stands down with its one
  // error line, and the second leaves the attempt to it.
  for (const std::wstring form : {L"handler", L"exit-call", L"handler-cave"}) {
    const std::string what(form.begin(), form.end());
    SCOPED_TRACE(what);
    const auto copies = run_two_copies(
        {"Velstrand (1).dll", "", ""}, {"Velstrand.dll", "", "2020-01-01"},
        {L"--foreign-hook", form, L"--dump-patch-sites", L"--quit-after", L"0", L"--slow-shutdown", L"0"});
    const ProcessResult& run = copies.run;
    EXPECT_EQ(run.exit_code, 4u) << run.output;  // the game's own slow way
    EXPECT_TRUE(patch_sites(run, "after") == patch_sites(run, "before")) << run.output;

    const auto records = read_log_records();
    ASSERT_EQ(records.size(), 4u) << run.output;
    EXPECT_EQ(records[2].level, 'E');
    EXPECT_NE(records[2].message.find("leads into foreign_hook.dll"), std::string::npos) << records[2].message;
    EXPECT_EQ(records[3].level, 'W');
    EXPECT_EQ(records[3].message, tried_first_warning(copies));
  }
}

TEST(TwoCopies, ASharedTableThatCantServeIsReportedOnceForBoth) {
  const auto copies = run_two_copies({"Velstrand (1).dll", "", ""}, {"Velstrand.dll", "", ""},
                                     {L"--hold-table-name", L"event", L"--quit-after", L"0"});
  const ProcessResult& run = copies.run;
  EXPECT_EQ(run.exit_code, 0u) << run.output;
  expect_fixed_quits(run, 1);
  std::size_t not_used = 0;
  for (const LogRecord& record : read_log_records()) {
    if (record.message.starts_with("the shared address table ")) ++not_used;
  }
  EXPECT_EQ(not_used, 1u) << run.output;
}

TEST(TwoCopies, APlugInOfAnotherNameIsAnotherModulesHookWhateverItsCode) {
  // The same code under another name in its record: not a copy of this plug-in.
  const auto folder = fresh_game_folder();
  const auto plugins = address_library_in(folder).parent_path();
  std::filesystem::create_directories(plugins);
  const auto other = make_copy(plugins, {"Velstranx.dll", "", "", "Velstranx"});
  const auto copy = make_copy(plugins, {"Velstrand.dll", "", ""});
  const auto other_log = plugin_log_path("Velstranx");
  std::error_code ignored;
  std::filesystem::remove(other_log, ignored);
  std::filesystem::remove(velstrand_log(), ignored);
  const auto run = run_process(
      binary_folder() / "simgame.exe",
      {L"--write-addrlib", L"--plugin", other.wstring(), L"--plugin", copy.wstring(), L"--quit-after", L"0"}, folder);
  EXPECT_EQ(run.exit_code, 0u) << run.output;
  expect_fixed_quits(run, 1);

  const auto errors = logged_errors();
  ASSERT_EQ(errors.size(), 1u) << run.output;
  // The other plug-in's jump is no copy's: its record bears another name.
  const auto line = read_stand_down(errors[0]);
  ASSERT_TRUE(line && line->reason.found) << errors[0];
  EXPECT_EQ(head(*line->reason.found, jump_prefix.size()), jump_prefix);
  EXPECT_EQ(line->reason.why, StandDown::Why::leads_into_module) << errors[0];
  EXPECT_EQ(line->reason.site, FixSite::quit_handler);
  EXPECT_EQ(line->reason.transfer, TransferKind::jump);
  EXPECT_EQ(line->reason.module, "Velstranx.dll");
  // The other plug-in logs to a file of its own name, and installed the fix.
  const auto lines = read_lines(other_log);
  ASSERT_EQ(lines.size(), 2u) << run.output;
  EXPECT_TRUE(lines[0].ends_with("] [I] Velstranx v4.1.0.0")) << lines[0];
  std::string installed = installed_line(address_library_in(folder), "1.14.74.0", plugin_build_text(other));
  const std::string by = "by Velstrand ";
  installed.replace(installed.rfind(by), by.size(), "by Velstranx ");
  EXPECT_TRUE(lines[1].ends_with("] [I] " + installed)) << lines[1];
}

TEST(TwoCopies, ABuildFromBeforeTheMarkersLoadedFirstKeepsItsLinesAndIsNamedTheOlder) {
  // The released 4.1.0.0 left beside this build: it empties the log at its
  // load, before this copy is loaded, and installs the fix. This copy is not
  // the first in the game, so its log must not wipe the old copy's banner, and
  // a build that names no date is older than one that does.
  const auto folder = fresh_game_folder();
  const auto plugins = address_library_in(folder).parent_path();
  std::filesystem::create_directories(plugins);
  const auto old_copy =
      make_copy(plugins, {.file = "Velstrand-old.dll", .version = "", .date = "", .without_markers = true});
  const auto copy = make_copy(plugins, {"Velstrand.dll", "", ""});
  EXPECT_EQ(plugin_resource_string(old_copy, L"BuildDate"), "<missing>");
  const auto run = run_process(
      binary_folder() / "simgame.exe",
      {L"--write-addrlib", L"--plugin", old_copy.wstring(), L"--plugin", copy.wstring(), L"--quit-after", L"0"},
      folder);
  EXPECT_EQ(run.exit_code, 0u) << run.output;
  expect_fixed_quits(run, 1);

  const std::string old_build = "4.1.0.0, built unknown, commit unknown";
  const std::string build = plugin_build_text(copy, "4.1.0.0");
  std::vector<std::string> logged;
  for (const LogRecord& record : read_log_records()) {
    logged.push_back(std::string(1, record.level) + ": " + record.message);
  }
  const std::string warning = "W: another copy of Velstrand installed the quit fix: Velstrand-old.dll (" + old_build +
                              ") does the work, although it is an older build than this copy, Velstrand.dll (" + build +
                              "), which changed nothing; delete Velstrand-old.dll to have the newer build do "
                              "the work";
  const std::vector<std::string> expected = {
      "I: Velstrand v4.1.0.0",
      "I: Velstrand v4.1.0.0",
      "I: " + installed_line(address_library_in(folder), "1.14.74.0", old_build),
      warning,
  };
  // Each fault on its own: the old copy's banner wiped, and the newer build said to be the one to delete.
  EXPECT_EQ(std::count(logged.begin(), logged.end(), expected[0]), 2) << "the old copy's banner";
  EXPECT_EQ(logged.empty() ? "" : logged.back(), warning);
  EXPECT_EQ(logged, expected);
}

TEST(TwoCopies, PostLoadMessagesOnSeveralThreadsKeepEveryLineOfBothCopies) {
  // Each copy has its own handle on the one log: lines the two write at the
  // same moment must all arrive, whole.
  const auto folder = fresh_game_folder();
  const auto plugins = address_library_in(folder).parent_path();
  std::filesystem::create_directories(plugins);
  const auto first = make_copy(plugins, {"Velstrand (1).dll", "", ""});
  const auto second = make_copy(plugins, {"Velstrand.dll", "", ""});
  constexpr std::size_t threads = 8;
  for (int attempt = 0; attempt < 12; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    const auto run = run_process(binary_folder() / "simgame.exe",
                                 {L"--write-addrlib", L"--plugin", first.wstring(), L"--plugin", second.wstring(),
                                  L"--message-threads", std::to_wstring(threads), L"--quit-after", L"0"},
                                 folder);
    ASSERT_EQ(run.exit_code, 0u) << run.output;
    bool well_formed = false;
    const auto records = read_log_records(&well_formed);
    ASSERT_TRUE(well_formed) << read_lines(velstrand_log()).size() << " lines";
    // Two banners, the fix, the other copy's warning, and one line for each later delivery to the first.
    ASSERT_EQ(records.size(), 2 + 1 + 1 + (threads - 1)) << run.output;
    ASSERT_EQ(std::count_if(records.begin(), records.end(),
                            [](const LogRecord& r) { return r.message.starts_with("another copy of Velstrand"); }),
              1);
  }
}

TEST(TwoCopies, AFirstCopyWhoseFixIsHalfWrittenIsNotSaidToDoTheWork) {
  // The first copy's handler is in the game, its exit call could not be
  // written and its handler not put back: its error line says the fix is not
  // installed, and the second must not say the first installed it.
  const auto copies =
      run_two_copies({"Velstrand (1).dll", "", ""}, {"Velstrand.dll", "", ""},
                     {L"--allow-game-protections", L"2", L"--quit-after", L"0", L"--slow-shutdown", L"0"});
  const ProcessResult& run = copies.run;
  EXPECT_EQ(run.exit_code, normal_shutdown_exit_code) << run.output;
  const auto records = read_log_records();
  ASSERT_EQ(records.size(), 4u) << run.output;
  EXPECT_EQ(records[2].level, 'E');
  const auto line = read_stand_down(records[2].message);
  ASSERT_TRUE(line) << records[2].message;
  EXPECT_EQ(line->reason, (StandDown{.why = StandDown::Why::handler_left, .site = FixSite::exit_call}));
  EXPECT_EQ(records[3].level, 'W');
  EXPECT_EQ(records[3].message, tried_first_warning(copies));
}

}  // namespace
