// The address table filled into a fresh shared mapping while workers fault its
// pages in: whatever the touching, every entry is the file's, in ID order.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Encoder.h"
#include "REL/ID.h"
#include "REL/PageToucher.h"
#include "win32.h"

namespace {

using REL::database::entry_t;
using REL::detail::Touching;

constexpr std::array every_touching = {Touching::by_caller, Touching::ahead, Touching::from_both_ends};

const char* name_of(Touching how) {
  switch (how) {
    case Touching::by_caller:
      return "by the caller";
    case Touching::ahead:
      return "ahead";
    case Touching::from_both_ends:
      return "from both ends";
  }
  return "?";
}

// Entries shaped like a real library's: IDs mostly consecutive with gaps,
// offsets growing by varied steps, and now and then an entry a little or a long
// way out of ID order, which the fill moves into place.
std::vector<addrlib::Entry> library_entries(std::size_t count) {
  std::vector<addrlib::Entry> entries;
  std::uint64_t offset = 0x1000;
  for (std::uint64_t i = 0; i < count; ++i) {
    offset += 8 * (1 + i % 13) + (i % 5 == 0 ? 3 : 0);
    // Ordinary IDs are multiples of four, strays not: no ID comes twice.
    std::uint64_t id = 8 + 4 * (i + i / 64 * 3);
    if (i % 1000 == 999) id -= 6;                  // a few places too low
    if (i % 20000 == 19999) id = 4 * (i / 3) + 1;  // far too low
    entries.push_back({id, offset});
  }
  return entries;
}

std::vector<entry_t> sorted_by_id(const std::vector<addrlib::Entry>& entries) {
  std::vector<entry_t> table;
  for (const auto& entry : entries) table.push_back({entry.id, entry.offset});
  std::sort(table.begin(), table.end(), [](const entry_t& a, const entry_t& b) { return a.id < b.id; });
  return table;
}

class TableFill : public testing::Test {
 protected:
  // 400,000 entries: a 6.4 MB table, large enough for a worker of its own.
  static void SetUpTestSuite() {
    entries_ = library_entries(400'000);
    ASSERT_TRUE(addrlib::write_file(path_, addrlib::encode({.version = {1, 7, 23, 0}, .name = "fill"}, entries_)));
  }
  static void TearDownTestSuite() { std::filesystem::remove(path_); }

  // A load as the plug-in's: the file's header read, a fresh named mapping of
  // the table's size, the stream filled into it, touched as `how` says or as
  // the table's size chooses.
  static std::vector<entry_t> fill(int round, std::optional<Touching> how) {
    REL::database::istream_t stream(path_);
    REL::database::header_t header;
    header.read(stream);
    REL::database::memory_map map;
    const std::wstring name =
        L"velstrand-table-fill-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(round);
    EXPECT_TRUE(map.create(name, std::uint64_t{header.address_count} * sizeof(entry_t)));
    EXPECT_TRUE(map.created());
    const std::span table(static_cast<entry_t*>(map.view()), header.address_count);
    const auto result = how ? REL::database::fill_fresh_table(stream, header.pointer_size, table, *how)
                            : REL::database::fill_fresh_table(stream, header.pointer_size, table);
    EXPECT_EQ(result.error, REL::database::stream_error::none);
    return {table.begin(), table.end()};
  }

  static inline std::vector<addrlib::Entry> entries_;
  static inline const std::filesystem::path path_ = std::filesystem::temp_directory_path() / "velstrand-table-fill.bin";
};

TEST_F(TableFill, EveryTouchingGivesTheFilesEntriesInIdOrder) {
  const std::vector<entry_t> expected = sorted_by_id(entries_);
  int round = 0;
  // Several times each: where the workers and the decoder meet differs every time.
  for (int repeat = 0; repeat < 3; ++repeat) {
    for (const Touching how : every_touching) {
      const auto table = fill(++round, how);
      ASSERT_EQ(table.size(), expected.size());
      const auto differs = std::mismatch(table.begin(), table.end(), expected.begin());
      EXPECT_TRUE(differs.first == table.end())
          << "touching " << name_of(how) << ": entry " << differs.first - table.begin() << " is {" << differs.first->id
          << ", " << differs.first->offset << "}, not {" << differs.second->id << ", " << differs.second->offset << "}";
    }
  }
  EXPECT_TRUE(fill(++round, std::nullopt) == expected) << "the touching chosen by the table's size";
}

TEST(PageToucher, TouchingKeepsWhatIsWrittenOnEveryPage) {
  // Memory already written and faulted in: the workers get through all of it
  // long before they are stopped, and must leave every byte as it was.
  constexpr std::size_t size = 8 * 1024 * 1024 + 100;
  std::vector<unsigned char> pattern(size);
  for (std::size_t i = 0; i < size; ++i) pattern[i] = static_cast<unsigned char>(i * 7 + i / 4096);
  for (const Touching how : every_touching) {
    std::vector<unsigned char> memory = pattern;
    {
      const REL::detail::PageToucher toucher(memory.data(), memory.size(), how);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(memory == pattern) << "touching " << name_of(how);
  }
}

}  // namespace
