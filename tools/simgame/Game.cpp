/*
 * Stands in for the game that plug-ins patch, in one of several code layouts chosen by name. A
 * single `layout` pointer decides which quit handler and shutdown the other functions report,
 * check, hook, run and dump. select_code_layout therefore comes first, then game_code_intact while
 * the code is still unpatched, then apply_code_layout, and start_game before run_quit. A quit goes
 * from run_quit through the handler to the exit flag in `main_object`, which run_quit waits for,
 * checks and clears. After the last quit the shutdown's exit call leads into game_slow_shutdown,
 * which ends the process, unless something has redirected that call.
 */
#include "Game.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "ForeignHook.h"
#include "ModuleImage.h"
#include "SFSE/Text.h"
#include "Timeline.h"
#include "win32.h"

// The game's own functions and variables, found by plug-ins through the address
// library. The functions whose layout matters, in every layout, are in GameCode.S.
extern "C" {
// C linkage keeps these names unmangled, so that assembly can define and call them. run_quit
// passes null as the event.
bool game_quit_handler(void* event);
bool game_quit_handler_unlisted(void* event);
bool game_quit_handler_short(void* event);
bool game_quit_handler_40(void* event);
bool game_quit_handler_41(void* event);
bool game_quit_handler_chained(void* event);
bool game_quit_handler_import_call(void* event);
bool game_quit_handler_virtual_call(void* event);
bool game_quit_handler_early_return(void* event);
bool game_quit_handler_tail_jump(void* event);
bool game_quit_handler_guard_dispatch(void* event);
bool game_quit_handler_data_pointer_call(void* event);
bool game_quit_handler_avx512(void* event);
bool game_quit_handler_cookie(void* event);
void game_after_quit();
void game_after_quit_40();
void game_after_quit_41();
void game_shutdown();
void game_shutdown_shifted();
void game_shutdown_e8_in_immediate();
void game_shutdown_e8_into_code();
void game_shutdown_unlisted_call();
void game_shutdown_ends_in_call();
void game_shutdown_ends_on_call_last_byte();
void game_shutdown_ends_after_call();
void game_shutdown_to_code_end();
void game_shutdown_chained();
// Arrays of unknown length stand for bare addresses: naming one yields the place itself and loads
// nothing, so two of them can be subtracted to get a length in bytes.
extern const std::uint8_t game_quit_handler_end[];
extern const std::uint8_t game_quit_handler_first_call[];
extern const std::uint8_t game_quit_handler_last_call[];
extern const std::uint8_t game_quit_handler_unlisted_end[];
extern const std::uint8_t game_quit_handler_unlisted_first_call[];
extern const std::uint8_t game_quit_handler_unlisted_last_call[];
extern const std::uint8_t game_quit_handler_chained_end[];
extern const std::uint8_t game_quit_handler_chained_first_call[];
extern const std::uint8_t game_quit_handler_chained_last_call[];
extern const std::uint8_t game_quit_handler_import_call_end[];
extern const std::uint8_t game_quit_handler_virtual_call_end[];
extern const std::uint8_t game_quit_handler_early_return_end[];
extern const std::uint8_t game_quit_handler_tail_jump_end[];
extern const std::uint8_t game_quit_handler_guard_dispatch_end[];
extern const std::uint8_t game_quit_handler_data_pointer_call_end[];
extern const std::uint8_t game_quit_handler_avx512_end[];
extern const std::uint8_t game_quit_handler_cookie_end[];
extern const std::uint8_t game_after_quit_end[];
extern const std::uint8_t game_after_quit_40_end[];
extern const std::uint8_t game_after_quit_41_end[];
extern const std::uint8_t game_shutdown_end[];
extern const std::uint8_t game_shutdown_exit_call[];
extern const std::uint8_t game_shutdown_shifted_end[];
extern const std::uint8_t game_shutdown_shifted_exit_call[];
extern const std::uint8_t game_shutdown_e8_in_immediate_end[];
extern const std::uint8_t game_shutdown_e8_in_immediate_exit_call[];
extern const std::uint8_t game_shutdown_e8_into_code_end[];
extern const std::uint8_t game_shutdown_e8_into_code_exit_call[];
extern const std::uint8_t game_shutdown_unlisted_call_end[];
extern const std::uint8_t game_shutdown_unlisted_call_exit_call[];
extern const std::uint8_t game_shutdown_ends_in_call_end[];
extern const std::uint8_t game_shutdown_ends_in_call_exit_call[];
extern const std::uint8_t game_shutdown_ends_on_call_last_byte_end[];
extern const std::uint8_t game_shutdown_ends_on_call_last_byte_exit_call[];
extern const std::uint8_t game_shutdown_ends_after_call_end[];
extern const std::uint8_t game_shutdown_ends_after_call_exit_call[];
extern const std::uint8_t game_shutdown_to_code_end_end[];
extern const std::uint8_t game_shutdown_to_code_end_exit_call[];
extern const std::uint8_t game_shutdown_chained_end[];
extern const std::uint8_t game_shutdown_chained_exit_call[];
// Not const, unlike the markers above, because install_foreign_hook hands this range on through a
// writable pointer. Its size is the distance between the two symbols.
extern std::uint8_t game_code_cave[];
extern std::uint8_t game_code_cave_end[];

void game_timeline_event(const char* text);
void game_note_quit_event(void* event);
bool game_forward_quit_event(void* event);
void game_release_subsystem(int subsystem);
[[noreturn]] void game_slow_shutdown();
void game_console_print(void* console, const char* text);
void game_set_exit_flag();

// game_locations reports the addresses of these two variables, not of the objects, so whoever
// finds them has to load the pointer first. Both stay null until start_game runs.
void* game_console_ptr = nullptr;
void* game_main_object_ptr = nullptr;
}

