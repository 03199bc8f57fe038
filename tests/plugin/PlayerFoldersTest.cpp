// Players' folders hold any characters: the game's folder, its working directory
// and the Documents folder may lie outside the active code page, and the plug-in
// must find its files and show their paths all the same.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "PluginRun.h"
#include "SFSE/Text.h"
#include "win32.h"

namespace {

std::filesystem::path utf8_path(const std::string& text) { return SFSE::to_utf16(text).value(); }
std::string utf8(const std::filesystem::path& path) { return SFSE::to_utf8(path.wstring()).value_or(""); }

// Run again under other Unix locales, the tests are told which code page to expect.
TEST(PlayerFolders, RunInTheActiveCodePageTheyWereStartedFor) {
  if (const char* expected = std::getenv("VELSTRAND_TEST_CODE_PAGE")) {
    EXPECT_EQ(::GetACP(), static_cast<UINT>(std::atoi(expected)));
  }
}

// A copy of the game in `game_folder`, started in `working_folder`.
ProcessResult run_game_copy(const std::filesystem::path& game_folder, const std::filesystem::path& working_folder,
                            std::vector<std::wstring> flags) {
  std::filesystem::create_directories(game_folder);
  std::filesystem::create_directories(working_folder);
  std::filesystem::copy_file(binary_folder() / "simgame.exe", game_folder / "simgame.exe",
                             std::filesystem::copy_options::skip_existing);  // a game that just ended may still hold it
  return run_game(working_folder, std::move(flags), game_folder / "simgame.exe");
}

TEST(PlayerFolders, AGameAndWorkingFolderWithAnyCharactersFindTheLibraryAndQuitFast) {
  struct Case {
    std::string game;
    std::string working;
  };
  const Case cases[] = {
      {"D/Spiele/gäme", "D/Spiele/gäme"},        // inside the active code page (1252)
      {"D/Игры/Starfield", "D/Игры/Starfield"},  // outside it
      {"C/ゲーム/Starfield", "C/ゲーム/Starfield"},
      {"C/Program Files (x86)/Star field", "E/Данные ä ゲ"},  // the working directory elsewhere
  };
  for (const Case& c : cases) {
    const auto root = fresh_game_folder();
    const auto game = (root / utf8_path(c.game)).make_preferred();
    const auto working = (root / utf8_path(c.working)).make_preferred();
    const auto run = run_game_copy(game, working, {L"--write-addrlib", L"--quit-after", L"0"});
    EXPECT_EQ(run.exit_code, 0u) << c.game << "\n" << run.output;
    EXPECT_EQ(run.lines_starting_with("game: [+").empty(), false) << c.game;
    EXPECT_NE(run.output.find("console: Bye."), std::string::npos) << c.game << "\n" << run.output;
    const auto records = read_log_records();
    ASSERT_FALSE(records.empty()) << c.game;
    EXPECT_EQ(records.front().message, "Velstrand v4.1.0.0");

    // The reports that name the library's path show it as it is.
    const auto library = working / "Data" / "SFSE" / "Plugins" / "versionlib-1-14-74-0-1.bin";
    std::filesystem::remove(library);
    const auto missing = run_game_copy(game, working, {L"--no-messages"});
    EXPECT_EQ(missing.exit_code, 1u) << c.game;
    EXPECT_EQ(reported_message(missing), "Failed to find address library file: \n" + utf8(library));
    std::ofstream(library, std::ios::binary) << "cut";
    const auto cut = run_game_copy(game, working, {L"--no-messages"});
    EXPECT_EQ(cut.exit_code, 1u) << c.game;
    EXPECT_TRUE(reported_message(cut).starts_with(
        "Failed to locate an appropriate address library with the path: " + utf8(library) + "\n"))
        << reported_message(cut);
  }
}

// Points the Documents known folder somewhere else for its lifetime.
class DocumentsFolder {
 public:
  explicit DocumentsFolder(const std::filesystem::path& folder) {
    ::RegOpenKeyExW(HKEY_CURRENT_USER, LR"(Software\Microsoft\Windows\CurrentVersion\Explorer\User Shell Folders)", 0,
                    KEY_QUERY_VALUE | KEY_SET_VALUE, &key_);
    wchar_t previous[MAX_PATH] = {};
    DWORD size = sizeof(previous);
    if (::RegQueryValueExW(key_, L"Personal", nullptr, nullptr, reinterpret_cast<BYTE*>(previous), &size) ==
        ERROR_SUCCESS) {
      previous_ = previous;
    }
    set(folder.wstring());
  }
  DocumentsFolder(const DocumentsFolder&) = delete;
  DocumentsFolder& operator=(const DocumentsFolder&) = delete;
  ~DocumentsFolder() {
    if (previous_) set(*previous_);
    ::RegCloseKey(key_);
  }

