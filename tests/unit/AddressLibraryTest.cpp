#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ios>
#include <random>
#include <string>
#include <vector>

#include "Encoder.h"
#include "REL/AddressLibrary.h"

namespace {

using REL::database::entry_t;

std::vector<std::byte> bytes_of(std::initializer_list<int> values) {
  std::vector<std::byte> bytes;
  for (const int v : values) bytes.push_back(static_cast<std::byte>(v));
  return bytes;
}

std::vector<entry_t> decode(const std::vector<std::byte>& stream, std::size_t count, std::uint32_t pointer_size,
                            REL::database::unpack_result* result = nullptr) {
  REL::database::istream_t input(stream.data(), stream.size());
  std::vector<entry_t> table(count);
  const auto outcome = REL::database::unpack_entries(input, pointer_size, table);
  if (result != nullptr) *result = outcome;
  return table;
}

TEST(EntryStream, DecodesTheFourEntryExample) {
  const auto stream = bytes_of({0x00, 100, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x10, 0, 0, 0, 0, 0, 0,  // (100, 0x1000)
                                0x21, 0x10,                                                    // (101, 0x1010)
                                0xA4, 0x02, 0x00, 0x03,                                        // (103, 0x1028)
                                0x11});                                                        // (104, 0x1029)
  const std::vector<entry_t> expected = {{100, 0x1000}, {101, 0x1010}, {103, 0x1028}, {104, 0x1029}};
  EXPECT_EQ(decode(stream, 4, 8), expected);
}

bool by_id_then_offset(const entry_t& a, const entry_t& b) { return a.id != b.id ? a.id < b.id : a.offset < b.offset; }

// Entries of every shape the writer meets: in order, a few places too low, far
// too low, and too many too low to set aside.
std::vector<std::vector<addrlib::Entry>> tables_in_every_order() {
  std::vector<std::vector<addrlib::Entry>> tables(5);
  for (std::uint64_t i = 0; i < 3000; ++i) {
    const std::uint64_t offset = 0x1000 + 8 * i + (i % 5 == 0 ? 3 : 0);
    tables[0].push_back({1 + i + i / 100, offset});
    tables[1].push_back({i % 50 == 7 ? 2 * i - 9 : 2 * i, offset});
    tables[2].push_back({i % 97 == 5 ? i / 3 : i * 2, offset});
    tables[3].push_back({i % 9 == 1 ? i / 2 : i * 2, offset});
    tables[4].push_back({i == 2999 ? 4 : i % 400 == 3 ? 7 : i, offset});  // equal IDs, the last entry down
  }
  return tables;
}

TEST(EntryStream, SortedDecodingGivesTheDecodedTableSortedThroughAnyWindow) {
  for (const auto& entries : tables_in_every_order()) {
    const auto file = addrlib::encode({.version = {1, 7, 23, 0}, .name = "t"}, entries);
    std::vector<entry_t> expected;
    for (const auto& e : entries) expected.push_back({e.id, e.offset});
    std::sort(expected.begin(), expected.end(), by_id_then_offset);
    for (const std::size_t window : {std::size_t{1}, std::size_t{18}, std::size_t{100}, std::size_t{4096}, SIZE_MAX}) {
      REL::database::istream_t stream(file.data(), file.size(), window);
      REL::database::header_t header;
      header.read(stream);
      std::vector<entry_t> table(header.address_count);
      ASSERT_EQ(REL::database::unpack_sorted_entries(stream, header.pointer_size, table).error,
                REL::database::stream_error::none);
      EXPECT_EQ(stream.remaining(), 0u);
      ASSERT_TRUE(std::is_sorted(table.begin(), table.end(), [](auto& a, auto& b) { return a.id < b.id; }))
          << "window " << window;
      std::sort(table.begin(), table.end(), by_id_then_offset);  // equal IDs in either order
      EXPECT_EQ(table, expected) << "window " << window;
    }
  }
}

TEST(EntryStream, AFileIsReadThroughItsWindowOnceAndDecodesAsInMemory) {
  const auto entries = tables_in_every_order()[2];
  const auto file = addrlib::encode({.version = {1, 7, 23, 0}, .name = "t"}, entries);
  // Test programs may run side by side: a name of this run's own.
  const auto path = std::filesystem::temp_directory_path() /
                    ("velstrand-window-test-" + std::to_string(std::random_device{}()) + ".bin");
  ASSERT_TRUE(addrlib::write_file(path, file));
  for (const std::size_t window : {std::size_t{17}, std::size_t{40}, std::size_t{1000}, std::size_t{64 * 1024}}) {
    REL::database::istream_t stream(path, window);
    REL::database::header_t header;
    header.read(stream);
    std::vector<entry_t> table(header.address_count);
    ASSERT_EQ(REL::database::unpack_entries(stream, header.pointer_size, table).error,
              REL::database::stream_error::none);
    EXPECT_EQ(stream.remaining(), 0u);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      ASSERT_EQ(table[i], (entry_t{entries[i].id, entries[i].offset})) << "entry " << i << ", window " << window;
    }
  }
  // Cut anywhere in its entries, the file ends early for any window.
  for (const std::size_t cut : {file.size() - 1, file.size() - 17, file.size() / 2}) {
    ASSERT_TRUE(addrlib::write_file(path, std::vector<std::byte>(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(cut))));
    for (const std::size_t window : {std::size_t{17}, std::size_t{40}, std::size_t{64 * 1024}}) {
      REL::database::istream_t stream(path, window);
      REL::database::header_t header;
      header.read(stream);
      std::vector<entry_t> table(header.address_count);
      EXPECT_THROW(REL::database::unpack_sorted_entries(stream, header.pointer_size, table), std::ios_base::failure)
          << "cut at " << cut << ", window " << window;
    }
  }
  std::filesystem::remove(path);
}

