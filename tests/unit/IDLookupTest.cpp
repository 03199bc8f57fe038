// This program stands in for the game: it carries the game's product version, and
// each test suite here starts it in a folder holding an address library.

#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "Encoder.h"
#include "ImportPatch.h"
#include "KnownPaths.h"
#include "MessageBoxRecorder.h"
#include "REL/ID.h"
#include "REL/Module.h"
#include "StartGate.h"
#include "win32.h"

namespace {

const addrlib::Header game_header{.version = {1, 7, 23, 0}, .name = "core_tests"};
const std::vector<addrlib::Entry> game_entries = {{10, 0x1000}, {20, 0x2000}, {21, 0x2008}, {30, 0x3000}};

std::filesystem::path game_folder(const char* name) {
  const auto folder = std::filesystem::temp_directory_path() / "velstrand-core-tests" / name;
  std::filesystem::create_directories(folder);
  return folder;
}

// Starts "the game" in a folder whose address library holds `entries`.
void start_game_in(const char* folder_name, const std::vector<std::byte>& library) {
  const auto folder = game_folder(folder_name);
  ASSERT_TRUE(addrlib::write_file(folder / "Data" / "SFSE" / "Plugins" / "versionlib-1-7-23-0-1.bin", library));
  std::filesystem::current_path(folder);
}

std::uint64_t game_base() { return reinterpret_cast<std::uint64_t>(::GetModuleHandleW(nullptr)); }

// In a death test's child process: boxes are recorded on standard error.
void record_boxes() { record_message_boxes(own_module(), stderr, plugin_log_path("")); }

// Death tests run first, each in a fresh process, before this process loads a table.
TEST(IDLookupDeathTest, MissingIdsBelowBetweenAndAboveEndTheGame) {
  for (const std::uint64_t missing : {1ull, 15ull, 31ull, 18446744073709551615ull}) {
    const std::string pattern = "Failed to find the id within the address library: " + std::to_string(missing) +
                                "\nCompiled IDDatabase version: 2\nThis means this script extender plugin";
    const auto look_up_missing = [missing] {
      start_game_in("lookup", addrlib::encode(game_header, game_entries));
      record_boxes();
      REL::id2address(missing);
    };
    EXPECT_EXIT(look_up_missing(), testing::ExitedWithCode(1), pattern);
  }
}

int __cdecl noted_wopen(const wchar_t* path, int flags, ...);

// A missing ID in the table this copy filled itself ends the game at once: the
// file is not read again for a table of its own.
TEST(IDLookupDeathTest, AnIdMissingFromTheTableThisCopyFilledIsNotReadAgain) {
  for (const std::uint64_t missing : {15ull, 31ull}) {
    const std::string pattern =
        "^address library opened\nmessagebox: type=0 caption=core_tests\\.exe\n"
        "messagebox: text=\\S+\\(\\d+\\): Failed to find the id within the address library: " +
        std::to_string(missing) + "\n";
    const auto look_up_missing = [missing] {
      start_game_in("lookup-own", addrlib::encode(game_header, game_entries));
      record_boxes();
      patch_import(own_module(), "msvcrt.dll", "_wopen", reinterpret_cast<const void*>(&noted_wopen));
      REL::id2address(missing);
    };
    EXPECT_EXIT(look_up_missing(), testing::ExitedWithCode(1), pattern);
  }
}

TEST(IDLookupDeathTest, EveryLookupInAnEmptyTableFails) {
  const auto look_up_in_empty_table = [] {
    start_game_in("empty", addrlib::encode(game_header, {}));
    record_boxes();
    REL::IDDatabase::instance();
    std::fprintf(stderr, "loaded an empty table\n");
    REL::id2address(10);
  };
  EXPECT_EXIT(look_up_in_empty_table(), testing::ExitedWithCode(1),
              "loaded an empty table\nmessagebox: type=0 caption=core_tests\\.exe\n"
              "messagebox: text=\\S+\\(\\d+\\): Failed to find the id within the address library: 10\n");
}

// An empty library needs no shared table, and its load says nothing: no
// mapping of no bytes is tried, nor given up with a warning.
TEST(IDLookupDeathTest, AnEmptyLibraryLoadsWithoutASharedTableOrAWord) {
  const auto load_empty_library = [] {
    start_game_in("empty-quiet", addrlib::encode(game_header, {}));
    auto logger = std::make_shared<spdlog::logger>("stderr", std::make_shared<spdlog::sinks::stderr_sink_st>());
    logger->set_pattern("log: %v");
    spdlog::set_default_logger(std::move(logger));
    REL::IDDatabase::instance();
    std::fprintf(stderr, "loaded an empty table\n");
    std::exit(0);
  };
  EXPECT_EXIT(load_empty_library(), testing::ExitedWithCode(0), "^loaded an empty table\n$");
}

void load_beside_an_existing_mapping() {
  // Another plug-in got there first and filled the shared table.
  const REL::database::entry_t shared[] = {{42, 0x4200}, {43, 0x4300}};
  const std::wstring name = REL::IDDatabase::mapping_name({1, 7, 23, 0}, REL::IDDatabase::store);
  HANDLE mapping = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(shared), name.c_str());
  void* view = ::MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(shared));
  std::memcpy(view, shared, sizeof(shared));
  // This plug-in's file has the right header and an undecodable entry stream.
  addrlib::Writer writer(game_header);
  writer.raw(0x0F, {});
  writer.raw(0x0F, {});
  start_game_in("shared", writer.bytes());
  record_boxes();
  const bool right = REL::id2address(43) == game_base() + 0x4300 && REL::id2address(42) == game_base() + 0x4200;
  std::fprintf(stderr, right ? "shared table used\n" : "wrong table\n");
  std::exit(0);
}

