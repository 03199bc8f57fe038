// The instruction reader on code real compilers wrote: every function of this
// program (clang) and of the system's DLLs (under Wine, gcc), judged whole as
// the quit handler would be, from the point of view of its own image, and every
// `call rel32` its control flow reaches judged as the exit call would be.
// Compiled code never sends control out of its image through values its own
// bytes build. The one function it writes that the quit fix refuses is a trap
// stub: a trap ends its only path (a compiler's trap for undefined behaviour,
// moved out as cold code, or a fail-fast), so it never returns, as a quit
// handler does; those are counted apart.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "ControlFlow.h"
#include "FunctionParts.h"
#include "ImageCodeSpace.h"
#include "REL/Module.h"
#include "win32.h"

namespace {

constexpr std::size_t replaced_length = 41;

struct Judged {
  std::size_t functions = 0;
  std::size_t calls = 0;
  std::size_t trap_stubs = 0;
  std::string refused;  // one line per refusal
};

Judged judge_every_function(HMODULE module) {
  const auto base = reinterpret_cast<std::uint64_t>(module);
  const ImageCodeSpace space(REL::Module::lookup(base));
  const auto directory = exception_directory(space, base);
  Judged judged;
  if (!directory) {
    return judged;
  }
  std::ostringstream refused;
  const auto refuse = [&](std::uint64_t at, const StandDown& reason) {
    refused << "  +0x" << std::hex << (at - base) << ": " << reason_text(reason) << "\n";
  };
  for (const ImageFunction& function : image_functions(space, base, directory->rva, directory->size)) {
    if (function.parts.empty() || function.parts.front().begin != function.begin) {
      continue;
    }
    ++judged.functions;
    const bool patchable = function.parts.front().end - function.begin >= replaced_length;
    const auto reason = patchable ? judge_quit_handler(space, function.begin, function.parts, replaced_length)
                                  : judge_reached_code(space, function.begin, function.parts);
    if (reason && reason->why == StandDown::Why::trap_in_straight_line) {
      ++judged.trap_stubs;
    } else if (reason) {
      refuse(function.begin, *reason);
    }
    for (const std::uint64_t call : reached_calls(space, function.begin, function.parts)) {
      ++judged.calls;
      if (const auto call_reason = judge_exit_call(space, function.begin, call - function.begin)) {
        refuse(call, *call_reason);
      }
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
    const std::wstring wide = name == nullptr ? L"core_tests.exe" : name;
    const std::string shown(wide.begin(), wide.end());
    EXPECT_GT(judged.functions, 100u) << shown;
    EXPECT_GT(judged.calls, judged.functions) << shown;
    EXPECT_EQ(judged.refused, "") << shown << ": of " << judged.functions << " functions and " << judged.calls
                                  << " calls";
    std::printf("%s: %zu functions, %zu calls judged; %zu trap stubs\n", shown.c_str(), judged.functions, judged.calls,
                judged.trap_stubs);
  }
}

}  // namespace