TEST(EntryStream, EveryCodeDecodesAsItsTableSays) {
  // One entry per code, ID code and offset code alike, from a previous entry (1000, 0x8000).
  const auto prefix = bytes_of({0x77, 0xE8, 0x03, 0, 0, 0x00, 0x80, 0, 0});
  struct Case {
    std::vector<std::byte> entry;
    entry_t expected;
  };
  const std::vector<Case> cases = {
      {bytes_of({0x00, 9, 0, 0, 0, 0, 0, 0, 1, 7, 0, 0, 0, 0, 0, 0, 0}), {0x0100000000000009, 7}},
      {bytes_of({0x11}), {1001, 0x8001}},
      {bytes_of({0x22, 5, 5}), {1005, 0x8005}},
      {bytes_of({0x33, 5, 5}), {995, 0x7FFB}},
      {bytes_of({0x44, 0x00, 0x01, 0x00, 0x01}), {1256, 0x8100}},
      {bytes_of({0x55, 0x00, 0x01, 0x00, 0x01}), {744, 0x7F00}},
      {bytes_of({0x66, 0x34, 0x12, 0x34, 0x12}), {0x1234, 0x1234}},
      {bytes_of({0x77, 0x78, 0x56, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12}), {0x12345678, 0x12345678}},
      {bytes_of({0x91}), {1001, 0x8008}},               // scaled: (0x8000 / 8 + 1) * 8
      {bytes_of({0xA1, 0x02}), {1001, 0x8010}},         // scaled: (0x1000 + 2) * 8
      {bytes_of({0xB1, 0x02}), {1001, 0x7FF0}},         // scaled: (0x1000 - 2) * 8
      {bytes_of({0xF1, 0x10, 0, 0, 0}), {1001, 0x80}},  // scaled absolute: 0x10 * 8
      {bytes_of({0x31, 0xFF}), {1001, 0x7F01}},
  };
  for (const Case& c : cases) {
    auto stream = prefix;
    stream.insert(stream.end(), c.entry.begin(), c.entry.end());
    // At the window's end, and a whole entry's length before it (the bytes after are never decoded).
    for (const std::size_t padding : {std::size_t{0}, REL::database::longest_entry}) {
      auto padded = stream;
      padded.resize(stream.size() + padding, std::byte{0xEE});
      const auto table = decode(padded, 2, 8);
      EXPECT_EQ(table[1], c.expected) << "type byte 0x" << std::hex << static_cast<int>(c.entry[0]) << std::dec
                                      << ", padding " << padding;
    }
  }
}

