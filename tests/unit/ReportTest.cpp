/*
 * Checks a fatal report from its text to the end of the process. The shortening of the compiled
 * source path and the joining of path, line and message are tested directly as functions. The
 * whole report ends the process, so it runs in death tests, where message boxes are recorded on
 * standard error for EXPECT_EXIT to match.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "KnownPaths.h"
#include "MessageBoxRecorder.h"
#include "SFSE/Logger.h"
#include "SFSE/Report.h"
#include "win32.h"

namespace {

struct PathCase {
  const char* compiled;
  const char* shown;
};

class ShownSourcePath : public testing::TestWithParam<PathCase> {};

TEST_P(ShownSourcePath, KeepsWhatFollowsTheFirstSrcOrIncludeComponent) {
  EXPECT_EQ(SFSE::detail::shown_source_path(GetParam().compiled), GetParam().shown);
}

// Only a whole component spelled exactly src or include counts, so Src, mysrc and include2 do not.
// The first one wins: C:/w/src/a/include/b gives a/include/b. Without one the full path stays,
// with forward slashes.
INSTANTIATE_TEST_SUITE_P(
    Paths, ShownSourcePath,
    testing::Values(PathCase{R"(C:\work\lib\src\REL\loader)", "REL/loader"}, PathCase{R"(C:\work\src\main)", "main"},
                    PathCase{R"(C:\work\lib\loader)", "C:/work/lib/loader"},
                    PathCase{"C:/w/src/a/include/b", "a/include/b"},
                    PathCase{R"(C:\w\include\SFSE\API.h)", "SFSE/API.h"}, PathCase{R"(C:\w\Src\x)", "C:/w/Src/x"},
                    PathCase{R"(C:\w\source\x)", "C:/w/source/x"}, PathCase{R"(C:\w\mysrc\x)", "C:/w/mysrc/x"},
                    PathCase{R"(C:\w\include2\x)", "C:/w/include2/x"}, PathCase{R"(src\x\y.cpp)", "x/y.cpp"},
                    PathCase{R"(C:\work\lib\tools\..\src\x)", "x"}, PathCase{R"(C:\work\.\lib\\src\x)", "x"},
                    PathCase{R"(C:\work\src\)", ""}, PathCase{"/work/main/src/SFSE/API.cpp", "SFSE/API.cpp"},
                    // Checkouts under folders of any characters, in UTF-8 as the compiler records them.
                    PathCase{R"(C:\Users\jörg\src\REL\ID.cpp)", "REL/ID.cpp"},
                    PathCase{R"(D:\Игры\velstrand\include\SFSE\API.h)", "SFSE/API.h"},
                    PathCase{R"(C:\ゲーム\lib\x.cpp)", "C:/ゲーム/lib/x.cpp"},
                    PathCase{"/home/zoë/src/ünï/src/x.cpp", "ünï/src/x.cpp"}));

TEST(FatalReportText, FormatsPathLineAndMessageWithBracesUnchanged) {
  EXPECT_EQ(SFSE::detail::fatal_report_text(R"(C:\w\src\REL\ID.cpp)", 42, "unhandled type"),
            L"REL/ID.cpp(42): unhandled type");
  EXPECT_EQ(SFSE::detail::fatal_report_text(R"(C:\w\src\a.cpp)", 7, ""), L"a.cpp(7): ");
  // The message must be inserted as plain text; used as a format string, these braces would be
  // parsed.
  EXPECT_EQ(SFSE::detail::fatal_report_text(R"(C:\w\src\a.cpp)", 7, "{} {:x} }{"), L"a.cpp(7): {} {:x} }{");
  // The largest 32-bit line number, which would come out as -1 if it were treated as signed.
  EXPECT_EQ(SFSE::detail::fatal_report_text(R"(C:\w\src\a.cpp)", 4294967295u, "m"), L"a.cpp(4294967295): m");
}

// A fatal report in a child process: its box is recorded on standard error.
// (Death-test patterns use GoogleTest's simple regular expressions on Windows.)
void report_after_log_setup(const char* message) {
  SFSE::log::setup();
  record_message_boxes(own_module(), stderr, plugin_log_path(""));
  // An earlier line in the log, so that the tail expected by the test has to be the report's own
  // line and not just the first one written.
  SFSE::log::write(SFSE::log::level::info, "before the report");
  SFSE::report_fatal(message);
}

// The tail in the box record already holds the critical line, which proves that it was written
// before the box opened. \S* covers the checkout folder, so the match needs a path without spaces.
TEST(FatalReportDeathTest, LogsCriticalLineBeforeTheBoxThenExitsWithOne) {
  EXPECT_EXIT(report_after_log_setup("braces {} stay {0}"), testing::ExitedWithCode(1),
              "messagebox: type=0 caption=core_tests\\.exe\n"
              "messagebox: text=\\S*/tests/unit/ReportTest\\.cpp\\(\\d+\\): braces \\{\\} stay \\{0\\}\n"
              "messagebox: log tail=\\[\\d+:\\d+:\\d+\\.\\d+\\] \\[ *\\d+ *\\] \\[C\\] braces \\{\\} stay \\{0\\}\n");
}

TEST(FatalReportDeathTest, BeforeTheLogStartsTheCriticalLineGoesToTheConsole) {
  const auto report = [] {
    record_message_boxes(own_module(), stderr, "");
    SFSE::report_fatal("early failure");
  };
  EXPECT_EXIT(report(), testing::ExitedWithCode(1),
              "messagebox: text=\\S*/tests/unit/ReportTest\\.cpp\\(\\d+\\): early failure");
}

}  // namespace
