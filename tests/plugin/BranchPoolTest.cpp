// The host's branch pool, where the plug-in's trampoline slot lies: just below the
// game's image as the script extender lends it, or above it, where a pool may lie
// too. The exit call reaches the slot backwards or forwards, and the quit is fixed
// either way.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include "GameRun.h"

namespace {

// What the host's "host: branch pool at ..." line says.
struct PoolPlace {
  unsigned long long pool_start = 0;
  unsigned long long pool_end = 0;
  unsigned long long image_start = 0;
  unsigned long long image_end = 0;
};

std::optional<PoolPlace> pool_place(const ProcessResult& run) {
  const auto lines = run.lines_starting_with("host: branch pool at ");
  PoolPlace place;
  if (lines.size() != 1 ||
      std::sscanf(lines[0].c_str(), "host: branch pool at 0x%llx to 0x%llx, the game's image at 0x%llx to 0x%llx",
                  &place.pool_start, &place.pool_end, &place.image_start, &place.image_end) != 4) {
    return std::nullopt;
  }
  return place;
}

TEST(BranchPool, LiesBelowTheGameByDefaultOrAboveItAndTheQuitIsFixedFromEither) {
  constexpr unsigned long long gib = 1ull << 30;
  struct Case {
    const char* what;
    std::vector<std::wstring> flags;
    bool above;
    std::size_t quits = 1;
  };
  const Case cases[] = {
      {"below, as the script extender lends it", {}, false},
      {"below, the Steam build, messages from three threads", {L"--steam", L"--message-threads", L"3"}, false},
      {"above", {L"--branch-pool-above"}, true},
      {"above, the Steam build, two quits", {L"--branch-pool-above", L"--steam", L"--quits", L"2"}, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto flags = c.flags;
    flags.insert(flags.end(), {L"--dump-patch-sites", L"--quit-after", L"0"});
    const auto run = run_with_plugin(flags);
    EXPECT_EQ(run.exit_code, 0u) << run.output;
    expect_fixed_quits(run, c.quits);

    const auto place = pool_place(run);
    ASSERT_TRUE(place.has_value()) << run.output;
    EXPECT_EQ(place->pool_end - place->pool_start, 64u * 1024) << run.output;
    if (c.above) {
      EXPECT_GE(place->pool_start, place->image_start + 16 * 1024 * 1024) << run.output;
      EXPECT_LE(place->pool_end, place->image_start + gib + 64 * 1024) << run.output;
    } else {
      EXPECT_LE(place->pool_end, place->image_start) << run.output;
      EXPECT_LE(place->image_start - place->pool_start, gib) << run.output;
    }

    // The one slot is the pool's first 16 bytes, and the exit call reaches it
    // with a displacement of the pool's side.
    const auto granted = run.lines_starting_with("host: branch_pool_allocate handle=1 size=16 -> granted ");
    ASSERT_EQ(granted.size(), 1u) << run.output;
    char start[32];
    std::snprintf(start, sizeof(start), "0x%016llX", place->pool_start);
    EXPECT_EQ(granted[0].substr(granted[0].rfind(' ') + 1), start);
    const PatchSites after = patch_sites(run, "after");
    EXPECT_EQ(after.exit_call_target, start) << run.output;
    ASSERT_EQ(after.exit_call.size(), 5u) << run.output;
    EXPECT_EQ(after.exit_call[0], 0xE8);
    std::int32_t displacement = 0;
    std::memcpy(&displacement, after.exit_call.data() + 1, sizeof(displacement));
    EXPECT_EQ(displacement > 0, c.above) << displacement;
    EXPECT_EQ(head(after.slot, 6), jump_prefix);
    EXPECT_TRUE(after.slot_target.starts_with(plugin_code)) << after.slot_target;

    // One install, and no warning or error on the way.
    std::size_t installed = 0;
    for (const LogRecord& record : read_log_records()) {
      EXPECT_NE(record.level, 'W') << record.message;
      EXPECT_NE(record.level, 'E') << record.message;
      installed += record.message == installed_line() ? 1 : 0;
    }
    EXPECT_EQ(installed, 1u) << run.output;
  }
}

}  // namespace