TEST(EntryStream, ScaledCodesWrapAroundAndOtherPointerSizesDecodeAsWorkedOutByHand) {
  // Each value below is worked out from the format's rules, not from the encoder:
  // B is the previous offset, divided (rounding down) by the pointer size when
  // the scale flag (0x80) is set; the code's value is then multiplied back.
  struct Case {
    const char* what;
    std::uint32_t pointer_size;
    std::vector<std::byte> stream;
    std::vector<entry_t> expected;
  };
  const Case cases[] = {
      {"pointer size 4",
       4,
       bytes_of({0xA1, 0x05,          // B 0 + 5 = 5, times 4
                 0xC1, 0x00, 0x01}),  // B 20 / 4 = 5, + 0x100 = 261, times 4
       {{1, 20}, {2, 1044}}},
      {"pointer size 3, previous offsets no multiple of it",
       3,
       bytes_of({0x71, 10, 0, 0, 0,  // unscaled: 10
                 0x91,               // B 10 / 3 = 3, + 1 = 4, times 3
                 0xB1, 5}),          // B 12 / 3 = 4, - 5 wraps to 2^64 - 1, times 3 wraps to 2^64 - 3
       {{1, 10}, {2, 12}, {3, 0xFFFFFFFFFFFFFFFD}}},
      {"IDs and offsets wrap around zero",
       8,
       bytes_of({0x13, 1,           // ID 0 - 1, offset 0 + 1
                 0x12, 2,           // ID 2^64 - 1 + 2 = 1, offset 2
                 0x51, 0x03, 0x00,  // offset 2 - 3 = 2^64 - 1
                 0x21, 1}),         // offset 2^64 - 1 + 1 = 0
       {{0xFFFFFFFFFFFFFFFF, 1}, {1, 2}, {2, 0xFFFFFFFFFFFFFFFF}, {3, 0}}},
      {"pointer size 1 scales by nothing", 1, bytes_of({0xE1, 0x34, 0x12}), {{1, 0x1234}}},
      {"pointer size 0x10000",
       0x10000,
       bytes_of({0xF1, 0x01, 0x00, 0x01, 0x00,  // 0x10001 times 0x10000
                 0x91}),                        // B 0x10001, + 1, times 0x10000
       {{1, 0x100010000}, {2, 0x100020000}}},
      {"a scaled absolute offset whose product wraps",
       8,
       bytes_of({0x81, 0x01, 0, 0, 0, 0, 0, 0, 0x20}),  // 0x2000000000000001 times 8 = 2^64 + 8
       {{1, 8}}},
  };
  for (const Case& c : cases) {
    for (const std::size_t padding : {std::size_t{0}, REL::database::longest_entry}) {
      auto padded = c.stream;
      padded.resize(c.stream.size() + padding, std::byte{0xEE});
      REL::database::unpack_result result;
      EXPECT_EQ(decode(padded, c.expected.size(), c.pointer_size, &result), c.expected)
          << c.what << ", padding " << padding;
      EXPECT_EQ(result.error, REL::database::stream_error::none) << c.what << ", padding " << padding;
    }
  }
}

TEST(EntryStream, IdCodesEightToFifteenAreUnhandledAndOffsetCodesAllAccepted) {
  for (int id_code = 0; id_code < 16; ++id_code) {
    for (int high = 0; high < 16; ++high) {
      const int type = high << 4 | id_code;
      std::vector<std::byte> stream = bytes_of({type});
      stream.resize(17, std::byte{0});
      REL::database::unpack_result result;
      decode(stream, 1, 8, &result);
      const auto expected =
          id_code >= 8 ? REL::database::stream_error::unhandled_type : REL::database::stream_error::none;
      EXPECT_EQ(result.error, expected) << "type 0x" << std::hex << type;
    }
  }
}

