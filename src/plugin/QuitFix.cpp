#include "QuitFix.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "AsmPatch.h"
#include "GameLocations.h"
#include "PatchSites.h"
#include "PluginBuild.h"
#include "REL/CodeWrite.h"
#include "REL/ID.h"
#include "REL/Module.h"
#include "SFSE/API.h"
#include "SFSE/FirstInProcess.h"
#include "SFSE/Logger.h"
#include "SFSE/Text.h"
#include "SFSE/Trampoline.h"
#include "SleepThrough.h"
#include "StandDown.h"
#include "win32.h"

namespace {

constexpr std::uint8_t int3 = 0xCC;
// The wait between the quit and the exit flag: the game's own quit, which the
// handler let go on, runs meanwhile. Players are told of this fifth of a second.
constexpr std::chrono::milliseconds exit_delay{200};
constexpr const char* farewell = "Bye.";

constexpr const char* pin_failed_message =
    "this plug-in could not be kept loaded (error {}); unloading it would leave the game's quit leading nowhere";
constexpr const char* no_console_message = "the console object (ID {}) is null; \"{}\" was not printed";
constexpr const char* thread_failed_message =
    "the exit thread could not be started: {}; the exit flag is set on the game's thread instead";
constexpr const char* no_main_object_message =
    "the game object (ID {}) is null; the exit flag was not set, and the process ends as the game's exit call would "
    "end it";
constexpr const char* unwritable_exit_flag_message =
    "the game object (ID {}) at 0x{:X} can't take the exit flag: its byte at +{} {} (state 0x{:X}, protection "
    "0x{:X}); the exit flag was not set, and the process ends as the game's exit call would end it";
constexpr const char* installed_message =
    "the quit fix is installed at the quit handler (base + 0x{:X}) and the exit call (base + 0x{:X}) of game {}, "
    "by {} {}";
constexpr const char* other_library_reason =
    "the places of the quit fix it gives don't fit this game, and this game's address library gives others: another "
    "game process made it from another library";
constexpr const char* installed_already_message = "the quit fix was installed already, at an earlier post-load message";
constexpr const char* other_copy_message =
    "another copy of {} installed the quit fix: {} ({}) does the work; this copy, {} ({}), changed nothing and can "
    "be deleted";
constexpr const char* older_copy_message =
    "another copy of {} installed the quit fix: {} ({}) does the work, although it is an older build than this "
    "copy, {} ({}), which changed nothing; delete {} to have the newer build do the work";
constexpr const char* first_copy_tried_message =
    "another copy of {} tried the quit fix first in this game, {} ({}), and its line above says how that went; "
    "this copy, {} ({}), changed nothing and can be deleted";
constexpr const char* unnamed_module = "the module at 0x{:X}";
constexpr const char* unknown_copy = "a file that can't be named";

using console_print_t = void(void* console, const char* text);

template <class T>
T read_variable(std::uintptr_t address) noexcept {
  return *reinterpret_cast<const T*>(address);
}

bool holds(std::uintptr_t address, const handler_patch& code) {
  return std::memcmp(reinterpret_cast<const void*>(address), code.data(), code.size()) == 0;
}

// Whether the byte at `address` can take a write, judged from its page alone and
// never by touching it: a write that faults would crash the game at its quit.
struct PageVerdict {
  const char* unwritable = nullptr;  // why it can't; null when it can
  DWORD state = 0;
  DWORD protection = 0;
};

PageVerdict judge_page(std::uintptr_t address) noexcept {
  MEMORY_BASIC_INFORMATION region{};
  if (::VirtualQuery(reinterpret_cast<const void*>(address), &region, sizeof(region)) == 0) {
    return {"lies outside the memory this process can hold"};
  }
  PageVerdict verdict{nullptr, region.State, region.Protect};
  if (region.State == MEM_FREE) {
    verdict.unwritable = "lies in no allocated memory";
  } else if (region.State != MEM_COMMIT) {
    verdict.unwritable = "lies in memory that is reserved but not committed";
  } else if ((region.Protect & PAGE_GUARD) != 0) {
    verdict.unwritable = "lies in a guard page";
  } else {
    switch (region.Protect & 0xFF) {
      case PAGE_READWRITE:
      case PAGE_WRITECOPY:
      case PAGE_EXECUTE_READWRITE:
      case PAGE_EXECUTE_WRITECOPY:
        break;
      case PAGE_NOACCESS:
        verdict.unwritable = "lies in a page that allows no access";
        break;
      case PAGE_READONLY:
        verdict.unwritable = "lies in a read-only page";
        break;
      case PAGE_EXECUTE_READ:
        verdict.unwritable = "lies in an execute-read page";
        break;
      case PAGE_EXECUTE:
        verdict.unwritable = "lies in an execute-only page";
        break;
      default:
        verdict.unwritable = "lies in a page that can't be written";
        break;
    }
  }
  return verdict;
}

std::string module_name(std::uintptr_t base) {
  const auto name = REL::module_file_name_at(base);
  if (const auto text = name ? SFSE::to_utf8(*name) : std::nullopt) {
    return *text;
  }
  return fmt::format(unnamed_module, base);
}

PluginBuild own_build() {
  return plugin_build(own_module())
      .value_or(PluginBuild{.name = std::string(SFSE::plugin_name()), .version = SFSE::plugin_version()});
}

// One warning, and nothing changed: the copy whose jump is in the game does the work.
void log_other_copy(std::uintptr_t other_copy) {
  const auto own_base = reinterpret_cast<std::uintptr_t>(own_module());
  const PluginBuild own = own_build();
  const PluginBuild other = plugin_build(reinterpret_cast<HMODULE>(other_copy)).value_or(PluginBuild{});
  const std::string own_file = module_name(own_base);
  const std::string other_file = module_name(other_copy);
  if (older_build(other, own)) {
    SFSE::log::write(SFSE::log::level::warn, older_copy_message, own.name, other_file, build_text(other), own_file,
                     build_text(own), other_file);
  } else {
    SFSE::log::write(SFSE::log::level::warn, other_copy_message, own.name, other_file, build_text(other), own_file,
                     build_text(own));
  }
}

// A later copy in a game leaves the fix to the first one that tried it, and
// says which that was instead of repeating its line.
void defer_to_first_copy(const QuitFixSites& sites, std::string_view attempt) {
  // Its jump alone may be a fix half written: only its mark says it is whole.
  if (const auto copy = other_copy_behind(sites.quit_handler); copy && SFSE::detail::done_in_process(attempt)) {
    log_other_copy(*copy);
    return;
  }
  const PluginBuild own = own_build();
  const auto other = other_loaded_copy();
  const PluginBuild other_build = other ? plugin_build(*other).value_or(PluginBuild{}) : PluginBuild{};
  SFSE::log::write(SFSE::log::level::warn, first_copy_tried_message, own.name,
                   other ? module_name(reinterpret_cast<std::uintptr_t>(*other)) : unknown_copy,
                   build_text(other_build), module_name(reinterpret_cast<std::uintptr_t>(own_module())),
                   build_text(own));
}

// Whether the exit call calls a slot that jumps to `end_process`: this plug-in's redirect.
bool exit_call_leads_to_end_process(std::uintptr_t exit_call) {
  const auto call = REL::read_code(exit_call, game::exit_call_length);
  if (call.size() != game::exit_call_length || call[0] != game::call_opcode) {
    return false;
  }
  std::int32_t displacement = 0;
  std::memcpy(&displacement, call.data() + 1, sizeof(displacement));
  const std::uintptr_t slot = exit_call + game::exit_call_length + static_cast<std::intptr_t>(displacement);
  return absolute_jump_destination(slot) == reinterpret_cast<std::uintptr_t>(&end_process);
}

// After a half install put back what it could: one line for each place, saying
// what it holds as read back now. A place another thread changed is named by
// what its code leads into; one that still holds this plug-in's bytes says what
// the game does with them.
void log_what_is_left(const QuitFixSites& sites, const handler_patch& replacement,
                      const std::vector<std::uint8_t>& shipped_handler,
                      const std::vector<std::uint8_t>& shipped_exit_call) {
  const auto handler_now = REL::read_code(sites.quit_handler, shipped_handler.size());
  const auto exit_call_now = REL::read_code(sites.exit_call(), shipped_exit_call.size());
  const bool handler_left = holds(sites.quit_handler, replacement);
  const bool handler_changed = !handler_left && handler_now != shipped_handler;
  const bool exit_call_left = exit_call_leads_to_end_process(sites.exit_call());
  const bool exit_call_changed = !exit_call_left && exit_call_now != shipped_exit_call;
  if (handler_changed) {
    log_stand_down(changed_site_reason(sites, FixSite::quit_handler));
  }
  if (exit_call_changed) {
    log_stand_down(changed_site_reason(sites, FixSite::exit_call));
  }
  if (handler_left) {
    log_stand_down({.why = StandDown::Why::handler_left, .site = FixSite::exit_call});
  } else if (exit_call_left) {
    log_stand_down({.why = StandDown::Why::exit_call_left, .site = FixSite::exit_call});
  } else if (!handler_changed && !exit_call_changed) {
    // Both as shipped: the exit call's write was refused, and the handler went back.
    log_stand_down({.why = StandDown::Why::not_written, .site = FixSite::exit_call});
  }
}

void log_installed(const QuitFixSites& sites) {
  const auto& game = REL::Module::game();
  const PluginBuild own = own_build();
  SFSE::log::write(SFSE::log::level::info, installed_message, sites.quit_handler - game.base(),
                   sites.exit_call() - game.base(), game.version(), own.name, build_text(own));
}

}  // namespace