namespace {

// game_locations lists its entries in the order of these constants and promises ascending IDs, so
// a new ID belongs at its sorted place in both.
constexpr std::uint64_t quit_handler_id = 110562;
constexpr std::uint64_t shutdown_function_id = 149084;
constexpr std::uint64_t console_print_id = 166359;
constexpr std::uint64_t console_variable_id = 879277;
constexpr std::uint64_t main_variable_id = 881027;

// The smallest distance from a handler's start to its `end` that game_code_intact accepts where
// `exact_length` is 0. A handler with a measured neighbour may be shorter, as the ones of 34 and
// 40 bytes are.
constexpr std::ptrdiff_t replaced_length = 41;
constexpr std::size_t exit_flag_offset = 40;
// Neither 0 nor 1, so a stray flag value or a cleared byte beside the flag shows up in
// only_exit_flag_written.
constexpr std::uint8_t main_object_filler = 0xA5;

struct Console {
  char name[8] = "console";
};

// Bytes of a game object with its exit flag at offset 40; every other byte holds
// a filler that nothing should ever change.
struct MainObject {
  std::array<std::uint8_t, 64> bytes;
};

// A quit handler of one layout, and the function the game runs after every quit.
struct QuitHandler {
  bool (*code)(void*);
  const std::uint8_t* end;                   // through the neighbour, where one follows at once
  // Null where the layout has none. install_foreign_hook passes that null on, so a hook form that
  // needs this call has to check for it.
  const std::uint8_t* first_call = nullptr;  // its first `call rel32`, where it has one within 41 bytes
  void (*after_quit)() = game_after_quit;
  // 0 means that no neighbour is measured. Otherwise game_code_intact takes the start of
  // `after_quit` as the handler's end, since `end` then lies behind the neighbour.
  std::ptrdiff_t exact_length = 0;          // where `after_quit` follows it at once: its length
  const std::uint8_t* last_call = nullptr;  // its last `call rel32`, where it has one past 41 bytes
};

// A shutdown function of one layout.
struct Shutdown {
  void (*code)();
  const std::uint8_t* end;
  const std::uint8_t* exit_call;  // the call into the slow shutdown
  // Bytes from `code` to the call's opcode. game_code_intact compares it with the linked code, so
  // a change in the assembly that moves the call is reported before anything relies on it.
  std::ptrdiff_t exit_call_offset;
  bool exit_call_to_code_end = false;  // the game points the exit call just past its code when it starts
};

// Where the game's patched functions lie in one layout of its code.
struct CodeLayout {
  std::wstring_view name;
  QuitHandler handler;
  Shutdown shutdown;
};

const auto* code_at(const void* function) { return reinterpret_cast<const std::uint8_t*>(function); }

// The layout the address library and the plug-ins were made for.
constexpr QuitHandler shipped_handler{.code = game_quit_handler,
                                      .end = game_quit_handler_end,
                                      .first_call = game_quit_handler_first_call,
                                      .last_call = game_quit_handler_last_call};
// With an offset of 171, the opcode is byte 171 of the function, its displacement bytes 172 to
// 175, and the call would return to byte 176.
constexpr Shutdown shipped_shutdown{game_shutdown, game_shutdown_end, game_shutdown_exit_call, 171};

// The first entry is the default. Each later one changes either the handler or the shutdown and
// keeps the shipped other half, except "chained-entries", which changes both. A failure under one
// name thus points at one function.
const CodeLayout layouts[] = {
    {L"shipped", shipped_handler, shipped_shutdown},
    {L"shifted-exit-call",
     shipped_handler,
     {game_shutdown_shifted, game_shutdown_shifted_end, game_shutdown_shifted_exit_call, 181}},
    {L"e8-in-immediate",
     shipped_handler,
     {game_shutdown_e8_in_immediate, game_shutdown_e8_in_immediate_end, game_shutdown_e8_in_immediate_exit_call, 191}},
    {L"e8-in-immediate-into-code",
     shipped_handler,
     {game_shutdown_e8_into_code, game_shutdown_e8_into_code_end, game_shutdown_e8_into_code_exit_call, 191}},
    {L"exit-call-outside-function",
     shipped_handler,
     {game_shutdown_unlisted_call, game_shutdown_unlisted_call_end, game_shutdown_unlisted_call_exit_call, 171}},
    {L"exit-call-across-function-end",
     shipped_handler,
     {game_shutdown_ends_in_call, game_shutdown_ends_in_call_end, game_shutdown_ends_in_call_exit_call, 171}},
    {L"exit-call-one-byte-past-function-end",
     shipped_handler,
     {game_shutdown_ends_on_call_last_byte, game_shutdown_ends_on_call_last_byte_end,
      game_shutdown_ends_on_call_last_byte_exit_call, 171}},
    {L"exit-call-at-function-end",
     shipped_handler,
     {game_shutdown_ends_after_call, game_shutdown_ends_after_call_end, game_shutdown_ends_after_call_exit_call, 171}},
    {L"exit-call-to-code-end",
     shipped_handler,
     {game_shutdown_to_code_end, game_shutdown_to_code_end_end, game_shutdown_to_code_end_exit_call, 171, true}},
    {L"chained-entries",
     {.code = game_quit_handler_chained,
      .end = game_quit_handler_chained_end,
      .first_call = game_quit_handler_chained_first_call,
      .last_call = game_quit_handler_chained_last_call},
     {game_shutdown_chained, game_shutdown_chained_end, game_shutdown_chained_exit_call, 171}},
    {L"short-quit-handler",
     {game_quit_handler_short, game_after_quit_end, nullptr, game_after_quit, 34},
     shipped_shutdown},
    {L"quit-handler-40",
     {game_quit_handler_40, game_after_quit_40_end, nullptr, game_after_quit_40, 40},
     shipped_shutdown},
    {L"quit-handler-41",
     {game_quit_handler_41, game_after_quit_41_end, nullptr, game_after_quit_41, 41},
     shipped_shutdown},
    {L"unlisted-quit-handler",
     {.code = game_quit_handler_unlisted,
      .end = game_quit_handler_unlisted_end,
      .first_call = game_quit_handler_unlisted_first_call,
      .last_call = game_quit_handler_unlisted_last_call},
     shipped_shutdown},
    // Ordinary code of Microsoft's compiler within the handler's first 41 bytes.
    {L"handler-import-call", {game_quit_handler_import_call, game_quit_handler_import_call_end}, shipped_shutdown},
    {L"handler-virtual-call", {game_quit_handler_virtual_call, game_quit_handler_virtual_call_end}, shipped_shutdown},
    {L"handler-early-return", {game_quit_handler_early_return, game_quit_handler_early_return_end}, shipped_shutdown},
    {L"handler-tail-jump", {game_quit_handler_tail_jump, game_quit_handler_tail_jump_end}, shipped_shutdown},
    {L"handler-guard-dispatch",
     {game_quit_handler_guard_dispatch, game_quit_handler_guard_dispatch_end},
     shipped_shutdown},
    {L"handler-data-pointer-call",
     {game_quit_handler_data_pointer_call, game_quit_handler_data_pointer_call_end},
     shipped_shutdown},
    {L"handler-avx512", {game_quit_handler_avx512, game_quit_handler_avx512_end}, shipped_shutdown},
    {L"handler-cookie", {game_quit_handler_cookie, game_quit_handler_cookie_end}, shipped_shutdown},
};

// Never null, and valid for the whole run because it points into the static table. Code reads it
// afresh at each use, so choosing another layout after a patch would make the checks and dumps
// look at the wrong functions.
const CodeLayout* layout = &layouts[0];

Console console;
MainObject main_object;
// Kept here because game_slow_shutdown is called from assembly without arguments. start_game
// copies both times from the options.
std::uint32_t slow_shutdown_ms = 0;
std::uint32_t exit_flag_timeout_ms = 0;

std::uintptr_t address_of(const void* location) { return reinterpret_cast<std::uintptr_t>(location); }

// The flag is a plain byte that patched code may set from any thread, so the wait reads it through
// an atomic view. It looks at `main_object` itself, not through game_main_object_ptr: when
// start_game points that elsewhere or at null, game_set_exit_flag can't set this byte and the wait
// runs into its timeout.
std::atomic_ref<std::uint8_t> exit_flag() { return std::atomic_ref(main_object.bytes[exit_flag_offset]); }

bool only_exit_flag_written() {
  for (std::size_t i = 0; i < main_object.bytes.size(); ++i) {
    // Compares 63 of the 64 bytes. The flag is left out since the game and plug-ins may change it.
    if (i != exit_flag_offset && main_object.bytes[i] != main_object_filler) {
      return false;
    }
  }
  return true;
}

// The game's frame loop, reduced to watching its exit flag.
bool wait_for_exit_flag() {
  const std::int64_t start = timeline::now();
  // The flag is read before the clock, so one that is already set counts even with a timeout of 0.
  // Acquire order makes writes that another thread released before setting the flag visible to the
  // check of the other bytes that follows.
  while (exit_flag().load(std::memory_order_acquire) == 0) {
    if (timeline::milliseconds(start, timeline::now()) > exit_flag_timeout_ms) {
      return false;
    }
    ::SwitchToThread();
  }
  return true;
}

std::string hex_bytes(const std::uint8_t* bytes, std::size_t count) {
  std::string text;
  // Room for a space, two digits and the terminator. The first byte has no leading space, so E8
  // and 05 become "E8 05", and a count of 0 gives an empty string.
  char byte[4];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(byte, sizeof(byte), i == 0 ? "%02X" : " %02X", bytes[i]);
    text += byte;
  }
  return text;
}

