/*
 * Swaps a module's MessageBoxW import for a function that writes the box's details to a stream and
 * returns at once. The replacement has to keep MessageBoxW's signature, so the stream and the log
 * path reach it through two file-level variables, which record_message_boxes sets before it
 * patches.
 */
#include "MessageBoxRecorder.h"

#include <fstream>
#include <string>

#include "ImportPatch.h"
#include "SFSE/Text.h"

namespace {

std::FILE* record_output = stdout;
std::filesystem::path watched_log;

std::string narrow(const wchar_t* text) {
  return text == nullptr ? "(none)" : SFSE::to_utf8(text).value_or("");
}

std::string last_log_line() {
  std::ifstream log(watched_log, std::ios::binary);
  if (!log) {
    return "(no log file)";
  }
  std::string line;
  // Remains only when the log opens but holds no lines.
  std::string last = "(empty)";
  while (std::getline(log, line)) {
    // Binary mode leaves the carriage return of a CRLF ending in the line.
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    last = line;
  }
  return last;
}

int WINAPI recorded_message_box(HWND, const wchar_t* text, const wchar_t* caption, UINT type) {
  std::fprintf(record_output, "messagebox: type=%u caption=%s\n", type, narrow(caption).c_str());
  std::fprintf(record_output, "messagebox: text=%s\n", narrow(text).c_str());
  std::fprintf(record_output, "messagebox: log tail=%s\n", last_log_line().c_str());
  std::fflush(record_output);
  return IDOK;
}

}  // namespace

bool record_message_boxes(HMODULE module, std::FILE* out, const std::filesystem::path& log_file) {
  record_output = out;
  watched_log = log_file;
  return patch_import(module, "user32.dll", "MessageBoxW", reinterpret_cast<const void*>(&recorded_message_box));
}