TEST(EntryStream, ScaleFlagWithPointerSizeZeroIsRejectedWithoutDividing) {
  for (const std::size_t padding : {std::size_t{0}, REL::database::longest_entry}) {
    auto stream = bytes_of({0x11, 0x11, 0x91});
    stream.resize(stream.size() + padding, std::byte{0x11});
    REL::database::unpack_result result;
    decode(stream, 3, 0, &result);
    EXPECT_EQ(result.error, REL::database::stream_error::zero_pointer_size) << "padding " << padding;
    EXPECT_EQ(result.entry, 2u) << "padding " << padding;
    decode(stream, 2, 0, &result);
    EXPECT_EQ(result.error, REL::database::stream_error::none)
        << "unscaled entries don't need a pointer size, padding " << padding;
  }
}

// The format's rules written out one code at a time, apart from the decoder's
// masks: the operand's size, and the value from the previous value and the operand.
constexpr int rule_operand_size[8] = {8, 0, 1, 1, 2, 2, 2, 4};

std::uint64_t by_the_rule(int code, std::uint64_t previous, std::uint64_t operand) {
  switch (code) {
    case 1:
      return previous + 1;
    case 2:
    case 4:
      return previous + operand;
    case 3:
    case 5:
      return previous - operand;
    default:
      return operand;  // 0, 6 and 7 are absolute
  }
}

std::uint64_t little_endian(const std::vector<std::byte>& bytes, std::size_t at, int size) {
  std::uint64_t value = 0;
  for (int i = 0; i < size; ++i) value |= std::to_integer<std::uint64_t>(bytes[at + i]) << (8 * i);
  return value;
}

// Appends an entry of type byte `type` to `stream` with operand bytes from `fill`,
// and returns what the rules make of it after `previous`.
entry_t append_by_the_rules(std::vector<std::byte>& stream, std::uint8_t type, const entry_t& previous,
                            std::uint32_t pointer_size, const std::function<std::uint8_t()>& fill) {
  const int id_size = rule_operand_size[type & 7];
  const int offset_size = rule_operand_size[(type >> 4) & 7];
  const std::size_t at = stream.size();
  stream.push_back(static_cast<std::byte>(type));
  for (int i = 0; i < id_size + offset_size; ++i) stream.push_back(static_cast<std::byte>(fill()));
  const bool scaled = (type & 0x80) != 0;
  const std::uint64_t id = by_the_rule(type & 7, previous.id, little_endian(stream, at + 1, id_size));
  const std::uint64_t base = scaled ? previous.offset / pointer_size : previous.offset;
  const std::uint64_t value = by_the_rule((type >> 4) & 7, base, little_endian(stream, at + 1 + id_size, offset_size));
  return {id, scaled ? value * pointer_size : value};
}

// Pointer sizes that scale by a shift, and ones that don't.
constexpr std::uint32_t pointer_sizes[] = {8, 1, 2, 4, 0x10000, 0x80000000u, 3, 6, 0xFFFFFFFF};

