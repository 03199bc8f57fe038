/*
 * Turns what a simulated game run printed, and what the plug-in logged, into values that tests can
 * compare, and holds the checks that several tests share. Patch sites and timeline events are
 * parsed from the output of the run passed in, whereas the error lines come from the log on disk,
 * so they must be read before another run replaces it. Expected addresses are found independently
 * of the plug-in: the address library tool gives an offset, and the game's own PE headers give the
 * base it is added to.
 */
#include "GameRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <tuple>

namespace {

// Reads until the first token that isn't hex, so "FF 25" gives two bytes and text without hex
// gives none.
bytes parse_hex(const std::string& text) {
  bytes result;
  std::istringstream stream(text);
  for (unsigned value = 0; stream >> std::hex >> value;) {
    result.push_back(static_cast<std::uint8_t>(value));
  }
  return result;
}

// Splits "<hex bytes> -> <target>".
std::pair<bytes, std::string> bytes_and_target(const std::string& text) {
  const auto arrow = text.find(" -> ");
  // Without an arrow, `find` gives npos, the first substr then takes the whole text, and the
  // target stays empty. The 4 is the length of " -> ".
  return {parse_hex(text.substr(0, arrow)), arrow == std::string::npos ? "" : text.substr(arrow + 4)};
}

}  // namespace

// A site the run printed no line for keeps its empty field, so callers check that a field is
// filled before they compare two stages.
PatchSites patch_sites(const ProcessResult& run, const std::string& stage) {
  PatchSites sites;
  const std::string prefix = "sites " + stage + ": ";
  for (const auto& line : run.lines_starting_with(prefix)) {
    const std::string rest = line.substr(prefix.size());
    const auto after = [&rest](const std::string& head) { return rest.substr(head.size()); };
    // This has to come before the shorter "quit handler ", which matches the same line: parse_hex
    // would stop at "jumps" and replace the handler's bytes with nothing.
    if (rest.starts_with("quit handler jumps to ")) {
      sites.quit_handler_jump = after("quit handler jumps to ");
    } else if (rest.starts_with("quit handler ")) {
      sites.quit_handler = parse_hex(after("quit handler "));
    } else if (rest.starts_with("shutdown ")) {
      sites.shutdown = parse_hex(after("shutdown "));
    } else if (rest.starts_with("exit call ")) {
      std::tie(sites.exit_call, sites.exit_call_target) = bytes_and_target(after("exit call "));
    } else if (rest.starts_with("slot ")) {
      std::tie(sites.slot, sites.slot_target) = bytes_and_target(after("slot "));
    } else if (rest.starts_with("protection ")) {
      sites.protection = after("protection ");
    }
  }
  return sites;
}

std::vector<Event> timeline(const ProcessResult& run) {
  std::vector<Event> events;
  for (const auto& line : run.lines_starting_with("game: [+")) {
    Event event{};
    int consumed = 0;
    // %n isn't counted in the result, so 1 means the time was read. From "game: [+ 12.5 ms] quit
    // called" come 12.5 and, from `consumed` on, "quit called". The blank in the format also
    // matches no blank at all.
    if (std::sscanf(line.c_str(), "game: [+ %lf ms] %n", &event.ms, &consumed) == 1) {
      event.what = line.substr(static_cast<std::size_t>(consumed));
      events.push_back(event);
    }
  }
  return events;
}

// The text must match in full, not just at its start. Times keep the order of the output, so the
// size of the result counts the occurrences and an absent event gives an empty list.
std::vector<double> times_of(const std::vector<Event>& events, const std::string& what) {
  std::vector<double> times;
  for (const Event& event : events) {
    if (event.what == what) times.push_back(event.ms);
  }
  return times;
}

// Both cuts are clamped to the size: of 30 bytes, head(all, 41) is all 30 and tail(all, 41) is
// empty. For the same number, head and tail together always make up the whole.
bytes head(const bytes& all, std::size_t count) { return {all.begin(), all.begin() + std::min(count, all.size())}; }
bytes tail(const bytes& all, std::size_t from) { return {all.begin() + std::min(from, all.size()), all.end()}; }

