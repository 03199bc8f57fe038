/*
 * Times the least work a later plug-in's load needs: finding the Documents folder, creating a log
 * file with one line, reading the address library's header, and mapping the shared table.
 * time_load_floor runs the steps in that order, and two of them feed later ones: the folder gives
 * the log's path, the header's entry count the size of the view. A step that fails prints its
 * reason through failed and ends the run without a result. The table must exist already, since its
 * mapping is opened here and not created.
 */
#include "LoadFloor.h"

#include <cstdio>
#include <filesystem>
#include <string>

#include "AddressLibraryFile.h"
#include "GameVersion.h"
#include "LoadTimer.h"
#include "REL/AddressLibrary.h"
#include "REL/ID.h"
#include "win32.h"
// after windows.h
#include <shlobj.h>

namespace {

// Begins with a backslash because it is appended straight to the folder's path, which the shell
// returns without a trailing one.
constexpr const wchar_t* floor_log_below_documents = LR"(\My Games\Starfield\SFSE\Logs\simgame-load-floor.log)";
// More than any header takes: the fixed fields and a name of a few dozen bytes.
constexpr DWORD header_bytes = 512;

std::nullopt_t failed(const char* what) {
  std::printf("host: error: the load floor's %s failed with code %lu\n", what, ::GetLastError());
  std::fflush(stdout);
  return std::nullopt;
}

// The log a plug-in keeps, created empty (its folder made when it is missing),
// with one line in the plug-in's line pattern.
HANDLE create_log(const std::wstring& path) {
  const auto create = [&path] {
    return ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  HANDLE log = create();
  // Only a missing folder leads to a second try, so a run that finds the folder there pays for a
  // single create call. Errors from making the folder are dropped because the second create
  // reports the failure anyway.
  if (log == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_PATH_NOT_FOUND) {
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    log = create();
  }
  if (log == INVALID_HANDLE_VALUE) {
    return log;
  }
  SYSTEMTIME now{};
  ::GetLocalTime(&now);
  char line[96];
  const int length = std::snprintf(line, sizeof(line), "[%02u:%02u:%02u.%03u] [%5lu] [I] simgame's load floor\r\n",
                                   now.wHour, now.wMinute, now.wSecond, now.wMilliseconds, ::GetCurrentThreadId());
  DWORD written = 0;
  if (!::WriteFile(log, line, static_cast<DWORD>(length), &written, nullptr)) {
    ::CloseHandle(log);
    return INVALID_HANDLE_VALUE;
  }
  return log;
}

// The header of the address library: one read of its first bytes.
std::optional<REL::database::header_t> read_header(const std::wstring& path) {
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return std::nullopt;
  }
  std::byte bytes[header_bytes];
  DWORD got = 0;
  const BOOL read = ::ReadFile(file, bytes, sizeof(bytes), &got, nullptr);
  ::CloseHandle(file);
  if (!read) {
    return std::nullopt;
  }
  REL::database::istream_t stream(bytes, got);
  REL::database::header_t header;
  try {
    // Parses only the bytes that were read. A header that throws while being parsed sets no system
    // error, so the catch below sets one for failed to print.
    header.read(stream);
  } catch (const std::exception&) {
    ::SetLastError(ERROR_HANDLE_EOF);
    return std::nullopt;
  }
  return header;
}

}  // namespace

std::optional<LoadFloor> time_load_floor(bool steam) {
  LoadFloor floor;
  const double start = now_milliseconds();
  PWSTR documents = nullptr;
  const HRESULT found = ::SHGetKnownFolderPath(FOLDERID_Documents, 0, nullptr, &documents);
  const std::wstring log_path = found == S_OK ? std::wstring(documents) + floor_log_below_documents : L"";
  ::CoTaskMemFree(documents);
  if (found != S_OK) {
    return failed("Documents folder query");
  }
  const double documents_done = now_milliseconds();

  const HANDLE log = create_log(log_path);
  if (log == INVALID_HANDLE_VALUE) {
    return failed("log file");
  }
  const double log_done = now_milliseconds();

  const auto header = read_header(address_library_path(steam).wstring());
  if (!header) {
    return failed("address library header");
  }
  const double header_done = now_milliseconds();

  const std::wstring name =
      REL::IDDatabase::mapping_name(game_version(), steam ? REL::IDDatabase::steam : REL::IDDatabase::store);
  // The view covers exactly the entries: a count of 1000 maps 1000 times the size of one entry.
  // The count is widened first so that the product is formed in SIZE_T.
  const SIZE_T size = SIZE_T{header->address_count} * sizeof(REL::database::entry_t);
  const HANDLE mapping = ::OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str());
  void* view = mapping == nullptr ? nullptr : ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, size);
  const double mapping_done = now_milliseconds();
  // The log, the mapping and its view stay until the process ends, as a plug-in's do.
  if (view == nullptr) {
    return failed("shared table's mapping");
  }
  // Each part is the gap between two neighbouring clock readings, so the four add up to the total.
  // Readings of 100, 102, 105, 106 and 110 give parts of 2, 3, 1 and 4 and a total of 10.
  floor.documents = documents_done - start;
  floor.log_file = log_done - documents_done;
  floor.library_header = header_done - log_done;
  floor.mapping = mapping_done - header_done;
  floor.total = mapping_done - start;
  return floor;
}

void mark_for_server_trace(const char* what, unsigned number) {
  // The fixed text, a ten-digit number and the terminator leave room for 102 characters of `what`.
  wchar_t name[128];
  std::swprintf(name, std::size(name), L"simgame-mark: %hs %u", what, number);
  if (const HANDLE event = ::OpenEventW(SYNCHRONIZE, FALSE, name)) {
    ::CloseHandle(event);
  }
}