TEST(IDLookupDeathTest, AnExistingMappingIsUsedAndTheEntryStreamNeverRead) {
  EXPECT_EXIT(load_beside_an_existing_mapping(), testing::ExitedWithCode(0), "shared table used");
}

using wopen_t = int __cdecl(const wchar_t*, int, ...);
// The runtime's own, not this program's import of it, which the test redirects.
wopen_t* const runtime_wopen =
    reinterpret_cast<wopen_t*>(reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"msvcrt.dll"), "_wopen")));
std::atomic<int> library_opens = 0;

// The runtime's wide descriptor open, counting the opens of address library files.
// The library is only ever opened for reading, with no permissions to pass on.
int __cdecl counted_wopen(const wchar_t* path, int flags, ...) {
  if (std::wstring_view(path).ends_with(L".bin")) {
    ++library_opens;
  }
  return runtime_wopen(path, flags);
}

// The same, saying each open of an address library file on standard error.
int __cdecl noted_wopen(const wchar_t* path, int flags, ...) {
  if (std::wstring_view(path).ends_with(L".bin")) {
    std::fprintf(stderr, "address library opened\n");
  }
  return runtime_wopen(path, flags);
}

std::atomic<int> path_queries = 0;

// The system's GetModuleFileNameA or W.
template <class Char>
const void* system_path_query() {
  return reinterpret_cast<const void*>(::GetProcAddress(
      ::GetModuleHandleW(L"kernel32.dll"), sizeof(Char) == 1 ? "GetModuleFileNameA" : "GetModuleFileNameW"));
}

template <class Char>
DWORD WINAPI counted_path_query(HMODULE module, Char* path, DWORD size) {
  ++path_queries;
  using query_t = DWORD WINAPI(HMODULE, Char*, DWORD);
  return reinterpret_cast<query_t*>(const_cast<void*>(system_path_query<Char>()))(module, path, size);
}