// "<module file name>+0x<offset>" for an address inside a loaded image, else the address.
std::string describe(std::uintptr_t address) {
  HMODULE module = nullptr;
  wchar_t path[MAX_PATH] = {};
  // One UTF-16 unit becomes at most three bytes of UTF-8. The 32 bytes on top hold "+0x", up to 16
  // digits and the terminator.
  char text[3 * MAX_PATH + 32];  // the name as UTF-8
  // The address may lie anywhere in a module, not just at its base. Leaving the reference count
  // alone means that a dump neither keeps a plug-in loaded nor owes a FreeLibrary. Memory that
  // belongs to no module, such as a branch pool, fails here and is printed as 16 digits.
  if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(address), &module) &&
      ::GetModuleFileNameW(module, path, MAX_PATH) != 0) {
    const wchar_t* name = std::wcsrchr(path, L'\\');
    std::snprintf(text, sizeof(text), "%s+0x%llX",
                  SFSE::to_utf8(name != nullptr ? name + 1 : path).value_or("?").c_str(),
                  static_cast<unsigned long long>(address - address_of(module)));
  } else {
    std::snprintf(text, sizeof(text), "0x%016llX", static_cast<unsigned long long>(address));
  }
  return text;
}

std::string protection_name(const void* address) {
  MEMORY_BASIC_INFORMATION region{};
  if (::VirtualQuery(address, &region, sizeof(region)) == 0) {
    return "unknown";
  }
  // Compares the whole value, so a page with a modifier such as PAGE_GUARD matches none of the
  // names and takes the default.
  switch (region.Protect) {
    case PAGE_EXECUTE_READ:
      return "PAGE_EXECUTE_READ";
    case PAGE_EXECUTE_READWRITE:
      return "PAGE_EXECUTE_READWRITE";
    case PAGE_EXECUTE_WRITECOPY:
      return "PAGE_EXECUTE_WRITECOPY";
    case PAGE_READONLY:
      return "PAGE_READONLY";
    case PAGE_READWRITE:
      return "PAGE_READWRITE";
    default:
      return "0x" + std::to_string(region.Protect);
  }
}

