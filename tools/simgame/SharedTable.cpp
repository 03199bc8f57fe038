#include "SharedTable.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AddressLibraryFile.h"
#include "GameVersion.h"
#include "ImportPatch.h"
#include "REL/AddressLibrary.h"
#include "REL/ID.h"

namespace {

// Named in the session, as the table is, so every game process of it meets them.
// Manual-reset: once set, a process that comes later still sees them set.
constexpr const wchar_t* fill_held_event = L"velstrand-simgame-fill-held";
constexpr const wchar_t* table_opened_event = L"velstrand-simgame-held-table-opened";
constexpr const wchar_t* second_done_event = L"velstrand-simgame-second-done";
// Longer than a plug-in waits for a filler; a test whose other process never
// comes goes on after it.
constexpr DWORD meeting_timeout_ms = 10000;

// Every line is flushed: a plug-in may end the process at any moment.
template <class... Args>
void say(const char* format, Args... arguments) {
  std::printf(format, arguments...);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Each process keeps its handles to the meeting's events until it ends, so that
// the other process finds them set whenever it comes.
HANDLE meeting_event(const wchar_t* name) { return ::CreateEventW(nullptr, TRUE, FALSE, name); }

const Options* active_options = nullptr;
std::wstring table_name;  // the shared table's, for this game and platform

// --hold-table-fill: the plug-in's first new mapping of the table's name (or,
// with --hold-before-mapping, its first new mutex of the marker's name) holds
// its fill, before any entry is in the table.
std::wstring marker_name;
std::atomic<bool> fill_held = false;

void hold_fill(const char* made) {
  const std::wstring& until = active_options->hold_table_fill;
  const HANDLE held = meeting_event(fill_held_event);
  const HANDLE opened = meeting_event(table_opened_event);
  const HANDLE done = meeting_event(second_done_event);
  const bool until_done = until == L"second-done";
  say("host: the plug-in made %s; its fill waits until another game process %s", made,
      until_done ? "is done" : "has got to the table and waits");
  ::SetEvent(held);
  if (::WaitForSingleObject(until_done ? done : opened, meeting_timeout_ms) != WAIT_OBJECT_0) {
    say("host: no other game process came within %lu ms", meeting_timeout_ms);
  }
  if (until == L"opened-then-end") {
    say("host: the game process ends in the middle of the fill");
    ::TerminateProcess(::GetCurrentProcess(), ended_in_fill_exit_code);
  }
  say("host: the fill goes on");
}

HANDLE filled_mapping(const std::wstring& name, std::uint64_t size, const std::wstring& kind);
std::uint64_t table_size(bool steam);

HANDLE WINAPI holding_create_mapping(HANDLE file, LPSECURITY_ATTRIBUTES security, DWORD protection, DWORD high,
                                     DWORD low, LPCWSTR name) {
  // --table-made-meanwhile: another framework's table, made between the
  // plug-in's look for one and its own make, and kept until the process ends.
  static std::atomic<bool> made_meanwhile = false;
  if (active_options->table_made_meanwhile && name != nullptr && table_name == name && !made_meanwhile.exchange(true)) {
    if (filled_mapping(table_name, table_size(active_options->steam), L"whole-table") != nullptr) {
      say("host: another framework's plug-in made the shared table just now, filled, with no marker");
    }
  }
  const HANDLE mapping = ::CreateFileMappingW(file, security, protection, high, low, name);
  const DWORD error = ::GetLastError();
  if (mapping != nullptr && error != ERROR_ALREADY_EXISTS && name != nullptr && table_name == name &&
      !active_options->hold_table_fill.empty() && !active_options->hold_before_mapping && !fill_held.exchange(true)) {
    hold_fill("the shared table");
  }
  ::SetLastError(error);
  return mapping;
}

// The handles the plug-in holds on the table's marker, whose waits --open-held-table watches.
std::mutex marker_handles_lock;
std::vector<HANDLE> marker_handles;

void note_marker_handle(HANDLE marker) {
  const std::scoped_lock lock(marker_handles_lock);
  marker_handles.push_back(marker);
}

bool is_marker_handle(HANDLE handle) {
  const std::scoped_lock lock(marker_handles_lock);
  return std::find(marker_handles.begin(), marker_handles.end(), handle) != marker_handles.end();
}

HANDLE WINAPI watched_create_mutex(LPSECURITY_ATTRIBUTES security, BOOL owner, LPCWSTR name) {
  const HANDLE mutex = ::CreateMutexW(security, owner, name);
  const DWORD error = ::GetLastError();
  if (mutex != nullptr && name != nullptr && marker_name == name) {
    note_marker_handle(mutex);
    if (error != ERROR_ALREADY_EXISTS && active_options->hold_before_mapping && !fill_held.exchange(true)) {
      hold_fill("the shared table's marker, and no table yet");
    }
  }
  ::SetLastError(error);
  return mutex;
}

HANDLE WINAPI watched_open_mutex(DWORD access, BOOL inherit, LPCWSTR name) {
  const HANDLE mutex = ::OpenMutexW(access, inherit, name);
  const DWORD error = ::GetLastError();
  if (mutex != nullptr && name != nullptr && marker_name == name) {
    note_marker_handle(mutex);
  }
  ::SetLastError(error);
  return mutex;
}

// --open-held-table: the process that holds its fill goes on once this one's
// plug-in waits for something (having opened the table, or found its marker),
// or is done without.
HANDLE table_opened = nullptr;
HANDLE second_done = nullptr;
std::atomic<bool> opened_table = false;
std::atomic<bool> holder_told = false;

void tell_holder(const char* why) {
  if (!holder_told.exchange(true)) {
    say("host: %s; the process that holds its fill is told", why);
    ::SetEvent(table_opened);
  }
}

HANDLE WINAPI watched_open_mapping(DWORD access, BOOL inherit, LPCWSTR name) {
  // --miss-first-table-open: the plug-in's first look finds no table, as when it looks just before one is made.
  static std::atomic<bool> missed = false;
  if (active_options->miss_first_table_open && name != nullptr && table_name == name && !missed.exchange(true)) {
    say("host: the plug-in's first look for the shared table finds none");
    ::SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  const HANDLE mapping = ::OpenFileMappingW(access, inherit, name);
  const DWORD error = ::GetLastError();
  if (mapping != nullptr && name != nullptr && table_name == name && !opened_table.exchange(true)) {
    say("host: the plug-in opened the shared table");
  }
  ::SetLastError(error);
  return mapping;
}

DWORD WINAPI watched_wait(HANDLE handle, DWORD milliseconds) {
  if (is_marker_handle(handle)) {
    tell_holder(opened_table ? "the plug-in waits after opening the shared table" : "the plug-in waits");
  }
  return ::WaitForSingleObject(handle, milliseconds);
}

// --log-name: the plug-in's log file under another name in its folder, so that
// two game processes at once keep a log each.
std::wstring renamed_log(const wchar_t* path) {
  std::filesystem::path renamed(path);
  if (renamed.extension() == L".log") {
    renamed.replace_filename(active_options->log_name + L".log");
  }
  return renamed.wstring();
}

HANDLE WINAPI renamed_create_file(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                  DWORD disposition, DWORD attributes, HANDLE template_file) {
  return ::CreateFileW(renamed_log(path).c_str(), access, share, security, disposition, attributes, template_file);
}

// The table's size, from the header of the library in the working directory.
std::uint64_t table_size(bool steam) {
  REL::database::istream_t stream(address_library_path(steam));
  REL::database::header_t header;
  try {
    header.read(stream);
  } catch (const std::exception&) {
    return 0;
  }
  return std::uint64_t{header.address_count} * sizeof(REL::database::entry_t);
}

// A new object, or null (with the handle closed) when the name was held already.
HANDLE fresh(HANDLE object) {
  if (object != nullptr && ::GetLastError() == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(object);
    return nullptr;
  }
  return object;
}

HANDLE paging_file_mapping(const std::wstring& name, DWORD protection, std::uint64_t size) {
  return fresh(::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, protection, static_cast<DWORD>(size >> 32),
                                    static_cast<DWORD>(size), name.c_str()));
}

// A mapping of the table's size holding a table: the file's own (sorted, as
// another framework's plug-in leaves it), the same with the quit handler's
// entry elsewhere (another library's), or entries of none of the game's IDs.
HANDLE filled_mapping(const std::wstring& name, std::uint64_t size, const std::wstring& kind) {
  const bool the_files = kind != L"other-table";
  const HANDLE mapping = paging_file_mapping(name, PAGE_READWRITE, size);
  void* view = mapping == nullptr ? nullptr : ::MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, size);
  if (view == nullptr) {
    return nullptr;
  }
  const std::span table(static_cast<REL::database::entry_t*>(view), size / sizeof(REL::database::entry_t));
  if (the_files) {
    REL::database::istream_t stream(address_library_path(active_options->steam));
    REL::database::header_t header;
    header.read(stream);
    REL::database::unpack_sorted_entries(stream, header.pointer_size, table);
    if (kind == L"abandoned-old-table") {
      std::reverse(table.begin(), table.end());
    }
    if (kind == L"misplaced-table") {
      constexpr std::uint64_t quit_handler_id = 110562;
      for (auto& entry : table) {
        if (entry.id == quit_handler_id) entry.offset = 0x7FFF0000;
      }
    }
  } else {
    for (std::size_t i = 0; i < table.size(); ++i) {
      table[i] = {i + 1, 0x1000 + 16 * i};
    }
  }
  ::UnmapViewOfFile(view);
  return mapping;
}

bool hold_name(const Options& options) {
  const std::uint64_t size = table_size(options.steam);
  if (size == 0) {
    say("host: error: the address library's header can't be read, or it holds no entries");
    return false;
  }
  const std::wstring& kind = options.hold_table_name;
  const std::wstring* held = &table_name;
  HANDLE holder = nullptr;
  if (kind == L"empty-mapping") {
    holder = paging_file_mapping(table_name, PAGE_READWRITE, size);
  } else if (kind == L"small-mapping") {
    holder = paging_file_mapping(table_name, PAGE_READWRITE, size / 2);
  } else if (kind == L"read-only-mapping") {
    holder = paging_file_mapping(table_name, PAGE_READONLY, size);
  } else if (kind == L"mutex") {
    holder = fresh(::CreateMutexW(nullptr, FALSE, table_name.c_str()));
  } else if (kind == L"event") {
    holder = fresh(::CreateEventW(nullptr, TRUE, FALSE, table_name.c_str()));
  } else if (kind == L"marker-event") {
    holder = fresh(::CreateEventW(nullptr, TRUE, FALSE, marker_name.c_str()));
    held = &marker_name;
  } else if (kind == L"held-marker") {
    // Another program that marks the table as a Velstrand does, and never lets
    // go: held by a thread of its own, as the loading thread could take it again.
    static std::atomic<int> marker_taken = 0;  // 1 held, -1 not to be had
    std::thread([] {
      const HANDLE marker = fresh(::CreateMutexW(nullptr, TRUE, marker_name.c_str()));
      marker_taken = marker != nullptr ? 1 : -1;
      if (marker != nullptr) {
        ::Sleep(INFINITE);
      }
    }).detach();
    while (marker_taken == 0) {
      ::Sleep(1);
    }
    held = &marker_name;
    holder = marker_taken == 1 ? paging_file_mapping(table_name, PAGE_READWRITE, size) : nullptr;
  } else if (kind == L"whole-table" || kind == L"other-table" || kind == L"misplaced-table") {
    holder = filled_mapping(table_name, size, kind);
  } else if (kind == L"abandoned-old-table") {
    // An older release's filler, which stamps nothing, killed in its sort with
    // the marker held: the game processes that came meanwhile wait on it.
    const HANDLE marker = fresh(::CreateMutexW(nullptr, TRUE, marker_name.c_str()));
    holder = marker == nullptr ? nullptr : filled_mapping(table_name, size, kind);
    if (holder != nullptr) {
      say("host: %ls is held by: %ls", held->c_str(), kind.c_str());
      ::Sleep(2000);
      say("host: the game process ends in the middle of the fill");
      ::TerminateProcess(::GetCurrentProcess(), ended_in_fill_exit_code);
    }
  }
  if (holder == nullptr) {
    say("host: error: %ls could not be held by: %ls", held->c_str(), kind.c_str());
    return false;
  }
  // The holder stays until the process ends, as another process's object would.
  say("host: %ls is held by: %ls", held->c_str(), kind.c_str());
  return true;
}

// --end-fill-at: a watcher of this process's own, outside the plug-in, ends the
// process once it sees the plug-in's table that far: as a kill at that moment of
// the fill would. It reads the table through a view of its own, by its name.
bool entry_written(const volatile std::uint64_t* entry) { return entry[0] != 0 || entry[1] != 0; }

void end_fill_when_seen(const std::wstring& when, std::uint64_t size) {
  // The plug-in fills its table on the thread that loads it, this one: held at
  // once when the moment is seen, so that its fill goes no further.
  const HANDLE loading_thread = ::OpenThread(THREAD_SUSPEND_RESUME, FALSE, ::GetCurrentThreadId());
  std::thread([when, size, loading_thread] {
    HANDLE mapping = nullptr;
    while ((mapping = ::OpenFileMappingW(FILE_MAP_READ, FALSE, table_name.c_str())) == nullptr) {
      ::Sleep(0);
    }
    const auto* view = static_cast<const volatile std::uint64_t*>(::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, size));
    if (view == nullptr) {
      say("host: error: the watcher can't map the shared table: system error %lu", ::GetLastError());
      return;
    }
    const std::uint64_t count = size / sizeof(REL::database::entry_t);
    const volatile std::uint64_t* const middle = view + 2 * (count / 2);
    const volatile std::uint64_t* const last = view + 2 * (count - 1);
    while (!entry_written(when == L"half-written" ? middle : last)) {
      ::Sleep(0);
    }
    if (when == L"first-moved") {
      const std::uint64_t first_id = view[0];
      while (view[0] == first_id) {
        ::Sleep(0);
      }
    }
    ::SuspendThread(loading_thread);
    say("host: the game process ends with its table %ls", when.c_str());
    ::TerminateProcess(::GetCurrentProcess(), ended_in_fill_exit_code);
  }).detach();
}