std::string hex(const bytes& code, std::size_t offset, std::size_t count) {
  std::string text;
  // Room for a blank, two digits and the terminator.
  char byte[4];
  for (std::size_t i = offset; i < offset + count && i < code.size(); ++i) {
    std::snprintf(byte, sizeof(byte), i == offset ? "%02X" : " %02X", code[i]);
    text += byte;
  }
  return text;
}

std::filesystem::path shipped_library() {
  // The static's initializer runs once per test program, so later callers share one library and
  // don't start the game again. The folder is emptied first, so that a library from an earlier
  // test program can't be the one found.
  static const std::filesystem::path library = [] {
    const auto folder = std::filesystem::temp_directory_path() / "velstrand-tests" / "shipped-library";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    EXPECT_EQ(run_simgame({L"--write-addrlib", L"--no-messages"}, folder).exit_code, 0u);
    return address_library_in(folder);
  }();
  return library;
}

std::string installed_line(const std::filesystem::path& library, const std::string& game_version,
                           const std::string& build) {
  // The offsets as the address library tool reads them, the exit call 171 bytes into the shutdown.
  const auto found = run_process(binary_folder() / "addrlib.exe", {L"lookup", library.wstring(), L"110562", L"149084"});
  unsigned long long quit_handler = 0;
  unsigned long long shutdown = 0;
  // Both offsets must be read. The line break in the format matches any run of white space, so it
  // doesn't matter how the tool ends its lines.
  EXPECT_EQ(std::sscanf(found.output.c_str(), "110562: 0x%llx\r\n149084: 0x%llx", &quit_handler, &shutdown), 2)
      << found.output;
  char offsets[128];
  // A shutdown at 0x1000 would put the exit call at 0x10AB, since 171 is 0xAB. Even two offsets of
  // 16 digits make only 86 characters, so the buffer doesn't cut the text.
  std::snprintf(offsets, sizeof(offsets), "quit handler (base + 0x%llX) and the exit call (base + 0x%llX)",
                quit_handler, shutdown + 171);
  return std::string("the quit fix is installed at the ") + offsets + " of game " + game_version + ", by Velstrand " +
         build;
}

namespace {

// The built game's file, read field by field from its headers.
class GameFile {
 public:
  // The DOS header holds at 0x3C the file offset of the PE signature, on which every later
  // position rests.
  GameFile() : exe_(binary_folder() / "simgame.exe", std::ios::binary) { read(0x3C, headers_); }

  // Fills as many bytes as T has, arrays included, so T must be a plain type laid out as in the
  // file. A failed read makes the later ones fail too, which is why callers check good() once, at
  // the end.
  template <class T>
  void read(std::streamoff at, T& value) {
    exe_.seekg(at);
    exe_.read(reinterpret_cast<char*>(&value), sizeof(value));
  }
  // Where the file header begins, after the signature.
  [[nodiscard]] std::streamoff file_header() const { return headers_ + 4; }
  [[nodiscard]] bool good() const { return exe_.good(); }

 private:
  std::ifstream exe_;
  std::uint32_t headers_ = 0;
};

}  // namespace

GameImage game_image() {
  GameFile exe;
  std::uint64_t base = 0;
  std::uint32_t size = 0;
  // The optional header follows the file header; in PE32+ its ImageBase lies at
  // +24 and its SizeOfImage at +56.
  const std::streamoff optional_header = exe.file_header() + 20;
  exe.read(optional_header + 24, base);
  exe.read(optional_header + 56, size);
  EXPECT_TRUE(exe.good());
  return {base, base + size};
}

std::vector<GameSection> game_sections() {
  GameFile exe;
  std::uint16_t count = 0;
  std::uint16_t optional_size = 0;
  // The file header holds the section count at +2 and the optional header's size
  // at +16; the section table follows the optional header, 40 bytes a section:
  // its name at +0, its RVA at +12, its characteristics at +36.
  exe.read(exe.file_header() + 2, count);
  exe.read(exe.file_header() + 16, optional_size);
  // With an optional header of 240 bytes, the table starts 260 bytes past the file header's start,
  // and the third section's entry 80 bytes further on.
  const std::streamoff table = exe.file_header() + 20 + optional_size;
  std::vector<GameSection> sections;
  for (std::uint16_t i = 0; i < count; ++i) {
    char name[8] = {};
    GameSection section;
    exe.read(table + 40 * i, name);
    exe.read(table + 40 * i + 12, section.rva);
    exe.read(table + 40 * i + 36, section.characteristics);
    // A name of exactly 8 characters has no terminator in the header, so the length is bounded by
    // the field.
    section.name.assign(name, strnlen(name, sizeof(name)));
    sections.push_back(std::move(section));
  }
  EXPECT_TRUE(exe.good());
  return sections;
}