// The destination of "FF 25 00000000 <destination>" at `code`, or 0.
std::uintptr_t absolute_jump_destination(const std::uint8_t* code) {
  // A jump through the eight bytes right behind the instruction, 14 bytes in all. If FF 25 00 00
  // 00 00 is followed by 00 10 00 40 01 00 00 00, the result is 0x140001000. Only the six prefix
  // bytes are read unless they match.
  static constexpr std::uint8_t prefix[] = {0xFF, 0x25, 0, 0, 0, 0};
  if (std::memcmp(code, prefix, sizeof(prefix)) != 0) {
    return 0;
  }
  std::uintptr_t destination = 0;
  // Copied rather than read through a cast pointer, as the address can lie at any alignment within
  // code.
  std::memcpy(&destination, code + sizeof(prefix), sizeof(destination));
  return destination;
}

std::uintptr_t call_target(const std::uint8_t* call) {
  std::int32_t displacement = 0;
  std::memcpy(&displacement, call + 1, sizeof(displacement));
  // The displacement is signed and counts from the end of the five-byte call. For E8 FB 0F 00 00
  // at 0x140001000 it is 0xFFB, so the target is 0x140001005 + 0xFFB = 0x140002000. The opcode
  // isn't checked here; game_code_intact does that itself.
  return address_of(call) + 5 + static_cast<std::intptr_t>(displacement);
}

}  // namespace

