#include <gtest/gtest.h>

#include <fmt/format.h>

#include "SFSE/Logger.h"

namespace {

// Counts how often the formatter was asked to print it.
struct FormatCounter {
  int* formatted;
};

}  // namespace

template <>
struct fmt::formatter<FormatCounter> {
  constexpr auto parse(format_parse_context& context) { return context.begin(); }
  auto format(const FormatCounter& counter, format_context& context) const {
    ++*counter.formatted;
    return fmt::format_to(context.out(), "counted");
  }
};

namespace {

// The process's logger here is the logging library's initial one, at level info.
TEST(Log, RecordsBelowInfoAreDroppedWithoutFormatting) {
  int formatted = 0;
  SFSE::log::write(SFSE::log::level::trace, "{}", FormatCounter{&formatted});
  SFSE::log::write(SFSE::log::level::debug, "{}", FormatCounter{&formatted});
  EXPECT_EQ(formatted, 0);
  SFSE::log::write(SFSE::log::level::info, "{}", FormatCounter{&formatted});
  EXPECT_EQ(formatted, 1);
}

TEST(Log, AFormatErrorIsHandledInsideTheLoggerAndTheCallerGoesOn) {
  testing::internal::CaptureStderr();
  SFSE::log::write(SFSE::log::level::err, fmt::runtime("an undoubled { brace"));
  const std::string reported = testing::internal::GetCapturedStderr();
  EXPECT_NE(reported.find("LOG ERROR"), std::string::npos) << reported;
}

}  // namespace
