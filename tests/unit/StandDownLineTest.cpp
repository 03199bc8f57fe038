// The reasons of a quit fix that stands down: the words each one puts in the
// player's log, and that every reason reads back from its words, whatever its
// values (a module name with spaces and other scripts, a mnemonic, big addresses).

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "StandDown.h"
#include "StandDownLine.h"

namespace {

using Why = StandDown::Why;

// One reason and the exact words it must produce. The same text is then read back, so each field
// set in the reason has to be recoverable from its words and from the site.
struct Case {
  StandDown reason;
  const char* text;
};

// What at, from and to mean depends on the reason. For outside_image they are an address and the
// image's bounds; for short_function, at is the function's length and to the number of bytes
// replaced. For call_past_function_end the call runs from 171 to 176, one opcode byte and four of
// displacement, while the function ends at 173. Addresses are written in hexadecimal, offsets and
// lengths in decimal. One module is named "a.dll, which no module holds", which ends like the text
// of leads_to_no_module and must still be read as a name.
const Case cases[] = {
    {{.why = Why::outside_image, .site = FixSite::exit_call, .at = 0x13FFFFF60, .from = 0x140000000, .to = 0x1401F3000},
     "its function's address 0x13FFFFF60 lies outside the game's image (0x140000000 to 0x1401F3000)"},
    {{.why = Why::outside_image, .site = FixSite::main_variable, .at = 0xFFFFFFFFFFFFFFF8, .from = 1, .to = 2},
     "its address 0xFFFFFFFFFFFFFFF8 lies outside the game's image (0x1 to 0x2)"},
    {{.why = Why::past_image_end,
      .site = FixSite::quit_handler,
      .at = 0x14023CFE0,
      .from = 0x140000000,
      .to = 0x14023D000},
     "its address 0x14023CFE0 lies in the game's image (0x140000000 to 0x14023D000), but the bytes the fix relies on "
     "from there run past its end"},
    {{.why = Why::overlaps, .site = FixSite::main_variable, .other = FixSite::console_variable},
     "it overlaps the game's console variable (ID 879277)"},
    {{.why = Why::overlaps, .site = FixSite::console_print, .other = FixSite::exit_call},
     "it overlaps the game's exit call (ID 149084 + 171)"},
    {{.why = Why::no_function}, "the game's function table has no function that starts there"},
    {{.why = Why::short_function, .at = 34, .to = 41}, "its function is 34 bytes long, the fix replaces 41"},
    {{.why = Why::call_past_function_end, .site = FixSite::exit_call, .at = 173, .from = 171, .to = 176},
     "its function ends at +173, before the end of the call at +171, which ends at +176"},
    {{.why = Why::undecodable, .at = 12}, "its code at +12 does not decode as an instruction"},
    {{.why = Why::inside_instruction, .site = FixSite::exit_call, .at = 171, .from = 169, .to = 179},
     "+171 lies inside an instruction, which runs from +169 to +179"},
    {{.why = Why::no_call, .site = FixSite::exit_call}, "no call instruction (E8) there"},
    {{.why = Why::call_target_outside_code, .site = FixSite::exit_call, .at = 0x140001ABC},
     "the call's target 0x140001ABC lies outside the game's code"},
    {{.why = Why::begins_with_transfer, .detail = "jmp"},
     "it begins with jmp, and no function of the game begins with a jump, call, return or trap"},
    {{.why = Why::leads_into_module, .transfer = TransferKind::jump, .module = "Quick Quit (2) – äöü 日本.dll"},
     "another module changed it: its jump leads into Quick Quit (2) – äöü 日本.dll"},
    {{.why = Why::leads_into_module,
      .site = FixSite::exit_call,
      .transfer = TransferKind::call,
      .module = "a.dll, which no module holds"},
     "another module changed it: its call leads into a.dll, which no module holds"},
    {{.why = Why::leads_to_no_module, .at = 0x13FFF0000, .transfer = TransferKind::call},
     "another module changed it: its call leads to 0x13FFF0000, which no module holds"},
    {{.why = Why::reads_outside_image, .at = 0x7FF600001000, .transfer = TransferKind::jump},
     "another module changed it: its jump reads its destination at 0x7FF600001000, outside the game's image"},
    {{.why = Why::outside_code_section, .site = FixSite::console_print},
     "it lies in no executable section of the game's image"},
    {{.why = Why::misaligned, .site = FixSite::main_variable, .at = 0x140100004},
     "its address 0x140100004 is not 8-byte aligned"},
    {{.why = Why::outside_data_section, .site = FixSite::console_variable},
     "it lies in no writable data section of the game's image"},
    {{.why = Why::trap_in_straight_line, .at = 8, .detail = "ud2"},
     "its code at +8 is ud2, reached from its start before any call or branch: a breakpoint another module set, or "
     "no code at all"},
    {{.why = Why::trap_at_call, .site = FixSite::exit_call, .detail = "int3"},
     "it holds int3 where the call should begin: a breakpoint another module set"},
    {{.why = Why::leads_to_game_data, .at = 0x1401A2B40, .transfer = TransferKind::jump},
     "another module changed it: its jump leads to 0x1401A2B40, in the game's data"},
    {{.why = Why::changed_meanwhile}, "another thread changed it while the fix was being written"},
};

TEST(StandDownLine, EachReasonSaysWhatItFoundAndReadsBackWhole) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(reason_text(c.reason), c.text);
    // The site is handed to the reader separately, because texts such as "no call instruction (E8)
    // there" don't say which place they are about.
    const auto read = read_reason(reason_text(c.reason), c.reason.site);
    ASSERT_TRUE(read.has_value());
    // Compares the whole reason, so fields a case leaves at their defaults must come back as
    // defaults too.
    EXPECT_TRUE(*read == c.reason);
  }
}