TEST(EntryStream, EveryTypeByteDecodesByTheRulesAtTheWindowsEndAndAWholeEntryBeforeIt) {
  // One entry of each type byte after (1000, 0x8003), an offset that no pointer size above 1 divides.
  const auto prefix = bytes_of({0x77, 0xE8, 0x03, 0, 0, 0x03, 0x80, 0, 0});
  const entry_t previous{1000, 0x8003};
  for (const std::uint32_t pointer_size : pointer_sizes) {
    for (int type = 0; type < 256; ++type) {
      auto stream = prefix;
      std::uint8_t next = 0xF1;
      const auto fill = [&next] { return next -= 0x1F; };
      const bool defined = (type & 0x08) == 0;
      const entry_t expected =
          defined ? append_by_the_rules(stream, static_cast<std::uint8_t>(type), previous, pointer_size, fill)
                  : entry_t{};
      if (!defined) stream.push_back(static_cast<std::byte>(type));
      for (const std::size_t padding : {std::size_t{0}, REL::database::longest_entry}) {
        auto padded = stream;
        padded.resize(stream.size() + padding, std::byte{0x11});
        REL::database::unpack_result result;
        const auto table = decode(padded, 2, pointer_size, &result);
        const std::string what = "type byte " + std::to_string(type) + ", pointer size " + std::to_string(pointer_size) +
                                 ", padding " + std::to_string(padding);
        ASSERT_EQ(result.error,
                  defined ? REL::database::stream_error::none : REL::database::stream_error::unhandled_type)
            << what;
        if (defined) {
          ASSERT_EQ(table[1], expected) << what;
        } else {
          ASSERT_EQ(result.entry, 1u) << what;
        }
      }
    }
  }
}

TEST(EntryStream, LongStreamsOfEveryDefinedTypeDecodeByTheRulesThroughAnyWindow) {
  std::mt19937 random(7);
  for (const std::uint32_t pointer_size : pointer_sizes) {
    // Mostly a few common types, as real files are, among all defined ones.
    std::vector<std::byte> stream;
    std::vector<entry_t> expected;
    entry_t previous{};
    const auto fill = [&random] { return static_cast<std::uint8_t>(random()); };
    for (int i = 0; i < 4000; ++i) {
      const std::uint32_t roll = random() % 8;
      auto type = static_cast<std::uint8_t>(roll < 4 ? 0x21 : roll < 5 ? 0x91 : random() % 256);
      type &= 0xF7;
      previous = append_by_the_rules(stream, type, previous, pointer_size, fill);
      expected.push_back(previous);
    }
    for (const std::size_t window : {std::size_t{1}, std::size_t{18}, std::size_t{100}, std::size_t{4096}, SIZE_MAX}) {
      REL::database::istream_t input(stream.data(), stream.size(), window);
      std::vector<entry_t> table(expected.size());
      ASSERT_EQ(REL::database::unpack_entries(input, pointer_size, table).error, REL::database::stream_error::none);
      EXPECT_EQ(input.remaining(), 0u);
      for (std::size_t i = 0; i < table.size(); ++i) {
        ASSERT_EQ(table[i], expected[i]) << "entry " << i << ", pointer size " << pointer_size << ", window " << window;
      }
    }
  }
}

// A file of entries that all take the longest form (type byte 0: an 8-byte ID and
// an 8-byte offset, each as it stands), read through windows that end at every
// place within an entry: a window holds only what was read of the file, so an
// entry decoded as whole must lie within it.
TEST(EntryStream, LongestEntriesOfAFileDecodeAcrossEveryWindowEdge) {
  std::mt19937_64 random(17);
  addrlib::Writer writer({.version = {1, 7, 23, 0}, .name = "t"});
  std::vector<entry_t> expected;
  for (int i = 0; i < 600; ++i) {
    const std::uint64_t id = random();
    const std::uint64_t offset = random();
    std::uint8_t operands[16];
    for (int b = 0; b < 8; ++b) {
      operands[b] = static_cast<std::uint8_t>(id >> (8 * b));
      operands[8 + b] = static_cast<std::uint8_t>(offset >> (8 * b));
    }
    writer.raw(0x00, operands, id, offset);
    expected.push_back({id, offset});
  }
  const auto file = writer.bytes();
  const auto path = std::filesystem::temp_directory_path() /
                    ("velstrand-longest-entries-" + std::to_string(std::random_device{}()) + ".bin");
  ASSERT_TRUE(addrlib::write_file(path, file));
  // 17 to 34 put the edge at each byte of an entry; 16 entries' worth of 16
  // bytes (256) and more hold fewer whole 17-byte entries than 16-byte ones.
  std::vector<std::size_t> windows;
  for (std::size_t window = 17; window <= 34; ++window) windows.push_back(window);
  for (const std::size_t window : {256, 272, 1000, 4096, 64 * 1024}) windows.push_back(window);
  for (const std::size_t window : windows) {
    for (const bool sorted : {false, true}) {
      REL::database::istream_t stream(path, window);
      REL::database::header_t header;
      header.read(stream);
      ASSERT_EQ(header.address_count, expected.size());
      std::vector<entry_t> table(header.address_count);
      const auto result = sorted ? REL::database::unpack_sorted_entries(stream, header.pointer_size, table)
                                 : REL::database::unpack_entries(stream, header.pointer_size, table);
      ASSERT_EQ(result.error, REL::database::stream_error::none) << "window " << window;
      EXPECT_EQ(stream.remaining(), 0u) << "window " << window;
      auto wanted = expected;
      if (sorted) std::sort(wanted.begin(), wanted.end(), by_id_then_offset);
      for (std::size_t i = 0; i < table.size(); ++i) {
        ASSERT_EQ(table[i], wanted[i]) << "entry " << i << ", window " << window << (sorted ? ", sorted" : "");
      }
    }
  }
  std::filesystem::remove(path);
}