 private:
  void set(const std::wstring& value) {
    ::RegSetValueExW(key_, L"Personal", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  }

  HKEY key_ = nullptr;
  std::optional<std::wstring> previous_;
};

TEST(PlayerFolders, TheLogLandsInADocumentsFolderWithAnyCharacters) {
  for (const char* name : {"Données", "Документы", "ドキュメント", "My Documents"}) {
    // Beside the game's folder, which each run starts afresh.
    const auto root = std::filesystem::temp_directory_path() / "velstrand-documents";
    std::filesystem::remove_all(root);
    const auto documents = root / utf8_path("spieler ä") / utf8_path(name);
    std::filesystem::create_directories(documents);
    const DocumentsFolder moved(documents);
    ASSERT_EQ(velstrand_log(), documents / "My Games" / "Starfield" / "SFSE" / "Logs" / "Velstrand.log");

    const auto run = run_with_plugin({L"--no-messages"});
    EXPECT_EQ(run.exit_code, 0u) << name << "\n" << run.output;
    const auto records = read_log_records();
    ASSERT_FALSE(records.empty()) << name << ": no log at " << utf8(velstrand_log());
    EXPECT_EQ(records.front().message, "Velstrand v4.1.0.0");
    // Nothing went into a folder of another spelling beside it.
    std::size_t folders = 0;
    for (const auto& entry : std::filesystem::directory_iterator(documents.parent_path())) {
      folders += entry.is_directory() ? 1 : 0;
    }
    EXPECT_EQ(folders, 1u) << name;
  }
}

TEST(PlayerFolders, TheLogLandsInADocumentsFolderGivenAsAnExtendedLengthPath) {
  // A "\\?\" path, which the logging library's own folder creation can't walk.
  const auto documents = std::filesystem::temp_directory_path() / "velstrand-documents" / "extended";
  std::filesystem::remove_all(documents.parent_path());
  std::filesystem::create_directories(documents);
  const DocumentsFolder moved(LR"(\\?\)" + documents.wstring());
  ASSERT_TRUE(velstrand_log().wstring().starts_with(LR"(\\?\)")) << utf8(velstrand_log());

  const auto run = run_with_plugin({L"--no-messages"});
  EXPECT_EQ(run.exit_code, 0u) << run.output;
  const auto log = documents / "My Games" / "Starfield" / "SFSE" / "Logs" / "Velstrand.log";
  ASSERT_TRUE(std::filesystem::exists(log)) << run.output;
  EXPECT_EQ(read_lines(log).at(0).substr(read_lines(log).at(0).find("] [I] ") + 6), "Velstrand v4.1.0.0");
}

TEST(PlayerFolders, WithoutADocumentsFolderTheGameGoesOnAndSaysWhy) {
  const auto missing = std::filesystem::temp_directory_path() / "velstrand-documents" / "no such folder";
  std::filesystem::remove_all(missing.parent_path());
  const DocumentsFolder moved(missing);
  ASSERT_TRUE(velstrand_log().empty());  // the system can't name it either
  const auto run = run_with_plugin({L"--quit-after", L"0"});
  EXPECT_EQ(run.exit_code, 0u) << run.output;
  EXPECT_NE(run.output.find("] failed to get known folder path"), std::string::npos) << run.output;
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST(PlayerFolders, AFailedDocumentsQueryIsAFailureWhateverPathItHandsOut) {
  const auto run = run_with_plugin({L"--fail-documents-query", L"--quit-after", L"0"});
  EXPECT_EQ(run.exit_code, 0u) << run.output;
  EXPECT_NE(run.output.find("] failed to get known folder path"), std::string::npos) << run.output;
  EXPECT_FALSE(std::filesystem::exists(velstrand_log()));
}

}  // namespace
