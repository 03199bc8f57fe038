/*
 * Checks how a PE module is described: its version text, its section table, its path and its
 * address range. The section test needs no real module, because FakeImage lays out just enough
 * header bytes in a buffer and hands over the buffer's address as the module base. The later tests
 * use the running process and kernel32.dll, so they hold only while this program is built as
 * core_tests.exe with product version 1.7.23.0.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <stdexcept>
#include <vector>

#include "REL/Module.h"
#include "SFSE/Text.h"
#include "win32.h"

namespace {

struct VersionTextCase {
  std::wstring text;
  REL::Version expected;
};

class ProductVersionText : public testing::TestWithParam<VersionTextCase> {};

TEST_P(ProductVersionText, ReadsUpToFourPartsLikeStoi) {
  EXPECT_EQ(REL::detail::parse_version_text(GetParam().text), GetParam().expected);
}

// Missing parts become 0 and a fifth is dropped. Each part is read as decimal after leading
// spaces, so 023 is 23, and reading stops at the first other character, so 7b is 7. Parts are kept
// in 16 bits: 70000 - 65536 = 4464. The last case passes a length of 9 to keep a NUL behind the
// eight visible characters.
INSTANTIATE_TEST_SUITE_P(Texts, ProductVersionText,
                         testing::Values(VersionTextCase{L"1.7.23.0", {1, 7, 23, 0}},
                                         VersionTextCase{L"1.7.23", {1, 7, 23, 0}},
                                         VersionTextCase{L"1.7.23.0.99", {1, 7, 23, 0}},
                                         VersionTextCase{L" 1.07.023.0", {1, 7, 23, 0}},
                                         VersionTextCase{L"1.7b.2.0", {1, 7, 2, 0}},
                                         VersionTextCase{L"70000.0.0.0", {4464, 0, 0, 0}},
                                         VersionTextCase{std::wstring(L"1.7.23.0\0", 9), {1, 7, 23, 0}}));

TEST(ProductVersionText, NonNumericPartsThrowTheStoiErrors) {
  // Two dots in a row leave an empty part, which has no digits to convert.
  EXPECT_THROW(REL::detail::parse_version_text(L"1..23.0"), std::invalid_argument);
  EXPECT_THROW(REL::detail::parse_version_text(L"v1.7.23.0"), std::invalid_argument);
  // This part doesn't fit an int, so the conversion itself fails, unlike 70000 above, which fits
  // and is then cut to 16 bits.
  EXPECT_THROW(REL::detail::parse_version_text(L"1.99999999999.0.0"), std::out_of_range);
}

// A PE image in memory with just the headers the section reader looks at.
class FakeImage {
 public:
  void add(const char* name, std::uint32_t characteristics, std::uint32_t address, std::uint32_t size) {
    IMAGE_SECTION_HEADER header{};
    // A name of eight characters would fill the field with no terminator, as the PE format allows;
    // shorter ones are padded with zeros.
    std::strncpy(reinterpret_cast<char*>(header.Name), name, sizeof(header.Name));
    header.Characteristics = characteristics;
    header.VirtualAddress = address;
    header.Misc.VirtualSize = size;
    sections_.push_back(header);
  }

  // Returns an address inside bytes_, so the image must outlive every use of it, and a second call
  // may move the buffer. Only headers are stored: the section addresses built on this base point
  // past the buffer and may be compared but never read.
  std::uint64_t build() {
    constexpr std::int32_t nt_offset = 0x80;
    constexpr std::uint16_t optional_size = 0xF0;
    bytes_.assign(nt_offset + 0x18 + optional_size + sections_.size() * sizeof(IMAGE_SECTION_HEADER), std::byte{0});
    // The DOS header holds the offset of the NT headers at 0x3C. The section table then starts
    // after the 4-byte signature, the 20-byte file header and the optional header: 0x80 + 0x18 +
    // 0xF0 = 0x188.
    std::memcpy(bytes_.data() + 0x3C, &nt_offset, sizeof(nt_offset));
    const auto count = static_cast<std::uint16_t>(sections_.size());
    std::memcpy(bytes_.data() + nt_offset + 6, &count, sizeof(count));
    std::memcpy(bytes_.data() + nt_offset + 0x14, &optional_size, sizeof(optional_size));
    std::memcpy(bytes_.data() + nt_offset + 0x18 + optional_size, sections_.data(),
                sections_.size() * sizeof(IMAGE_SECTION_HEADER));
    return reinterpret_cast<std::uint64_t>(bytes_.data());
  }

 private:
  std::vector<IMAGE_SECTION_HEADER> sections_;
  std::vector<std::byte> bytes_;
};

constexpr std::uint32_t exec = IMAGE_SCN_MEM_EXECUTE;
constexpr std::uint32_t write = IMAGE_SCN_MEM_WRITE;

// Three .text headers differ only in their flags. The one with neither flag comes last, so a
// reader that ignored flags would report 0x3000. The name .data1 must still count as .data.
TEST(ModuleSections, MatchByNamePrefixAndRequiredFlags) {
  FakeImage image;
  image.add(".text", exec | write, 0x1000, 0x100);
  image.add(".text", write, 0x2000, 0x200);
  image.add(".text", 0, 0x3000, 0x300);
  image.add(".data1", write, 0x4000, 0x400);
  image.add(".rdata", 0, 0x5000, 0x500);
  image.add(".gfids", 0, 0x6000, 0x600);
  image.add(".reloc", 0, 0x7000, 0x700);
  image.add(".rdata", 0, 0x8000, 0x800);  // a later match replaces the earlier one
  image.add(".tls", 0, 0x9000, 0x900);    // the ninth header is never examined
  const std::uint64_t base = image.build();
  const auto sections = REL::detail::read_sections(base);

  EXPECT_EQ(sections[REL::Section::text_exec].address, base + 0x1000);
  EXPECT_EQ(sections[REL::Section::text_exec].size, 0x100u);
  EXPECT_EQ(sections[REL::Section::text_exec].module_base, base);
  EXPECT_EQ(sections[REL::Section::text_write].address, base + 0x2000);
  EXPECT_EQ(sections[REL::Section::data].address, base + 0x4000);
  EXPECT_EQ(sections[REL::Section::rdata].address, base + 0x8000);
  EXPECT_EQ(sections[REL::Section::gfids].size, 0x600u);
  // Its only header is the ninth, so the entry keeps its zeros, as do the sections below that have
  // no header at all.
  EXPECT_EQ(sections[REL::Section::tls].address, 0u);
  EXPECT_EQ(sections[REL::Section::idata].address, 0u);
  EXPECT_EQ(sections[REL::Section::pdata].size, 0u);
}

TEST(Module, GameIsThisProgramWithItsProductVersion) {
  const REL::Module& game = REL::Module::game();
  EXPECT_EQ(game.base(), reinterpret_cast<std::uint64_t>(::GetModuleHandleW(nullptr)));
  EXPECT_EQ(game.version(), REL::Version(1, 7, 23, 0));
  EXPECT_TRUE(game.filename().ends_with(L"core_tests.exe"));
  EXPECT_NE(game.section(REL::Section::text_exec).size, 0u);
  // Images are loaded at 64 KB boundaries, so a real base has these bits clear. Comparing
  // addresses shows that the lookup returns the very object game() does, not an equal copy.
  EXPECT_EQ(&REL::Module::lookup(game.base() | 3), &game) << "the low two bits don't count";
}

TEST(Module, ProcessPathIsTheExecutablesPathInOneBuffer) {
  char expected[MAX_PATH + 1];
  const DWORD length = ::GetModuleFileNameA(nullptr, expected, sizeof(expected));
  ASSERT_NE(length, 0u);
  const std::string_view path = REL::process_path();
  EXPECT_EQ(path, std::string_view(expected, length));
  EXPECT_EQ(REL::process_path().data(), path.data()) << "asked once, kept for the process";
}

TEST(Module, AnotherModuleIsDescribedFromItsOwnFile) {
  const auto base = reinterpret_cast<std::uint64_t>(::GetModuleHandleW(L"kernel32.dll"));
  ASSERT_NE(base, 0u);
  const REL::Module& kernel32 = REL::Module::lookup(base);
  std::wstring name = kernel32.filename();
  // The system may report the file name in any mix of cases, so it is lowered before the
  // comparison.
  std::transform(name.begin(), name.end(), name.begin(), [](wchar_t c) { return std::towlower(c); });
  EXPECT_TRUE(name.ends_with(L"kernel32.dll")) << SFSE::to_utf8(kernel32.filename()).value_or("?");
  EXPECT_NE(kernel32.version(), REL::Module::game().version());
}

// Address 0, which the system's lookup by address answers with the executable
// as it does a null name, and the first byte past an image, lie in no module.
TEST(Module, AnAddressIsNamedOnlyByTheModuleWhoseImageHoldsIt) {
  const REL::Module& game = REL::Module::game();
  EXPECT_EQ(REL::module_file_name_at(0), std::nullopt);
  const auto inside = REL::module_file_name_at(game.base() + game.image_size() - 1);
  ASSERT_TRUE(inside.has_value());
  EXPECT_TRUE(inside->ends_with(L"core_tests.exe"));
  // Another module may begin right where this image ends, so the test rules out this program's
  // name instead of expecting no answer.
  const auto past = REL::module_file_name_at(game.base() + game.image_size());
  EXPECT_FALSE(past && past->ends_with(L"core_tests.exe"));
}

}  // namespace
