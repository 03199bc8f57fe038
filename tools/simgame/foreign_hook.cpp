// Another plug-in's hooks, as a test bed's second DLL: before Velstrand gets its
// post-load message, it takes the game's quit handler, a call in it or the exit
// call, in one of the forms other mods write (ForeignHook.h), or lays a trap in
// the handler that its vectored exception handler catches. What it does at the
// quit shows on the game's timeline through the event function the game hands it.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <vector>

#include "ForeignHook.h"
#include "win32.h"

namespace {

using code_t = std::vector<std::uint8_t>;

ForeignHookGame game{};
void (*first_call_target)(const char*) = nullptr;  // what the handler's first call called
void (*last_call_target)(void*) = nullptr;         // what the handler's last call called
void (*exit_call_target)() = nullptr;              // what the exit call called

constexpr const char* call_event = "other mod: its call in the quit handler runs";

// Runs in place of the game's quit handler: the other mod's own quit.
bool other_mod_quit(void*) {
  game.timeline_event("other mod: its quit handler saves its data");
  game.set_exit_flag();
  return true;
}

// Where the handler's first call now leads: the other mod's step, then the call's
// own target with the same argument, so the game's handler goes on working.
void other_mod_handler_call(const char* text) {
  game.timeline_event(call_event);
  first_call_target(text);
}

// The same for the handler's last call, which hands on the handler's event.
void other_mod_last_call(void* event) {
  game.timeline_event(call_event);
  last_call_target(event);
}

// What a call hook's trampoline calls before it goes on to the call's own target.
void other_mod_call_step() { game.timeline_event(call_event); }

// Where the game's exit call now leads: the other mod's step, then the game's own.
void other_mod_exit_call() {
  game.timeline_event("other mod: its exit call runs");
  exit_call_target();
}

std::uintptr_t address_of(const void* pointer) { return reinterpret_cast<std::uintptr_t>(pointer); }

std::uintptr_t call_target(const std::uint8_t* call) {
  std::int32_t displacement = 0;
  std::memcpy(&displacement, call + 1, sizeof(displacement));
  return address_of(call + 5 + displacement);
}

// Where a hook leads, and where its stub goes on to after it, for a stub that does.
struct Leads {
  std::uintptr_t to;
  std::uintptr_t onward = 0;
};

// A call hook's trampoline around its call: entered by a call, rsp 8 bytes past
// 16; four pushes and 104 bytes bring it back to 16, the shadow space below the
// saved xmm registers.
const code_t save_arguments = {
    0x51, 0x52, 0x41, 0x50, 0x41, 0x51,  // push rcx; push rdx; push r8; push r9
    0x48, 0x83, 0xEC, 0x68,              // sub rsp, 104
    0x0F, 0x11, 0x44, 0x24, 0x20,        // movups [rsp + 32], xmm0
    0x0F, 0x11, 0x4C, 0x24, 0x30,        // movups [rsp + 48], xmm1
    0x0F, 0x11, 0x54, 0x24, 0x40,        // movups [rsp + 64], xmm2
    0x0F, 0x11, 0x5C, 0x24, 0x50,        // movups [rsp + 80], xmm3
};
const code_t restore_arguments = {
    0x0F, 0x10, 0x44, 0x24, 0x20,        // movups xmm0, [rsp + 32]
    0x0F, 0x10, 0x4C, 0x24, 0x30,        // movups xmm1, [rsp + 48]
    0x0F, 0x10, 0x54, 0x24, 0x40,        // movups xmm2, [rsp + 64]
    0x0F, 0x10, 0x5C, 0x24, 0x50,        // movups xmm3, [rsp + 80]
    0x48, 0x83, 0xC4, 0x68,              // add rsp, 104
    0x41, 0x59, 0x41, 0x58, 0x5A, 0x59,  // pop r9; pop r8; pop rdx; pop rcx
};
// Jumped to where the game would make a call, rsp is on 16 already.
const code_t shadow_space = {0x48, 0x83, 0xEC, 0x20};      // sub rsp, 32
const code_t shadow_space_end = {0x48, 0x83, 0xC4, 0x20};  // add rsp, 32

code_t joined(std::initializer_list<code_t> parts) {
  code_t code;
  for (const code_t& part : parts) code.insert(code.end(), part.begin(), part.end());
  return code;
}

// `address` between the bytes before and after it.
code_t around(std::uintptr_t address, std::initializer_list<std::uint8_t> before,
              std::initializer_list<std::uint8_t> after) {
  code_t code(before);
  code.resize(code.size() + sizeof(address));
  std::memcpy(code.data() + before.size(), &address, sizeof(address));
  code.insert(code.end(), after);
  return code;
}

// The stub's bytes, leading to `leads.to`.
code_t stub_code(HookStub stub, const Leads& leads) {
  const std::uintptr_t address = leads.to;
  const code_t call_rax = around(address, {0x48, 0xB8}, {0xFF, 0xD0});
  const code_t jump_onward = around(leads.onward, {0xFF, 0x25, 0, 0, 0, 0}, {});
  switch (stub) {
    case HookStub::absolute_jump:
      return around(address, {0xFF, 0x25, 0, 0, 0, 0}, {});
    case HookStub::push_r10_ret:
      return around(address, {0x49, 0xBA}, {0x41, 0x52, 0xC3});
    case HookStub::push_rax_ret:
      return around(address, {0x48, 0xB8}, {0x50, 0xC3});
    case HookStub::jmp_r10:
      return around(address, {0x49, 0xBA}, {0x41, 0xFF, 0xE2});
    case HookStub::slot:
      return around(address, {}, {});
    case HookStub::saving_call:
      return joined({save_arguments, call_rax, restore_arguments, jump_onward});
    case HookStub::call_and_back:
      return joined({shadow_space, call_rax, shadow_space_end, jump_onward});
    case HookStub::int3:
      return {0xCC};
    case HookStub::int_3:
      return {0xCD, 0x03};
    case HookStub::ud2:
      return {0x0F, 0x0B};
    case HookStub::cli:
      return {0xFA};
  }
  return {};
}

// The branch at `site` to `destination`, whose 32-bit displacement counts from
// its end: a call stays a call; nothing when the destination is out of reach.
std::optional<code_t> branch_code(const ForeignHookForm& form, const std::uint8_t* site, std::uintptr_t destination) {
  const bool jump = form.site == HookSite::quit_handler || form.stub == HookStub::call_and_back;
  code_t code = form.stub == HookStub::slot ? code_t{0x48, 0xFF, 0x25} : jump ? code_t{0xE9} : code_t{0xE8};
  const auto distance = static_cast<std::int64_t>(destination - address_of(site + code.size() + 4));
  if (distance < INT32_MIN || distance > INT32_MAX) {
    return std::nullopt;
  }
  const auto displacement = static_cast<std::int32_t>(distance);
  code.resize(code.size() + sizeof(displacement));
  std::memcpy(code.data() + code.size() - sizeof(displacement), &displacement, sizeof(displacement));
  return code;
}

bool write_code(void* address, const code_t& code) {
  DWORD previous = 0;
  if (!::VirtualProtect(address, code.size(), PAGE_EXECUTE_READWRITE, &previous)) {
    return false;
  }
  std::memcpy(address, code.data(), code.size());
  ::VirtualProtect(address, code.size(), previous, &previous);
  ::FlushInstructionCache(::GetCurrentProcess(), address, code.size());
  return true;
}

constexpr std::size_t relay_size = 4096;

// A relay: a page of this DLL's within reach of a 32-bit displacement from
// `site`, the first free 64 KiB granule going out from it; execute-read once
// `code` is in it.
std::uint8_t* relay_with(const std::uint8_t* site, const code_t& code) {
  constexpr std::uintptr_t granule = 0x10000;
  constexpr std::uintptr_t reach = 0x7FFF0000;
  const std::uintptr_t origin = address_of(site) & ~(granule - 1);
  for (std::uintptr_t distance = granule; distance < reach; distance += granule) {
    for (const std::uintptr_t candidate : {origin - distance, origin + distance}) {
      void* memory = distance <= origin ? ::VirtualAlloc(reinterpret_cast<void*>(candidate), relay_size,
                                                         MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE)
                                        : nullptr;
      if (memory == nullptr) {
        continue;
      }
      DWORD previous = 0;
      std::memcpy(memory, code.data(), code.size());
      if (!::VirtualProtect(memory, relay_size, PAGE_EXECUTE_READ, &previous)) {
        return nullptr;
      }
      ::FlushInstructionCache(::GetCurrentProcess(), memory, code.size());
      return static_cast<std::uint8_t*>(memory);
    }
  }
  return nullptr;
}

std::uint8_t* site_of(HookSite site) {
  switch (site) {
    case HookSite::quit_handler:
      return game.quit_handler;
    case HookSite::quit_handler_first_call:
      return game.quit_handler_first_call;
    case HookSite::quit_handler_last_call:
      return game.quit_handler_last_call;
    case HookSite::exit_call:
      return game.exit_call;
  }
  return nullptr;
}

// Where the hook leads: the other mod's quit in place of the handler, or its step
// before a call's own target, which it keeps. A trampoline goes on to that target
// itself; a stub jumped to in place of the exit call comes back behind it.
Leads other_mod_code(const ForeignHookForm& form, const std::uint8_t* site) {
  const auto code = [](auto function) { return address_of(reinterpret_cast<const void*>(function)); };
  switch (form.site) {
    case HookSite::quit_handler:
      return {code(&other_mod_quit)};
    case HookSite::quit_handler_first_call:
      if (form.stub == HookStub::saving_call) {
        return {code(&other_mod_call_step), call_target(site)};
      }
      first_call_target = reinterpret_cast<void (*)(const char*)>(call_target(site));
      return {code(&other_mod_handler_call)};
    case HookSite::quit_handler_last_call:
      last_call_target = reinterpret_cast<void (*)(void*)>(call_target(site));
      return {code(&other_mod_last_call)};
    case HookSite::exit_call:
      exit_call_target = reinterpret_cast<void (*)()>(call_target(site));
      return {code(&other_mod_exit_call), address_of(site + 5)};
  }
  return {0};
}

// The trap the DLL laid in the game's code, and the instruction's bytes it took.
struct Trap {
  std::uint8_t* at = nullptr;
  code_t original;
  DWORD exception = 0;  // what the trap raises
  std::atomic<bool> caught{false};
};
Trap trap;

DWORD exception_of(HookStub stub) {
  switch (stub) {
    case HookStub::ud2:
      return EXCEPTION_ILLEGAL_INSTRUCTION;
    case HookStub::cli:
      return EXCEPTION_PRIV_INSTRUCTION;
    default:
      return EXCEPTION_BREAKPOINT;
  }
}

// The other mod's step at the trap, once: the instruction is put back and run as
// the game wrote it. Only its own trap's exception, within its own bytes, is its:
// a breakpoint's names the byte before the end of its instruction (int3 itself,
// the 03 of CD 03), ud2's and cli's their first.
LONG CALLBACK on_exception(EXCEPTION_POINTERS* pointers) {
  const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
  CONTEXT& context = *pointers->ContextRecord;
  const auto at = address_of(trap.at);
  const auto address = address_of(record.ExceptionAddress);
  if (record.ExceptionCode != trap.exception || address < at || address >= at + trap.original.size() ||
      trap.caught.exchange(true)) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  game.timeline_event("other mod: its trap is caught");
  if (!write_code(trap.at, trap.original)) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  context.Rip = at;
  return EXCEPTION_CONTINUE_EXECUTION;
}

bool lay_trap(const ForeignHookForm& form, std::uint8_t* site) {
  const code_t code = stub_code(form.stub, {});
  trap.at = site + form.at;
  trap.original.assign(trap.at, trap.at + code.size());
  trap.exception = exception_of(form.stub);
  return ::AddVectoredExceptionHandler(1, &on_exception) != nullptr && write_code(trap.at, code);
}

}  // namespace