// --keep-table-open: another program that holds the table of a game process
// whose fill it meets, and keeps it after that process ended.
constexpr DWORD table_kept_ms = 60000;

bool keep_table_open(std::uint64_t size) {
  const HANDLE held = meeting_event(fill_held_event);
  const HANDLE opened = meeting_event(table_opened_event);
  const HANDLE done = meeting_event(second_done_event);
  if (::WaitForSingleObject(held, meeting_timeout_ms) != WAIT_OBJECT_0) {
    say("host: no game process held its fill within %lu ms", meeting_timeout_ms);
    return false;
  }
  REL::database::memory_map map;
  if (!map.open(table_name, size)) {
    say("host: error: the shared table can't be opened to keep: system error %u", map.error());
    return false;
  }
  say("host: the table is kept open; the process that holds its fill is told");
  ::SetEvent(opened);
  if (::WaitForSingleObject(done, table_kept_ms) != WAIT_OBJECT_0) {
    say("host: no process with --open-held-table was done within %lu ms", table_kept_ms);
  }
  say("host: the table is let go");
  return true;
}

}  // namespace

bool prepare_shared_table(const Options& options) {
  active_options = &options;
  table_name =
      REL::IDDatabase::mapping_name(game_version(), options.steam ? REL::IDDatabase::steam : REL::IDDatabase::store);
  marker_name = REL::IDDatabase::filling_marker_name(table_name);
  if (!options.end_fill_at.empty()) {
    end_fill_when_seen(options.end_fill_at, table_size(options.steam));
  }
  if (options.keep_table_open) {
    return keep_table_open(table_size(options.steam));
  }
  if (options.open_held_table) {
    table_opened = meeting_event(table_opened_event);
    second_done = meeting_event(second_done_event);
    const HANDLE held = meeting_event(fill_held_event);
    if (::WaitForSingleObject(held, meeting_timeout_ms) == WAIT_OBJECT_0) {
      say("host: another game process holds the fill of its shared table");
    } else {
      say("host: no game process held its fill within %lu ms", meeting_timeout_ms);
    }
  }
  // With --open-held-table, once the other process holds its fill: the name is taken in the meantime.
  return options.hold_table_name.empty() || hold_name(options);
}

