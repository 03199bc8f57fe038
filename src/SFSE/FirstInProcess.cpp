#include "FirstInProcess.h"

#include <fmt/format.h>

#include "SFSE/Text.h"
#include "win32.h"

namespace SFSE::detail {

bool first_in_process(std::string_view what) {
  const auto name = to_utf16(fmt::format(R"(Local\{}-{})", what, ::GetCurrentProcessId()));
  HANDLE event = name ? ::CreateEventW(nullptr, TRUE, FALSE, name->c_str()) : nullptr;
  if (event == nullptr) {
    return true;
  }
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(event);
    return false;
  }
  return true;  // the handle stays open: the event lives as long as the process
}

}  // namespace SFSE::detail