extern "C" {

void game_timeline_event(const char* text) { timeline::event(text); }

// What the quit handler and the shutdown call besides their timeline lines: the
// game's bookkeeping, reduced to nothing, giving the two functions their length.
void game_note_quit_event(void*) {}

// Where a quit handler hands on a quit that came with an event.
bool game_forward_quit_event(void* event) {
  game_timeline_event("quit handler: the game's own quit begins");
  game_set_exit_flag();
  game_note_quit_event(event);
  return true;
}

void game_set_exit_flag() {
  // With a null main object the quit does nothing, and run_quit reports the missing flag after its
  // timeout.
  if (game_main_object_ptr != nullptr) {
    // Goes through the variable, so an object from unwritable_main_object makes this write fault.
    // For kind "top" the address wraps round: 0xFFFFFFFFFFFFFFF0 + 40 is 0x18.
    static_cast<std::uint8_t*>(game_main_object_ptr)[exit_flag_offset] = 1;
  }
}

void game_release_subsystem(int) {}

// The normal target of each layout's exit call until apply_code_layout or a hook changes it. It
// never returns: the process ends here with its own exit code, which tells a full shutdown from
// one that was cut short.
void game_slow_shutdown() {
  timeline::event("slow shutdown: tearing down every subsystem");
  ::Sleep(slow_shutdown_ms);
  timeline::event("slow shutdown: done");
  ::ExitProcess(normal_shutdown_exit_code);
}

void game_console_print(void* object, const char* text) {
  // Catches a caller that passes the address of game_console_ptr instead of the pointer stored in
  // it, and logs that rather than printing the text.
  if (object != &console) {
    timeline::event("console print: called with something other than the console");
    return;
  }
  timeline::event(("console: " + std::string(text)).c_str());
}

}  // extern "C"

std::vector<GameLocation> game_locations() {
  const auto base = address_of(::GetModuleHandleW(nullptr));
  // Offsets from the executable's base hold wherever Windows places the image. With a base of
  // 0x140000000, a function at 0x140001230 is listed as 0x1230.
  const auto offset = [base](const void* location) { return address_of(location) - base; };
  return {
      {quit_handler_id, offset(reinterpret_cast<const void*>(layout->handler.code))},
      {shutdown_function_id, offset(reinterpret_cast<const void*>(layout->shutdown.code))},
      {console_print_id, offset(reinterpret_cast<const void*>(&game_console_print))},
      {console_variable_id, offset(&game_console_ptr)},
      {main_variable_id, offset(&game_main_object_ptr)},
  };
}

// Matches the whole name, case included. An unknown name leaves the current layout as it was.
bool select_code_layout(std::wstring_view name) {
  for (const CodeLayout& candidate : layouts) {
    if (candidate.name == name) {
      layout = &candidate;
      return true;
    }
  }
  // The length is passed along because a string view needn't end in a null character.
  std::fwprintf(stderr, L"simgame: unknown game layout: %.*ls\n", static_cast<int>(name.size()), name.data());
  return false;
}

const void* quit_handler_code() { return reinterpret_cast<const void*>(layout->handler.code); }

