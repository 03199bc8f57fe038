#include <gtest/gtest.h>

#include "SFSE/API.h"

namespace {

// This program never runs the handshake, so the context keeps its initial values.
TEST(HostContext, BeforeTheHandshakeEverythingHasItsInitialValue) {
  EXPECT_EQ(SFSE::plugin_handle(), 0xFFFFFFFFu);
  EXPECT_EQ(SFSE::messaging_interface(), nullptr);
  EXPECT_EQ(SFSE::trampoline_interface(), nullptr);
  EXPECT_TRUE(SFSE::plugin_name().empty());
  EXPECT_EQ(SFSE::plugin_version(), REL::Version());
  EXPECT_FALSE(SFSE::detail::HostContext::instance().initialised);
}

}  // namespace