TEST(EntryStream, StreamThatEndsEarlyThrowsAStreamFailure) {
  const auto stream = bytes_of({0x00, 100, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0x21, 0x10});
  for (std::size_t cut = 0; cut < stream.size(); ++cut) {
    const std::vector<std::byte> part(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_THROW(decode(part, 2, 8), std::ios_base::failure) << "cut at " << cut;
  }
}

TEST(EntryStream, EncoderOutputDecodesBackToTheSameEntries) {
  std::vector<addrlib::Entry> entries;
  std::uint64_t id = 1;
  std::uint64_t offset = 0x1000;
  for (int i = 0; i < 3000; ++i) {
    id += (i % 50 == 0) ? 300 : (i % 9 == 0 ? 70000 : 1);
    offset += (i % 4 == 0) ? 8 * (i % 100) : (i % 7 == 0 ? 0x123457 : 3);
    entries.push_back({id, i % 333 == 0 ? 0x1'0000'0000ull + offset : offset});
  }
  entries.push_back({5, 0x10});  // going down
  const auto file = addrlib::encode({.version = {1, 7, 23, 0}, .name = "test"}, entries);
  REL::database::istream_t stream(file.data(), file.size());
  REL::database::header_t header;
  header.read(stream);
  ASSERT_EQ(header.address_count, entries.size());
  std::vector<entry_t> table(header.address_count);
  ASSERT_EQ(REL::database::unpack_entries(stream, header.pointer_size, table).error,
            REL::database::stream_error::none);
  EXPECT_EQ(stream.remaining(), 0u);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    ASSERT_EQ(table[i], (entry_t{entries[i].id, entries[i].offset})) << "entry " << i;
  }
}

TEST(Header, ReadsFieldsKeepsLowVersionBitsAndCutsALongName) {
  addrlib::Writer writer({.version = {1, 7, 23, 0}, .name = "a-name-longer-than-nineteen-bytes", .pointer_size = 8});
  writer.entry(7, 0x70);
  auto file = writer.bytes();
  file[6] = std::byte{1};  // major 0x00010001: only the low 16 bits count
  REL::database::istream_t stream(file.data(), file.size());
  REL::database::header_t header;
  header.read(stream);
  EXPECT_EQ(header.format, 2u);
  EXPECT_EQ(header.version, REL::Version(1, 7, 23, 0));
  EXPECT_STREQ(header.name, "a-name-longer-than-");
  EXPECT_EQ(header.pointer_size, 8u);
  EXPECT_EQ(header.address_count, 1u);
  EXPECT_EQ(stream.remaining(), 1u + 1 + 1) << "the rest of the name was skipped";
}