bool hook_shared_table_calls(HMODULE plugin, const Options& options) {
  const ImportHook hooks[] = {
      {!options.hold_table_fill.empty() || options.table_made_meanwhile, "KERNEL32.dll", "CreateFileMappingW",
       replacing_with(&holding_create_mapping)},
      {options.hold_before_mapping || options.open_held_table, "KERNEL32.dll", "CreateMutexW",
       replacing_with(&watched_create_mutex)},
      {options.open_held_table, "KERNEL32.dll", "OpenMutexW", replacing_with(&watched_open_mutex)},
      {options.open_held_table || options.miss_first_table_open, "KERNEL32.dll", "OpenFileMappingW",
       replacing_with(&watched_open_mapping)},
      {options.open_held_table, "KERNEL32.dll", "WaitForSingleObject", replacing_with(&watched_wait)},
      {!options.log_name.empty(), "KERNEL32.dll", "CreateFileW", replacing_with(&renamed_create_file)},
  };
  return patch_imports(plugin, hooks);
}

void check_shared_table(const Options& options) {
  if (!options.check_shared_table) {
    return;
  }
  using REL::database::entry_t;
  REL::database::istream_t stream(address_library_path(options.steam));
  REL::database::header_t header;
  std::vector<entry_t> plain;
  try {
    header.read(stream);
    plain.resize(header.address_count);
    REL::database::unpack_entries(stream, header.pointer_size, plain);
  } catch (const std::exception& error) {
    say("host: error: the address library can't be decoded: %s", error.what());
    return;
  }
  REL::database::memory_map map;
  if (!map.open(table_name, plain.size() * sizeof(entry_t))) {
    say("host: the shared table can't be opened: system error %u", map.error());
    return;
  }
  const auto* first = static_cast<const entry_t*>(map.view());
  std::vector<entry_t> shared(first, first + plain.size());
  const auto id_below = [](const entry_t& a, const entry_t& b) { return a.id < b.id; };
  if (!std::is_sorted(shared.begin(), shared.end(), id_below)) {
    say("host: the shared table is not in ID order from entry %zu on",
        static_cast<std::size_t>(std::is_sorted_until(shared.begin(), shared.end(), id_below) - shared.begin()));
    return;
  }
  const auto by_id_then_offset = [](const entry_t& a, const entry_t& b) {
    return a.id != b.id ? a.id < b.id : a.offset < b.offset;
  };
  // Entries of one ID may come in either order in the shared table: it is
  // sorted by offset too only when it differs from the plain decode's order.
  std::sort(plain.begin(), plain.end(), by_id_then_offset);
  if (!std::equal(shared.begin(), shared.end(), plain.begin(), plain.end())) {
    std::sort(shared.begin(), shared.end(), by_id_then_offset);
  }
  const auto [ours, files] = std::mismatch(shared.begin(), shared.end(), plain.begin());
  if (ours != shared.end()) {
    say("host: the shared table differs from a plain decode of the library at entry %zu: {%llu, %llu}, not "
        "{%llu, %llu}",
        static_cast<std::size_t>(ours - shared.begin()), static_cast<unsigned long long>(ours->id),
        static_cast<unsigned long long>(ours->offset), static_cast<unsigned long long>(files->id),
        static_cast<unsigned long long>(files->offset));
    return;
  }
  say("host: the shared table matches a plain decode of the library: %zu entries in ID order", shared.size());
}

void finish_shared_table(const Options& options) {
  if (options.open_held_table) {
    tell_holder("the plug-ins are done");
    ::SetEvent(second_done);
  }
}