// What each of `thread_count` threads, started at the same moment, resolves
// for every ID of the game.
std::vector<std::vector<std::uint64_t>> look_up_on_threads_at_once(int thread_count) {
  StartGate start(thread_count);
  std::vector<std::vector<std::uint64_t>> seen(static_cast<std::size_t>(thread_count));
  std::vector<std::thread> threads;
  for (auto& addresses : seen) {
    threads.emplace_back([&start, &addresses] {
      start.arrive_and_wait();
      for (const auto& entry : game_entries) {
        addresses.push_back(REL::id2address(entry.id));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  return seen;
}

void look_up_beside_a_table_lacking_the_ids() {
  // Another framework's plug-in shared a table of the same size with other IDs.
  const REL::database::entry_t shared[] = {{42, 0x4200}, {43, 0x4300}, {44, 0x4400}, {45, 0x4500}};
  static_assert(std::size(shared) == 4);  // as many as game_entries
  const std::wstring name = REL::IDDatabase::mapping_name({1, 7, 23, 0}, REL::IDDatabase::store);
  HANDLE mapping = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(shared), name.c_str());
  void* view = ::MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(shared));
  std::memcpy(view, shared, sizeof(shared));
  start_game_in("lacking", addrlib::encode(game_header, game_entries));
  record_boxes();
  patch_import(own_module(), "msvcrt.dll", "_wopen", reinterpret_cast<const void*>(&counted_wopen));
  // Every thread misses in the shared table at the same moment.
  const auto seen = look_up_on_threads_at_once(16);
  std::vector<std::uint64_t> expected;
  for (const auto& entry : game_entries) expected.push_back(game_base() + entry.offset);
  const bool right = std::all_of(seen.begin(), seen.end(), [&](const auto& s) { return s == expected; });
  std::fprintf(stderr, "%s; the file opened %d times\n", right ? "every lookup right" : "wrong addresses",
               library_opens.load());
  std::exit(0);
}

TEST(IDLookupDeathTest, ASharedTableLackingAnIdGivesWayToOneOwnTableForEveryThread) {
  // Once at the load, once more for the table of its own.
  EXPECT_EXIT(look_up_beside_a_table_lacking_the_ids(), testing::ExitedWithCode(0),
              "every lookup right; the file opened 2 times");
}

// Another plug-in's table of the file's size, filled from the front but for its
// last entry: not yet whole, so the file is read into a table of this copy's own
// at the load, and no lookup reads it again.
void look_up_beside_a_table_still_filling() {
  const REL::database::entry_t shared[] = {{10, 0x1000}, {20, 0x2000}, {21, 0x2008}, {0, 0}};
  static_assert(std::size(shared) == 4);  // as many as game_entries
  const std::wstring name = REL::IDDatabase::mapping_name({1, 7, 23, 0}, REL::IDDatabase::store);
  HANDLE mapping = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(shared), name.c_str());
  void* view = ::MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(shared));
  std::memcpy(view, shared, sizeof(shared));
  start_game_in("filling", addrlib::encode(game_header, game_entries));
  record_boxes();
  patch_import(own_module(), "msvcrt.dll", "_wopen", reinterpret_cast<const void*>(&counted_wopen));
  bool right = true;
  for (const auto& entry : game_entries) right = right && REL::id2address(entry.id) == game_base() + entry.offset;
  std::fprintf(stderr, "%s; the file opened %d times\n", right ? "every lookup right" : "wrong addresses",
               library_opens.load());
  std::exit(0);
}

TEST(IDLookupDeathTest, ASharedTableWhoseLastEntryIsStillZeroIsNotUsed) {
  EXPECT_EXIT(look_up_beside_a_table_still_filling(), testing::ExitedWithCode(0),
              "^every lookup right; the file opened 1 times\n");
}

// At the quit the table is let go, so that the process's end frees none; a
// lookup that still comes loads it again, and finds the same address.
void look_up_after_the_table_was_let_go() {
  start_game_in("let-go", addrlib::encode(game_header, game_entries));
  patch_import(own_module(), "msvcrt.dll", "_wopen", reinterpret_cast<const void*>(&counted_wopen));
  const bool before = REL::id2address(20) == game_base() + 0x2000;
  REL::IDDatabase& database = REL::IDDatabase::instance();
  database.release_at_quit();
  const bool emptied = database.table().empty();
  const bool after = REL::id2address(21) == game_base() + 0x2008;
  std::fprintf(stderr, "before %d, emptied %d, after %d; the file opened %d times\n", before, emptied, after,
               library_opens.load());
  std::exit(0);
}