// A header cut anywhere, up to its last byte, ends early: no field is read
// from beyond the bytes there are.
TEST(Header, AHeaderCutAnywhereEndsEarly) {
  const auto file = addrlib::encode({.version = {1, 7, 23, 0}, .name = "cut"}, {});
  for (std::size_t cut = 0; cut < file.size(); ++cut) {
    const std::vector<std::byte> part(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(cut));
    REL::database::istream_t stream(part.data(), part.size());
    REL::database::header_t header;
    EXPECT_THROW(header.read(stream), std::ios_base::failure) << "cut at " << cut << " of " << file.size();
  }
}

// Every entry takes a byte at least: a header that counts more entries than
// bytes remain ends early before any table is made for them, and one with a
// byte for each does not.
TEST(Header, ACountOfMoreEntriesThanBytesLeftEndsEarly) {
  for (const std::uint32_t count : {1u, 2u, 1000u}) {
    const std::vector<std::byte> file(count);
    REL::database::header_t header;
    header.address_count = count;
    const REL::database::istream_t whole(file.data(), file.size());
    EXPECT_NO_THROW(REL::database::require_room_for_entries(header, whole)) << count;
    const REL::database::istream_t short_by_one(file.data(), file.size() - 1);
    EXPECT_THROW(REL::database::require_room_for_entries(header, short_by_one), std::ios_base::failure) << count;
  }
}

TEST(Header, UnsupportedFormatStopsRightAfterTheFormatNumber) {
  const auto file = bytes_of({3, 0, 0, 0});
  REL::database::istream_t stream(file.data(), file.size());
  REL::database::header_t header;
  header.read(stream);
  EXPECT_EQ(header.format, 3u);
}

TEST(Table, SortsOutOfOrderIdsAndFindsByBinarySearch) {
  std::vector<entry_t> table = {{5, 50}, {1, 10}, {9, 90}, {3, 30}};
  REL::database::sort_entries(table);
  EXPECT_EQ(table, (std::vector<entry_t>{{1, 10}, {3, 30}, {5, 50}, {9, 90}}));
  EXPECT_EQ(REL::database::find_entry(table, 5)->offset, 50u);
  for (const std::uint64_t missing : {0ull, 2ull, 4ull, 10ull, ~0ull}) {
    EXPECT_EQ(REL::database::find_entry(table, missing), nullptr) << missing;
  }
  EXPECT_EQ(REL::database::find_entry({}, 1), nullptr);
}

TEST(Table, SortsNearlySortedAndScrambledTablesAlike) {
  std::vector<std::vector<entry_t>> tables;
  std::vector<entry_t> dips;  // ascending with a few low strays
  for (std::uint64_t i = 0; i < 1000; ++i) dips.push_back({i % 97 == 5 ? i / 3 : i * 2, i});
  tables.push_back(dips);
  std::vector<entry_t> near;  // now and then an entry a few places too low
  for (std::uint64_t i = 0; i < 1000; ++i) near.push_back({i % 50 == 7 ? i * 2 - 9 : i * 2, i});
  tables.push_back(near);
  std::vector<entry_t> spike = dips;  // an early high stray makes most entries strays
  spike[1].id = 1'000'000;
  tables.push_back(spike);
  std::vector<entry_t> descending;
  for (std::uint64_t i = 0; i < 500; ++i) descending.push_back({500 - i, i});
  tables.push_back(descending);
  tables.push_back({{7, 0}, {7, 1}, {3, 2}, {7, 3}, {1, 4}});
  for (auto& table : tables) {
    auto expected = table;
    std::sort(expected.begin(), expected.end(), by_id_then_offset);
    REL::database::sort_entries(table);
    ASSERT_TRUE(std::is_sorted(table.begin(), table.end(), [](auto& a, auto& b) { return a.id < b.id; }));
    std::sort(table.begin(), table.end(), by_id_then_offset);
    EXPECT_EQ(table, expected) << "no entry lost or doubled";
  }
}


}  // namespace