const void* exit_call_code() { return layout->shutdown.exit_call; }

// Has to run on untouched code: apply_code_layout and a patch of the exit call both change the
// target that is demanded here.
bool game_code_intact() {
  const auto* shutdown = code_at(reinterpret_cast<const void*>(layout->shutdown.code));
  const auto* handler = code_at(reinterpret_cast<const void*>(layout->handler.code));
  const auto* exit_call = layout->shutdown.exit_call;
  // The distance comes first, so the opcode and the target are read only where the layout expects
  // the call. 0xE8 is the opcode of a call with a 32-bit displacement.
  if (exit_call - shutdown != layout->shutdown.exit_call_offset || exit_call[0] != 0xE8 ||
      call_target(exit_call) != address_of(reinterpret_cast<const void*>(&game_slow_shutdown))) {
    std::printf("game: error: the exit call isn't a call to the slow shutdown %td bytes into the shutdown\n",
                layout->shutdown.exit_call_offset);
    return false;
  }
  // A handler with a neighbour right behind it is exactly as long as its layout
  // says; every other handler is at least as long as a plug-in's patch.
  const std::ptrdiff_t exact = layout->handler.exact_length;
  // For "quit-handler-40", `end` lies behind the neighbour and would hide the real length. The
  // start of game_after_quit_40 gives it, and it must be exactly 40, although that is less than
  // replaced_length.
  const auto* handler_end =
      exact != 0 ? code_at(reinterpret_cast<const void*>(layout->handler.after_quit)) : layout->handler.end;
  if (exact != 0 ? handler_end - handler != exact : handler_end - handler < replaced_length) {
    std::printf("game: error: the quit handler is %td bytes long\n", handler_end - handler);
    return false;
  }
  return true;
}

namespace {

// The first byte after the game's code section: the executable section named .text.
std::uintptr_t code_section_end() {
  const HMODULE game = ::GetModuleHandleW(nullptr);
  const IMAGE_NT_HEADERS64& nt = nt_headers(game);
  const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(&nt);
  for (WORD i = 0; i < nt.FileHeader.NumberOfSections; ++i, ++section) {
    // A section name is eight bytes and needn't be terminated, so a fixed number of bytes is
    // compared. The result of 0 for no match is what apply_code_layout takes as failure.
    if (std::memcmp(section->Name, ".text", 5) == 0 && (section->Characteristics & IMAGE_SCN_MEM_EXECUTE) != 0) {
      // VirtualSize is the length of the code before it is padded to whole pages, so the end can
      // lie within the section's last mapped page.
      return address_of(game) + section->VirtualAddress + section->Misc.VirtualSize;
    }
  }
  return 0;
}

}  // namespace

bool apply_code_layout() {
  if (!layout->shutdown.exit_call_to_code_end) {
    return true;
  }
  // The call's displacement is only known once the linker has placed the code.
  auto* call = const_cast<std::uint8_t*>(layout->shutdown.exit_call);
  // Counts from the end of the call, the reverse of call_target. A call at 0x140001000 and code
  // ending at 0x140005678 give 0x140005678 - 0x140001005 = 0x4673. The value is computed before
  // the section is known to exist, but used only after the next check.
  const auto displacement = static_cast<std::int32_t>(code_section_end() - (address_of(call) + 5));
  DWORD previous = 0;
  // Code pages aren't writable by default, so the five bytes of the call are opened for writing
  // first. A missing section is rejected before any protection changes.
  if (code_section_end() == 0 || !::VirtualProtect(call, 5, PAGE_EXECUTE_READWRITE, &previous)) {
    std::printf("game: error: the exit call could not be pointed at the end of the code\n");
    return false;
  }
  // Replaces only the four displacement bytes and leaves the opcode. Afterwards the old protection
  // returns, so that later dumps show the page as the game had it, and the instruction cache is
  // flushed so that the processor doesn't run the old call.
  std::memcpy(call + 1, &displacement, sizeof(displacement));
  ::VirtualProtect(call, 5, previous, &previous);
  ::FlushInstructionCache(::GetCurrentProcess(), call, 5);
  return true;
}

