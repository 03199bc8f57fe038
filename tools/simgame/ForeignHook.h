#pragma once

// What the game and foreign_hook.dll, another mod's plug-in, share: the forms of
// hook the DLL writes (--foreign-hook FORM) and the places of the game it gets.

#include <cstddef>
#include <cstdint>
#include <string_view>

/// The game's code a hook takes.
enum class HookSite {
  quit_handler,             // the handler's start
  quit_handler_first_call,  // the handler's first `call rel32`, within the bytes a plug-in replaces
  quit_handler_last_call,   // the handler's last `call rel32`, past the bytes a plug-in replaces
  exit_call,                // the shutdown's `call rel32` into its slow teardown
};

/// The code that leads into the DLL, to an address held in it.
enum class HookStub {
  absolute_jump,  // FF 25 00000000 <address>: jmp [rip + 0]
  push_r10_ret,   // 49 BA <address> 41 52 C3: mov r10, address; push r10; ret
  push_rax_ret,   // 48 B8 <address> 50 C3: mov rax, address; push rax; ret
  jmp_r10,        // 49 BA <address> 41 FF E2: mov r10, address; jmp r10
  slot,           // the address alone, which the site's 48 FF 25 <rel32> (jmp [rip + rel32]) reads
  // A call hook's trampoline: saves the argument registers (rcx, rdx, r8, r9,
  // xmm0-xmm3), calls the address (48 B8 <address> FF D0: mov rax, address;
  // call rax), restores them and goes on to the call's own target with
  // FF 25 00000000 <target>.
  saving_call,
  // For a site that gets a jump (E9) to it in place of its call: calls the
  // address as above within 32 bytes of shadow space, then jumps back behind
  // the site with FF 25 00000000 <address>.
  call_and_back,
  // A trap over one instruction, which the DLL's vectored exception handler
  // catches (HookPlace::trap).
  int3,   // CC: EXCEPTION_BREAKPOINT
  int_3,  // CD 03: EXCEPTION_BREAKPOINT
  ud2,    // 0F 0B: EXCEPTION_ILLEGAL_INSTRUCTION
  cli,    // FA, privileged: EXCEPTION_PRIV_INSTRUCTION
};

/// Where the stub lies. Away from the site, the site keeps (a call) or gets (a
/// jump) a branch with a 32-bit displacement to it.
enum class HookPlace {
  over_site,        // written over the site itself
  relay,            // memory the DLL allocates within 2 GiB of the site
  relay_if_needed,  // none when the DLL's own code is within reach of the site's displacement
  code_cave,        // the padding in the game's own code (game_code_cave)
  // Over the instruction `at` bytes into the site: the DLL catches the trap,
  // does its step, writes the instruction back and has the game run it.
  trap,
  // The handler's `jz` at +30 and the store behind it become jnz rel32 to the
  // game's code cave, which does the store and jumps through a relay that calls
  // the other mod and comes back to +36.
  jcc_cave,
  // The site's 48 FF 25 <rel32> reads a slot in a relay that holds the game's
  // code cave, which jumps on to the other mod with FF 25 00000000 <address>.
  slot_to_cave,
};

struct ForeignHookForm {
  std::string_view name;
  HookSite site;
  HookStub stub;
  HookPlace place;
  std::size_t at = 0;  // for a trap: where its instruction starts in the site
};

inline constexpr ForeignHookForm foreign_hook_forms[] = {
    {"handler", HookSite::quit_handler, HookStub::absolute_jump, HookPlace::over_site},
    {"handler-push-r10-ret", HookSite::quit_handler, HookStub::push_r10_ret, HookPlace::over_site},
    {"handler-push-rax-ret", HookSite::quit_handler, HookStub::push_rax_ret, HookPlace::over_site},
    {"handler-jmp-r10", HookSite::quit_handler, HookStub::jmp_r10, HookPlace::over_site},
    {"handler-rex-jmp-slot", HookSite::quit_handler, HookStub::slot, HookPlace::relay},
    {"handler-cave", HookSite::quit_handler, HookStub::push_rax_ret, HookPlace::code_cave},
    {"handler-call-relay", HookSite::quit_handler_first_call, HookStub::absolute_jump, HookPlace::relay},
    {"handler-call-stub", HookSite::quit_handler_first_call, HookStub::saving_call, HookPlace::relay},
    {"handler-deep-call-relay", HookSite::quit_handler_last_call, HookStub::absolute_jump, HookPlace::relay},
    // Traps over the handler's second instruction (sub rsp, 32), its fourth (lea) and its first (push rbx).
    {"handler-int3", HookSite::quit_handler, HookStub::int3, HookPlace::trap, 1},
    {"handler-int-3", HookSite::quit_handler, HookStub::int_3, HookPlace::trap, 1},
    {"handler-ud2", HookSite::quit_handler, HookStub::ud2, HookPlace::trap, 8},
    {"handler-cli", HookSite::quit_handler, HookStub::cli, HookPlace::trap, 0},
    {"exit-call", HookSite::exit_call, HookStub::absolute_jump, HookPlace::relay_if_needed},
    {"exit-call-cave", HookSite::exit_call, HookStub::absolute_jump, HookPlace::code_cave},
    {"exit-call-jump", HookSite::exit_call, HookStub::call_and_back, HookPlace::relay},
    {"exit-call-int3", HookSite::exit_call, HookStub::int3, HookPlace::trap, 0},
    {"handler-jcc-cave", HookSite::quit_handler, HookStub::call_and_back, HookPlace::jcc_cave},
    {"handler-slot-to-cave", HookSite::quit_handler, HookStub::slot, HookPlace::slot_to_cave},
};

/// The form of this name, or null.
inline const ForeignHookForm* find_foreign_hook_form(std::string_view name) {
  for (const ForeignHookForm& form : foreign_hook_forms) {
    if (form.name == name) return &form;
  }
  return nullptr;
}

/// The game's places and functions, for the DLL's export
/// `bool foreign_hook_install(const char* form, const ForeignHookGame& game)`.
struct ForeignHookGame {
  std::uint8_t* quit_handler;
  std::uint8_t* quit_handler_first_call;  // null when the layout's handler names none
  std::uint8_t* quit_handler_last_call;   // the same
  std::uint8_t* exit_call;
  std::uint8_t* code_cave;
  std::size_t code_cave_size;
  void (*timeline_event)(const char* text);
  void (*set_exit_flag)();
};

using foreign_hook_install_t = bool (*)(const char* form, const ForeignHookGame& game);
