// Where loaded modules lie on disk, as the system tells it.

#include <string>
#include <system_error>
#include <vector>

#include "REL/Module.h"
#include "win32.h"

namespace REL {

namespace detail {

std::optional<std::wstring> module_path(void* module) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(static_cast<HMODULE>(module), path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) {
      return std::nullopt;
    }
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace detail

std::optional<std::wstring> module_file_name_at(std::uint64_t address) {
  HMODULE module = nullptr;
  // Asked for address 0, the system answers with the executable, as it does for
  // a null name: only a module whose image holds the address is its module.
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(address), &module)) {
    return std::nullopt;  // memory no module owns
  }
  std::vector<ImageSection> sections;
  const auto base = reinterpret_cast<std::uint64_t>(module);
  if (address < base || address - base >= detail::read_image_sections(base, sections)) {
    return std::nullopt;
  }
  auto path = detail::module_path(module);
  if (!path) {
    return std::nullopt;
  }
  const auto separator = path->find_last_of(L"\\/");
  return separator == std::wstring::npos ? *path : path->substr(separator + 1);
}

std::string_view process_path() {
  static const std::string path = [] {
    char buffer[MAX_PATH + 1];
    const DWORD length = ::GetModuleFileNameA(nullptr, buffer, sizeof(buffer));
    if (length == 0) {
      throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                              "failed to get the executable's path");
    }
    return std::string(buffer, length);
  }();
  return path;
}

std::wstring executable_path() {
  if (auto path = detail::module_path(nullptr)) {
    return *path;
  }
  throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                          "failed to get the executable's path");
}

}  // namespace REL