std::uint64_t game_address(std::uint64_t id) {
  const auto found =
      run_process(binary_folder() / "addrlib.exe", {L"lookup", shipped_library().wstring(), std::to_wstring(id)});
  unsigned long long offset = 0;
  // The id is skipped by %*llu and not counted, so one conversion is a full match.
  EXPECT_EQ(std::sscanf(found.output.c_str(), "%*llu: 0x%llx", &offset), 1) << found.output;
  return game_image().base + offset;
}

// Critical lines have the level 'C' and are left out, so an empty result doesn't show that the
// plug-in started.
std::vector<std::string> logged_errors() {
  std::vector<std::string> errors;
  for (const LogRecord& record : read_log_records()) {
    if (record.level == 'E') errors.push_back(record.message);
  }
  return errors;
}

void expect_other_mods_quit(const ProcessResult& run, const std::string& other_mod_event,
                            std::size_t game_handler_runs) {
  const auto events = timeline(run);
  EXPECT_EQ(times_of(events, other_mod_event).size(), 1u) << run.output;
  EXPECT_EQ(times_of(events, "quit handler: the game's own quit begins").size(), game_handler_runs);
  EXPECT_TRUE(times_of(events, "console: Bye.").empty());
  EXPECT_EQ(times_of(events, "slow shutdown: done").size(), 1u);
}

std::optional<StandDown> the_one_stand_down(const ProcessResult& run) {
  const auto errors = logged_errors();
  // The count is settled before errors[0] is touched, since the log may hold no error at all.
  if (errors.size() != 1) {
    ADD_FAILURE() << errors.size() << " error lines\n" << run.output;
    return std::nullopt;
  }
  const auto line = read_stand_down(errors[0]);
  if (!line) {
    ADD_FAILURE() << "not a stand-down line: " << errors[0];
    return std::nullopt;
  }
  return line->reason;
}

void expect_fixed_quits(const ProcessResult& run, std::size_t quits) {
  const auto events = timeline(run);
  const auto called = times_of(events, "quit called");
  const auto returned = times_of(events, "quit handler returned true");
  const auto flags = times_of(events, "exit flag seen");
  // The three lists indexed below are asserted. A failed assertion leaves only this function, and
  // the calling test goes on.
  ASSERT_EQ(called.size(), quits) << run.output;
  EXPECT_EQ(times_of(events, "console: Bye.").size(), quits) << run.output;
  ASSERT_EQ(returned.size(), quits) << run.output;
  ASSERT_EQ(flags.size(), quits) << run.output;
  // The i-th call is paired with the i-th return and flag. A call at 1000 ms, a return at 1050 and
  // a flag at 1210 pass: 50 is below 100, and 210 lies from 200 up to 450.
  for (std::size_t i = 0; i < quits; ++i) {
    // The handler returns at once and leaves the wait to its thread; the flag
    // comes 200 ms later, with room for a loaded machine but not for a longer delay.
    EXPECT_LT(returned[i] - called[i], 100.0) << run.output;
    EXPECT_GE(flags[i] - called[i], 200.0) << run.output;
    EXPECT_LT(flags[i] - called[i], 450.0) << run.output;
  }
  EXPECT_TRUE(times_of(events, "quit handler: the game's own quit begins").empty());
  EXPECT_TRUE(times_of(events, "slow shutdown: tearing down every subsystem").empty());
  EXPECT_EQ(times_of(events, "process end, exit code 0").size(), 1u) << run.output;
}

bool started_together(std::initializer_list<GameProcess> processes, const std::string& sign) {
  bool all = true;
  for (const GameProcess& process : processes) {
    if (process.run->lines_starting_with(sign).empty()) {
      // The loop goes on after a failure, so that every process that didn't start is reported. The
      // failures aren't fatal, and the caller must act on the result.
      all = false;
      ADD_FAILURE() << process.name << " did not start (no line \"" << sign << "...\"), exit code "
                    << process.run->exit_code << "; it printed:\n"
                    << process.run->output;
    }
  }
  return all;
}
