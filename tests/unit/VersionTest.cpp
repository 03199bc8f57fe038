/*
 * Pins down the text and packed forms of REL::Version, including the limits of each packed field.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "REL/Version.h"

namespace {

TEST(Version, TextFormWithEitherSeparator) {
  const REL::Version version(1, 7, 23, 0);
  EXPECT_EQ(version.string("."), "1.7.23.0");
  EXPECT_EQ(version.string("-"), "1-7-23-0");
  // Text keeps parts that the packed form has no room for, such as a major number of 65535.
  EXPECT_EQ(REL::Version(65535, 0, 4095, 15).string("."), "65535.0.4095.15");
  EXPECT_EQ(REL::Version().string("."), "0.0.0.0");
}

TEST(Version, FormatsAsDottedTextWithStringSpecifications) {
  const REL::Version version(1, 7, 23, 0);
  EXPECT_EQ(fmt::format("{}", version), "1.7.23.0");
  EXPECT_EQ(fmt::format("{:>10}", version), "  1.7.23.0");
  EXPECT_EQ(fmt::format("{:<10}|", version), "1.7.23.0  |");
  EXPECT_EQ(fmt::format("{} v{}", "Velstrand", REL::Version(4, 1, 0, 0)), "Velstrand v4.1.0.0");
}

TEST(Version, PackAndUnpack) {
  EXPECT_EQ(REL::Version(4, 1, 0, 0).pack(), 0x04010000u);
  // Packed fields take 8, 8, 12 and 4 bits from the top: 1, 7, 23 (0x017) and 0 give 0x01070170.
  // That is why 255, 255, 4095 and 15 are the largest parts that survive the round trip.
  EXPECT_EQ(REL::Version(1, 7, 23, 0).pack(), 0x01070170u);
  EXPECT_EQ(REL::Version::unpack(0x01070170u), REL::Version(1, 7, 23, 0));
  EXPECT_EQ(REL::Version::unpack(0xFFFFFFFFu), REL::Version(255, 255, 4095, 15));
  EXPECT_EQ(REL::Version::unpack(REL::Version(255, 255, 4095, 15).pack()), REL::Version(255, 255, 4095, 15));
  EXPECT_NE(REL::Version(1, 7, 23, 0), REL::Version(1, 7, 23, 1));
}

}  // namespace
