/*
 * Builds a plug-in's log path under the user's Documents folder, without creating the folders or
 * the file.
 */
#include "KnownPaths.h"

#include <string>

#include "win32.h"
// after windows.h
#include <shlobj.h>

std::filesystem::path plugin_log_path(std::string_view plugin_name) {
  // The shell allocates this string; it is freed below on success and failure alike.
  PWSTR documents = nullptr;
  std::filesystem::path path;
  if (::SHGetKnownFolderPath(FOLDERID_Documents, 0, nullptr, &documents) == S_OK) {
    path = std::filesystem::path(documents) / "My Games" / "Starfield" / "SFSE" / "Logs" /
           (std::string(plugin_name) + ".log");
  }
  ::CoTaskMemFree(documents);
  return path;
}
