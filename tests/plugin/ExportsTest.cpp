// What the host reads from the library before it runs any of the plug-in's code.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "PluginRun.h"
#include "win32.h"

namespace {

std::uint32_t word_at(const std::byte* record, std::size_t offset) {
  std::uint32_t value = 0;
  std::memcpy(&value, record + offset, sizeof(value));
  return value;
}

TEST(Exports, VersionRecordBytes) {
  // Loaded as data-plus-code without running the plug-in's load entry.
  HMODULE module = ::LoadLibraryW(plugin_path().c_str());
  ASSERT_NE(module, nullptr);
  const auto* record = reinterpret_cast<const std::byte*>(::GetProcAddress(module, "SFSEPlugin_Version"));
  ASSERT_NE(record, nullptr);

  EXPECT_EQ(word_at(record, 0), 1u);
  EXPECT_EQ(word_at(record, 4), 0x04010000u);
  const std::string name(reinterpret_cast<const char*>(record + 8), 256);
  EXPECT_EQ(name, std::string("Velstrand") + std::string(256 - 9, '\0'));
  const std::string author(reinterpret_cast<const char*>(record + 264), 256);
  const std::size_t author_length = author.find('\0');
  ASSERT_NE(author_length, std::string::npos);
  EXPECT_GT(author_length, 0u);
  EXPECT_EQ(author.substr(author_length), std::string(256 - author_length, '\0'));
  EXPECT_EQ(word_at(record, 520), 2u);
  EXPECT_EQ(word_at(record, 524), 8u);
  for (std::size_t offset = 528; offset < 608; offset += 4) {
    EXPECT_EQ(word_at(record, offset), 0u) << "offset " << offset;
  }
  EXPECT_NE(::GetProcAddress(module, "SFSEPlugin_Load"), nullptr);
  ::FreeLibrary(module);
}

std::wstring version_string(const std::vector<std::byte>& block, const wchar_t* key) {
  void* value = nullptr;
  UINT length = 0;
  const std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + key;
  if (!::VerQueryValueW(block.data(), query.c_str(), &value, &length)) {
    return L"<missing>";
  }
  return std::wstring(static_cast<const wchar_t*>(value), length > 0 ? length - 1 : 0);
}

TEST(Exports, VersionResource) {
  const std::wstring path = plugin_path().wstring();
  const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), nullptr);
  ASSERT_GT(size, 0u);
  std::vector<std::byte> block(size);
  ASSERT_TRUE(::GetFileVersionInfoW(path.c_str(), 0, size, block.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixed_length = 0;
  ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixed_length));
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00040001u);
  EXPECT_EQ(fixed->dwFileVersionLS, 0u);
  EXPECT_EQ(fixed->dwProductVersionMS, 0x00040001u);
  EXPECT_EQ(fixed->dwProductVersionLS, 0u);

  EXPECT_EQ(version_string(block, L"FileDescription"), L"");
  EXPECT_EQ(version_string(block, L"FileVersion"), L"4.1.0.0");
  EXPECT_EQ(version_string(block, L"InternalName"), L"Velstrand");
  EXPECT_EQ(version_string(block, L"ProductName"), L"Velstrand");
  EXPECT_EQ(version_string(block, L"ProductVersion"), L"4.1.0.0");

  WORD* translation = nullptr;
  UINT translation_length = 0;
  ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation),
                               &translation_length));
  ASSERT_EQ(translation_length, 4u);
  EXPECT_EQ(translation[0], 0x0409);
  EXPECT_EQ(translation[1], 0x04B0);
}

}  // namespace