bool install_foreign_hook(const std::string& form) {
  // Never freed, since the hooked game may jump into this DLL until the process ends. A DLL that
  // can't be loaded and one without the export both leave `install` null and share one error
  // below.
  const HMODULE other_mod = ::LoadLibraryW(L"foreign_hook.dll");
  const auto install = other_mod == nullptr ? nullptr
                                            : reinterpret_cast<foreign_hook_install_t>(reinterpret_cast<void*>(
                                                  ::GetProcAddress(other_mod, "foreign_hook_install")));
  // Drops the const of the code pointers without making any page writable. A null pointer stays
  // null, as for layouts without a first or last call.
  const auto code = [](const void* place) { return static_cast<std::uint8_t*>(const_cast<void*>(place)); };
  const ForeignHookGame game{
      .quit_handler = code(quit_handler_code()),
      .quit_handler_first_call = code(layout->handler.first_call),
      .quit_handler_last_call = code(layout->handler.last_call),
      .exit_call = code(layout->shutdown.exit_call),
      .code_cave = game_code_cave,
      .code_cave_size = static_cast<std::size_t>(game_code_cave_end - game_code_cave),
      .timeline_event = &game_timeline_event,
      .set_exit_flag = &game_set_exit_flag,
  };
  // The form's name is passed on unread, so the DLL alone decides which forms exist.
  if (install == nullptr || !install(form.c_str(), game)) {
    std::printf("game: error: foreign_hook.dll could not hook the game as %s\n", form.c_str());
    return false;
  }
  return true;
}

