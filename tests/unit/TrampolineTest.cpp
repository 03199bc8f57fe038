/*
 * Checks SFSE::Trampoline on real memory: call instructions are written as bytes, redirected, and
 * then compared byte by byte or run. A redirect points a five-byte relative call at a 14-byte
 * slot, and the slot holds an absolute jump to the destination. The Redirect fixture supplies one
 * page for both call sites and slots; other tests let the trampoline find its own memory near the
 * game's code, or check the address arithmetic alone. Lent memory must outlive the trampoline,
 * while created memory must be freed by it. Requests that end the process run in death test
 * children.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

#include "CodeBytes.h"
#include "KnownPaths.h"
#include "MessageBoxRecorder.h"
#include "REL/Module.h"
#include "SFSE/Trampoline.h"
#include "win32.h"

namespace {

// The reach of a signed 32-bit displacement, 2^31 bytes.
constexpr std::uint64_t two_gib = 0x80000000;

std::uintptr_t address_of(const void* pointer) { return reinterpret_cast<std::uintptr_t>(pointer); }

// Lines the trampoline logs, caught by a logger at level debug for the test's length.
class CapturedLog {
 public:
  // The old default logger is held here so that the destructor can put it back.
  CapturedLog() : previous_(spdlog::default_logger()) {
    auto logger =
        std::make_shared<spdlog::logger>("captured", std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_));
    // The bare message, without time or level, so that tests can compare whole lines.
    logger->set_pattern("%v");
    // A new spdlog logger starts at level info, which would drop debug lines.
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(std::move(logger));
  }
  // The sink refers to lines_ of this very object, so the object must stay where it was built.
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  // Runs before lines_ is destroyed, so the default logger no longer writes to a stream that is
  // about to go.
  ~CapturedLog() { spdlog::set_default_logger(previous_); }

  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    std::istringstream text(lines_.str());
    for (std::string line; std::getline(text, line);) {
      // spdlog ends lines with \r\n on Windows, and getline takes away only the \n.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      result.push_back(line);
    }
    return result;
  }

 private:
  std::ostringstream lines_;
  std::shared_ptr<spdlog::logger> previous_;
};

// A page that holds call sites at its start and lends 16 bytes at offset 2048 as
// a host would: the trampoline stays within reach of the sites.
class Redirect : public testing::Test {
 protected:
  void SetUp() override {
    // Executable as well as writable, because one test runs the code it writes here.
    page_ = static_cast<std::uint8_t*>(::VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE));
    ASSERT_NE(page_, nullptr);
    // Filled with 0x90 so that the INT3 bytes (0xCC) of an adopted range stand out from untouched
    // memory.
    std::memset(page_, 0x90, 4096);
  }
  void TearDown() override { ::VirtualFree(page_, 0, MEM_RELEASE); }

  // Writes the instruction at `offset` and gives the address of its first byte. The bytes must fit
  // in the page and stay clear of the range lent as trampoline memory.
  std::uintptr_t call_site(std::size_t offset, const bytes& instruction) {
    std::memcpy(page_ + offset, instruction.data(), instruction.size());
    return address_of(page_ + offset);
  }
  // 16 bytes hold one 14-byte slot and leave 2 over, so a second destination finds no room.
  void lend_memory(SFSE::Trampoline& trampoline) { trampoline.adopt(page_ + 2048, 16, {}); }

  std::uint8_t* page_ = nullptr;
};

TEST_F(Redirect, AdoptionFillsInt3AndEachNewSlotIsCounted) {
  // Made before the memory is lent, since adoption itself logs the first expected line.
  CapturedLog log;
  SFSE::Trampoline trampoline("Default Trampoline");
  lend_memory(trampoline);
  EXPECT_EQ(read(page_ + 2048, 16), bytes(16, 0xCC));

  const auto site = call_site(0, {0xE8, 0x00, 0x00, 0x00, 0x00});
  trampoline.redirect_5call(site, 0x00007FF6A1B2C3D0);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"Default Trampoline => 0B / 16B (00.00%)",
                                                   "Default Trampoline => 14B / 16B (87.50%)"}));
}

TEST_F(Redirect, CallSiteCallsTheSlotAndTheSlotJumpsToTheDestination) {
  struct Case {
    bytes instruction;
    std::ptrdiff_t previous_target;  // from the call site
  };
  // The displacement counts from the end of the five-byte call: 0x10 + 5 = 0x15 ahead of the site,
  // and 0xFFFFFFF0 is -16, so -16 + 5 = -11, a target before the site.
  for (const Case& c : {Case{{0xE8, 0x10, 0x00, 0x00, 0x00}, 0x15}, Case{{0xE8, 0xF0, 0xFF, 0xFF, 0xFF}, -11}}) {
    SFSE::Trampoline trampoline("Default Trampoline");
    lend_memory(trampoline);
    const auto site = call_site(64, c.instruction);
    const std::uintptr_t destination = 0x00007FF6A1B2C3D0;

    // The return value is where the call led before, which a hook needs to go on to the earlier
    // target. The destination is only written into the slot here, not run.
    EXPECT_EQ(trampoline.redirect_5call(site, destination), site + c.previous_target);
    // slot at offset 2048, the call ends at 64 + 5: 2048 - 69 = 0x7BB
    EXPECT_EQ(read(page_ + 64, 5), (bytes{0xE8, 0xBB, 0x07, 0x00, 0x00}));
    EXPECT_EQ(read(page_ + 2048, 14), absolute_jump(destination));
    // The two bytes after the slot still hold the INT3 from adoption.
    EXPECT_EQ(read(page_ + 2048 + 14, 2), (bytes{0xCC, 0xCC}));
  }
}

// Memory of exactly one slot's 14 bytes takes that slot: the last byte of a
// trampoline is as good as any.
TEST_F(Redirect, MemoryOfExactlyOneSlotTakesOne) {
  SFSE::Trampoline trampoline("Default Trampoline");
  trampoline.adopt(page_ + 2048, 14, {});
  const auto site = call_site(0, {0xE8, 0x00, 0x00, 0x00, 0x00});
  trampoline.redirect_5call(site, 0x1234);
  EXPECT_EQ(trampoline.used(), 14u);
  EXPECT_EQ(read(page_ + 2048, 14), absolute_jump(0x1234));
}

TEST_F(Redirect, SameDestinationReusesItsSlot) {
  SFSE::Trampoline trampoline("Default Trampoline");
  lend_memory(trampoline);
  const auto first = call_site(0, {0xE8, 0x00, 0x00, 0x00, 0x00});
  const auto second = call_site(16, {0xE8, 0x00, 0x00, 0x00, 0x00});
  trampoline.redirect_5call(first, 0x1234);
  // Starts after the first redirect, so a line in it would mean that a second slot was taken.
  CapturedLog log;
  EXPECT_EQ(trampoline.redirect_5call(first, 0x1234), address_of(page_ + 2048));  // the slot written the first time
  trampoline.redirect_5call(second, 0x1234);
  EXPECT_EQ(trampoline.used(), 14u);
  EXPECT_TRUE(log.lines().empty());
  // The second site has its own displacement to the shared slot: 2048 - (16 + 5) = 2027 = 0x7EB.
  EXPECT_EQ(read(page_ + 16, 5), (bytes{0xE8, 0xEB, 0x07, 0x00, 0x00}));
}

// Real code outside the page, so reaching it proves that the slot's jump works when run.
int returns_two() { return 2; }

TEST_F(Redirect, ThreadsRunningTheCallWhileItIsRedirectedAlwaysFindAFinishedSlot) {
  // At +256: call +512; ret. At +512: mov eax, 1; ret. Threads call +256 in a
  // loop while the call is redirected to returns_two: the moment the call leads
  // to the slot, the slot must jump (its memory holds INT3 until it is written).
  const bytes caller = {0xE8, 0xFB, 0x00, 0x00, 0x00, 0xC3};  // 512 - (256 + 5) = 0xFB
  const bytes returns_one = {0xB8, 0x01, 0x00, 0x00, 0x00, 0xC3};
  const auto call = reinterpret_cast<int (*)()>(page_ + 256);
  constexpr int rounds = 40;
  constexpr int thread_count = 4;
  for (int round = 0; round < rounds; ++round) {
    // Puts the original call back for the new round. The threads of the round before have been
    // joined, so nobody runs these bytes while they are copied.
    call_site(256, caller);
    call_site(512, returns_one);
    SFSE::Trampoline trampoline("Default Trampoline");
    lend_memory(trampoline);
    std::atomic<int> running = 0;
    std::atomic<int> redirected_seen = 0;
    std::atomic<bool> stop = false;
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t) {
      threads.emplace_back([&] {
        // Counted before the first call; the main thread waits for all four, so that the redirect
        // happens while they are looping.
        ++running;
        bool seen = false;
        while (!stop.load()) {
          // A call that reached the slot too early would run into INT3, and the unhandled
          // breakpoint would bring down the test process.
          const int result = call();
          if (result == 2 && !seen) {
            // Each thread counts itself once, however often it gets 2, so the count can be
            // compared with thread_count.
            seen = true;
            ++redirected_seen;
          }
        }
      });
    }
    while (running.load() < thread_count) std::this_thread::yield();
    trampoline.redirect_5call(address_of(page_ + 256), reinterpret_cast<std::uintptr_t>(&returns_two));
    while (redirected_seen.load() < thread_count) std::this_thread::yield();
    // Set only after every thread has got a 2, so each has run through the finished slot before it
    // leaves its loop.
    stop = true;
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(call(), 2) << "round " << round;
  }
}

TEST(BranchDisplacement, ReachesExactlyTheSigned32BitRange) {
  const std::uintptr_t source = 0x0000000140001000;
  const std::uintptr_t end = source + 5;
  struct Case {
    std::uintptr_t target;
    std::optional<std::int32_t> displacement;
  };
  // The rows pair the last target in reach with the first beyond it: 2^31 - 1 ahead fits and 2^31
  // does not; 2^31 behind fits and one byte more does not. Distances count from the end of the
  // five-byte instruction.
  for (const Case& c :
       {Case{end + 0x7FFFFFFF, 0x7FFFFFFF}, Case{end + 0x80000000, std::nullopt}, Case{end - 0x80000000, INT32_MIN},
        Case{end - 0x80000001, std::nullopt}, Case{end, 0}, Case{end - 1, -1}}) {
    EXPECT_EQ(SFSE::detail::branch_displacement(source, c.target), c.displacement) << std::hex << c.target;
  }
}

TEST(SearchBounds, RunTwoGibEachWayRoundedInwardAndStopAtTheEndsOfTheAddressSpace) {
  struct Case {
    std::uintptr_t centre;
    std::uint64_t granularity;
    std::uintptr_t lower;
    std::uintptr_t upper;
  };
  // First row: 0x140123456 - 0x80000000 = 0xC0123456 rounds up to 0xC0130000, and 0x1C0123456
  // rounds down to 0x1C0120000. A centre below 2 GiB gets 0 as its lower bound instead of
  // wrapping. At the top, 0xFFFFFFFF7FFFFFFE still has its upper bound rounded, but one address
  // further on the bound is the last address itself, not rounded. A granularity of 0 gives an
  // empty range.
  const Case cases[] = {
      {0x0000000140123456, 0x10000, 0x00000000C0130000, 0x00000001C0120000},
      {0x0000000140120000, 0x10000, 0x00000000C0120000, 0x00000001C0120000},
      {0x7FFFFFFF, 0x10000, 0, 0xFFFF0000},
      {0x80000000, 0x10000, 0, 0x100000000},
      {0xFFFFFFFF7FFFFFFE, 0x10000, 0xFFFFFFFF00000000, 0xFFFFFFFFFFFF0000},
      {0xFFFFFFFF7FFFFFFF, 0x10000, 0xFFFFFFFF00000000, 0xFFFFFFFFFFFFFFFF},
      {0x0000000140123456, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const auto bounds = SFSE::detail::search_bounds(c.centre, c.granularity);
    EXPECT_EQ(bounds.lower, c.lower) << std::hex << c.centre;
    EXPECT_EQ(bounds.upper, c.upper) << std::hex << c.centre;
  }
}

TEST(CreatedMemory, LiesNearTheCodeAndIsFreedOnRelease) {
  const REL::Section& code = REL::Module::game().section(REL::Section::text_exec);
  const std::uintptr_t code_end = code.address + code.size;
  SFSE::Trampoline trampoline("Default Trampoline");
  trampoline.create(16);

  const std::uintptr_t memory = address_of(trampoline.data());
  SYSTEM_INFO system{};
  ::GetSystemInfo(&system);
  // VirtualAlloc places new reservations at multiples of this, which is larger than a page, so
  // only such addresses can be candidates.
  const std::uintptr_t granularity = system.dwAllocationGranularity;
  EXPECT_EQ(memory % granularity, 0u);
  EXPECT_GE(memory, code_end - two_gib);
  EXPECT_LT(memory, code_end + two_gib);
  // It is the lowest such place: no free region between 2 GiB below the code's
  // end and the memory has room for 16 bytes at an allocation boundary.
  for (std::uintptr_t cursor = (code_end - two_gib + granularity - 1) / granularity * granularity; cursor < memory;) {
    const MEMORY_BASIC_INFORMATION region = region_of(reinterpret_cast<const void*>(cursor));
    const auto base = address_of(region.BaseAddress);
    const std::uintptr_t end = base + region.RegionSize;
    // A free region may begin between two boundaries: with a granularity of 0x10000, a base of
    // 0x12000 gives 0x20000 as the first usable address.
    const std::uintptr_t aligned = (base + granularity - 1) / granularity * granularity;
    // `aligned < end` has to come before the subtraction, which is unsigned and would wrap for a
    // region that ends before its first boundary.
    EXPECT_FALSE(region.State == MEM_FREE && aligned < end && end - aligned >= 16 && aligned < memory)
        << std::hex << "free at 0x" << aligned << ", memory at 0x" << memory;
    cursor = end;
  }
  EXPECT_EQ(region_of(trampoline.data()).Protect, static_cast<DWORD>(PAGE_EXECUTE_READWRITE));
  EXPECT_EQ(read(trampoline.data(), 16), bytes(16, 0xCC));

  // Kept aside because data() is null after the release.
  const void* held = trampoline.data();
  trampoline.release_memory();
  EXPECT_EQ(trampoline.data(), nullptr);
  EXPECT_EQ(region_of(held).State, static_cast<DWORD>(MEM_FREE));
}

// A free region of exactly the size asked for, at an allocation boundary, has
// room: the search takes the first one it meets.
TEST(CreatedMemory, AFreeRegionOfExactlyTheSizeAskedForIsTheFirstFit) {
  SYSTEM_INFO system{};
  ::GetSystemInfo(&system);
  const std::uintptr_t granularity = system.dwAllocationGranularity;
  // Three granules reserved, then the middle one given back: a hole of one
  // granule between two reservations.
  void* const three = ::VirtualAlloc(nullptr, 3 * granularity, MEM_RESERVE, PAGE_NOACCESS);
  ASSERT_NE(three, nullptr);
  const std::uintptr_t hole = address_of(three) + granularity;
  // MEM_RELEASE gives back a whole reservation and not a part of it, so the hole is made by
  // freeing all three granules and reserving the outer two again.
  ASSERT_TRUE(::VirtualFree(three, 0, MEM_RELEASE));
  void* const below =
      ::VirtualAlloc(reinterpret_cast<void*>(hole - granularity), granularity, MEM_RESERVE, PAGE_NOACCESS);
  void* const above =
      ::VirtualAlloc(reinterpret_cast<void*>(hole + granularity), granularity, MEM_RESERVE, PAGE_NOACCESS);
  ASSERT_NE(below, nullptr);
  ASSERT_NE(above, nullptr);
  const MEMORY_BASIC_INFORMATION free_region = region_of(reinterpret_cast<const void*>(hole));
  ASSERT_EQ(free_region.State, static_cast<DWORD>(MEM_FREE));
  // Makes sure nothing else moved in and that the hole is exactly one granule; otherwise the
  // result below would prove nothing.
  ASSERT_EQ(free_region.RegionSize, granularity);

  // The search begins 2 GiB below the address it is given: at the hole.
  void* const memory = SFSE::Trampoline::do_create(granularity, hole + two_gib);
  // hole + 2 GiB - 2 GiB is the hole, already on a boundary, so rounding up does not move the
  // start past it.
  EXPECT_EQ(address_of(memory), hole);
  if (memory != nullptr) ::VirtualFree(memory, 0, MEM_RELEASE);
  ::VirtualFree(below, 0, MEM_RELEASE);
  ::VirtualFree(above, 0, MEM_RELEASE);
}

TEST_F(Redirect, LentMemoryIsNeverGivenBack) {
  // A whole allocation of its own, which VirtualFree could give back.
  auto* lent =
      static_cast<std::uint8_t*>(::VirtualAlloc(nullptr, 16, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE));
  ASSERT_NE(lent, nullptr);
  {
    SFSE::Trampoline trampoline("Default Trampoline");
    trampoline.adopt(lent, 16, {});
    trampoline.release_memory();
    EXPECT_EQ(trampoline.capacity(), 0u);
    EXPECT_EQ(region_of(lent).State, static_cast<DWORD>(MEM_COMMIT));
    // Lent a second time so that the destructor, too, meets memory it does not own.
    trampoline.adopt(lent, 16, {});
  }  // destroyed holding lent memory
  EXPECT_EQ(region_of(lent).State, static_cast<DWORD>(MEM_COMMIT));
  // Reading the bytes also shows that the memory is still accessible.
  EXPECT_EQ(read(lent, 16), bytes(16, 0xCC));
  ::VirtualFree(lent, 0, MEM_RELEASE);
}

TEST_F(Redirect, ReleasedMemoryTakesItsSlotsAlong) {
  SFSE::Trampoline trampoline("Default Trampoline");
  lend_memory(trampoline);
  const auto site = call_site(0, {0xE8, 0, 0, 0, 0});
  trampoline.redirect_5call(site, 0x1234);
  trampoline.release_memory();
  // Different memory from the first time, so that the displacement tells a new slot from a
  // remembered one.
  trampoline.adopt(page_ + 3072, 16, {});
  trampoline.redirect_5call(site, 0x1234);
  // The new slot, at offset 3072 (3072 - 5 = 0xBFB), not the forgotten one at 2048.
  EXPECT_EQ(read(page_, 5), (bytes{0xE8, 0xFB, 0x0B, 0x00, 0x00}));
  EXPECT_EQ(read(page_ + 3072, 14), absolute_jump(0x1234));
  EXPECT_EQ(trampoline.used(), 14u);
}

// In a death test's child process: boxes are recorded on standard error.
void record_boxes() { record_message_boxes(own_module(), stderr, plugin_log_path("")); }

TEST(TrampolineDeathTest, RequestsItCannotServeEndTheGame) {
  // Static, so the lambdas can use these without capturing them.
  static std::uint8_t call_site[5] = {0xE8, 0, 0, 0, 0};
  static std::uint8_t memory[16];
  const auto site = address_of(call_site);
  // Two destinations need 2 * 14 = 28 bytes, and only 16 are lent, so the second redirect has to
  // fail.
  const auto second_destination = [site] {
    record_boxes();
    SFSE::Trampoline trampoline("Default Trampoline");
    trampoline.adopt(memory, 16, {});
    trampoline.redirect_5call(site, 0x1000);
    trampoline.redirect_5call(site, 0x2000);
  };
  // The pattern is matched against the child's standard error, which is why each case calls
  // record_boxes first.
  EXPECT_EXIT(second_destination(), testing::ExitedWithCode(1), "Failed to handle allocation request");
  // No memory was lent or created, so even the first slot has no room.
  const auto nothing_reserved = [site] {
    record_boxes();
    SFSE::Trampoline("Default Trampoline").redirect_5call(site, 0x1000);
  };
  EXPECT_EXIT(nothing_reserved(), testing::ExitedWithCode(1), "Failed to handle allocation request");
  const auto out_of_reach = [] {
    record_boxes();
    SFSE::Trampoline trampoline("Default Trampoline");
    trampoline.adopt(memory, 16, {});
    // From the end of this branch back to the start of the memory is 2^31 + 5 bytes, five more
    // than a displacement can hold.
    trampoline.write_5branch(address_of(memory) + two_gib, 0x1000, 0xE8);  // checked before anything is written
  };
  EXPECT_EXIT(out_of_reach(), testing::ExitedWithCode(1), "displacement is out of range");
  const auto zero_size = [] {
    record_boxes();
    SFSE::Trampoline("Default Trampoline").create(0);
  };
  EXPECT_EXIT(zero_size(), testing::ExitedWithCode(1), "cannot create a trampoline with a zero size");
}

}  // namespace
