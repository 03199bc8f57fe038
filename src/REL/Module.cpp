// What the plug-in knows of a loaded module, described once per module.

#include "REL/Module.h"

#include <exception>
#include <system_error>
#include <unordered_map>

#include "SFSE/Report.h"
#include "win32.h"

namespace REL {

Module& Module::lookup(std::uint64_t base) {
  static std::unordered_map<std::uint64_t, Module> modules;
  const std::uint64_t key = base & ~std::uint64_t{3};
  auto found = modules.find(key);
  if (found == modules.end()) {
    found = modules.try_emplace(key, key).first;
  }
  return found->second;
}

Module& Module::game() noexcept {
  // The executable can't change while the process runs: it is described once,
  // and every later call only reads.
  static Module& game = []() -> Module& {
    try {
      return lookup(reinterpret_cast<std::uint64_t>(::GetModuleHandleW(nullptr)));
    } catch (const std::exception& error) {
      SFSE::report_fatal(fmt::format("failed to describe the game executable: {}", error.what()));
    } catch (...) {
      SFSE::report_fatal("failed to describe the game executable");
    }
  }();
  return game;
}

Module::Module(std::uint64_t base) {
  if (base == 0) {
    SFSE::report_fatal("failed to initializing module info with null module base");
  }
  base_ = base;
  sections_ = detail::read_sections(base);
  image_size_ = detail::read_image_sections(base, image_sections_);
  // The file of the module at `base`, which need not be the executable.
  auto path = detail::module_path(reinterpret_cast<void*>(base));
  if (!path) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                            "failed to get the module's path");
  }
  filename_ = std::move(*path);
  // The game's version picks its address library, so the game must have one;
  // any other module may carry none.
  const std::optional<Version> version = read_product_version(filename_);
  const bool is_game = base == reinterpret_cast<std::uint64_t>(::GetModuleHandleW(nullptr));
  version_ = is_game ? version.value() : version.value_or(Version());
}

}  // namespace REL
