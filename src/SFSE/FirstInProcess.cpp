/*
 * Lets copies of the plug-in in one process agree on who does a piece of work, through a named
 * event. That the event exists says a copy has asked; that it is set says the work is done.
 * Marking only opens the event, so it has no effect until a copy has asked first. Copies that
 * leave no event can be found through the record that their modules export.
 */
#include "FirstInProcess.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "REL/Module.h"
#include "SFSE/Interfaces.h"
#include "SFSE/Text.h"
// after windows.h
#include <psapi.h>

namespace SFSE::detail {

namespace {

std::optional<std::wstring> name_in_process(std::string_view what) {
  return to_utf16(fmt::format(R"(Local\{}-{})", what, ::GetCurrentProcessId()));
}

}  // namespace

bool first_in_process(std::string_view what) {
  const auto name = name_in_process(what);
  // Manual reset, so that once set it stays set: a copy that checks it doesn't use up the signal
  // for the next.
  HANDLE event = name ? ::CreateEventW(nullptr, TRUE, FALSE, name->c_str()) : nullptr;
  if (event == nullptr) {
    return true;
  }
  // The handle stays open either way: the first copy's keeps the event for as
  // long as the process lives, and a later copy's costs nothing more to keep
  // than another call to the system would cost to close.
  return ::GetLastError() != ERROR_ALREADY_EXISTS;
}

void mark_done_in_process(std::string_view what) {
  const auto name = name_in_process(what);
  HANDLE event = name ? ::OpenEventW(EVENT_MODIFY_STATE, FALSE, name->c_str()) : nullptr;
  if (event != nullptr) {
    ::SetEvent(event);
    ::CloseHandle(event);
  }
}

bool done_in_process(std::string_view what) {
  const auto name = name_in_process(what);
  HANDLE event = name ? ::OpenEventW(SYNCHRONIZE, FALSE, name->c_str()) : nullptr;
  if (event == nullptr) {
    return false;
  }
  // A wait of zero reads the state without blocking.
  const bool done = ::WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
  ::CloseHandle(event);
  return done;
}

const PluginVersionData* plugin_record(HMODULE module) {
  const auto* record = reinterpret_cast<const PluginVersionData*>(::GetProcAddress(module, "SFSEPlugin_Version"));
  if (record == nullptr) {
    return nullptr;
  }
  std::vector<REL::ImageSection> sections;
  const auto base = reinterpret_cast<std::uint64_t>(module);
  const REL::ImageSection image{.address = base, .size = REL::detail::read_image_sections(base, sections)};
  // A forwarded export resolves to an address in another module, so the record must lie within
  // this one before its fields are read.
  return image.holds(reinterpret_cast<std::uint64_t>(record), sizeof(*record)) ? record : nullptr;
}

std::vector<HMODULE> other_loaded_copies(std::string_view name) {
  std::vector<HMODULE> modules(256);
  DWORD needed = 0;
  while (::K32EnumProcessModules(::GetCurrentProcess(), modules.data(),
                                 static_cast<DWORD>(modules.size() * sizeof(HMODULE)), &needed) &&
         needed > modules.size() * sizeof(HMODULE)) {
    // The size needed comes in bytes: with 8-byte handles, 2400 bytes against the 2048 of 256
    // slots makes room for 300.
    modules.resize(needed / sizeof(HMODULE));  // more loaded than asked for: ask again
  }
  // Drops the unused slots: 1200 bytes needed leaves 150 of the 256.
  modules.resize(std::min<std::size_t>(modules.size(), needed / sizeof(HMODULE)));
  std::vector<HMODULE> copies;
  for (HMODULE module : modules) {
    const PluginVersionData* record = module == own_module() ? nullptr : plugin_record(module);
    // The name may fill its field with no terminator, so its length is bounded by the field.
    if (record != nullptr && std::string_view(record->name, ::strnlen(record->name, sizeof(record->name))) == name) {
      copies.push_back(module);
    }
  }
  return copies;
}

}  // namespace SFSE::detail
