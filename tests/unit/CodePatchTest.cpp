#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "AsmPatch.h"
#include "CodeBytes.h"
#include "REL/CodeWrite.h"
#include "REL/FunctionTable.h"
#include "win32.h"

namespace {

// A page of code, execute-read like a game's, holding one function:
//   B8 01000000  mov eax, 1
//   C3           ret
// padded with NOPs to 41 bytes and followed by bytes that a 41-byte patch must keep.
class CodePage : public testing::Test {
 protected:
  static constexpr std::size_t replaced_length = 41;
  static constexpr std::array<std::uint8_t, 7> after_patch = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};

  void SetUp() override {
    page_ = static_cast<std::uint8_t*>(::VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(page_, nullptr);
    const std::uint8_t returns_one[] = {0xB8, 0x01, 0x00, 0x00, 0x00, 0xC3};
    std::memset(page_, 0x90, replaced_length);
    std::memcpy(page_, returns_one, sizeof(returns_one));
    std::memcpy(page_ + replaced_length, after_patch.data(), after_patch.size());
    DWORD previous = 0;
    ASSERT_TRUE(::VirtualProtect(page_, 4096, PAGE_EXECUTE_READ, &previous));
  }
  void TearDown() override { ::VirtualFree(page_, 0, MEM_RELEASE); }

  [[nodiscard]] int call() const { return reinterpret_cast<int (*)()>(page_)(); }
  [[nodiscard]] std::uintptr_t address() const { return reinterpret_cast<std::uintptr_t>(page_); }

  std::uint8_t* page_ = nullptr;
};

int returns_two() { return 2; }

TEST(AsmPatch, IsAnAbsoluteJumpThroughTheQuadwordAfterIt) {
  util::detail::asm_patch patch(0x00007FF6A1B2C3D0);
  patch.ready();
  ASSERT_EQ(patch.getSize(), 14u);
  EXPECT_EQ(read(patch.getCode(), patch.getSize()),
            (bytes{0xFF, 0x25, 0x00, 0x00, 0x00, 0x00, 0xD0, 0xC3, 0xB2, 0xA1, 0xF6, 0x7F, 0x00, 0x00}));
}

TEST_F(CodePage, FunctionEntryReplacementJumpsAndKeepsTheBytesBeyondIt) {
  ASSERT_EQ(call(), 1);
  REL::fill_code(address(), 0xCC, replaced_length);
  {
    util::detail::asm_patch patch(reinterpret_cast<std::uintptr_t>(&returns_two));
    patch.ready();
    REL::write_code(address(), patch.getCode(), patch.getSize());
  }  // the generator's buffer goes; the written code stays

  EXPECT_EQ(call(), 2);
  bytes expected = absolute_jump(reinterpret_cast<std::uintptr_t>(&returns_two));
  expected.insert(expected.end(), 27, 0xCC);
  expected.insert(expected.end(), after_patch.begin(), after_patch.end());
  EXPECT_EQ(read(page_, expected.size()), expected);
  EXPECT_EQ(region_of(page_).Protect, static_cast<DWORD>(PAGE_EXECUTE_READ));
}

TEST(CodeWrite, RefusedProtectionChangeLeavesTheBytesAndReturns) {
  // Two reserved pages, only the first committed: a range across both can't be
  // made writable, so neither operation may touch the committed part.
  auto* region = static_cast<std::uint8_t*>(::VirtualAlloc(nullptr, 8192, MEM_RESERVE, PAGE_NOACCESS));
  ASSERT_NE(region, nullptr);
  ASSERT_NE(::VirtualAlloc(region, 4096, MEM_COMMIT, PAGE_EXECUTE_READ), nullptr);
  const auto straddling = reinterpret_cast<std::uintptr_t>(region) + 4096 - 8;
  const bytes before = read(reinterpret_cast<const void*>(straddling), 8);

  const std::array<std::uint8_t, 16> source{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  REL::write_code(straddling, source.data(), source.size());
  REL::fill_code(straddling, 0xCC, 16);

  EXPECT_EQ(read(reinterpret_cast<const void*>(straddling), 8), before);
  EXPECT_EQ(region_of(region).Protect, static_cast<DWORD>(PAGE_EXECUTE_READ));
  // Reading stops where the readable pages end.
  EXPECT_EQ(REL::read_code(straddling, 16), before);
  EXPECT_TRUE(REL::read_code(reinterpret_cast<std::uintptr_t>(region) + 4096, 16).empty());
  ::VirtualFree(region, 0, MEM_RELEASE);
}

TEST(CodeRead, StopsBeforeACommittedPageThatCantBeReadAndLeavesItAsItWas) {
  // Touching a guard page raises an exception (and spends the guard), touching
  // a no-access page faults: the read must end before either, as it ends before
  // a page that isn't committed at all.
  for (const DWORD protection : {DWORD{PAGE_NOACCESS}, DWORD{PAGE_READWRITE | PAGE_GUARD}}) {
    auto* region =
        static_cast<std::uint8_t*>(::VirtualAlloc(nullptr, 8192, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(region, nullptr);
    std::memset(region, 0x5A, 8192);
    DWORD previous = 0;
    ASSERT_TRUE(::VirtualProtect(region + 4096, 4096, protection, &previous));

    EXPECT_EQ(REL::read_code(reinterpret_cast<std::uintptr_t>(region) + 4096 - 8, 16), bytes(8, 0x5A)) << protection;
    EXPECT_TRUE(REL::read_code(reinterpret_cast<std::uintptr_t>(region) + 4096, 16).empty()) << protection;
    EXPECT_EQ(region_of(region + 4096).Protect, protection);
    ::VirtualFree(region, 0, MEM_RELEASE);
  }
}

TEST(FunctionTable, ListsAFunctionFromItsFirstByteAndNoData) {
  static const int data = 0;
  const auto function = reinterpret_cast<std::uintptr_t>(&REL::read_code);  // it calls out: never a leaf
  const auto coverage = REL::function_coverage(function + 1, 1);
  ASSERT_TRUE(coverage.has_value());
  EXPECT_EQ(coverage->primary.image_base, reinterpret_cast<std::uintptr_t>(own_module()));
  EXPECT_EQ(coverage->primary.begin, function);
  EXPECT_GT(coverage->primary.size(), 1u);
  EXPECT_EQ(coverage->covered, 1u);
  EXPECT_FALSE(REL::function_coverage(reinterpret_cast<std::uintptr_t>(&data), 1).has_value());
}

}  // namespace
