// What the test programs take for a start that Wine refused, and so make again:
// only its loader's own lines, never a run of the program's own.

#include <gtest/gtest.h>

#include "Process.h"

namespace {

TEST(Process, OnlyALoaderLineAloneIsAStartWineRefused) {
  struct Case {
    const char* output;
    bool refused;
  };
  const Case cases[] = {
      {"wine: failed to map the shared user data: c0000018\n", true},
      {"wine: could not load kernel32.dll, status c0000135\r\n\r\n", true},
      // The program ran: a crash of its own, or a line of its own before the loader's.
      {"wine: Unhandled page fault on read access to 0000000000000000 at address 0000000140001000\n", false},
      {"host: loading Velstrand.dll\nwine: failed to map the shared user data: c0000018\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(refused_by_wine({.exit_code = 1, .output = c.output}), c.refused);
  }
}

}  // namespace
