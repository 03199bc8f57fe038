// The address library tool as mod authors use it: IDs and offsets are read as
// written, and a malformed number is an error that names the text and its line.

#include <gtest/gtest.h>

#include <fstream>

#include "Encoder.h"
#include "PluginRun.h"

namespace {

// The tool's exit code for text it can't read as a number or a line; an ID that is well formed but
// absent from the library gives 1 instead.
constexpr unsigned long usage_error = 2;

ProcessResult addrlib_tool(const std::vector<std::wstring>& arguments) {
  return run_process(binary_folder() / "addrlib.exe", arguments);
}

// Each call gets its own fresh folder, and a failed write is only recorded, so the test still goes
// on with the returned path.
std::filesystem::path library_with(const std::vector<addrlib::Entry>& entries) {
  const auto file = fresh_game_folder() / "library.bin";
  EXPECT_TRUE(addrlib::write_file(file, addrlib::encode({.version = {1, 7, 23, 0}, .name = "t"}, entries)));
  return file;
}

TEST(AddrlibTool, LooksUpDecimalIdsAndRefusesAnythingElse) {
  // ID 8 is there to catch an octal reading: 010 taken as octal would be 8 and print 0x80, while
  // decimal 10 prints 0x100. UINT64_MAX is the largest ID that fits.
  const auto file = library_with({{8, 0x80}, {10, 0x100}, {UINT64_MAX, 0x200}});
  const auto found = addrlib_tool({L"lookup", file.wstring(), L"010", L"18446744073709551615", L"9"});
  EXPECT_EQ(found.exit_code, 1u) << found.output;  // 9 isn't there
  EXPECT_EQ(found.output, "10: 0x100\r\n18446744073709551615: 0x200\r\n9: not found\r\n");

  // The valid 10 comes before each bad ID, yet the expected output has no line for it: the
  // arguments are all checked before a result is printed. 18446744073709551616 is 2^64, one more
  // than an ID can hold.
  for (const wchar_t* id : {L"-1", L"0x8", L"+8", L" 8", L"8 ", L"", L"18446744073709551616", L"1e3"}) {
    const auto run = addrlib_tool({L"lookup", file.wstring(), L"10", id});
    EXPECT_EQ(run.exit_code, usage_error) << run.output;
    const std::string text = std::filesystem::path(id).string();
    EXPECT_EQ(run.output, "addrlib: not an ID (decimal digits): \"" + text + "\"\r\n") << text;
  }
}

TEST(AddrlibTool, EncodesDecimalOrHexOffsetsAndNamesTheLineOfABadOne) {
  const auto folder = fresh_game_folder();
  struct Case {
    std::string csv;
    unsigned long exit_code;
    std::string output;  // of the encode, or of a lookup of IDs 10 and 11 after it
  };
  const Case cases[] = {
      {"# id,offset\r\n010,0x1F\r\n\r\n11,012\r\n", 0, "10: 0x1F\r\n11: 0xC\r\n"},
      {"10,16\n-1,5\n", usage_error, "addrlib: in.csv:2: not an ID (decimal digits): \"-1\"\r\n"},
      {"10,16\n11,-1\n", usage_error, "addrlib: in.csv:2: not an offset (decimal, or 0x and hex digits): \"-1\"\r\n"},
      {"10,0X1F\n", usage_error, "addrlib: in.csv:1: not an offset (decimal, or 0x and hex digits): \"0X1F\"\r\n"},
      {"10,0x1f\n11,0xAbC\n", 0, "10: 0x1F\r\n11: 0xABC\r\n"},
      {"10,0x\n", usage_error, "addrlib: in.csv:1: not an offset (decimal, or 0x and hex digits): \"0x\"\r\n"},
      {"10,0x10 \n", usage_error, "addrlib: in.csv:1: not an offset (decimal, or 0x and hex digits): \"0x10 \"\r\n"},
      {"# x\n10 16\n", usage_error, "addrlib: in.csv:2: expected id,offset, got \"10 16\"\r\n"},
  };
  for (const Case& c : cases) {
    // The temporary stream closes at the end of this statement, so the tool finds the whole file.
    // Binary mode keeps the line ends as each case spells them.
    std::ofstream(folder / "in.csv", std::ios::binary) << c.csv;
    const auto encoded = run_process(binary_folder() / "addrlib.exe", {L"encode", L"in.csv", L"out.bin"}, folder);
    EXPECT_EQ(encoded.exit_code, c.exit_code) << c.csv << "\n" << encoded.output;
    if (c.exit_code != 0) {
      EXPECT_EQ(encoded.output, c.output) << c.csv;
      // A refused file has nothing to look up, and out.bin could still be the one an earlier case
      // wrote.
      continue;
    }
    const auto looked_up = run_process(binary_folder() / "addrlib.exe", {L"lookup", L"out.bin", L"10", L"11"}, folder);
    EXPECT_EQ(looked_up.output, c.output) << c.csv;
  }
}

}  // namespace
