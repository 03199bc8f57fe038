/*
 * Starts the simulated game for a test and reads back what the run left: log records, the text of
 * its message box, and strings from a plug-in's version resource. A usual run goes from a folder
 * named after the test, through the flags put before the caller's own, to run_process. The log
 * lies at one path outside that folder and is removed before each start, so a test must read it
 * before it starts the next run. The folder is emptied on each call as well, so a second call in
 * one test deletes what the first one left.
 */
#include "PluginRun.h"

#include <gtest/gtest.h>

#include <regex>
#include <vector>

#include "SFSE/Text.h"
#include "win32.h"

std::filesystem::path fresh_game_folder() {
  const auto* test = testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(test->test_suite_name()) + "." + test->name();
  for (char& c : name) {
    // The name of a parameterised test holds slashes, which would make nested folders out of one
    // name.
    if (c == '/') c = '_';
  }
  const auto folder = std::filesystem::temp_directory_path() / "velstrand-tests" / name;
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

std::filesystem::path address_library_in(const std::filesystem::path& game_folder, bool steam) {
  return game_folder / "Data" / "SFSE" / "Plugins" /
         (steam ? "versionlib-1-14-74-0.bin" : "versionlib-1-14-74-0-1.bin");
}

ProcessResult run_game(const std::filesystem::path& game_folder, std::vector<std::wstring> host_flags,
                       const std::filesystem::path& program) {
  // A log that can't be removed must not throw here; the run goes on regardless.
  std::error_code ignored;
  std::filesystem::remove(velstrand_log(), ignored);
  host_flags.insert(host_flags.begin(), {L"--plugin", plugin_path().wstring()});
  return run_process(program.empty() ? binary_folder() / "simgame.exe" : program, host_flags, game_folder);
}

ProcessResult run_with_plugin(std::vector<std::wstring> host_flags) {
  // This flag goes in first and run_game then puts the plug-in before it, so the order is
  // --plugin, its path, --write-addrlib, then the caller's flags.
  host_flags.insert(host_flags.begin(), L"--write-addrlib");
  return run_game(fresh_game_folder(), host_flags);
}

std::vector<LogRecord> read_log_records(bool* every_line_well_formed) {
  return read_log_records(velstrand_log(), every_line_well_formed);
}

std::vector<LogRecord> read_log_records(const std::filesystem::path& log, bool* every_line_well_formed) {
  // [hh:mm:ss.mmm] [thread id centred in five] [level letter] message, each line ending in CR LF.
  static const std::regex line_pattern(R"(^\[\d{2}:\d{2}:\d{2}\.\d{3}\] \[( *\d+ *)\] \[([TDIWECO])\] (.*)$)");
  bool crlf = false;
  bool well_formed = true;
  std::vector<LogRecord> records;
  for (const std::string& line : read_lines(log, &crlf)) {
    std::smatch match;
    // The pattern alone would take a short id without its padding: "[4120]" matches but is 4 long,
    // while "[ 4120]" gives 5. Longer ids pass.
    if (!std::regex_match(line, match, line_pattern) || match[1].length() < 5) {
      well_formed = false;
      // A malformed line is left out of the records, so a caller that passes no flag isn't told of
      // it.
      continue;
    }
    records.push_back({match[2].str()[0], match[3].str()});
  }
  if (every_line_well_formed != nullptr) {
    *every_line_well_formed = well_formed && crlf;
  }
  return records;
}

std::string reported_message(const ProcessResult& run) {
  const std::string marker = "messagebox: text=";
  const auto start = run.output.find(marker);
  if (start == std::string::npos) return "<no message box>";
  // Without the tail marker, end is npos and the length stays huge, so substr takes the rest of
  // the output.
  const auto end = run.output.find("\nmessagebox: log tail=", start);
  std::string text = run.output.substr(start + marker.size(), end - start - marker.size());
  std::erase(text, '\r');
  return std::regex_replace(text, std::regex(R"(^REL/\w+\.cpp\(\d+\): )"), "");
}

std::string plugin_resource_string(const std::filesystem::path& dll, const wchar_t* key) {
  const std::wstring path = dll.wstring();
  const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), nullptr);
  std::vector<std::byte> block(size);
  void* value = nullptr;
  UINT length = 0;
  const std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + key;
  // A size of 0 ends the test first, before the empty block is used.
  if (size == 0 || !::GetFileVersionInfoW(path.c_str(), 0, size, block.data()) ||
      !::VerQueryValueW(block.data(), query.c_str(), &value, &length)) {
    return "<missing>";
  }
  // The length counts the closing null character, which the text must not hold.
  const std::wstring text(static_cast<const wchar_t*>(value), length > 0 ? length - 1 : 0);
  return SFSE::to_utf8(text).value_or("");
}

std::string plugin_build_text(const std::filesystem::path& dll, const std::string& version) {
  return version + ", built " + plugin_resource_string(dll, L"BuildDate") + ", commit " +
         plugin_resource_string(dll, L"SourceCommit");
}