TEST(IDLookupDeathTest, ATableLetGoAtTheQuitIsLoadedAgainByALaterLookup) {
  EXPECT_EXIT(look_up_after_the_table_was_let_go(), testing::ExitedWithCode(0),
              "^before 1, emptied 1, after 1; the file opened 2 times\n");
}

TEST(IDLookup, ManyThreadsResolvingAtOnceSeeOneTableLoadedOnce) {
  start_game_in("lookup", addrlib::encode(game_header, game_entries));
  ASSERT_TRUE(patch_import(own_module(), "msvcrt.dll", "_wopen", reinterpret_cast<const void*>(&counted_wopen)));
  constexpr int thread_count = 16;
  const auto seen = look_up_on_threads_at_once(thread_count);
  patch_import(own_module(), "msvcrt.dll", "_wopen", reinterpret_cast<const void*>(runtime_wopen));
  EXPECT_EQ(library_opens, 1) << "the threads that waited for the first load must not load again";

  std::vector<std::uint64_t> expected;
  for (const auto& entry : game_entries) expected.push_back(game_base() + entry.offset);
  for (int t = 0; t < thread_count; ++t) {
    EXPECT_EQ(seen[t], expected) << "thread " << t;
  }
  EXPECT_EQ(REL::IDDatabase::instance().table().size(), game_entries.size());
  EXPECT_EQ(REL::IDDatabase::instance().platform(), REL::IDDatabase::store);

  // Lookups only read: the executable is never asked for its path again.
  path_queries = 0;
  ASSERT_TRUE(patch_import(own_module(), "KERNEL32.dll", "GetModuleFileNameA",
                           reinterpret_cast<const void*>(&counted_path_query<char>)));
  ASSERT_TRUE(patch_import(own_module(), "KERNEL32.dll", "GetModuleFileNameW",
                           reinterpret_cast<const void*>(&counted_path_query<wchar_t>)));
  std::vector<std::thread> readers;
  for (int t = 0; t < thread_count; ++t) {
    readers.emplace_back([] {
      for (int i = 0; i < 100; ++i) REL::id2address(game_entries[i % game_entries.size()].id);
    });
  }
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(REL::Module::game().base(), game_base());
  patch_import(own_module(), "KERNEL32.dll", "GetModuleFileNameA", system_path_query<char>());
  patch_import(own_module(), "KERNEL32.dll", "GetModuleFileNameW", system_path_query<wchar_t>());
  EXPECT_EQ(path_queries, 0);

  // Later calls neither read the file nor touch the mapping again.
  std::filesystem::remove(std::filesystem::current_path() / "Data" / "SFSE" / "Plugins" / "versionlib-1-7-23-0-1.bin");
  EXPECT_EQ(REL::id2address(30), game_base() + 0x3000);
}

TEST(MappingName, NamesFormatVersionAndPlatformSoBuildsNeverShare) {
  EXPECT_EQ(REL::IDDatabase::mapping_name({1, 7, 23, 0}, 0), L"AddressLibrary-Offsets-v2-1-7-23-0-0");
  EXPECT_EQ(REL::IDDatabase::mapping_name({1, 7, 23, 0}, 1), L"AddressLibrary-Offsets-v2-1-7-23-0-1");
}

TEST(AddressLibraryPath, OnlyTheSteamBuildsFileNameHasNoPlatform) {
  const auto plugins = std::filesystem::current_path() / "Data" / "SFSE" / "Plugins";
  EXPECT_EQ(REL::IDDatabase::addresslib_path({1, 7, 23, 0}, REL::IDDatabase::steam),
            (plugins / "versionlib-1-7-23-0.bin").wstring());
  EXPECT_EQ(REL::IDDatabase::addresslib_path({1, 15, 216, 0}, REL::IDDatabase::store),
            (plugins / "versionlib-1-15-216-0-1.bin").wstring());
  // This test program holds no steam_api64.
  EXPECT_EQ(REL::IDDatabase::detect_platform(), REL::IDDatabase::store);
}

}  // namespace