void install_quit_fix() {
  // Post-load messages may arrive on several threads at once: one installs, the
  // others find it done. The lock also keeps the trampoline's slots to one thread.
  static std::mutex installation;
  const std::scoped_lock lock(installation);
  // One attempt per game: a later message finds the fix in place, and says so,
  // or the game's own quit that the first attempt kept, and says nothing again.
  static bool attempted = false;
  static bool installed = false;
  if (std::exchange(attempted, true)) {
    if (installed) {
      SFSE::log::write(SFSE::log::level::info, installed_already_message);
    }
    return;
  }

  // All five IDs are resolved now: one the library lacks is reported before the
  // player plays, not at the first quit.
  const QuitFixSites* sites_in_use = &quit_fix_sites();
  const std::string attempt = fmt::format("{}.quit-fix", SFSE::plugin_name());
  if (!SFSE::detail::first_in_process(attempt)) {
    defer_to_first_copy(*sites_in_use, attempt);
    return;
  }
  const auto replacement = quit_handler_replacement();
  // Every place is checked before anything is written: a game whose code moved,
  // or that another module changed, keeps all of its own quit.
  if (!replacement) {
    return;
  }
  SitesJudgement judgement = judge_quit_fix_sites(*sites_in_use, *replacement);
  // A table another game process shared may come from another game folder's
  // library: the player's own file decides before a place is blamed on it.
  if (judgement.verdict == SitesVerdict::unfit &&
      REL::IDDatabase::instance().prefer_own_table_for(game::fix_ids, other_library_reason)) {
    sites_in_use = &quit_fix_sites_resolved_anew();
    judgement = judge_quit_fix_sites(*sites_in_use, *replacement);
  }
  const QuitFixSites& sites = *sites_in_use;
  if (judgement.verdict == SitesVerdict::installed_by_another_copy) {
    log_other_copy(judgement.other_copy);
  }
  if (judgement.reason) {
    log_stand_down(*judgement.reason);
  }
  if (judgement.verdict != SitesVerdict::fit) {
    return;
  }
  const auto shipped_handler = REL::read_code(sites.quit_handler, replacement->size());
  const auto shipped_exit_call = REL::read_code(sites.exit_call(), game::exit_call_length);
  if (!replace_quit_handler(sites.quit_handler, shipped_handler, *replacement)) {
    // Refused, or another thread changed the handler since it was judged, whose change stays.
    const bool changed = REL::read_code(sites.quit_handler, shipped_handler.size()) != shipped_handler;
    log_stand_down(changed ? changed_site_reason(sites, FixSite::quit_handler)
                           : StandDown{.why = StandDown::Why::not_written, .site = FixSite::quit_handler});
    return;
  }
  // The game now jumps into this module, and an exit thread may sleep in it:
  // it must outlive any request to unload it, also when the handler can't be put back.
  HMODULE pinned = nullptr;
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                            reinterpret_cast<LPCWSTR>(&on_quit), &pinned)) {
    SFSE::log::write(SFSE::log::level::warn, pin_failed_message, ::GetLastError());
  }
  // The slot is written before the call that leads to it; the call only over
  // the bytes judged, so that another thread's change made since is kept.
  if (REL::read_code(sites.exit_call(), game::exit_call_length) == shipped_exit_call) {
    SFSE::DefaultTrampoline().redirect_5call(sites.exit_call(), reinterpret_cast<std::uintptr_t>(&end_process));
  }
  // What both places hold after the last write, whatever another thread wrote
  // meanwhile: installed only when both hold this plug-in's bytes.
  const bool handler_fixed = holds(sites.quit_handler, *replacement);
  const bool exit_call_fixed = exit_call_leads_to_end_process(sites.exit_call());
  if (handler_fixed && exit_call_fixed) {
    installed = true;
    log_installed(sites);
    SFSE::detail::mark_done_in_process(attempt);
    return;
  }
  // Never half fixed: each place that holds this plug-in's bytes goes back as shipped.
  if (handler_fixed) {
    REL::write_code_over(sites.quit_handler, replacement->data(), shipped_handler.data(), shipped_handler.size());
  }
  if (exit_call_fixed) {
    const auto redirected = REL::read_code(sites.exit_call(), game::exit_call_length);
    REL::write_code_over(sites.exit_call(), redirected.data(), shipped_exit_call.data(), shipped_exit_call.size());
  }
  log_what_is_left(sites, *replacement, shipped_handler, shipped_exit_call);
}

