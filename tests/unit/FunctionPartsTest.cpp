// The function table of an image read into functions and their parts, on a
// made-up image: its PE headers, a table of RUNTIME_FUNCTION entries, and the
// unwind information they name.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "FunctionParts.h"

namespace {

constexpr std::uint64_t image_base = 0x140000000;
constexpr std::uint32_t table_rva = 0x3000;
constexpr std::uint8_t chained = 0x21;  // UNWIND_INFO version 1, flags UNW_FLAG_CHAININFO

// The image's bytes from its base: headers, then whatever a test puts in.
class MadeUpImage final : public CodeSpace {
 public:
  explicit MadeUpImage(std::uint32_t directory_count = 16) : bytes_(0x8000) {
    constexpr std::uint32_t nt = 0x80;
    put32(0x3C, nt);
    put32(nt, 0x00004550);  // "PE\0\0"
    const std::uint32_t optional_header = nt + 0x18;
    put16(optional_header, 0x20B);
    put32(optional_header + 0x6C, directory_count);
    table_entry_ = optional_header + 0x70 + 8 * 3;  // the exception directory's RVA and size
  }

  std::size_t read(std::uint64_t address, std::span<std::uint8_t> into) const override {
    if (address < image_base || address - image_base >= bytes_.size()) return 0;
    const std::size_t count = std::min<std::size_t>(into.size(), bytes_.size() - (address - image_base));
    std::memcpy(into.data(), bytes_.data() + (address - image_base), count);
    return count;
  }
  Place place(std::uint64_t) const override { return Place::game_code; }

  void put16(std::uint32_t rva, std::uint16_t value) { std::memcpy(&bytes_[rva], &value, 2); }
  void put32(std::uint32_t rva, std::uint32_t value) { std::memcpy(&bytes_[rva], &value, 4); }

  // A RUNTIME_FUNCTION at `rva`: begin, end, unwind.
  void put_entry(std::uint32_t rva, std::uint32_t begin, std::uint32_t end, std::uint32_t unwind) {
    put32(rva, begin);
    put32(rva + 4, end);
    put32(rva + 8, unwind);
  }
  // Unwind information at `rva`: plain, or chained to the entry `parent` after `codes` unwind codes.
  void put_unwind(std::uint32_t rva, std::uint8_t codes = 0) { bytes_[rva] = 0x01, bytes_[rva + 2] = codes; }
  void put_chained_unwind(std::uint32_t rva, std::uint8_t codes, std::uint32_t begin, std::uint32_t end,
                          std::uint32_t unwind) {
    bytes_[rva] = chained;
    bytes_[rva + 2] = codes;
    // The codes, padded to an even count, then the parent entry.
    put_entry(rva + 4 + 2 * ((codes + 1u) & ~1u), begin, end, unwind);
  }
  // The table's entries, in order, as the exception directory names them.
  void put_table(const std::vector<std::array<std::uint32_t, 3>>& entries) {
    std::uint32_t at = table_rva;
    for (const auto& [begin, end, unwind] : entries) {
      put_entry(at, begin, end, unwind);
      at += 12;
    }
    put32(table_entry_, table_rva);
    put32(table_entry_ + 4, at - table_rva);
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::uint32_t table_entry_ = 0;
};

std::vector<CodeRange> parts_of(const MadeUpImage& image, std::uint32_t begin) {
  const auto directory = exception_directory(image, image_base);
  if (!directory) return {};
  return function_parts(image, image_base, *directory, image_base + begin);
}

CodeRange part(std::uint32_t begin, std::uint32_t end) { return {image_base + begin, image_base + end}; }

// A function's cold part names its primary entry after its unwind codes,
// which are padded to an even count: an odd count has two bytes of padding
// before the entry, an even one none. A reader that pads otherwise reads the
// parent entry at the wrong place and loses the part; so does one that takes
// an indirect entry's RVA with its low bit.
TEST(FunctionParts, AChainedPartNamesItsFunctionAfterItsPaddedUnwindCodes) {
  for (const std::uint8_t codes : {0, 1, 2, 3, 6}) {
    MadeUpImage image;
    image.put_unwind(0x4000, 2);
    image.put_chained_unwind(0x4100, codes, 0x1000, 0x1040, 0x4000);
    // A third part names the second one's entry instead of unwind information (its RVA with the low bit set).
    image.put_entry(0x5000, 0x2000, 0x2020, 0x4100);
    image.put_table({{0x1000, 0x1040, 0x4000}, {0x2000, 0x2020, 0x4100}, {0x2800, 0x2810, 0x5001}});
    EXPECT_EQ(parts_of(image, 0x1000),
              (std::vector<CodeRange>{part(0x1000, 0x1040), part(0x2000, 0x2020), part(0x2800, 0x2810)}))
        << int{codes} << " unwind codes";
    EXPECT_TRUE(parts_of(image, 0x2000).empty()) << "a chained part begins no function of its own";
  }
}

// Chains of unwind information go on from part to part: up to eight links,
// as many as a compiler writes, lead to the function; a ninth is too many.
TEST(FunctionParts, AChainOfEightLinksLeadsToItsFunctionAndOneOfNineToNone) {
  MadeUpImage image;
  image.put_unwind(0x4000);
  // Part k (k = 1 ... 9) at 0x1100 + 0x100 * k, its unwind information chained to part k - 1: k links.
  std::vector<std::array<std::uint32_t, 3>> table = {{0x1000, 0x1040, 0x4000}};
  for (std::uint32_t k = 1; k <= 9; ++k) {
    const std::uint32_t begin = 0x1100 + 0x100 * k;
    const auto [parent_begin, parent_end, parent_unwind] = table.back();
    const std::uint32_t unwind = 0x4000 + 0x40 * k;
    image.put_chained_unwind(unwind, 1, parent_begin, parent_end, parent_unwind);
    table.push_back({begin, begin + 0x20, unwind});
  }
  image.put_table(table);
  std::vector<CodeRange> expected = {part(0x1000, 0x1040)};
  for (std::uint32_t k = 1; k <= 8; ++k) expected.push_back(part(0x1100 + 0x100 * k, 0x1120 + 0x100 * k));
  EXPECT_EQ(parts_of(image, 0x1000), expected);
}

// The zero entries a linker may leave at the table's end, and any entry that
// covers no byte, belong to no function.
TEST(FunctionParts, EntriesThatCoverNoByteAreNoFunctions) {
  MadeUpImage image;
  image.put_unwind(0x4000);
  image.put_table({{0x1000, 0x1040, 0x4000}, {0x1800, 0x1800, 0x4000}, {0, 0, 0}, {0, 0, 0}});
  const auto directory = exception_directory(image, image_base);
  ASSERT_TRUE(directory);
  const auto functions = image_functions(image, image_base, directory->rva, directory->size);
  ASSERT_EQ(functions.size(), 1u);
  EXPECT_EQ(functions[0].begin, image_base + 0x1000);
  EXPECT_EQ(functions[0].parts, (std::vector<CodeRange>{part(0x1000, 0x1040)}));
}

// The exception directory is the fourth data directory: headers that list
// only three have none.
TEST(FunctionParts, TheExceptionDirectoryIsReadOnlyWhereTheHeadersListIt) {
  for (const std::uint32_t count : {3u, 4u}) {
    MadeUpImage image(count);
    image.put_unwind(0x4000);
    image.put_table({{0x1000, 0x1040, 0x4000}});
    const auto directory = exception_directory(image, image_base);
    EXPECT_EQ(directory.has_value(), count == 4) << count << " data directories";
  }
}

}  // namespace