/// Hooks the game in the form named `name` (see ForeignHook.h); false when the
/// form is unknown, its site missing or not a call where it must be one, or a
/// write fails.
extern "C" __declspec(dllexport) bool foreign_hook_install(const char* name, const ForeignHookGame& given) {
  const ForeignHookForm* form = find_foreign_hook_form(name);
  game = given;
  std::uint8_t* const site = form == nullptr ? nullptr : site_of(form->site);
  if (site == nullptr || (form->site != HookSite::quit_handler && site[0] != 0xE8)) {
    return false;
  }
  if (form->place == HookPlace::trap) {
    return lay_trap(*form, site);
  }
  if (form->place == HookPlace::jcc_cave) {
    std::uint8_t* jz = site + 30;
    if (jz[0] != 0x74 || jz[2] != 0xC6) return false;
    const code_t back =
        stub_code(HookStub::call_and_back,
                  {address_of(reinterpret_cast<const void*>(&other_mod_call_step)), address_of(site + 36)});
    std::uint8_t* relay = relay_with(site, back);
    if (relay == nullptr) return false;
    code_t cave = {0xC6, 0x40, 0x28, 0x01};
    const code_t on = around(address_of(relay), {0xFF, 0x25, 0, 0, 0, 0}, {});
    cave.insert(cave.end(), on.begin(), on.end());
    const auto displacement = static_cast<std::int32_t>(address_of(game.code_cave) - address_of(jz + 6));
    code_t jnz = {0x0F, 0x85, 0, 0, 0, 0};
    std::memcpy(jnz.data() + 2, &displacement, 4);
    return write_code(game.code_cave, cave) && write_code(jz, jnz);
  }
  if (form->place == HookPlace::slot_to_cave) {
    const code_t cave =
        around(address_of(reinterpret_cast<const void*>(&other_mod_quit)), {0xFF, 0x25, 0, 0, 0, 0}, {});
    if (!write_code(game.code_cave, cave)) return false;
    std::uint8_t* relay = relay_with(site, around(address_of(game.code_cave), {}, {}));
    const auto branch = relay == nullptr ? std::nullopt : branch_code(*form, site, address_of(relay));
    return branch && write_code(site, *branch);
  }
  const Leads leads = other_mod_code(*form, site);
  const std::uintptr_t destination = leads.to;
  const code_t stub = stub_code(form->stub, leads);
  if (form->place == HookPlace::over_site) {
    return write_code(site, stub);
  }
  if (form->place == HookPlace::relay_if_needed) {
    if (const auto direct = branch_code(*form, site, destination)) {
      return write_code(site, *direct);
    }
  }
  // The stub is in place before the branch that leads to it.
  std::uint8_t* place = nullptr;
  if (form->place == HookPlace::code_cave) {
    place = stub.size() <= game.code_cave_size && write_code(game.code_cave, stub) ? game.code_cave : nullptr;
  } else {
    place = relay_with(site, stub);
  }
  const auto branch = place == nullptr ? std::nullopt : branch_code(*form, site, address_of(place));
  return branch && write_code(site, *branch);
}