std::optional<handler_patch> quit_handler_replacement() {
  try {
    util::detail::asm_patch patch(reinterpret_cast<std::uintptr_t>(&on_quit));
    patch.ready();
    handler_patch code;
    code.fill(int3);
    std::memcpy(code.data(), patch.getCode(), std::min(patch.getSize(), code.size()));
    return code;
  } catch (const Xbyak::Error& error) {
    log_stand_down({.why = StandDown::Why::generator_failed,
                    .at = static_cast<std::uint64_t>(static_cast<int>(error)),
                    .detail = error.what()});
    return std::nullopt;
  }
}

bool replace_quit_handler(std::uintptr_t quit_handler, const std::vector<std::uint8_t>& judged,
                          const handler_patch& replacement) {
  // One write: a refused protection change leaves the handler as it was, never
  // half jump, half INT3.
  return judged.size() == replacement.size() &&
         REL::write_code_over(quit_handler, judged.data(), replacement.data(), replacement.size()) &&
         holds(quit_handler, replacement);
}

bool on_quit() noexcept {
  const QuitFixSites& sites = quit_fix_sites();
  const std::uintptr_t console_variable = sites.console_variable;
  const auto console_print = reinterpret_cast<console_print_t*>(sites.console_print);

  if (void* console = read_variable<void*>(console_variable); console != nullptr) {
    console_print(console, farewell);
  } else {
    SFSE::log::write(SFSE::log::level::err, no_console_message, game::console_variable_id, farewell);
  }
  try {
    std::thread(exit_thread).detach();
  } catch (const std::exception& error) {
    // The game called us in place of its handler: an exception must not reach it,
    // and the quit must still end. The game's thread waits out the delay itself.
    SFSE::log::write(SFSE::log::level::err, thread_failed_message, error.what());
    exit_thread();
  }
  return true;
}