// Walks the table of texts itself, so a reason added there is tried here even before it has a case
// above. Only why is set, which means that each text must also be written and read with default
// values in its other fields.
TEST(StandDownLine, EveryReasonOfAPlaceHasItsText) {
  for (const ReasonText& known : reason_texts) {
    const StandDown reason{.why = known.why};
    EXPECT_FALSE(reason_text(reason).empty()) << static_cast<int>(known.why);
    EXPECT_TRUE(read_reason(reason_text(reason), reason.site).has_value()) << reason_text(reason);
  }
}

// A module may be named like the line's own words: the line still reads back one way.
TEST(StandDownLine, AModuleNamedLikeTheLinesWordsReadsBackWhole) {
  // The first three names imitate the words that introduce the found bytes, in plural and
  // singular. A reader that cut the line at the first such words would end the module's name too
  // early. The second name even claims 3 bytes, the same count as the real ones, so the count
  // alone can't tell them apart.
  for (const char* module : {"x; the 16 bytes found there: AA.dll", "y; the 3 bytes found there: 01 02 03",
                             "z; the 1 byte found there: 00", "Velstrand ä (2).dll"}) {
    SCOPED_TRACE(module);
    // The bytes in found must agree with the "3 bytes" and "FF 25 00" written by hand into the
    // line below; change them together.
    const StandDown reason{.why = Why::leads_into_module,
                           .transfer = TransferKind::jump,
                           .module = module,
                           .found = std::vector<std::uint8_t>{0xFF, 0x25, 0x00}};
    // The message is a runtime format string, so its arguments are checked only when this runs,
    // and their order must follow its placeholders.
    const std::string line = fmt::format(fmt::runtime(code_mismatch_message), "quit handler", "110562", "1.14.74.0",
                                         reason_text(reason), "3 bytes", "FF 25 00");
    // Unlike read_reason, this gets no site, so it has to work everything out from the line.
    const auto read = read_stand_down(line);
    ASSERT_TRUE(read.has_value()) << line;
    EXPECT_EQ(read->reason, reason);
    // The version stands before the reason in the arguments, so this shows that the text around
    // the module's name was split correctly as well.
    EXPECT_EQ(read->game_version, "1.14.74.0");
  }
}

}  // namespace
