// The plug-in's judgement of game code, on code that Microsoft's compiler wrote,
// as the game's own is: the Windows x64 binaries of the npm packages that
// deps/msvc-binaries.sha256 pins, read from their files as bytes (nothing of
// them is loaded or run), each laid out at its preferred base. Every function
// of each is judged whole as if it were the quit handler, and every call rel32
// it reaches as if it were the exit call; compiled code is nobody's hook, so
// none may be refused. The totals are printed at the end of the run.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "ControlFlow.h"
#include "FunctionParts.h"
#include "GameLocations.h"
#include "PeFileImage.h"
#include "Process.h"
#include "RichHeader.h"
#include "StandDown.h"

namespace {

// Where cmake/MsvcBinaries.cmake unpacked the binaries, from the test
// program's folder; binaries.txt there lists them.
constexpr const char* folder_variable = "VELSTRAND_MSVC_BINARIES";
// The most refusals a test lists of one binary, so that a broken judgement
// still gives a readable failure; the count says how many there were.
constexpr std::size_t listed_refusals = 40;

struct PinnedBinary {
  std::string package;  // NAME@VERSION
  std::string path;     // in the folder
  std::string missing;  // why there is no binary to judge, when there is none
};

// How a failing test names its binary.
void PrintTo(const PinnedBinary& binary, std::ostream* out) {
  *out << (binary.missing.empty() ? binary.package + " " + binary.path : binary.missing);
}

std::filesystem::path binaries_folder() {
  const char* folder = std::getenv(folder_variable);
  return folder == nullptr ? std::filesystem::path() : binary_folder() / folder;
}

// The binaries the folder's list names; without the list, one entry that says
// so, so that the run fails instead of judging nothing.
std::vector<PinnedBinary> pinned_binaries() {
  if (std::getenv(folder_variable) == nullptr) {
    return {{.package = "",
             .path = "",
             .missing = std::string(folder_variable) + " is not set: the build names the folder of the binaries"}};
  }
  const auto list = binaries_folder() / "binaries.txt";
  std::ifstream in(list);
  std::vector<PinnedBinary> binaries;
  for (std::string line; std::getline(in, line);) {
    const auto gap = line.find("  ");
    if (gap != std::string::npos) {
      binaries.push_back({.package = line.substr(0, gap), .path = line.substr(gap + 2), .missing = ""});
    }
  }
  if (binaries.empty()) {
    return {{.package = "",
             .path = "",
             .missing = list.string() + " lists no binary: run scripts/install-deps.sh and configure again"}};
  }
  return binaries;
}

std::string test_name(const testing::TestParamInfo<PinnedBinary>& info) {
  std::string name = info.param.missing.empty() ? info.param.path : "missing";
  for (char& c : name) {
    c = std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
  }
  return name;
}

std::string hex_bytes(const CodeSpace& space, std::uint64_t address, std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  bytes.resize(space.read(address, bytes));
  std::string text;
  char byte[4];
  for (const std::uint8_t b : bytes) {
    std::snprintf(byte, sizeof(byte), text.empty() ? "%02X" : " %02X", b);
    text += byte;
  }
  return text;
}

std::string hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

// A fail-fast stub: its only path from the start, before any call or branch,
// ends in `int 29h` (`mov ecx, code; int 29h`, maybe after a spill or a push),
// the compiler's way of ending the process at once. It never returns, so it
// can't be a quit handler: the judgement refuses it by the rule for traps, and
// the test leaves it out by that reason alone.
bool is_fail_fast_stub(const CodeSpace& space, std::uint64_t function, const StandDown& reason) {
  std::uint8_t trap[2]{};
  return reason.why == StandDown::Why::trap_in_straight_line &&
         space.read(function + reason.at, trap) == sizeof(trap) && trap[0] == 0xCD && trap[1] == 0x29;
}

// How many bytes from a function's start its parts cover without a gap.
std::uint64_t contiguous_length(const ImageFunction& function) {
  std::uint64_t end = function.begin;
  for (bool grew = true; grew;) {
    grew = false;
    for (const CodeRange& part : function.parts) {
      if (part.begin <= end && part.end > end) {
        end = part.end;
        grew = true;
      }
    }
  }
  return end - function.begin;
}

// The refusals of one binary, for a failure message.
class Refusals {
 public:
  void add(const PeFileImage& image, std::uint64_t function, std::uint64_t shown, const StandDown& reason,
           const std::string& what) {
    if (count_++ >= listed_refusals) {
      return;
    }
    listing_ << "  function at RVA " << hex(function - image.base()) << what << ": " << reason_text(reason)
             << "; bytes at " << hex(shown - image.base()) << ": " << hex_bytes(image, shown, shown_bytes);
    // Where the reason names an offset into the function, its bytes there too.
    if (reason.why == StandDown::Why::undecodable || reason.why == StandDown::Why::trap_in_straight_line) {
      listing_ << "; at +" << reason.at << ": " << hex_bytes(image, function + reason.at, shown_bytes);
    }
    listing_ << "\n";
  }
  [[nodiscard]] std::size_t count() const { return count_; }
  [[nodiscard]] std::string listing() const {
    return listing_.str() +
           (count_ > listed_refusals ? "  ... and " + std::to_string(count_ - listed_refusals) + " more\n" : "");
  }