void exit_thread() noexcept {
  const auto quit_began = std::chrono::steady_clock::now();
  // Every place is resolved: the table goes within the wait, so that freeing
  // it (tens of ms for a large library) is no part of the process's end.
  REL::IDDatabase::instance().release_at_quit();
  util::sleep_through<std::chrono::steady_clock>(exit_delay - (std::chrono::steady_clock::now() - quit_began),
                                                 [](auto rest) { std::this_thread::sleep_for(rest); });
  // The game's own quit handler no longer runs: without the flag nothing else
  // would end the quit, so a flag that can't be set ends the process here.
  const auto main_object = read_variable<std::uintptr_t>(quit_fix_sites().main_variable);
  if (main_object == 0) {
    SFSE::log::write(SFSE::log::level::err, no_main_object_message, game::main_variable_id);
    end_process();
    return;
  }
  const std::uintptr_t flag = main_object + game::exit_flag_offset;
  const PageVerdict page =
      flag < main_object ? PageVerdict{"lies beyond the end of the address space"} : judge_page(flag);
  if (page.unwritable != nullptr) {
    SFSE::log::write(SFSE::log::level::err, unwritable_exit_flag_message, game::main_variable_id, main_object,
                     game::exit_flag_offset, page.unwritable, page.state, page.protection);
    end_process();
    return;
  }
  *reinterpret_cast<std::uint8_t*>(flag) = 1;
}

void end_process() noexcept { ::TerminateProcess(::GetCurrentProcess(), 0); }
