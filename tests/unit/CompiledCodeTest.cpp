// The instruction reader on code real compilers wrote: every function of this
// program (clang) and of the system's DLLs (under Wine, gcc) that its function
// table lists for at least the bytes the quit fix replaces is judged as the
// quit handler would be, from the point of view of its own image. Compiled code
// never sends control out of its image through values its own bytes build.

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "ControlFlow.h"
#include "ImageCodeSpace.h"
#include "REL/FunctionTable.h"
#include "REL/Module.h"
#include "win32.h"

namespace {

constexpr std::size_t replaced_length = 41;
constexpr std::uint8_t chained_info_flag = 4;  // UNW_FLAG_CHAININFO

struct Judged {
  std::size_t functions = 0;
  std::string refused;  // one line per function judged otherwise than ordinary
};

Judged judge_every_function(HMODULE module) {
  const auto base = reinterpret_cast<std::uint64_t>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(module);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + static_cast<std::uint64_t>(dos->e_lfanew));
  const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXCEPTION];
  const auto* entries = reinterpret_cast<const RUNTIME_FUNCTION*>(base + directory.VirtualAddress);
  const std::size_t count = directory.Size / sizeof(RUNTIME_FUNCTION);
  const ImageCodeSpace space(REL::Module::lookup(base));

  Judged judged;
  std::ostringstream refused;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t begin = base + entries[i].BeginAddress;
    const auto* unwind = reinterpret_cast<const std::uint8_t*>(base + entries[i].UnwindData);
    const auto coverage = REL::function_coverage(begin, replaced_length);
    if (((unwind[0] >> 3) & chained_info_flag) != 0 || !coverage || coverage->primary.begin != begin ||
        coverage->covered < replaced_length) {
      continue;  // not a function's start, or too short to be patched
    }
    ++judged.functions;
    const EntryFinding finding = judge_entry(space, begin, replaced_length);
    if (finding.kind != EntryFinding::Kind::ordinary) {
      refused << "  +0x" << std::hex << entries[i].BeginAddress << ": kind " << static_cast<int>(finding.kind)
              << " at +0x" << (finding.at - base) << " " << finding.mnemonic << "\n";
    }
  }
  judged.refused = refused.str();
  return judged;
}

TEST(CompiledCode, EveryFunctionOfThisProgramAndTheSystemsDllsIsOrdinary) {
  const wchar_t* const modules[] = {nullptr,       L"ntdll.dll",  L"kernelbase.dll", L"kernel32.dll",
                                    L"msvcrt.dll", L"user32.dll", L"ucrtbase.dll"};
  for (const wchar_t* name : modules) {
    const HMODULE module = name == nullptr ? ::GetModuleHandleW(nullptr) : ::LoadLibraryW(name);
    ASSERT_NE(module, nullptr);
    const Judged judged = judge_every_function(module);
    const std::wstring shown = name == nullptr ? L"core_tests.exe" : name;
    EXPECT_GT(judged.functions, 100u) << std::string(shown.begin(), shown.end());
    EXPECT_EQ(judged.refused, "") << std::string(shown.begin(), shown.end()) << ": of " << judged.functions;
  }
}

}  // namespace