namespace {

// Evaluated at compile time. That lets the constant below sit finished in read-only data; an
// object filled in at start-up would need writable memory.
constexpr MainObject filled_main_object() {
  MainObject object{};
  object.bytes.fill(main_object_filler);
  object.bytes[exit_flag_offset] = 0;
  return object;
}

// A main object the game's image holds in .rdata.
alignas(8) const MainObject read_only_main_object = filled_main_object();

// A main object whose exit flag lies in memory of `kind` (--main-object-in): in
// .rdata, past the end of the address space (its first 16 bytes the last ones),
// or with its first 16 bytes at the end of a writable page and the rest, the
// flag with it, in the page after it, which is of that kind.
void* unwritable_main_object(const std::wstring& kind) {
  if (kind == L"rdata") {
    // The cast only fits the pointer's type. The page stays read-only, which is the point of this
    // kind.
    return const_cast<MainObject*>(&read_only_main_object);
  }
  if (kind == L"top") {
    // This is 0xFFFFFFFFFFFFFFF0, which leaves exactly 16 bytes before addresses wrap to 0.
    return reinterpret_cast<void*>(~std::uintptr_t{0} - 15);
  }
  SYSTEM_INFO system{};
  ::GetSystemInfo(&system);
  const std::size_t page = system.dwPageSize;
  // Both pages are reserved together, so nothing else can land in the second one while it is
  // uncommitted. Only the first is committed at once.
  auto* pages = static_cast<std::uint8_t*>(::VirtualAlloc(nullptr, 2 * page, MEM_RESERVE, PAGE_NOACCESS));
  if (pages == nullptr || ::VirtualAlloc(pages, page, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
    return nullptr;
  }
  std::uint8_t* second = pages + page;
  if (kind != L"uncommitted") {
    // Any kind not named here gets PAGE_EXECUTE_READ. "uncommitted" never reaches this and leaves
    // the second page merely reserved.
    const DWORD protection = kind == L"no-access"   ? PAGE_NOACCESS
                             : kind == L"guard"     ? PAGE_READWRITE | PAGE_GUARD
                             : kind == L"read-only" ? PAGE_READONLY
                                                    : PAGE_EXECUTE_READ;
    if (::VirtualAlloc(second, page, MEM_COMMIT, protection) == nullptr) {
      return nullptr;
    }
  }
  // The object starts 16 bytes before the page boundary, so its flag at offset 40 lies 24 bytes
  // into the second page. A check that looks only at the object's first bytes sees ordinary
  // writable memory.
  return second - 16;
}

}  // namespace

void start_game(const Options& options) {
  main_object.bytes.fill(main_object_filler);
  main_object.bytes[exit_flag_offset] = 0;
  game_console_ptr = options.null_console ? nullptr : &console;
  game_main_object_ptr = options.null_main_object ? nullptr : &main_object;
  // Comes after the null option and overrides it. `main_object` is still set up, because run_quit
  // watches that one in every case.
  if (!options.main_object_in.empty()) {
    game_main_object_ptr = unwritable_main_object(options.main_object_in);
    std::printf("game: the main object lies at 0x%016llX, its exit flag in %ls memory\n",
                static_cast<unsigned long long>(address_of(game_main_object_ptr)), options.main_object_in.c_str());
  }
  slow_shutdown_ms = options.slow_shutdown_ms;
  exit_flag_timeout_ms = options.exit_flag_timeout_ms;
}

// Returns only when a quit fails or the shutdown comes back; otherwise the process ends inside the
// shutdown. With 0 quits it goes straight to the shutdown.
unsigned long run_quit(const Options& options, std::int64_t* shared_quit_start) {
  for (std::uint32_t quit = 0; quit < options.quits; ++quit) {
    timeline::start_quit(shared_quit_start);
    timeline::event("quit called");
    // Called through the handler's first byte, so a patch written there runs in its place.
    const bool accepted = layout->handler.code(nullptr);
    timeline::event(accepted ? "quit handler returned true" : "quit handler returned false");
    // Where this function lies right behind the handler, a patch that ran past the handler's end
    // has overwritten its start, and running it brings that to light.
    layout->handler.after_quit();
    if (!wait_for_exit_flag()) {
      timeline::event("exit flag never set");
      return exit_flag_missing_exit_code;
    }
    timeline::event("exit flag seen");
    if (!only_exit_flag_written()) {
      timeline::event("main object: a byte other than the exit flag was written");
      return main_object_damaged_exit_code;
    }
    // Without this the next quit would see the old flag and pass even if its handler did nothing.
    // It follows the byte check, so each quit is judged on its own.
    exit_flag().store(0, std::memory_order_relaxed);
  }
  if (options.shutdown_thread) {
    // join waits for the shutdown function, so an exit call that returns still leads to the exit
    // code below.
    std::thread(layout->shutdown.code).join();
  } else {
    layout->shutdown.code();
  }
  timeline::event("the exit call returned");
  return exit_call_returned_exit_code;
}

void dump_patch_sites(const char* stage) {
  const auto* handler = code_at(reinterpret_cast<const void*>(layout->handler.code));
  const auto* shutdown = code_at(reinterpret_cast<const void*>(layout->shutdown.code));
  const auto* exit_call = layout->shutdown.exit_call;
  // Prints up to `end`, which takes in the neighbour where there is one, so damage behind the
  // handler is visible too.
  std::printf("sites %s: quit handler %s\n", stage,
              hex_bytes(handler, static_cast<std::size_t>(layout->handler.end - handler)).c_str());
  // An unpatched handler, or one patched in another form, doesn't start with this jump and gets no
  // line.
  if (const std::uintptr_t destination = absolute_jump_destination(handler); destination != 0) {
    std::printf("sites %s: quit handler jumps to %s\n", stage, describe(destination).c_str());
  }
  std::printf("sites %s: shutdown %s\n", stage,
              hex_bytes(shutdown, static_cast<std::size_t>(layout->shutdown.end - shutdown)).c_str());
  const std::uintptr_t target = call_target(exit_call);
  std::printf("sites %s: exit call %s -> %s\n", stage, hex_bytes(exit_call, 5).c_str(), describe(target).c_str());
  const auto* slot = reinterpret_cast<const std::uint8_t*>(target);
  // The exit call reaches only about 2 GiB either way, so a hook can lead it to a nearby slot
  // whose absolute jump goes anywhere. The dump follows both hops and prints the slot's 14 bytes,
  // six of instruction and eight of address.
  if (const std::uintptr_t destination = absolute_jump_destination(slot); destination != 0) {
    std::printf("sites %s: slot %s -> %s\n", stage, hex_bytes(slot, 14).c_str(), describe(destination).c_str());
  }
  std::printf("sites %s: protection quit handler=%s exit call=%s\n", stage, protection_name(handler).c_str(),
              protection_name(exit_call).c_str());
  // Flushed so that the dump survives if the process is ended abruptly.
  std::fflush(stdout);
}

void print_exit_call_target_state() {
  MEMORY_BASIC_INFORMATION region{};
  const auto* target = reinterpret_cast<const void*>(call_target(layout->shutdown.exit_call));
  // Asks about the address without reading from it, so it works even when the memory there is
  // gone. Reserved memory counts as allocated, because only MEM_FREE is reported as free.
  const bool queried = ::VirtualQuery(target, &region, sizeof(region)) != 0;
  std::printf("game: the exit call's target is %s\n", !queried                   ? "unknown"
                                                      : region.State == MEM_FREE ? "free memory"
                                                                                 : "allocated memory");
  std::fflush(stdout);
}
