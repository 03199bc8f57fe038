#include "PluginRun.h"

#include <regex>

std::vector<LogRecord> read_log_records(bool* every_line_well_formed) {
  // [hh:mm:ss.mmm] [thread id centred in five] [level letter] message, each line ending in CR LF.
  static const std::regex line_pattern(R"(^\[\d{2}:\d{2}:\d{2}\.\d{3}\] \[( *\d+ *)\] \[([TDIWECO])\] (.*)$)");
  bool crlf = false;
  bool well_formed = true;
  std::vector<LogRecord> records;
  for (const std::string& line : read_lines(velstrand_log(), &crlf)) {
    std::smatch match;
    if (!std::regex_match(line, match, line_pattern) || match[1].length() < 5) {
      well_formed = false;
      continue;
    }
    records.push_back({match[2].str()[0], match[3].str()});
  }
  if (every_line_well_formed != nullptr) {
    *every_line_well_formed = well_formed && crlf;
  }
  return records;
}
