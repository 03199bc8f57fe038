// The host's --time-dll-load: it loads the DLLs that the timed DLLs import,
// then times LoadLibraryW of each timed DLL alone, one line for each, in order.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "ModuleImage.h"
#include "PluginRun.h"
#include "win32.h"

namespace {

std::filesystem::path trivial_dll() { return binary_folder() / "same_imports.dll"; }
std::filesystem::path sockets_user_dll() { return binary_folder() / "sockets_user.dll"; }

/// The names of the DLLs that the import table of the DLL at `path` names, read
/// from its image mapped without loading them.
std::vector<std::string> imported_dlls(const std::filesystem::path& path) {
  const HMODULE module = ::LoadLibraryExW(path.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
  EXPECT_NE(module, nullptr) << path;
  if (module == nullptr) return {};
  const auto* base = reinterpret_cast<const char*>(module);
  const auto& directory = nt_headers(module).OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  std::vector<std::string> names;
  for (const auto* descriptor = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
       descriptor->Name != 0; ++descriptor) {
    names.emplace_back(base + descriptor->Name);
  }
  ::FreeLibrary(module);
  return names;
}

std::vector<std::wstring> timing_flags(const std::vector<std::filesystem::path>& dlls) {
  std::vector<std::wstring> flags;
  for (const auto& dll : dlls) {
    flags.insert(flags.end(), {L"--time-dll-load", dll.wstring()});
  }
  return flags;
}

TEST(DllLoadTime, TimesEachDllAloneInOrderOnceItsImportsAreIn) {
  struct Case {
    const char* what;
    std::vector<std::filesystem::path> dlls;
  };
  const Case cases[] = {
      {"the plug-in, then the trivial DLL", {plugin_path(), trivial_dll()}},
      {"the trivial DLL, then the plug-in", {trivial_dll(), plugin_path()}},
      // Nothing else in the game's process loads the sockets library.
      {"a DLL that imports what the process has not loaded", {sockets_user_dll()}},
  };
  const std::regex timed(R"(host: LoadLibraryW took (\d+\.\d{3}) ms and loaded (\d+) modules?: (.*))");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto run = run_simgame(timing_flags(c.dlls));
    EXPECT_EQ(run.exit_code, 0u) << run.output;

    // The imports of every timed DLL, each once, in the order the tables name them.
    std::string expected;
    std::vector<std::string> seen;
    for (const auto& dll : c.dlls) {
      for (const std::string& name : imported_dlls(dll)) {
        if (std::find(seen.begin(), seen.end(), name) == seen.end()) {
          expected += (seen.empty() ? "" : ", ") + name;
          seen.push_back(name);
        }
      }
    }
    EXPECT_EQ(run.lines_starting_with("host: loaded the DLLs the timed DLLs import first: "),
              std::vector<std::string>{"host: loaded the DLLs the timed DLLs import first: " + expected});

    const auto lines = run.lines_starting_with("host: LoadLibraryW");
    ASSERT_EQ(lines.size(), c.dlls.size()) << run.output;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::smatch parts;
      ASSERT_TRUE(std::regex_match(lines[i], parts, timed)) << lines[i];
      EXPECT_GT(std::stod(parts[1]), 0.0) << lines[i];
      EXPECT_EQ(parts[2].str(), "1") << "the timed load loaded more than its DLL: " << lines[i];
      EXPECT_EQ(parts[3].str(), c.dlls[i].string());
    }
    EXPECT_EQ(run.output.find("host: done"), std::string::npos) << "it does nothing else: " << run.output;
  }
}

TEST(DllLoadTime, RefusesAFileWhoseImportTableCantBeRead) {
  const auto folder = fresh_game_folder();
  std::ofstream(folder / "text.dll") << "not a DLL\n";
  {
    // Velstrand.dll's first 4096 bytes: its headers, which place the import table past the end.
    std::ifstream whole(plugin_path(), std::ios::binary);
    std::string head(4096, '\0');
    whole.read(head.data(), static_cast<std::streamsize>(head.size()));
    std::ofstream(folder / "headers.dll", std::ios::binary) << head;
  }
  for (const char* name : {"missing.dll", "text.dll", "headers.dll"}) {
    SCOPED_TRACE(name);
    const auto path = folder / name;
    const auto run = run_simgame(timing_flags({plugin_path(), path}));
    EXPECT_EQ(run.exit_code, 3u) << run.output;
    EXPECT_EQ(run.lines_starting_with("host: error: "),
              std::vector<std::string>{"host: error: could not read the import table of " + path.string()});
    EXPECT_TRUE(run.lines_starting_with("host: LoadLibraryW").empty()) << "nothing is timed: " << run.output;
  }
}

}  // namespace