 private:
  std::size_t count_ = 0;
  std::ostringstream listing_;
};

// What the whole run judged, printed once every binary is done.
struct Totals {
  std::size_t binaries = 0;
  std::size_t functions = 0;
  std::size_t stubs = 0;
  std::size_t calls = 0;
};
Totals totals;

class PrintTotals : public testing::Environment {
 public:
  void TearDown() override {
    std::printf(
        "MSVC code judged: %zu binaries, %zu functions as the quit handler (%zu fail-fast stubs left out), "
        "%zu calls as the exit call\n",
        totals.binaries, totals.functions, totals.stubs, totals.calls);
  }
};
[[maybe_unused]] const auto* const print_totals = testing::AddGlobalTestEnvironment(new PrintTotals);

class MsvcBinary : public testing::TestWithParam<PinnedBinary> {
 protected:
  void SetUp() override {
    ASSERT_EQ(GetParam().missing, "");
    const auto file = binaries_folder() / GetParam().path;
    ASSERT_TRUE(std::filesystem::is_regular_file(file)) << file.string() << " is missing";
    try {
      image_ = std::make_unique<PeFileImage>(file);
    } catch (const std::exception& error) {
      FAIL() << file.string() << ": " << error.what();
    }
  }

  [[nodiscard]] std::string name() const { return GetParam().package + " " + GetParam().path; }
  // Its functions, from its function table as the plug-in reads it.
  [[nodiscard]] std::vector<ImageFunction> functions() const {
    const auto directory = exception_directory(*image_, image_->base());
    return directory ? image_functions(*image_, image_->base(), directory->rva, directory->size)
                     : std::vector<ImageFunction>{};
  }

  std::unique_ptr<PeFileImage> image_;
};

// Microsoft's linker of toolset 14.x linked it, and Microsoft's C or C++
// compiler made most of its objects (imports are functions, not objects). A
// Rust build, linked by the same linker, carries the Rich header of the C
// runtime's objects alone; its standard library's source paths give it away.
TEST_P(MsvcBinary, IsMicrosoftsCompiledCode) {
  const auto entries = rich_header(image_->bytes());
  ASSERT_TRUE(entries.has_value()) << name() << " has no Rich header with a checksum that fits";
  std::uint64_t objects = 0;
  std::uint64_t compiled = 0;
  std::ostringstream counts;
  for (const RichEntry& entry : *entries) {
    counts << "  " << rich_product_name(entry.product) << " (" << hex(entry.product) << ") build " << entry.build
           << ": " << entry.count << "\n";
    if (entry.product != rich_product::imports) {
      objects += entry.count;
    }
    if (entry.product == rich_product::c_compiler || entry.product == rich_product::cpp_compiler) {
      compiled += entry.count;
    }
  }
  std::printf("%s: linker %u.%u, %llu of %llu objects from the C/C++ compiler; Rich header:\n%s", name().c_str(),
              image_->linker_major(), image_->linker_minor(), static_cast<unsigned long long>(compiled),
              static_cast<unsigned long long>(objects), counts.str().c_str());
  // The checksum is what makes it the linker's record: one byte of the DOS stub changed, and it no longer is.
  std::vector<std::uint8_t> changed(image_->bytes().begin(), image_->bytes().begin() + 0x400);
  changed[0x4E] ^= 1;
  EXPECT_FALSE(rich_header(changed).has_value()) << name();
  EXPECT_EQ(image_->linker_major(), 14) << name();
  EXPECT_GT(2 * compiled, objects) << name();
  const std::string_view bytes(reinterpret_cast<const char*>(image_->bytes().data()), image_->bytes().size());
  EXPECT_EQ(bytes.find("/rustc/"), std::string_view::npos) << name() << " holds Rust's standard library paths";
}

TEST_P(MsvcBinary, EveryFunctionPassesAsTheQuitHandler) {
  const auto all = functions();
  ASSERT_FALSE(all.empty()) << name() << " has no function table";
  Refusals refusals;
  std::size_t judged = 0;
  std::size_t short_ones = 0;  // shorter than the replaced bytes
  std::size_t stubs = 0;
  std::uint64_t first_stub = 0;
  std::size_t first_stub_length = 0;
  for (const ImageFunction& function : all) {
    ++judged;
    // A function too short to be patched is still judged by the rules of control flow.
    const bool patchable = contiguous_length(function) >= game::replaced_length;
    short_ones += patchable ? 0 : 1;
    const auto reason = patchable ? judge_quit_handler(*image_, function.begin, function.parts, game::replaced_length)
                                  : judge_reached_code(*image_, function.begin, function.parts);
    if (reason && is_fail_fast_stub(*image_, function.begin, *reason)) {
      if (stubs++ == 0) {
        first_stub = function.begin;
        first_stub_length = reason->at + 2;
      }
    } else if (reason) {
      refusals.add(*image_, function.begin, function.begin, *reason, "");
    }
  }
  const std::string first_stub_text = stubs == 0 ? ""
                                                 : " (the first at RVA " + hex(first_stub - image_->base()) + ": " +
                                                       hex_bytes(*image_, first_stub, first_stub_length) + ")";
  std::printf(
      "%s: %zu functions judged as the quit handler (%zu of them too short to be patched: control flow "
      "alone), %zu fail-fast stubs left out%s\n",
      name().c_str(), judged, short_ones, stubs, first_stub_text.c_str());
  ++totals.binaries;
  totals.functions += judged;
  totals.stubs += stubs;
  EXPECT_EQ(refusals.count(), 0u) << name() << ": " << refusals.count() << " of " << judged
                                  << " functions refused as the quit handler:\n"
                                  << refusals.listing();
}

TEST_P(MsvcBinary, EveryReachedCallPassesAsTheExitCall) {
  const auto all = functions();
  ASSERT_FALSE(all.empty()) << name() << " has no function table";
  Refusals refusals;
  std::size_t judged = 0;
  for (const ImageFunction& function : all) {
    for (const std::uint64_t call : reached_calls(*image_, function.begin, function.parts)) {
      ++judged;
      if (const auto reason = judge_exit_call(*image_, function.begin, call - function.begin)) {
        refusals.add(*image_, function.begin, call, *reason, " (call at +" + hex(call - function.begin) + ")");
      }
    }
  }
  std::printf("%s: %zu calls judged as the exit call\n", name().c_str(), judged);
  totals.calls += judged;
  EXPECT_GT(judged, 0u) << name();
  EXPECT_EQ(refusals.count(), 0u) << name() << ": " << refusals.count() << " of " << judged
                                  << " calls refused as the exit call:\n"
                                  << refusals.listing();
}

INSTANTIATE_TEST_SUITE_P(Pinned, MsvcBinary, testing::ValuesIn(pinned_binaries()), test_name);

}  // namespace
