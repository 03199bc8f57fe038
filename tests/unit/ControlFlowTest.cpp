// The judgement of game code read as instructions, on a made-up process: a game
// image with a code and a data section, another module, and memory of no module.
// Every encoding is an assembler's (llvm-mc), written out with its assembly.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <map>
#include <span>
#include <vector>

#include "ControlFlow.h"

namespace {

using bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t game_base = 0x140000000;
constexpr std::uint64_t code_begin = 0x140001000;
constexpr std::uint64_t code_end = 0x140100000;
constexpr std::uint64_t image_end = 0x140200000;
constexpr std::uint64_t other_begin = 0x7FF600000000;
constexpr std::uint64_t other_end = 0x7FF600100000;

constexpr std::uint64_t handler = 0x140001000;        // the judged bytes
constexpr std::uint64_t game_function = 0x140002000;  // ordinary game code
constexpr std::uint64_t cave = 0x140003000;           // padding inside the game's code
constexpr std::uint64_t game_string = 0x140100100;    // .rdata
constexpr std::uint64_t import_slot = 0x140100200;    // the import table, holding a system function
constexpr std::uint64_t foreign = 0x7FF600001000;     // the other module's hook
constexpr std::uint64_t relay = 0x13FFF0000;          // no module's memory, within rel32 of the game

// Memory of the made-up process: what lies where, and the bytes that can be read.
class MadeUpProcess final : public CodeSpace {
 public:
  void put(std::uint64_t address, const bytes& code) { memory_[address] = code; }

  std::size_t read(std::uint64_t address, std::span<std::uint8_t> into) const override {
    for (const auto& [begin, code] : memory_) {
      if (address >= begin && address < begin + code.size()) {
        const std::size_t count = std::min<std::size_t>(into.size(), begin + code.size() - address);
        std::memcpy(into.data(), code.data() + (address - begin), count);
        return count;
      }
    }
    return 0;
  }

  Place place(std::uint64_t address) const override {
    if (address >= code_begin && address < code_end) return Place::game_code;
    if (address >= game_base && address < image_end) return Place::game_data;
    if (address >= other_begin && address < other_end) return Place::other_module;
    return Place::no_module;
  }

  // The padding around the cave is covered by no function of the game.
  bool in_function(std::uint64_t address) const override { return address < cave || address >= cave + 0x1000; }

  std::optional<std::string> module_name(std::uint64_t address) const override {
    if (address >= game_base && address < image_end) return "game.exe";
    if (address >= other_begin && address < other_end) return "other.dll";
    return std::nullopt;
  }

 private:
  std::map<std::uint64_t, bytes> memory_;
};

// Machine code put together from encodings, with the fields that depend on
// where it lies worked out from its own address.
class Code {
 public:
  explicit Code(std::uint64_t address) : address_(address) {}
  Code& op(std::initializer_list<std::uint8_t> encoding) {
    bytes_.insert(bytes_.end(), encoding);
    return *this;
  }
  Code& u32(std::uint32_t value) { return raw(&value, 4); }
  Code& u64(std::uint64_t value) { return raw(&value, 8); }
  // A rel32 or disp32 to `target`, from the end of an instruction `after` bytes further on.
  Code& rel32(std::uint64_t target, std::size_t after = 0) {
    return u32(static_cast<std::uint32_t>(target - (address_ + bytes_.size() + 4 + after)));
  }
  [[nodiscard]] std::uint64_t here() const { return address_ + bytes_.size(); }
  operator bytes() const { return bytes_; }

 private:
  Code& raw(const void* value, std::size_t size) {
    const auto* first = static_cast<const std::uint8_t*>(value);
    bytes_.insert(bytes_.end(), first, first + size);
    return *this;
  }
  std::uint64_t address_;
  bytes bytes_;
};

Code at(std::uint64_t address) { return Code(address); }

// The rest of an ordinary handler, so that the judged 41 bytes are all code.
bytes padded(bytes code) {
  code.resize(std::max<std::size_t>(code.size(), 64), 0x90);  // nop
  return code;
}

// A game function that calls through the import table and returns.
const bytes ordinary_function = at(game_function)
                                    .op({0x53})                    // push rbx
                                    .op({0x48, 0x83, 0xEC, 0x20})  // sub rsp, 0x20
                                    .op({0xFF, 0x15})
                                    .rel32(import_slot)            // call [rip+import_slot]
                                    .op({0x48, 0x83, 0xC4, 0x20})  // add rsp, 0x20
                                    .op({0x5B})                    // pop rbx
                                    .op({0xC3});                   // ret

MadeUpProcess process_with(const bytes& handler_code, std::initializer_list<std::pair<std::uint64_t, bytes>> more) {
  MadeUpProcess process;
  process.put(handler, padded(handler_code));
  process.put(game_function, ordinary_function);
  process.put(import_slot, at(import_slot).u64(0x7FFA00001000));
  process.put(game_string, {'B', 'y', 'e', 0});
  process.put(foreign, {0xC3});
  // A relay: jmp [rip+0] and the other module's address.
  process.put(relay, at(relay).op({0xFF, 0x25, 0, 0, 0, 0}).u64(foreign));
  for (const auto& [address, code] : more) process.put(address, code);
  return process;
}

// A hook form: its bytes, what else it puts into memory, and where it leads.
struct ForeignForm {
  const char* what;
  bytes code;
  std::vector<std::pair<std::uint64_t, bytes>> more = {};
  TransferKind kind = TransferKind::jump;
  std::uint64_t reaches = foreign;
  std::uint64_t placed = handler;  // where `code` lies
  std::uint64_t judged = handler;  // where the replaced bytes begin
};

// Each form, judged from where its replaced bytes begin, leads out of the game to what it reaches.
void expect_each_leads_out(std::span<const ForeignForm> forms) {
  for (const ForeignForm& c : forms) {
    MadeUpProcess process = process_with(c.placed == handler ? c.code : bytes{}, {});
    if (c.placed != handler) process.put(c.placed, padded(c.code));
    for (const auto& [address, code] : c.more) process.put(address, code);
    const EntryFinding finding = judge_entry(process, c.judged, 41);
    EXPECT_EQ(finding.kind, EntryFinding::Kind::foreign) << c.what;
    if (finding.kind != EntryFinding::Kind::foreign) continue;
    EXPECT_EQ(finding.foreign.kind, c.kind) << c.what;
    EXPECT_EQ(finding.foreign.reaches, c.reaches) << c.what;
  }
}

TEST(ControlFlow, EveryHookFormLeadsOutOfTheGameToWhatItReaches) {
  const std::uint64_t relay_slot = relay + 0x100;
  const ForeignForm cases[] = {
      {"jmp [rip+0]; the address", at(handler).op({0xFF, 0x25, 0, 0, 0, 0}).u64(foreign)},
      {"mov r10, imm64; push r10; ret", at(handler).op({0x49, 0xBA}).u64(foreign).op({0x41, 0x52, 0xC3})},
      {"mov rax, imm64; push rax; ret", at(handler).op({0x48, 0xB8}).u64(foreign).op({0x50, 0xC3})},
      {"mov rax, imm64; push rax; push rbx; pop rbx; ret",
       at(handler).op({0x48, 0xB8}).u64(foreign).op({0x50, 0x53, 0x5B, 0xC3})},
      {"mov r10, imm64; jmp r10", at(handler).op({0x49, 0xBA}).u64(foreign).op({0x41, 0xFF, 0xE2})},
      {"mov r11, imm64; jmp r11", at(handler).op({0x49, 0xBB}).u64(foreign).op({0x41, 0xFF, 0xE3})},
      {"rex.w jmp [rip+d], the slot in no module's memory",
       at(handler).op({0x48, 0xFF, 0x25}).rel32(relay_slot),
       {{relay_slot, at(relay_slot).u64(foreign)}}},
      {"jmp rel32 to a cave in the game's code that pushes and returns",
       at(handler).op({0xE9}).rel32(cave),
       {{cave, at(cave).op({0x48, 0xB8}).u64(foreign).op({0x50, 0xC3})}}},
      {"the handler's own call at +4 redirected to a relay",
       at(handler).op({0x48, 0x83, 0xEC, 0x28}).op({0xE8}).rel32(relay),  // sub rsp, 0x28; call relay
       {},
       TransferKind::call},
      {"push lo; mov dword [rsp+4], hi; ret",
       at(handler).op({0x68}).u32(0x00001000).op({0xC7, 0x44, 0x24, 0x04}).u32(0x7FF6).op({0xC3})},
      {"jmp short to a jump further on",
       at(handler)
           .op({0xEB, 0x10})
           .op(std::initializer_list<std::uint8_t>(
               {0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90}))
           .op({0xFF, 0x25, 0, 0, 0, 0})
           .u64(foreign)},
      {"lea rax, [rip+relay]; jmp rax", at(handler).op({0x48, 0x8D, 0x05}).rel32(relay).op({0xFF, 0xE0})},
      {"push rax; mov rax, imm64; xchg [rsp], rax; ret",
       at(handler).op({0x50, 0x48, 0xB8}).u64(foreign).op({0x48, 0x87, 0x04, 0x24, 0xC3})},
      {"call $+5; pop rax; sub rax, imm32; jmp rax (position-independent, to the relay)",
       at(handler)
           .op({0xE8, 0, 0, 0, 0, 0x58, 0x48, 0x2D})  // call $+5; pop rax; sub rax, imm32
           .u32(static_cast<std::uint32_t>(handler + 5 - relay))
           .op({0xFF, 0xE0})},
      {"cs jmp rel32 (a prefixed jump) to the relay", at(handler).op({0x2E, 0xE9}).rel32(relay)},
      {"bnd jmp rel32", at(handler).op({0xF2, 0xE9}).rel32(relay)},
      {"notrack jmp [rip+0]", at(handler).op({0x3E, 0xFF, 0x25, 0, 0, 0, 0}).u64(foreign)},
      {"mov rax, imm64; mov [rsp-8], rax; jmp [rsp-8]",
       at(handler).op({0x48, 0xB8}).u64(foreign).op({0x48, 0x89, 0x44, 0x24, 0xF8, 0xFF, 0x64, 0x24, 0xF8})},
      {"push [rip+1]; ret; the address", at(handler).op({0xFF, 0x35, 1, 0, 0, 0, 0xC3}).u64(foreign)},
      {"mov rax, imm64; jmp [rax], the slot in no module's memory",
       at(handler).op({0x48, 0xB8}).u64(relay_slot).op({0xFF, 0x20}),
       {{relay_slot, at(relay_slot).u64(foreign)}}},
      {"frame set-up, then a call into another module's code",
       at(handler).op({0x53, 0x48, 0x83, 0xEC, 0x20, 0x48, 0xB8}).u64(foreign).op({0xFF, 0xD0}),  // call rax
       {},
       TransferKind::call},
      {"a call to a game function that another module hooked",
       at(handler).op({0x48, 0x83, 0xEC, 0x28, 0xE8}).rel32(cave),
       {{cave, at(cave).op({0xFF, 0x25, 0, 0, 0, 0}).u64(foreign)}},
       TransferKind::call},
      {"a conditional jump out of the game", at(handler).op({0x48, 0x85, 0xC9, 0x0F, 0x84}).rel32(relay)},
      {"mov eax, imm32; jmp rax (a 32-bit write clears the upper half)",
       at(handler).op({0xB8}).u32(0x7FFE0000).op({0xFF, 0xE0}),
       {},
       TransferKind::jump,
       0x7FFE0000},
      {"jmp rel32 into memory that holds nothing",
       at(handler).op({0xE9}).rel32(0x100000000),
       {},
       TransferKind::jump,
       0x100000000},
  };
  expect_each_leads_out(cases);
}

TEST(ControlFlow, AJumpThroughASlotOutsideTheImageIsForeignWhereverTheSlotLeads) {
  // rex.w jmp [rip+d], the slot in no module's memory: one that can't be read,
  // and one that leads back into the game's own code.
  const std::uint64_t unreadable_slot = relay + 0x200;
  const std::uint64_t slot_into_the_game = relay + 0x100;
  MadeUpProcess process = process_with(at(handler).op({0x48, 0xFF, 0x25}).rel32(unreadable_slot), {});
  EntryFinding finding = judge_entry(process, handler, 41);
  ASSERT_EQ(finding.kind, EntryFinding::Kind::foreign);
  EXPECT_EQ(finding.foreign.reaches, std::nullopt);
  EXPECT_EQ(finding.foreign.slot, unreadable_slot);

  // Only its first four bytes can be read: no destination is read from it.
  const std::uint64_t half_slot = relay + 0x300;
  process = process_with(at(handler).op({0x48, 0xFF, 0x25}).rel32(half_slot), {{half_slot, {0x00, 0x10, 0x00, 0x00}}});
  finding = judge_entry(process, handler, 41);
  ASSERT_EQ(finding.kind, EntryFinding::Kind::foreign);
  EXPECT_EQ(finding.foreign.reaches, std::nullopt);

  // Back into the game's own code, which leads nowhere else: the slot is what
  // the line can name, not the game.
  process = process_with(at(handler).op({0x48, 0xFF, 0x25}).rel32(slot_into_the_game),
                         {{slot_into_the_game, at(slot_into_the_game).u64(game_function)}});
  finding = judge_entry(process, handler, 41);
  ASSERT_EQ(finding.kind, EntryFinding::Kind::foreign);
  EXPECT_EQ(finding.foreign.reaches, std::nullopt);
  EXPECT_EQ(finding.foreign.slot, slot_into_the_game);
  // Into a cave of the game's code that leads out: named by where it leads.
  process = process_with(at(handler).op({0x48, 0xFF, 0x25}).rel32(slot_into_the_game),
                         {{slot_into_the_game, at(slot_into_the_game).u64(cave)},
                          {cave, at(cave).op({0xFF, 0x25, 0, 0, 0, 0}).u64(foreign)}});
  finding = judge_entry(process, handler, 41);
  ASSERT_EQ(finding.kind, EntryFinding::Kind::foreign);
  EXPECT_EQ(finding.foreign.reaches, foreign);
}

TEST(ControlFlow, TheGamesOwnCodeIsOrdinary) {
  const std::uint64_t data_pointer = game_string + 0x100;
  const std::uint64_t guard_slot = import_slot + 8;
  const struct {
    const char* what;
    bytes code;
  } cases[] = {
      {"frame, string, call, load, test, short jump, store",
       at(handler)
           .op({0x53, 0x48, 0x83, 0xEC, 0x20, 0x48, 0x89, 0xCB})  // push rbx; sub rsp, 0x20; mov rbx, rcx
           .op({0x48, 0x8D, 0x0D})
           .rel32(game_string)  // lea rcx, [rip+string]
           .op({0xE8})
           .rel32(game_function)  // call game_function
           .op({0x48, 0x8B, 0x05})
           .rel32(data_pointer)                                         // mov rax, [rip+pointer]
           .op({0x48, 0x85, 0xC0, 0x74, 0x04, 0xC6, 0x40, 0x28, 0x01})  // test rax, rax; jz +4; mov byte [rax+0x28], 1
           .op({0x48, 0x89, 0xD9})},                                    // mov rcx, rbx
      {"a call through the import table", at(handler).op({0x48, 0x83, 0xEC, 0x28, 0xFF, 0x15}).rel32(import_slot)},
      {"a call through a control-flow-guard slot in .rdata, with a lea of a string before it",
       at(handler).op({0x48, 0x8D, 0x05}).rel32(game_string).op({0xFF, 0x15}).rel32(guard_slot)},
      {"a virtual call", at(handler).op({0x48, 0x8B, 0x01, 0xFF, 0x50, 0x18})},  // mov rax, [rcx]; call [rax+0x18]
      {"an early return after the epilogue, then more of the function",
       at(handler).op({0x48, 0x83, 0xEC, 0x28, 0x48, 0x85, 0xC9, 0x75, 0x07, 0x31, 0xC0, 0x48, 0x83, 0xC4, 0x28, 0xC3,
                       0x48, 0x8B, 0x01})},
      {"a tail jump to another game function, reached conditionally",
       at(handler).op({0x48, 0x85, 0xC9, 0x74, 0x05, 0xE9}).rel32(game_function).op({0x53})},
      {"a security cookie",
       at(handler)
           .op({0x48, 0x89, 0x5C, 0x24, 0x08, 0x48, 0x8B, 0x05})  // mov [rsp+8], rbx; mov rax, [rip+cookie]
           .rel32(data_pointer)
           .op({0x48, 0x31, 0xE0, 0x48, 0x89, 0x44, 0x24, 0x20})},                // xor rax, rsp; mov [rsp+0x20], rax
      {"an AVX-512 load", at(handler).op({0x62, 0xF1, 0xFE, 0x48, 0x6F, 0x01})},  // vmovdqu64 zmm0, [rcx]
      {"a jump table based on the image's start",
       at(handler)
           .op({0x48, 0x8D, 0x15})
           .rel32(game_base)  // lea rdx, [rip+image base]
           .op({0x8B, 0x8C, 0x82, 0x00, 0x10, 0x00, 0x00, 0x48, 0x01, 0xD1, 0xFF,
                0xE1})},  // mov ecx, [rdx+rax*4+0x1000]; add rcx, rdx; jmp rcx
      {"a string's address returned, then a jump through rax that is reached from elsewhere",
       at(handler).op({0x48, 0x8D, 0x05}).rel32(game_string).op({0xC3, 0xFF, 0xE0})},
      {"a lea of a string and nothing after it", at(handler).op({0x48, 0x8D, 0x05}).rel32(game_string)},
      // lea rax, [rip+string]; jmp game_function; jmp rax: rax is not known where the jump is reached from
      {"a string's address, a tail jump, then a jump through rax that is reached from elsewhere",
       at(handler).op({0x48, 0x8D, 0x05}).rel32(game_string).op({0xE9}).rel32(game_function).op({0xFF, 0xE0})},
      // sub rsp, 0x28; call game_function; mov ecx, 2; int 29h: the vector is no destination
      {"a fail-fast after a call", at(handler)
                                       .op({0x48, 0x83, 0xEC, 0x28, 0xE8})
                                       .rel32(game_function)
                                       .op({0xB9, 0x02, 0x00, 0x00, 0x00, 0xCD, 0x29})},
  };
  for (const auto& c : cases) {
    const MadeUpProcess process = process_with(c.code, {});
    const EntryFinding finding = judge_entry(process, handler, 41);
    EXPECT_EQ(finding.kind, EntryFinding::Kind::ordinary) << c.what << " at 0x" << std::hex << finding.at;
  }
}

TEST(ControlFlow, NoFunctionBeginsWithATransferOrATrapOrWithBytesThatDontDecode) {
  const struct {
    bytes code;
    EntryFinding::Kind kind;
    const char* mnemonic;
  } cases[] = {
      {{0xCC}, EntryFinding::Kind::begins_with_transfer, "int3"},
      {{0x0F, 0x0B}, EntryFinding::Kind::begins_with_transfer, "ud2"},
      {{0xF4}, EntryFinding::Kind::begins_with_transfer, "hlt"},
      {{0xC3}, EntryFinding::Kind::begins_with_transfer, "ret"},
      {{0xFF, 0xE0}, EntryFinding::Kind::begins_with_transfer, "jmp"},  // jmp rax, unknown
      {at(handler).op({0xE9}).rel32(game_function), EntryFinding::Kind::begins_with_transfer, "jmp"},  // to the game
      {{0x06}, EntryFinding::Kind::undecodable, ""},  // push es: none in 64-bit code
  };
  for (const auto& c : cases) {
    const MadeUpProcess process = process_with(c.code, {});
    const EntryFinding finding = judge_entry(process, handler, 41);
    EXPECT_EQ(finding.kind, c.kind) << c.mnemonic;
    EXPECT_EQ(finding.at, handler);
    EXPECT_STREQ(finding.mnemonic, c.mnemonic);
  }
  // Undecodable further in: the address says where.
  const MadeUpProcess process = process_with({0x90, 0x90, 0x06}, {});
  const EntryFinding finding = judge_entry(process, handler, 41);
  EXPECT_EQ(finding.kind, EntryFinding::Kind::undecodable);
  EXPECT_EQ(finding.at, handler + 2);
}

TEST(ControlFlow, DestinationsAreFollowedThroughFiveHopsAndNoFurther) {
  for (const int hops : {5, 6}) {
    // nop; jmp hop 1; each hop jumps to the next, the last to the other module.
    MadeUpProcess process = process_with(at(handler).op({0x90, 0xE9}).rel32(cave), {});
    for (int hop = 0; hop < hops; ++hop) {
      const std::uint64_t here = cave + 0x40 * static_cast<std::uint64_t>(hop);
      process.put(here, hop + 1 < hops ? bytes(at(here).op({0xE9}).rel32(here + 0x40))
                                       : bytes(at(here).op({0xFF, 0x25, 0, 0, 0, 0}).u64(foreign)));
    }
    const EntryFinding finding = judge_entry(process, handler, 41);
    EXPECT_EQ(finding.kind, hops == 5 ? EntryFinding::Kind::foreign : EntryFinding::Kind::ordinary) << hops;
  }
}

// A hop into a function of the game reads its first 64 bytes: a jump that
// begins at +63 is read, one at +64 is the function's own business.
TEST(ControlFlow, AHopIntoAGameFunctionReadsItsFirst64Bytes) {
  const std::uint64_t hooked = game_function + 0x300;  // covered by a function: not the cave
  for (const std::size_t before : {63u, 64u}) {
    bytes code(before, 0x90);
    const bytes jump = at(hooked + before).op({0xFF, 0x25, 0, 0, 0, 0}).u64(foreign);
    code.insert(code.end(), jump.begin(), jump.end());
    // nop; jmp hooked
    const MadeUpProcess process = process_with(at(handler).op({0x90, 0xE9}).rel32(hooked), {{hooked, code}});
    const EntryFinding finding = judge_entry(process, handler, 41);
    EXPECT_EQ(finding.kind, before == 63 ? EntryFinding::Kind::foreign : EntryFinding::Kind::ordinary) << before;
  }
}

// A call leaves the volatile registers (rax, rcx, rdx, r8-r11) to the callee
// and keeps the rest: a value in one of them before the call is gone after it.
TEST(ControlFlow, ACallForgetsTheRegistersItMayChangeAndKeepsTheOthers) {
  const struct {
    const char* what;
    std::uint8_t rex;  // of mov reg, imm64 and of jmp reg
    std::uint8_t reg;  // its low three bits
    bool kept;
  } registers[] = {
      {"rax", 0x48, 0, false}, {"rcx", 0x48, 1, false}, {"rdx", 0x48, 2, false}, {"r8", 0x49, 0, false},
      {"r9", 0x49, 1, false},  {"r10", 0x49, 2, false}, {"r11", 0x49, 3, false}, {"rbx", 0x48, 3, true},
      {"rsi", 0x48, 6, true},  {"r12", 0x49, 4, true},  {"r15", 0x49, 7, true},
  };
  for (const auto& r : registers) {
    // mov reg, foreign; call game_function; jmp reg
    Code code = at(handler);
    code.op({r.rex, static_cast<std::uint8_t>(0xB8 + r.reg)}).u64(foreign).op({0xE8}).rel32(game_function);
    if (r.rex == 0x49) code.op({0x41});
    code.op({0xFF, static_cast<std::uint8_t>(0xE0 + r.reg)});
    const MadeUpProcess process = process_with(code, {});
    EXPECT_EQ(judge_entry(process, handler, 41).kind,
              r.kept ? EntryFinding::Kind::foreign : EntryFinding::Kind::ordinary)
        << r.what;
  }
}

TEST(ControlFlow, TheExitCallIsFoundOnlyAtAnInstructionBoundary) {
  constexpr std::uint64_t function = game_function + 0x100;
  MadeUpProcess process;
  // sub rsp, 0x28; mov rax, imm64 whose E8 lies at +7; call game_function at +14.
  process.put(function, at(function)
                            .op({0x48, 0x83, 0xEC, 0x28, 0x48, 0xB8, 0x00, 0xE8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})
                            .op({0xE8})
                            .rel32(game_function)
                            .op({0x06}));
  const auto call = instruction_at(process, function, 14);
  ASSERT_EQ(call.kind, InstructionAt::Kind::found);
  EXPECT_EQ(call.step.transfer.kind, TransferKind::call);
  EXPECT_EQ(call.step.transfer.destination, game_function);
  EXPECT_FALSE(foreign_transfer(process, call.step.address, call.step.transfer));

  const auto inside = instruction_at(process, function, 7);
  EXPECT_EQ(inside.kind, InstructionAt::Kind::inside_instruction);
  EXPECT_EQ(inside.step.address, function + 4);
  EXPECT_EQ(inside.step.length, 10u);

  const auto lost = instruction_at(process, function, 21);
  EXPECT_EQ(lost.kind, InstructionAt::Kind::undecodable);
  EXPECT_EQ(lost.step.address, function + 19);
}

// A call tree of distinct game functions below `root`, each calling `fan_out`
// more, `depth` levels deep: ordinary engine code that a judgement's hops walk.
std::vector<std::pair<std::uint64_t, bytes>> call_tree(std::uint64_t root, int fan_out, int depth) {
  constexpr std::uint64_t spacing = 0x20;
  std::vector<std::pair<std::uint64_t, bytes>> functions;
  std::vector<std::uint64_t> level{root};
  std::uint64_t next = root + spacing;
  for (int d = 0; d < depth; ++d) {
    std::vector<std::uint64_t> children;
    for (const std::uint64_t function : level) {
      Code code = at(function);
      for (int i = 0; i < fan_out; ++i) {
        code.op({0xE8}).rel32(next);  // call child
        children.push_back(next);
        next += spacing;
      }
      functions.emplace_back(function, code.op({0xC3}));  // ret
    }
    level = children;
  }
  for (const std::uint64_t leaf : level) functions.emplace_back(leaf, bytes{0xC3});  // ret
  return functions;
}

// Hook forms as hooking libraries and obfuscated mods may write them, beyond
// the common ones: each leads out of the game to what it reaches.
TEST(ControlFlow, FormsNobodyListedAreCaughtToo) {
  const std::uint64_t relay_slot = relay + 0x100;
  // No module's memory below 2 GiB, which a sign-extended imm32 reaches.
  const std::uint64_t low_relay = 0x10000000;
  const std::uint64_t other_slot = other_begin + 0x2000;  // the other module's own variable
  const std::uint64_t second_cave = cave + 0x40;
  const std::uint64_t hot_patched = cave + 0x108;  // a function with 5 bytes of padding before it
  const std::uint64_t engine_code = 0x140010000;
  const std::uint64_t key = 0x5A5A5A5A;
  const std::uint64_t branching_stub = relay + 0x600;
  const std::pair<std::uint64_t, bytes> relay_slot_holds_foreign{relay_slot, at(relay_slot).u64(foreign)};
  const std::pair<std::uint64_t, bytes> low_relay_leads_out{low_relay,
                                                            at(low_relay).op({0xFF, 0x25, 0, 0, 0, 0}).u64(foreign)};
  auto engine_code_then_hooked_cave = call_tree(engine_code, 4, 4);
  engine_code_then_hooked_cave.emplace_back(cave, at(cave).op({0xFF, 0x25, 0, 0, 0, 0}).u64(foreign));

  const ForeignForm cases[] = {
      {"mov rax, imm64; xchg ax, ax; push rax; nop dword [rax]; ret (junk between)",
       at(handler).op({0x48, 0xB8}).u64(foreign).op({0x66, 0x90, 0x50, 0x0F, 0x1F, 0x00, 0xC3})},
      {"mov rax, imm64; sub rsp, 8; mov [rsp], rax; ret",
       at(handler).op({0x48, 0xB8}).u64(foreign).op({0x48, 0x83, 0xEC, 0x08, 0x48, 0x89, 0x04, 0x24, 0xC3})},
      {"mov rax, imm64; lea rsp, [rsp-8]; mov [rsp], rax; ret",
       at(handler).op({0x48, 0xB8}).u64(foreign).op({0x48, 0x8D, 0x64, 0x24, 0xF8, 0x48, 0x89, 0x04, 0x24, 0xC3})},
      {"movabs r12, imm64; push r12; ret", at(handler).op({0x49, 0xBC}).u64(foreign).op({0x41, 0x54, 0xC3})},
      {"movabs r15, imm64; jmp r15", at(handler).op({0x49, 0xBF}).u64(foreign).op({0x41, 0xFF, 0xE7})},
      {"push imm32; ret, to a relay below 2 GiB",
       at(handler).op({0x68}).u32(static_cast<std::uint32_t>(low_relay)).op({0xC3}),
       {low_relay_leads_out}},
      // pushw 0x0000; pushw 0x7FF6; pushw 0x0000; pushw 0x1000; ret
      {"four 16-bit pushes (pushw imm16) build the address; ret",
       at(handler).op(
           {0x66, 0x68, 0x00, 0x00, 0x66, 0x68, 0xF6, 0x7F, 0x66, 0x68, 0x00, 0x00, 0x66, 0x68, 0x00, 0x10, 0xC3})},
      // push rbx; sub rsp, 0x20; mov rbx, rcx; jmp [rip+0]
      {"frame set-up, then jmp [rip+0] and the address",
       at(handler).op({0x53, 0x48, 0x83, 0xEC, 0x20, 0x48, 0x89, 0xCB, 0xFF, 0x25, 0, 0, 0, 0}).u64(foreign)},
      {"sub rsp, 0x28; call [rip+d], the slot in a relay",
       at(handler).op({0x48, 0x83, 0xEC, 0x28, 0xFF, 0x15}).rel32(relay_slot),
       {relay_slot_holds_foreign},
       TransferKind::call},
      // The first cave: push rax; mov rax, imm64; xchg [rsp], rax; ret. The second: lea r11, [rip+relay]; jmp r11.
      {"jmp rel32 to a cave that leads through a second cave to a relay",
       at(handler).op({0xE9}).rel32(cave),
       {{cave, at(cave).op({0x50, 0x48, 0xB8}).u64(second_cave).op({0x48, 0x87, 0x04, 0x24, 0xC3})},
        {second_cave, at(second_cave).op({0x4C, 0x8D, 0x1D}).rel32(relay).op({0x41, 0xFF, 0xE3})}}},
      {"mov rax, imm64; push rax; ret 8", at(handler).op({0x48, 0xB8}).u64(foreign).op({0x50, 0xC2, 0x08, 0x00})},
      {"mov rax, imm64; push rax; jmp [rsp]", at(handler).op({0x48, 0xB8}).u64(foreign).op({0x50, 0xFF, 0x24, 0x24})},
      {"mov rax, [rip+2]; jmp rax; the address",
       at(handler).op({0x48, 0x8B, 0x05, 0x02, 0x00, 0x00, 0x00, 0xFF, 0xE0}).u64(foreign)},
      // mov rbp, rsp; mov rax, imm64; mov [rbp-8], rax; jmp [rbp-8]
      {"the stack written and read through an alias of rsp",
       at(handler).op({0x48, 0x89, 0xE5, 0x48, 0xB8}).u64(foreign).op({0x48, 0x89, 0x45, 0xF8, 0xFF, 0x65, 0xF8})},
      // The high bytes of a register are its bits 8 to 15, read and written.
      {"mov rax, imm64; mov ecx, 0x1000; xor edx, edx; mov dl, ch; mov ah, dl; jmp rax",
       at(handler)
           .op({0x48, 0xB8})
           .u64(foreign & ~0xFFFFull)
           .op({0xB9})
           .u32(0x1000)
           .op({0x31, 0xD2, 0x88, 0xEA, 0x88, 0xD4, 0xFF, 0xE0})},
      {"mov rax, imm64; xchg rax, r11; jmp r11",
       at(handler).op({0x48, 0xB8}).u64(foreign).op({0x49, 0x93, 0x41, 0xFF, 0xE3})},
      // push rax; push rax; mov rax, imm64; mov [rsp+8], rax; pop rax; ret
      {"the address stored over a pushed slot, rax kept",
       at(handler).op({0x50, 0x50, 0x48, 0xB8}).u64(foreign).op({0x48, 0x89, 0x44, 0x24, 0x08, 0x58, 0xC3})},
      // call $+5; add qword ptr [rsp], imm32; ret
      {"call $+5; add qword [rsp], imm32; ret (position-independent, to the relay)",
       at(handler)
           .op({0xE8, 0, 0, 0, 0, 0x48, 0x81, 0x04, 0x24})
           .u32(static_cast<std::uint32_t>(relay - (handler + 5)))
           .op({0xC3})},
      // Before the function: jmp relay. The function: jmp short -7.
      {"hot-patch: jmp short back into the padding before the function, which jumps to a relay",
       at(hot_patched - 5).op({0xE9}).rel32(relay).op({0xEB, 0xF9}),
       {},
       TransferKind::jump,
       foreign,
       hot_patched - 5,
       hot_patched},
      {"jmp [rip+d], the slot in the game's code cave",
       at(handler).op({0xFF, 0x25}).rel32(cave),
       {{cave, at(cave).u64(foreign)}}},
      {"xor eax, eax; add rax, imm32; jmp rax",
       at(handler).op({0x31, 0xC0, 0x48, 0x05}).u32(static_cast<std::uint32_t>(low_relay)).op({0xFF, 0xE0}),
       {low_relay_leads_out}},
      // mov rax, imm64; xor rax, imm32; jmp rax
      {"the address kept scrambled: mov rax, imm64 ^ key; xor rax, key; jmp rax",
       at(handler).op({0x48, 0xB8}).u64(foreign ^ key).op({0x48, 0x35}).u32(key).op({0xFF, 0xE0})},
      {"mov rax, [rip+d]; jmp rax, the slot in a relay",
       at(handler).op({0x48, 0x8B, 0x05}).rel32(relay_slot).op({0xFF, 0xE0}),
       {relay_slot_holds_foreign}},
      {"push [rip+d]; ret, the slot in a relay",
       at(handler).op({0xFF, 0x35}).rel32(relay_slot).op({0xC3}),
       {relay_slot_holds_foreign}},
      {"movabs rax, [moffs64], a variable of the other module; jmp rax",
       at(handler).op({0x48, 0xA1}).u64(other_slot).op({0xFF, 0xE0}),
       {{other_slot, at(other_slot).u64(foreign)}}},
      // mov rax, imm64; jmp +1; a byte that opens a mov eax, imm32 when read straight on; push rax; ret
      {"mov rax, imm64; jmp short over a junk byte; push rax; ret",
       at(handler).op({0x48, 0xB8}).u64(foreign).op({0xEB, 0x01, 0xB8, 0x50, 0xC3})},
      // A stub in no module: test ecx, ecx; jz to a relay of the other module; ret. Named by where it leads
      // itself, which is nowhere known: the stub's own address.
      {"jmp to a stub whose only way into a module is a conditional jump",
       at(handler).op({0xE9}).rel32(branching_stub),
       {{branching_stub, at(branching_stub).op({0x85, 0xC9, 0x0F, 0x84}).rel32(relay).op({0xC3})}},
       TransferKind::jump,
       branching_stub},
      // push rbx; xor eax, eax; test eax, eax; jmp +6; jnz relay: the flags that rule the jnz out on the way
      // to the jump don't hold where another path reaches the jnz.
      {"a jnz to a relay right after a jump, whose flags before the jump say it is never taken",
       at(handler).op({0x53, 0x31, 0xC0, 0x85, 0xC0, 0xEB, 0x06, 0x0F, 0x85}).rel32(relay)},
      // sub rsp, 0x28; call engine code; call cave
      {"a call into much game code, then the handler's next call redirected to a cave that leads out",
       at(handler).op({0x48, 0x83, 0xEC, 0x28, 0xE8}).rel32(engine_code).op({0xE8}).rel32(cave),
       engine_code_then_hooked_cave, TransferKind::call},
  };
  expect_each_leads_out(cases);
}

// More of what compilers write at a function's start: the game's own code.
TEST(ControlFlow, MoreOrdinaryCodeIsOrdinary) {
  const std::uint64_t data_object = game_string + 0x200;  // .data: an object whose first field is its vtable
  const std::uint64_t chkstk = game_function + 0x100;
  const std::uint64_t switching = game_function + 0x200;  // a game function with a switch
  const std::uint64_t jump_table = switching + 0x40;      // its table of RVAs, in .text
  const std::uint64_t leaf = game_function + 0x300;       // xor eax, eax; ret
  // __chkstk as Microsoft's run time has it: probes each page down to rsp - rax.
  const bytes chkstk_code = at(chkstk)
                                .op({0x48, 0x83, 0xEC, 0x10})                       // sub rsp, 0x10
                                .op({0x4C, 0x89, 0x14, 0x24})                       // mov [rsp], r10
                                .op({0x4C, 0x89, 0x5C, 0x24, 0x08})                 // mov [rsp+8], r11
                                .op({0x4D, 0x31, 0xDB})                             // xor r11, r11
                                .op({0x4C, 0x8D, 0x54, 0x24, 0x18})                 // lea r10, [rsp+0x18]
                                .op({0x49, 0x29, 0xC2})                             // sub r10, rax
                                .op({0x4D, 0x0F, 0x42, 0xD3})                       // cmovb r10, r11
                                .op({0x65, 0x4C, 0x8B, 0x1C, 0x25, 0x10, 0, 0, 0})  // mov r11, gs:[0x10]
                                .op({0x4D, 0x39, 0xDA})                             // cmp r10, r11
                                .op({0x73, 0x16})                                   // jae done
                                .op({0x66, 0x41, 0x81, 0xE2, 0x00, 0xF0})           // and r10w, 0xF000
                                .op({0x4D, 0x8D, 0x9B, 0x00, 0xF0, 0xFF, 0xFF})     // probe: lea r11, [r11-0x1000]
                                .op({0x41, 0xC6, 0x03, 0x00})                       // mov byte [r11], 0
                                .op({0x4D, 0x39, 0xDA})                             // cmp r10, r11
                                .op({0x75, 0xF0})                                   // jne probe
                                .op({0x4C, 0x8B, 0x14, 0x24})                       // done: mov r10, [rsp]
                                .op({0x4C, 0x8B, 0x5C, 0x24, 0x08})                 // mov r11, [rsp+8]
                                .op({0x48, 0x83, 0xC4, 0x10})                       // add rsp, 0x10
                                .op({0xC3});                                        // ret
  // A switch on its argument through a table of RVAs in .text, whose default
  // is a tail call through the import table.
  const bytes switching_code = at(switching)
                                   .op({0x83, 0xF9, 0x03})  // cmp ecx, 3
                                   .op({0x77, 0x14})        // ja default
                                   .op({0x48, 0x8D, 0x15})
                                   .rel32(game_base)              // lea rdx, [rip+image base]
                                   .op({0x48, 0x63, 0x84, 0x8A})  // movsxd rax, [rdx+rcx*4+table]
                                   .u32(static_cast<std::uint32_t>(jump_table - game_base))
                                   .op({0x48, 0x01, 0xD0})  // add rax, rdx
                                   .op({0xFF, 0xE0})        // jmp rax
                                   .op({0x48, 0xFF, 0x25})
                                   .rel32(import_slot);  // default: rex.w jmp [rip+import]
  const struct {
    const char* what;
    bytes code;
  } cases[] = {
      {"a function pointer set to null, filled in by a callee through its address, then called if set",
       at(handler)
           .op({0x53, 0x48, 0x83, 0xEC, 0x40})                          // push rbx; sub rsp, 0x40
           .op({0x48, 0xC7, 0x44, 0x24, 0x30, 0x00, 0x00, 0x00, 0x00})  // mov qword [rsp+0x30], 0
           .op({0x48, 0x8D, 0x4C, 0x24, 0x30, 0xE8})                    // lea rcx, [rsp+0x30]; call lookup
           .rel32(game_function)
           .op({0x48, 0x8B, 0x44, 0x24, 0x30})  // mov rax, [rsp+0x30]
           .op({0x48, 0x85, 0xC0, 0x74, 0x02})  // test rax, rax; je +2
           .op({0xFF, 0xD0})},                  // call rax
      {"a struct on the stack whose callback a callee fills in, called through its field",
       at(handler)
           .op({0x48, 0x83, 0xEC, 0x48})                                // sub rsp, 0x48
           .op({0x48, 0xC7, 0x44, 0x24, 0x38, 0x00, 0x00, 0x00, 0x00})  // mov qword [rsp+0x38], 0
           .op({0x48, 0x8D, 0x4C, 0x24, 0x30, 0xE8})                    // lea rcx, [rsp+0x30]; call fill
           .rel32(game_function)
           .op({0xFF, 0x54, 0x24, 0x38})},  // call [rsp+0x38]
      // mov rax, rsp; mov [rax+8], rbx; mov [rax+0x10], rsi; push rdi; sub rsp, 0x30; mov rdi, rcx;
      // lea rcx, [rip+string]; call; mov rcx, rdi
      {"a prologue that saves into the home space through rax",
       at(handler)
           .op({0x48, 0x89, 0xE0, 0x48, 0x89, 0x58, 0x08, 0x48, 0x89, 0x70, 0x10})
           .op({0x57, 0x48, 0x83, 0xEC, 0x30, 0x48, 0x89, 0xCF, 0x48, 0x8D, 0x0D})
           .rel32(game_string)
           .op({0xE8})
           .rel32(game_function)
           .op({0x48, 0x89, 0xF9})},
      // xchg ax, ax; push rbx; sub rsp, 0x20; lea rcx, [rip+string]; call
      {"a hot-patchable start, then a prologue and a call",
       at(handler)
           .op({0x66, 0x90, 0x53, 0x48, 0x83, 0xEC, 0x20, 0x48, 0x8D, 0x0D})
           .rel32(game_string)
           .op({0xE8})
           .rel32(game_function)},
      {"a call to a noreturn function and int3, then the code a branch reaches",
       at(handler)
           .op({0x48, 0x83, 0xEC, 0x28, 0x48, 0x85, 0xC9, 0x75, 0x0D})  // sub rsp, 0x28; test rcx, rcx; jne +13
           .op({0x48, 0x8D, 0x0D})
           .rel32(game_string)  // lea rcx, [rip+string]
           .op({0xE8})
           .rel32(game_function)                              // call fatal
           .op({0xCC, 0x48, 0x8B, 0x01, 0xFF, 0x50, 0x08})},  // int3; mov rax, [rcx]; call [rax+8]
      {"a default object's address (lea), cmov'd with the argument, then a virtual call",
       at(handler)
           .op({0x48, 0x83, 0xEC, 0x28, 0x48, 0x8D, 0x05})
           .rel32(data_object)                              // sub rsp, 0x28; lea rax, [rip+object]
           .op({0x48, 0x85, 0xC9, 0x48, 0x0F, 0x45, 0xC1})  // test rcx, rcx; cmovne rax, rcx
           .op({0x48, 0x8B, 0x10, 0xFF, 0x52, 0x08})        // mov rdx, [rax]; call [rdx+8]
           .op({0x0F, 0xBE, 0x08})},                        // movsx ecx, byte [rax]
      // mov eax, 0x1040; call __chkstk; sub rsp, rax; lea rcx, [rip+string]
      {"a large frame (mov eax, size; call __chkstk; sub rsp, rax), then a string's address for the next call",
       at(handler)
           .op({0xB8, 0x40, 0x10, 0x00, 0x00, 0xE8})
           .rel32(chkstk)
           .op({0x48, 0x29, 0xC4, 0x48, 0x8D, 0x0D})
           .rel32(game_string)},
      // endbr64; push rbp; mov rbp, rsp; push r15; push r14; sub rsp, 0x18; lea rdi, [rip+string]; call
      {"endbr64 and a frame pointer, as clang and gcc write them",
       at(handler)
           .op({0xF3, 0x0F, 0x1E, 0xFA, 0x55, 0x48, 0x89, 0xE5, 0x41, 0x57, 0x41, 0x56})
           .op({0x48, 0x83, 0xEC, 0x18, 0x48, 0x8D, 0x3D})
           .rel32(game_string)
           .op({0xE8})
           .rel32(game_function)},
      // sub rsp, 0x28; mov ecx, 2; call switching
      {"a call to a game function with a switch through a table in .text and a tail call through the import table",
       at(handler).op({0x48, 0x83, 0xEC, 0x28, 0xB9, 0x02, 0x00, 0x00, 0x00, 0xE8}).rel32(switching)},
      // mov rax, imm64; push rax; call leaf; add rsp, 8: the callee returns to the call's return address,
      // not to the argument the caller pushed before it.
      {"an address in another module pushed as an argument, then a call to a leaf function of the game",
       at(handler).op({0x48, 0xB8}).u64(foreign).op({0x50, 0xE8}).rel32(leaf).op({0x48, 0x83, 0xC4, 0x08})},
      {"an early tail call through the import table after the epilogue",
       at(handler)
           .op({0x48, 0x83, 0xEC, 0x28, 0x48, 0x85, 0xC9, 0x75, 0x0B})  // sub rsp, 0x28; test rcx, rcx; jne +11
           .op({0x48, 0x83, 0xC4, 0x28, 0x48, 0xFF, 0x25})
           .rel32(import_slot)                          // add rsp, 0x28; rex.w jmp [rip+import]
           .op({0x48, 0x8B, 0x01, 0xFF, 0x50, 0x10})},  // mov rax, [rcx]; call [rax+0x10]
  };
  const std::initializer_list<std::pair<std::uint64_t, bytes>> more = {
      {chkstk, chkstk_code},
      {switching, switching_code},
      {jump_table, at(jump_table).u32(0x2000).u32(0x2000).u32(0x2000).u32(0x2000)},  // each to game_function
      {data_object, at(data_object).u64(import_slot)},
      {leaf, {0x31, 0xC0, 0xC3}}};
  for (const auto& c : cases) {
    const MadeUpProcess process = process_with(c.code, more);
    const EntryFinding finding = judge_entry(process, handler, 41);
    EXPECT_EQ(finding.kind, EntryFinding::Kind::ordinary) << c.what << " at 0x" << std::hex << finding.at;
  }
}

// The whole function from the handler's start: `code` and nothing after it.
std::vector<CodeRange> whole(const bytes& code) { return {{handler, handler + code.size()}}; }

// A patch at the handler's start takes its whole function out of play: a hook
// past the replaced bytes, on either side of a branch or behind a switch is
// judged as one within them.
TEST(ControlFlow, EveryTransferTheHandlersControlFlowReachesIsJudged) {
  const std::uint64_t stub = relay + 0x200;  // a call hook's trampoline in no module's memory
  // push rcx; push rdx; sub rsp, 0x28; mov rax, foreign; call rax; add rsp, 0x28; pop rdx; pop rcx; jmp [rip+0]; back
  const bytes call_hook_stub = at(stub)
                                   .op({0x51, 0x52, 0x48, 0x83, 0xEC, 0x28, 0x48, 0xB8})
                                   .u64(foreign)
                                   .op({0xFF, 0xD0, 0x48, 0x83, 0xC4, 0x28, 0x5A, 0x59})
                                   .op({0xFF, 0x25, 0, 0, 0, 0})
                                   .u64(game_function);
  const bytes prologue = {0x53, 0x48, 0x83, 0xEC, 0x20, 0x48, 0x89, 0xCB};  // push rbx; sub rsp, 0x20; mov rbx, rcx
  // A thrower: sub rsp, 0x28; call game_function; int3. It never returns.
  const std::uint64_t thrower = game_function + 0x600;
  const bytes thrower_code = at(thrower).op({0x48, 0x83, 0xEC, 0x28, 0xE8}).rel32(game_function).op({0xCC});
  const bytes nops(40, 0x90);
  const bytes epilogue = {0x48, 0x83, 0xC4, 0x20, 0x5B, 0xC3};  // add rsp, 0x20; pop rbx; ret
  const auto with = [](bytes code, const bytes& more) {
    code.insert(code.end(), more.begin(), more.end());
    return code;
  };
  // A switch through a table of RVAs after the code: cmp ecx, 2; ja default; lea rdx, [rip+image base];
  // mov eax, ecx; mov ecx, [rdx+rax*4+table]; add rcx, rdx; jmp rcx; then the cases, the table.
  const auto switching = [&](bool bounded, const bytes& last_case, std::optional<std::uint64_t> last_target = {}) {
    const std::uint64_t table = handler + 0x80;
    // Past the replaced bytes, which are judged straight on.
    Code code = at(handler + 48);
    if (bounded) code.op({0x83, 0xF9, 0x02, 0x77, 0x15});  // to the default, after the jump
    code.op({0x48, 0x8D, 0x15}).rel32(game_base).op({0x89, 0xC8, 0x8B, 0x8C, 0x82});
    code.u32(static_cast<std::uint32_t>(table - game_base)).op({0x48, 0x01, 0xD1, 0xFF, 0xE1});
    const std::uint64_t cases = code.here();
    code.op({0xC3, 0xC3, 0xC3});  // default and the first two cases: ret
    bytes all = with(with(prologue, nops), with(code, last_case));
    all.resize(table - handler, 0xCC);
    for (const std::uint64_t target : {cases + 1, cases + 2, last_target.value_or(cases + 3)}) {
      const auto rva = static_cast<std::uint32_t>(target - game_base);
      for (int i = 0; i < 4; ++i) all.push_back(static_cast<std::uint8_t>(rva >> (8 * i)));
    }
    // Data after the table that reads as a call to nowhere when decoded straight on.
    return with(all, at(0).op({0xE8}).u32(0x40000000));
  };
  const auto last_case_to_relay = [&](std::uint64_t at_address) {
    return bytes(at(at_address).op({0xE9}).rel32(relay));
  };
  const std::uint64_t last_case = handler + 48 + 29;  // after the bounded switch's jump and the three returns
  const auto two_level_switch = [&] {
    const std::uint64_t index = handler + 0x80;
    const std::uint64_t table = handler + 0x90;
    Code code = at(handler + 48);
    code.op({0x83, 0xF9, 0x03, 0x77, 0x1B, 0x48, 0x8D, 0x15}).rel32(game_base).op({0x0F, 0xB7, 0x84, 0x4A});
    code.u32(static_cast<std::uint32_t>(index - game_base)).op({0x8B, 0x8C, 0x82});
    code.u32(static_cast<std::uint32_t>(table - game_base)).op({0x48, 0x01, 0xD1, 0xFF, 0xE1});
    const std::uint64_t cases = code.here();
    code.op({0xC3, 0xC3});
    bytes all = with(with(prologue, nops), code);
    all.resize(index - handler, 0xCC);
    all = with(all, {0, 0, 1, 0, 1, 0, 0, 0});  // the index table: 0, 1, 1, 0
    all.resize(table - handler, 0xCC);
    return bytes(with(all, at(table)
                               .u32(static_cast<std::uint32_t>(cases + 1 - game_base))
                               .u32(static_cast<std::uint32_t>(cave - game_base))));
  };

  struct Case {
    const char* what;
    bytes code;
    std::optional<StandDown> expected;
    std::vector<std::pair<std::uint64_t, bytes>> more = {};
  };
  const std::uint64_t second_cave = cave + 0x100;
  const std::uint64_t callee = game_function + 0x900;      // a game function the handler calls
  const std::uint64_t hooked = game_function + 0xA00;      // a game function the callee calls
  const std::uint64_t data_stub = game_string + 0x400;     // code written into the game's data
  const std::uint64_t privileged = game_function + 0xB00;  // cli; sub rsp, 0x28; call game_function; int3
  const std::uint64_t back_slot = relay + 0xC00;           // a slot that leads back into the handler
  const std::uint64_t long_stub = relay + 0x400;           // saves every register before it calls out
  const std::uint64_t stub_with_helper = relay + 0x800;
  const std::uint64_t helper = relay + 0xA00;  // pushfq; push rax; pop rax; popfq; ret
  const auto saving_registers = [](Code code) {
    for (std::uint8_t slot = 0; slot < 14; ++slot)
      code.op({0x0F, 0x11, 0x44, 0x24, static_cast<std::uint8_t>(8 * slot)});
    return code;  // movups [rsp+8*i], xmm0, 70 bytes in all
  };
  const std::pair<std::uint64_t, bytes> cave_leads_out{cave, at(cave).op({0xFF, 0x25, 0, 0, 0, 0}).u64(foreign)};
  const StandDown call_into_other{
      .why = StandDown::Why::leads_into_module, .transfer = TransferKind::call, .module = "other.dll"};
  const StandDown jump_into_other{
      .why = StandDown::Why::leads_into_module, .transfer = TransferKind::jump, .module = "other.dll"};
  const Case cases[] = {
      {"a call at +48, past the replaced bytes, redirected to a relay",
       with(with(prologue, nops), at(handler + 48).op({0xE8}).rel32(relay)), call_into_other},
      {"a call at +48 to a call hook's stub in no module, which calls the other module and jumps back",
       with(with(prologue, nops), at(handler + 48).op({0xE8}).rel32(stub)), call_into_other},
      // test rcx, rcx; jz +6 (over the epilogue); ...; jmp relay
      {"a jump to a relay on the far side of a branch, past the return",
       with(with(at(handler).op({0x48, 0x85, 0xC9, 0x74, 0x06}), epilogue), at(handler + 11).op({0xE9}).rel32(relay)),
       jump_into_other},
      {"a switch's last case leads to a relay", switching(true, last_case_to_relay(last_case)), jump_into_other},
      // Unbounded, the table's end can't be known: its cases are not judged, and its data is never read as code.
      {"an unbounded switch, whose cases are not judged", switching(false, last_case_to_relay(last_case - 5)),
       std::nullopt},
      {"a bounded switch whose cases return", switching(true, {0xC3}), std::nullopt},
      // The last case calls a function that doesn't return, right before the table: the table is data.
      {"a call that doesn't return right before the switch's table",
       switching(true, with(bytes(46, 0x90), at(last_case + 46).op({0xE8}).rel32(game_function))), std::nullopt},
      // Data after it that reads as a call to nowhere when decoded straight on.
      {"data after a call to a function that doesn't return",
       with(with(with(prologue, nops), at(handler + 48).op({0xE8}).rel32(thrower)), at(0).op({0xE8}).u32(0x40000000)),
       std::nullopt},
      // mov rax, [rcx+0x10] with rcx zero on that path: a null pointer's member, which faults.
      {"a call through a null pointer's member",
       with(with(prologue, nops), {0x31, 0xC9, 0xFF, 0x51, 0x10}),  // xor ecx, ecx; call [rcx+0x10]
       std::nullopt},
      {"a call to address 0", with(with(prologue, nops), {0x31, 0xC0, 0xFF, 0xD0}),  // xor eax, eax; call rax
       StandDown{.why = StandDown::Why::leads_to_no_module, .at = 0, .transfer = TransferKind::call}},
      {"a jump into the game's data", with(with(prologue, nops), at(handler + 48).op({0xE9}).rel32(game_string)),
       StandDown{.why = StandDown::Why::leads_to_game_data, .at = game_string, .transfer = TransferKind::jump}},
      {"a conditional jump to a cave in the game's code that leads out",
       with(with(prologue, nops), at(handler + 48).op({0x48, 0x85, 0xC9, 0x0F, 0x85}).rel32(cave).op({0xC3})),
       jump_into_other,
       {cave_leads_out}},
      {"a switch's case that leads out of the function through a cave",
       switching(true, {0xC3}, cave),
       jump_into_other,
       {cave_leads_out}},
      {"a jump to a cave that saves every register before it calls out",
       with(with(prologue, nops), at(handler + 48).op({0xE9}).rel32(cave)),
       jump_into_other,
       {{cave, saving_registers(at(cave)).op({0x48, 0xB8}).u64(foreign).op({0xFF, 0xD0, 0xC3})}}},
      {"a call into a cave that jumps on to a second cave, which leads out",
       with(with(prologue, nops), at(handler + 48).op({0xE8}).rel32(cave)),
       call_into_other,
       {{cave, at(cave).op({0xE9}).rel32(second_cave)},
        {second_cave, at(second_cave).op({0xFF, 0x25, 0, 0, 0, 0}).u64(foreign)}}},
      {"a call hook's stub that saves every register first",
       with(with(prologue, nops), at(handler + 48).op({0xE8}).rel32(long_stub)),
       call_into_other,
       {{long_stub, saving_registers(at(long_stub)).op({0x48, 0xB8}).u64(foreign).op({0xFF, 0xD0, 0xC3})}}},
      {"a call hook's stub that calls a helper of its own before the other module",
       with(with(prologue, nops), at(handler + 48).op({0xE8}).rel32(stub_with_helper)),
       call_into_other,
       {{stub_with_helper,
         at(stub_with_helper).op({0xE8}).rel32(helper).op({0x48, 0xB8}).u64(foreign).op({0xFF, 0xD0, 0xC3})},
        {helper, {0x9C, 0x50, 0x58, 0x9D, 0xC3}}}},
      // test rcx, rcx; jnz B; xor eax, eax; jmp J; B: mov rax, [rcx]; J: test rax, rax; jz end; call relay; end:
      {"a call that only the path on which a value is unknown reaches, where it meets a path that knows it",
       with(with(with(prologue, nops), at(handler + 48)
                                           .op({0x48, 0x85, 0xC9, 0x75, 0x04, 0x31, 0xC0, 0xEB, 0x03, 0x48, 0x8B, 0x01})
                                           .op({0x48, 0x85, 0xC0, 0x74, 0x05, 0xE8})
                                           .rel32(relay)),
            epilogue),
       call_into_other},
      // xor eax, eax; test eax, eax; jnz +6 (over the epilogue, never taken); epilogue; call relay
      {"a call that only a branch the known values never take reaches",
       with(with(with(prologue, nops), {0x31, 0xC0, 0x85, 0xC0, 0x75, 0x06}),
            with(epilogue, at(handler + 60).op({0xE8}).rel32(relay))),
       std::nullopt},
      // xor eax, eax; jmp +0; test eax, eax; jnz +6 (over the epilogue, never taken); epilogue; call relay
      {"a call that only a branch the known values never take reaches, the values known before a jump",
       with(with(with(prologue, nops), {0x31, 0xC0, 0xEB, 0x00, 0x85, 0xC0, 0x75, 0x06}),
            with(epilogue, at(handler + 62).op({0xE8}).rel32(relay))),
       std::nullopt},
      // xor eax, eax; test eax, eax; jnz relay: a conditional jump out of the game that is never taken
      {"a conditional jump to a relay that the known values never take",
       with(with(with(prologue, nops), at(handler + 48).op({0x31, 0xC0, 0x85, 0xC0, 0x0F, 0x85}).rel32(relay)),
            epilogue),
       std::nullopt},
      // jmp [rip+d]: the slot in no module's memory, leading back to the function's epilogue at +54
      {"a jump through a slot in no module's memory that leads back into the function",
       with(with(with(prologue, nops), at(handler + 48).op({0xFF, 0x25}).rel32(back_slot)), epilogue),
       StandDown{.why = StandDown::Why::reads_outside_image, .at = back_slot, .transfer = TransferKind::jump},
       {{back_slot, at(back_slot).u64(handler + 54)}}},
      // xor ebp, ebp; test rbp, rbp; je +2; call rbp; then the epilogue
      {"a function pointer set to null on a path and tested before it is called",
       with(with(with(prologue, nops), {0x31, 0xED, 0x48, 0x85, 0xED, 0x74, 0x02, 0xFF, 0xD5}), epilogue),
       std::nullopt},
      // call cave; the cave: xor eax, eax; test eax, eax; jz T; mov rcx, foreign; mov [rsp], rcx; T: ret.
      // The jump is always taken: the return address is never overwritten, and the cave returns to the handler.
      {"a call into a cave whose never-run path overwrites its return address before a branch target",
       with(with(prologue, nops), at(handler + 48).op({0xE8}).rel32(cave)),
       std::nullopt,
       {{cave, at(cave)
                   .op({0x31, 0xC0, 0x85, 0xC0, 0x74, 0x0E, 0x48, 0xB9})
                   .u64(foreign)
                   .op({0x48, 0x89, 0x0C, 0x24, 0xC3})}}},
      // The callee's own call leads to a game function whose first instruction another module hooked: that
      // is the hooked function's business, which the fix leaves running wherever else it is called.
      {"a call to a game function that calls a game function another module hooked",
       with(with(prologue, nops), at(handler + 48).op({0xE8}).rel32(callee)),
       std::nullopt,
       {{callee, at(callee).op({0x48, 0x83, 0xEC, 0x28, 0xE8}).rel32(hooked).op({0x48, 0x83, 0xC4, 0x28, 0xC3})},
        {hooked, at(hooked).op({0xE9}).rel32(relay)}}},
      {"a jump to code written into the game's data, which jumps on to the other module",
       with(with(prologue, nops), at(handler + 48).op({0xE9}).rel32(data_stub)),
       jump_into_other,
       {{data_stub, at(data_stub).op({0xFF, 0x25, 0, 0, 0, 0}).u64(foreign)}}},
      // A callee whose straight line holds a privileged instruction before its call and int3 is no
      // thrower, so the handler's next call, redirected to a relay, runs.
      {"a call to a callee with a privileged instruction before its call and int3, then a call to a relay",
       with(with(prologue, nops), at(handler + 48).op({0xE8}).rel32(privileged).op({0xE8}).rel32(relay)),
       call_into_other,
       {{privileged, at(privileged).op({0xFA, 0x48, 0x83, 0xEC, 0x28, 0xE8}).rel32(game_function).op({0xCC})}}},
      // 36 nops; jmp +5 (the replaced bytes end with it); call relay, which nothing reaches; ret
      {"a call right after the replaced bytes that no path reaches",
       with(with(bytes(36, 0x90), at(handler + 36).op({0xE9, 0x05, 0, 0, 0})),
            with(at(handler + 41).op({0xE8}).rel32(relay), {0xC3})),
       std::nullopt},
      // cmp ecx, 3; ja default; lea rdx, [rip+image base]; movzx eax, word [rdx+rcx*2+index];
      // mov ecx, [rdx+rax*4+table]; add rcx, rdx; jmp rcx; then the default and the cases. The index
      // table's words say the jump table has two entries, the second of which leads to a cave.
      {"a switch through a table of word indexes whose second case leads out through a cave",
       two_level_switch(),
       jump_into_other,
       {cave_leads_out}},
      {"an ordinary function of many calls, a branch and a return",
       with(with(with(prologue, nops), at(handler + 48).op({0xE8}).rel32(game_function)),
            {0x48, 0x85, 0xDB, 0x74, 0x01, 0x90, 0x48, 0x83, 0xC4, 0x20, 0x5B, 0xC3}),
       std::nullopt},
  };
  for (const Case& c : cases) {
    MadeUpProcess process = process_with(c.code, {{stub, call_hook_stub}, {thrower, thrower_code}});
    for (const auto& [address, code] : c.more) process.put(address, code);
    EXPECT_EQ(judge_quit_handler(process, handler, whole(c.code), 41), c.expected) << c.what;
  }
}

// A switch's bound check, whichever side of its jump the switch lies on, says
// how many entries its table has: each of them is a case, and what lies past
// the last one is not. Here the check allows indexes 0 to 2, and either the
// third entry or a fourth one past the table leads to a cave that leads out.
TEST(ControlFlow, ASwitchsBoundCheckSaysHowManyEntriesItsTableHas) {
  const bytes prologue = {0x53, 0x48, 0x83, 0xEC, 0x20, 0x48, 0x89, 0xCB};  // push rbx; sub rsp, 0x20; mov rbx, rcx
  const bytes nops(40, 0x90);
  const std::uint64_t table = handler + 0x80;
  const struct {
    const char* what;
    std::uint8_t jcc;
    std::uint8_t limit;
    bool switch_on_taken_side;
    bytes before = {};  // an earlier check of the index
  } checks[] = {
      {"cmp ecx, 3; jb switch", 0x72, 3, true},
      {"cmp ecx, 2; jbe switch", 0x76, 2, true},
      {"cmp ecx, 3; jae default", 0x73, 3, false},
      {"cmp ecx, 2; ja default", 0x77, 2, false},
      // cmp ecx, 2; jbe +1; ret: a looser check after it keeps the tighter bound.
      {"cmp ecx, 2; jbe over a return; cmp ecx, 5; jbe switch", 0x76, 5, true, {0x83, 0xF9, 0x02, 0x76, 0x01, 0xC3}},
  };
  // The switch: lea rdx, [rip+image base]; mov eax, ecx; mov ecx, [rdx+rax*4+table]; add rcx, rdx; jmp rcx;
  // then four returns. Its bound check either jumps over a return to it, or to the first return (the default).
  const auto switching = [&](const bytes& before, std::uint8_t jcc, std::uint8_t limit, bool taken_side,
                             std::size_t leading_out) {
    Code code = at(handler + prologue.size() + nops.size());
    for (const std::uint8_t byte : before) code.op({byte});
    code.op({0x83, 0xF9, limit, jcc, static_cast<std::uint8_t>(taken_side ? 0x01 : 0x15)});
    if (taken_side) code.op({0xC3});
    code.op({0x48, 0x8D, 0x15}).rel32(game_base).op({0x89, 0xC8, 0x8B, 0x8C, 0x82});
    code.u32(static_cast<std::uint32_t>(table - game_base)).op({0x48, 0x01, 0xD1, 0xFF, 0xE1});
    const std::uint64_t cases = code.here();
    code.op({0xC3, 0xC3, 0xC3, 0xC3});
    bytes all = prologue;
    all.insert(all.end(), nops.begin(), nops.end());
    const bytes switch_code = code;
    all.insert(all.end(), switch_code.begin(), switch_code.end());
    all.resize(table - handler, 0xCC);
    for (std::size_t entry = 0; entry < 4; ++entry) {
      const auto rva = static_cast<std::uint32_t>((entry == leading_out ? cave : cases + entry) - game_base);
      for (int i = 0; i < 4; ++i) all.push_back(static_cast<std::uint8_t>(rva >> (8 * i)));
    }
    return all;
  };
  const StandDown jump_into_other{
      .why = StandDown::Why::leads_into_module, .transfer = TransferKind::jump, .module = "other.dll"};
  for (const auto& c : checks) {
    for (const std::size_t leading_out : {2u, 3u}) {
      const bytes code = switching(c.before, c.jcc, c.limit, c.switch_on_taken_side, leading_out);
      const MadeUpProcess process = process_with(code, {{cave, at(cave).op({0xFF, 0x25, 0, 0, 0, 0}).u64(foreign)}});
      EXPECT_EQ(judge_quit_handler(process, handler, whole(code), 41),
                leading_out == 2 ? std::optional<StandDown>(jump_into_other) : std::nullopt)
          << c.what << ", entry " << leading_out << " leading out";
    }
  }
}

// A branch on a compare of known values goes the way the processor takes it,
// signed and unsigned, with the flags a subtraction sets: here it either
// jumps over a call redirected to a relay or falls through to it.
TEST(ControlFlow, ABranchOnKnownValuesGoesTheWayTheProcessorTakesIt) {
  const bytes prologue = {0x53, 0x48, 0x83, 0xEC, 0x20, 0x48, 0x89, 0xCB};  // push rbx; sub rsp, 0x20; mov rbx, rcx
  const bytes nops(40, 0x90);
  const struct {
    const char* what;
    std::uint32_t a;
    std::uint32_t b;
    std::uint8_t jcc;
    bool taken;
  } branches[] = {
      {"-1 jl 1", 0xFFFFFFFF, 1, 0x7C, true},
      {"1 jl -1", 1, 0xFFFFFFFF, 0x7C, false},
      {"INT_MIN jl 1 (the subtraction overflows)", 0x80000000, 1, 0x7C, true},
      {"INT_MAX jg -1 (the subtraction overflows)", 0x7FFFFFFF, 0xFFFFFFFF, 0x7F, true},
      {"-1 jge 1", 0xFFFFFFFF, 1, 0x7D, false},
      {"2 jle 2", 2, 2, 0x7E, true},
      {"INT_MIN jo 1", 0x80000000, 1, 0x70, true},
      {"-1 jo 1", 0xFFFFFFFF, 1, 0x70, false},
      {"2 jb 2", 2, 2, 0x72, false},
      {"1 jb 2", 1, 2, 0x72, true},
      {"2 jbe 2", 2, 2, 0x76, true},
      {"-1 ja 1 (unsigned)", 0xFFFFFFFF, 1, 0x77, true},
  };
  const StandDown call_into_other{
      .why = StandDown::Why::leads_into_module, .transfer = TransferKind::call, .module = "other.dll"};
  for (const auto& b : branches) {
    // mov eax, a; cmp eax, b; jcc +5; call relay; ret
    Code code = at(handler + prologue.size() + nops.size());
    code.op({0xB8}).u32(b.a).op({0x3D}).u32(b.b).op({b.jcc, 0x05, 0xE8}).rel32(relay).op({0xC3});
    bytes all = prologue;
    all.insert(all.end(), nops.begin(), nops.end());
    const bytes tail = code;
    all.insert(all.end(), tail.begin(), tail.end());
    const MadeUpProcess process = process_with(all, {});
    EXPECT_EQ(judge_quit_handler(process, handler, whole(all), 41),
              b.taken ? std::nullopt : std::optional<StandDown>(call_into_other))
        << b.what;
  }
}

// A write or read of part of a register touches the bytes it names: ah, ch,
// dh and bh are the second byte of their register, a 32-bit write clears the
// upper half, movsx fills it with the sign, and a 32-bit address wraps around. Each case sets a register so that its
// compare is equal, and jumps over a call redirected to a relay only when it is not.
TEST(ControlFlow, PartsOfARegisterAreTheBytesTheyName) {
  const bytes prologue = {0x53, 0x48, 0x83, 0xEC, 0x20, 0x48, 0x89, 0xCB};  // push rbx; sub rsp, 0x20; mov rbx, rcx
  const bytes nops(40, 0x90);
  struct Case {
    std::string what;
    bytes code;
  };
  std::vector<Case> cases;
  const char* const names[] = {"a", "c", "d", "b"};
  for (std::uint8_t r = 0; r < 4; ++r) {
    // mov e?x, 0x100; cmp ?h, 1
    cases.push_back(
        {std::string("a read of ") + names[r] + "h", at(0)
                                                         .op({static_cast<std::uint8_t>(0xB8 + r)})
                                                         .u32(0x100)
                                                         .op({0x80, static_cast<std::uint8_t>(0xFC + r), 0x01})});
    // mov e?x, 0; mov ?h, 1; cmp e?x, 0x100
    cases.push_back({std::string("a write of ") + names[r] + "h",
                     at(0)
                         .op({static_cast<std::uint8_t>(0xB8 + r)})
                         .u32(0)
                         .op({static_cast<std::uint8_t>(0xB4 + r), 0x01, 0x81, static_cast<std::uint8_t>(0xF8 + r)})
                         .u32(0x100)});
  }
  // mov ecx, 0xFF; movsx eax, cl; cmp eax, -1
  cases.push_back(
      {"movsx of a byte whose sign bit is set", at(0).op({0xB9}).u32(0xFF).op({0x0F, 0xBE, 0xC1, 0x83, 0xF8, 0xFF})});
  // mov ecx, 0xFFFFFFFF; lea rax, [ecx+1] (a 32-bit address); cmp rax, 0
  cases.push_back({"a 32-bit address that wraps around",
                   at(0).op({0xB9}).u32(0xFFFFFFFF).op({0x67, 0x48, 0x8D, 0x41, 0x01, 0x48, 0x83, 0xF8, 0x00})});
  // mov eax, 0xFFFFFFFF; lea eax, [rax+1]; cmp rax, 0
  cases.push_back({"a 32-bit write of a sum that carries past bit 31",
                   at(0).op({0xB8}).u32(0xFFFFFFFF).op({0x8D, 0x40, 0x01, 0x48, 0x83, 0xF8, 0x00})});
  const StandDown call_into_other{
      .why = StandDown::Why::leads_into_module, .transfer = TransferKind::call, .module = "other.dll"};
  for (const Case& c : cases) {
    bytes all = prologue;
    all.insert(all.end(), nops.begin(), nops.end());
    all.insert(all.end(), c.code.begin(), c.code.end());
    // jne +5; call relay; ret
    const bytes tail = at(handler + all.size()).op({0x75, 0x05, 0xE8}).rel32(relay, 0).op({0xC3});
    all.insert(all.end(), tail.begin(), tail.end());
    const MadeUpProcess process = process_with(all, {});
    EXPECT_EQ(judge_quit_handler(process, handler, whole(all), 41), call_into_other) << c.what;
  }
}

// A trap on the straight line from the handler's start, before any call or
// branch, is a breakpoint another module set (its exception handler does its
// work there) or no code at all; where compiled code puts traps, it is ordinary.
TEST(ControlFlow, ATrapBeforeAnyCallOrBranchIsAHookAndOneAfterThemIsOrdinary) {
  struct Case {
    const char* what;
    bytes code;
    std::optional<std::pair<std::uint64_t, std::string>> trap;  // where, and its mnemonic
  };
  const Case cases[] = {
      {"int3 over the second instruction's first byte",
       {0x53, 0xCC, 0x83, 0xEC, 0x20, 0x48, 0x89, 0xCB},
       std::pair<std::uint64_t, std::string>{1, "int3"}},
      {"int 3, the two-byte form",
       {0x53, 0xCD, 0x03, 0xEC, 0x20, 0x48, 0x89, 0xCB},
       std::pair<std::uint64_t, std::string>{1, "int"}},
      {"ud2 at +8",
       {0x53, 0x48, 0x83, 0xEC, 0x20, 0x48, 0x89, 0xCB, 0x0F, 0x0B, 0x0D, 0, 0, 0, 0},
       std::pair<std::uint64_t, std::string>{8, "ud2"}},
      {"cli at the start", {0xFA, 0x83, 0xEC, 0x20, 0x48, 0x89, 0xCB}, std::pair<std::uint64_t, std::string>{0, "cli"}},
      {"in al, dx after the frame",
       {0x53, 0x48, 0x83, 0xEC, 0x20, 0x48, 0x89, 0xCB, 0xEC},
       std::pair<std::uint64_t, std::string>{8, "in"}},
      {"hlt reached through a short jump",
       {0x53, 0xEB, 0x02, 0x90, 0x90, 0xF4},
       std::pair<std::uint64_t, std::string>{5, "hlt"}},
      {"a fail-fast stub: mov ecx, 2; int 29h",
       {0xB9, 0x02, 0x00, 0x00, 0x00, 0xCD, 0x29},
       std::pair<std::uint64_t, std::string>{5, "int"}},
      // call game_function (a function that doesn't return); int3
      {"int3 as padding after a call", at(handler).op({0x53, 0xE8}).rel32(game_function).op({0xCC}), std::nullopt},
      // test rcx, rcx; jnz +1; int3; ret: the fast-fail after a failed check
      {"a trap behind a branch",
       {0x48, 0x85, 0xC9, 0x75, 0x08, 0xB9, 0x02, 0, 0, 0, 0xCD, 0x29, 0xC3, 0xC3},
       std::nullopt},
  };
  const auto judged = [](bytes code) {
    code.resize(48, 0x90);
    code.push_back(0xC3);
    const MadeUpProcess process = process_with(code, {});
    return judge_quit_handler(process, handler, whole(code), 41);
  };
  for (const Case& c : cases) {
    const auto reason = judged(c.code);
    if (!c.trap) {
      EXPECT_EQ(reason, std::nullopt) << c.what;
      continue;
    }
    EXPECT_EQ(reason,
              (StandDown{.why = StandDown::Why::trap_in_straight_line, .at = c.trap->first, .detail = c.trap->second}))
        << c.what;
  }
  // A trap as the very first instruction is the replaced bytes' own rule, and
  // says so: the function begins with one.
  EXPECT_EQ(judged({0xCC, 0x53, 0x48, 0x83, 0xEC, 0x20}),
            (StandDown{.why = StandDown::Why::begins_with_transfer, .detail = "int3"}));
}

// The exit call's place: a call of the game's own, or another module's jump or
// call there, named for the module it leads into.
TEST(ControlFlow, TheExitCallReplacedByAJumpIsNamedLikeARedirectedCall) {
  constexpr std::uint64_t function = game_function + 0x400;
  const auto judged = [&](const bytes& at_call) {
    MadeUpProcess process;
    // sub rsp, 0x28; then what lies at +4
    bytes code = {0x48, 0x83, 0xEC, 0x28};
    code.insert(code.end(), at_call.begin(), at_call.end());
    code.insert(code.end(), {0x48, 0x83, 0xC4, 0x28, 0xC3});
    process.put(function, code);
    process.put(game_function, ordinary_function);
    process.put(relay, at(relay).op({0xFF, 0x25, 0, 0, 0, 0}).u64(foreign));
    process.put(foreign, {0xC3});
    return judge_exit_call(process, function, 4);
  };
  EXPECT_EQ(judged(at(function + 4).op({0xE8}).rel32(game_function)), std::nullopt);
  EXPECT_EQ(
      judged(at(function + 4).op({0xE9}).rel32(relay)),
      (StandDown{.why = StandDown::Why::leads_into_module, .transfer = TransferKind::jump, .module = "other.dll"}));
  EXPECT_EQ(
      judged(at(function + 4).op({0xE8}).rel32(relay)),
      (StandDown{.why = StandDown::Why::leads_into_module, .transfer = TransferKind::call, .module = "other.dll"}));
  EXPECT_EQ(judged(at(function + 4).op({0xCC}).rel32(game_function)),
            (StandDown{.why = StandDown::Why::trap_at_call, .detail = "int3"}));
  // A call into memory of no module that holds nothing is no call the fix expects.
  const std::uint64_t nothing_there = relay + 0x5000;
  EXPECT_EQ(judged(at(function + 4).op({0xE8}).rel32(nothing_there)),
            (StandDown{.why = StandDown::Why::call_target_outside_code, .at = nothing_there}));
  // The game's own jump, or a call of another length, is no call the fix redirects.
  EXPECT_EQ(judged(at(function + 4).op({0xE9}).rel32(game_function)), (StandDown{.why = StandDown::Why::no_call}));
  EXPECT_EQ(judged(at(function + 4).op({0xFF, 0x15}).rel32(import_slot)), (StandDown{.why = StandDown::Why::no_call}));
}

// A branch the known values decide is followed one way only, so the values
// must be those of every path that reaches it: a loop's later rounds, another
// path to the same place in a hop, and memory a string instruction writes.
TEST(ControlFlow, ABranchIsDecidedOnlyByValuesThatHoldOnEveryPathToIt) {
  const bytes nops(38, 0x90);
  // push rbx; push rdi; sub rsp, 0x68; mov rbx, rcx
  const bytes prologue = {0x53, 0x57, 0x48, 0x83, 0xEC, 0x68, 0x48, 0x89, 0xCB};
  const bytes epilogue = {0x48, 0x83, 0xC4, 0x68, 0x5F, 0x5B, 0xC3};  // add rsp, 0x68; pop rdi; pop rbx; ret
  const auto with = [](bytes code, const bytes& more) {
    code.insert(code.end(), more.begin(), more.end());
    return code;
  };
  const auto body = [&](const bytes& at_47) { return with(with(with(prologue, nops), at_47), epilogue); };
  const std::uint64_t callee = game_function + 0x800;   // a game function the handler calls
  const std::uint64_t callbacks = game_string + 0x300;  // .rdata: three function pointers
  const std::uint64_t callbacks_end = callbacks + 3 * 8;
  const std::uint64_t second_cave = cave + 0x100;
  const std::uint64_t other_flag = other_begin + 0x8000;  // the other module's data
  const std::uint64_t relay_slot = relay + 0x300;
  const StandDown call_into_other{
      .why = StandDown::Why::leads_into_module, .transfer = TransferKind::call, .module = "other.dll"};
  struct Case {
    const char* what;
    bytes code;
    std::vector<std::pair<std::uint64_t, bytes>> more = {};
    std::optional<StandDown> expected = {};  // a call into other.dll, unless it says otherwise
  };
  const Case cases[] = {
      // call cave; the cave: push rbx; xor ebx, ebx; L: add ebx, 1; cmp ebx, 3; jb L; pop rbx; jmp [rip+0]; foreign
      {"a call into a cave whose loop runs three rounds before it leads out",
       body(at(handler + 47).op({0xE8}).rel32(cave)),
       {{cave, at(cave)
                   .op({0x53, 0x31, 0xDB, 0x83, 0xC3, 0x01, 0x83, 0xFB, 0x03, 0x72, 0xF8, 0x5B})
                   .op({0xFF, 0x25, 0, 0, 0, 0})
                   .u64(foreign)}}},
      // The callee calls each of three callbacks of a table in .rdata, then a call another module redirected:
      // push rbx; sub rsp, 0x20; lea rbx, [rip+callbacks]; L: call [rbx]; add rbx, 8;
      // lea rax, [rip+callbacks_end]; cmp rbx, rax; jb L; call relay; add rsp, 0x20; pop rbx; ret
      {"a call to a game function that calls each callback of a table, then a call redirected to a relay",
       body(at(handler + 47).op({0xE8}).rel32(callee)),
       {{callee, at(callee)
                     .op({0x53, 0x48, 0x83, 0xEC, 0x20, 0x48, 0x8D, 0x1D})
                     .rel32(callbacks)
                     .op({0xFF, 0x13, 0x48, 0x83, 0xC3, 0x08, 0x48, 0x8D, 0x05})
                     .rel32(callbacks_end)
                     .op({0x48, 0x39, 0xC3, 0x72, 0xEE, 0xE8})
                     .rel32(relay)
                     .op({0x48, 0x83, 0xC4, 0x20, 0x5B, 0xC3})},
        {callbacks, at(callbacks).u64(game_function).u64(game_function).u64(game_function)}}},
      // call cave; the cave: cmp ecx, 1; je A; cmp ecx, 2; je B; ret;
      // A: xor eax, eax; jmp J; B: mov eax, 1; jmp J; (second cave) J: test eax, eax; jz +1; ret; jmp [rip+0]; foreign
      {"a call into a cave whose two cases meet where the second one's value leads out",
       body(at(handler + 47).op({0xE8}).rel32(cave)),
       {{cave, at(cave)
                   .op({0x83, 0xF9, 0x01, 0x74, 0x06, 0x83, 0xF9, 0x02, 0x74, 0x08, 0xC3})
                   .op({0x31, 0xC0, 0xE9})
                   .rel32(second_cave)
                   .op({0xB8, 0x01, 0, 0, 0, 0xE9})
                   .rel32(second_cave)},
        {second_cave, at(second_cave).op({0x85, 0xC0, 0x75, 0x01, 0xC3, 0xFF, 0x25, 0, 0, 0, 0}).u64(foreign)}}},
      // A flag's slot, then a struct over it that rep stosb zeroes, then the flag's slot read as the struct's field:
      // mov byte [rsp+0x40], 1; lea rdi, [rsp+0x20]; xor eax, eax; mov ecx, 0x40; rep stosb;
      // cmp byte [rsp+0x40], 0; jne +5; call relay
      {"a stack slot that rep stosb zeroes, tested before a call",
       body(at(handler + 47)
                .op({0xC6, 0x44, 0x24, 0x40, 0x01, 0x48, 0x8D, 0x7C, 0x24, 0x20, 0x31, 0xC0})
                .op({0xB9, 0x40, 0, 0, 0, 0xF3, 0xAA, 0x80, 0x7C, 0x24, 0x40, 0x00, 0x75, 0x05, 0xE8})
                .rel32(relay))},
      // mov byte [rsp+0x40], 0; lea rdi, [rsp+0x20]; mov rsi, rbx; mov ecx, 0x40; rep movsb;
      // cmp byte [rsp+0x40], 0; je +5; call relay
      {"a stack slot that rep movsb fills from the argument, tested before a call",
       body(at(handler + 47)
                .op({0xC6, 0x44, 0x24, 0x40, 0x00, 0x48, 0x8D, 0x7C, 0x24, 0x20, 0x48, 0x89, 0xDE})
                .op({0xB9, 0x40, 0, 0, 0, 0xF3, 0xA4, 0x80, 0x7C, 0x24, 0x40, 0x00, 0x74, 0x05, 0xE8})
                .rel32(relay))},
      // call cave; the cave: mov rax, imm64 (a flag in the other module's data, 0 until it turns itself on);
      // cmp byte [rax], 0; je skip; jmp [rip+0]; foreign; skip: jmp game_function (the call's own target)
      {"a call into a cave that leads out once a flag in the other module's data is set",
       body(at(handler + 47).op({0xE8}).rel32(cave)),
       {{cave, at(cave)
                   .op({0x48, 0xB8})
                   .u64(other_flag)
                   .op({0x80, 0x38, 0x00, 0x74, 0x0E, 0xFF, 0x25, 0, 0, 0, 0})
                   .u64(foreign)
                   .op({0xE9})
                   .rel32(game_function)},
        {other_flag, {0}}}},
      // call cave; the cave: mov rax, [rip+d] (a slot in a relay, filled in when the other module starts its work);
      // test rax, rax; jz skip; call rax; skip: jmp game_function
      {"a call into a cave that calls through a relay's slot once it is filled in",
       body(at(handler + 47).op({0xE8}).rel32(cave)),
       {{cave, at(cave)
                   .op({0x48, 0x8B, 0x05})
                   .rel32(relay_slot)
                   .op({0x48, 0x85, 0xC0, 0x74, 0x02, 0xFF, 0xD0, 0xE9})
                   .rel32(game_function)},
        {relay_slot, at(relay_slot).u64(0)}},
       // The slot holds nothing yet: where the call will lead can't be named, only that it leaves.
       StandDown{.why = StandDown::Why::leads_to_no_module, .at = 0, .transfer = TransferKind::call}},
      // In the handler itself: mov rax, flag; cmp byte [rax], 0; jz +5; call relay
      {"a flag in the other module's data, tested in the handler before a call redirected to a relay",
       body(at(handler + 47).op({0x48, 0xB8}).u64(other_flag).op({0x80, 0x38, 0x00, 0x74, 0x05, 0xE8}).rel32(relay)),
       {{other_flag, {0}}}},
      // test rcx, rcx; jz A; mov byte [rsp+0x40], 0; jmp J; A: mov byte [rsp+0x40], 1;
      // J: cmp byte [rsp+0x40], 0; je +5; call relay
      {"a stack slot that two paths set to different values before they meet, tested before a call",
       body(at(handler + 47)
                .op({0x48, 0x85, 0xC9, 0x74, 0x07, 0xC6, 0x44, 0x24, 0x40, 0x00, 0xEB, 0x05})
                .op({0xC6, 0x44, 0x24, 0x40, 0x01, 0x80, 0x7C, 0x24, 0x40, 0x00, 0x74, 0x05, 0xE8})
                .rel32(relay))},
      // xor eax, eax; test eax, eax; call game_function; jz +5; call relay: the callee sets the flags anew
      {"flags set before a call, tested after it", body(at(handler + 47)
                                                            .op({0x31, 0xC0, 0x85, 0xC0, 0xE8})
                                                            .rel32(game_function)
                                                            .op({0x74, 0x05, 0xE8})
                                                            .rel32(relay))},
      // mov ecx, 3; L: loop L; test ecx, ecx; jnz +5; call relay: loop counts rcx down
      {"a count that a loop instruction runs down, tested before a call",
       body(at(handler + 47).op({0xB9, 0x03, 0, 0, 0, 0xE2, 0xFE, 0x85, 0xC9, 0x75, 0x05, 0xE8}).rel32(relay))},
      // mov byte [rsp+0x40], 0; mov byte [rbx], 1 (rbx, the argument, may point at the slot);
      // cmp byte [rsp+0x40], 0; je +5; call relay
      {"a stack slot that a store through the argument may overwrite, tested before a call",
       body(at(handler + 47)
                .op({0xC6, 0x44, 0x24, 0x40, 0x00, 0xC6, 0x03, 0x01, 0x80, 0x7C, 0x24, 0x40, 0x00, 0x74, 0x05, 0xE8})
                .rel32(relay))},
      // xor ecx, ecx; L: add ecx, 1; cmp ecx, 100; jb L; call relay: the loop runs more rounds than a walk
      // reads one instruction, so only the values all its rounds share say where it ends.
      {"a loop of a hundred rounds in the handler, then a call redirected to a relay",
       body(at(handler + 47).op({0x31, 0xC9, 0x83, 0xC1, 0x01, 0x83, 0xF9, 0x64, 0x72, 0xF8, 0xE8}).rel32(relay))},
      // call breakpointed (a game function whose first byte another module set to int3); call relay
      {"a call to a game function another module caught with int3, then a call redirected to a relay",
       body(at(handler + 47).op({0xE8}).rel32(callee).op({0xE8}).rel32(relay)),
       {{callee, {0xCC, 0x48, 0x83, 0xEC, 0x28, 0x48, 0x83, 0xC4, 0x28, 0xC3}}}},
  };
  for (const Case& c : cases) {
    MadeUpProcess process = process_with(c.code, {});
    for (const auto& [address, code] : c.more) process.put(address, code);
    EXPECT_EQ(judge_quit_handler(process, handler, whole(c.code), 41), c.expected.value_or(call_into_other)) << c.what;
  }
}

// What no reading of the bytes can know leads nowhere: a register whose low
// part is written over a stack address, memory through fs or gs (the thread's
// own block, wherever the displacement points), and stack that xsave, or a
// store of no stated size (a tile's), writes over. Each would read a hook's
// address planted nearby.
TEST(ControlFlow, AValueNoReadingCanKnowLeadsNowhere) {
  const std::uint64_t low_slot = 0x10000100;  // no module's memory, which a disp32 reaches
  const struct {
    const char* what;
    bytes code;
  } cases[] = {
      // mov rax, foreign; mov [rsp+0x10], rax; mov rbx, rsp; mov bl, 0x10; jmp [rbx]
      {"a byte written into a register holding a stack address",
       at(handler)
           .op({0x48, 0xB8})
           .u64(foreign)
           .op({0x48, 0x89, 0x44, 0x24, 0x10, 0x48, 0x89, 0xE3, 0xB3, 0x10, 0xFF, 0x23})},
      // mov rax, foreign; mov [rsp+0x10], rax; mov rbx, rsp; mov bx, 0x10; jmp [rbx]
      {"a word written into a register holding a stack address",
       at(handler)
           .op({0x48, 0xB8})
           .u64(foreign)
           .op({0x48, 0x89, 0x44, 0x24, 0x10, 0x48, 0x89, 0xE3, 0x66, 0xBB, 0x10, 0x00, 0xFF, 0x23})},
      {"mov rax, fs:[disp32]; jmp rax", at(handler).op({0x64, 0x48, 0x8B, 0x04, 0x25}).u32(low_slot).op({0xFF, 0xE0})},
      {"mov rax, gs:[disp32]; jmp rax", at(handler).op({0x65, 0x48, 0x8B, 0x04, 0x25}).u32(low_slot).op({0xFF, 0xE0})},
      {"jmp fs:[disp32]", at(handler).op({0x90, 0x64, 0xFF, 0x24, 0x25}).u32(low_slot)},
      {"jmp gs:[disp32]", at(handler).op({0x90, 0x65, 0xFF, 0x24, 0x25}).u32(low_slot)},
      {"mov rax, foreign; push rax; xsave [rsp]; ret",
       at(handler).op({0x48, 0xB8}).u64(foreign).op({0x50, 0x0F, 0xAE, 0x24, 0x24, 0xC3})},
      // mov rcx, foreign; push rcx; xor eax, eax; tilestored [rsp+rax], tmm0; ret: a store of no stated size
      {"a tile stored over a pushed address",
       at(handler).op({0x48, 0xB9}).u64(foreign).op({0x51, 0x31, 0xC0, 0xC4, 0xE2, 0x7A, 0x4B, 0x04, 0x04, 0xC3})},
  };
  for (const auto& c : cases) {
    const MadeUpProcess process = process_with(c.code, {{low_slot, at(low_slot).u64(foreign)}});
    const EntryFinding finding = judge_entry(process, handler, 41);
    EXPECT_EQ(finding.kind, EntryFinding::Kind::ordinary) << c.what;
  }
}

// A switch's cases are the entries its index reaches and no others: an index
// checked up to 0x80 and then sign-extended from its byte reaches entry 0x80
// nowhere near the table; an index scaled by 1 over 4-byte entries is a byte
// offset, whose reads between entries are no destinations; a table through fs
// is the thread's, not the one its displacement names. A path that lands in
// the table, up to its last byte, ends there.
TEST(ControlFlow, ASwitchReachesTheEntriesItsIndexReachesAndNoOthers) {
  const std::uint64_t table = handler + 0x80;
  const auto function = [](const bytes& code) {
    bytes all = {0x53, 0x48, 0x83, 0xEC, 0x20, 0x48, 0x89, 0xCB};  // push rbx; sub rsp, 0x20; mov rbx, rcx
    all.resize(48, 0x90);                                          // past the replaced bytes
    all.insert(all.end(), code.begin(), code.end());
    all.resize(table - handler, 0xCC);
    return all;
  };
  const auto with = [](bytes code, const bytes& more) {
    code.insert(code.end(), more.begin(), more.end());
    return code;
  };
  // cmp cl, limit; ja default; movsx eax, cl; lea rdx, [rip+table]; mov eax, [rdx+rax*4]; add rax, rdx;
  // jmp rax; default: ret. The table's entries lead to the return after it, but entry `limit` to the cave.
  const auto byte_index = [&](std::uint8_t limit) {
    Code code = at(handler + 48);
    code.op({0x80, 0xF9, limit, 0x77, 0x12, 0x0F, 0xBE, 0xC1, 0x48, 0x8D, 0x15}).rel32(table);
    code.op({0x8B, 0x04, 0x82, 0x48, 0x01, 0xD0, 0xFF, 0xE0, 0xC3});
    const std::uint64_t after = table + 4 * (limit + 1u);
    Code entries = at(table);
    for (unsigned entry = 0; entry <= limit; ++entry) {
      entries.u32(static_cast<std::uint32_t>((entry == limit ? cave : after) - table));
    }
    return with(with(function(code), entries), {0xC3});
  };
  // cmp ecx, 8; ja default; lea rdx, [rip+table]; mov eax, [rdx+rcx]; add rax, rdx; jmp rax; default: ret.
  // Three entries at byte offsets 0, 4 and 8, each leading to the return after them.
  Code byte_offset = at(handler + 48);
  byte_offset.op({0x83, 0xF9, 0x08, 0x77, 0x0F, 0x48, 0x8D, 0x15}).rel32(table);
  byte_offset.op({0x8B, 0x04, 0x0A, 0x48, 0x01, 0xD0, 0xFF, 0xE0, 0xC3});
  const bytes scaled_by_one = with(function(byte_offset), at(table).u32(12).u32(12).u32(12).op({0xC3}));
  // cmp ecx, 2; ja default; lea rdx, [rip+table]; jmp [seg:]qword [rdx+rcx*8]; default: ret.
  // Three absolute entries: two returns after the table, and the other module.
  const auto eight_byte_entries = [&](bool through_fs) {
    Code code = at(handler + 48);
    code.op({0x83, 0xF9, 0x02, 0x77, static_cast<std::uint8_t>(through_fs ? 0x0B : 0x0A), 0x48, 0x8D, 0x15});
    code.rel32(table);
    if (through_fs) code.op({0x64});
    code.op({0xFF, 0x24, 0xCA, 0xC3});
    return with(function(code), at(table).u64(table + 24).u64(table + 24).u64(foreign).op({0xC3}));
  };
  // test edx, edx; jz into the table's last byte; cmp ecx, 2; ja default; lea rdx, [rip+image base];
  // mov eax, ecx; mov ecx, [rdx+rax*4+table]; add rcx, rdx; jmp rcx; default and three cases: ret.
  // After the table: 0xC0, which with the last entry's last byte (0) reads as add al, al; call relay; ret.
  Code into_table = at(handler + 48);
  into_table.op({0x85, 0xD2, 0x0F, 0x84}).rel32(table + 11);
  into_table.op({0x83, 0xF9, 0x02, 0x77, 0x15, 0x48, 0x8D, 0x15}).rel32(game_base).op({0x89, 0xC8, 0x8B, 0x8C, 0x82});
  into_table.u32(static_cast<std::uint32_t>(table - game_base)).op({0x48, 0x01, 0xD1, 0xFF, 0xE1});
  const std::uint64_t cases = into_table.here() + 1;
  into_table.op({0xC3, 0xC3, 0xC3, 0xC3});
  Code table_then_call = at(table);
  for (std::uint64_t i = 0; i < 3; ++i) table_then_call.u32(static_cast<std::uint32_t>(cases + i - game_base));
  table_then_call.op({0xC0, 0xE8}).rel32(relay).op({0xC3});
  const bytes path_into_table = with(function(into_table), table_then_call);

  // cmp ecx, 2; ja default; lea rdx, [rip+table]; xor eax, eax; add eax, [rdx+rcx*4]; add rax, rdx;
  // jmp rax; default: ret. A 32-bit add of an entry to zero is the entry itself; entry 2 leads to the cave.
  Code added_to_zero = at(handler + 48);
  added_to_zero.op({0x83, 0xF9, 0x02, 0x77, 0x11, 0x48, 0x8D, 0x15}).rel32(table);
  added_to_zero.op({0x31, 0xC0, 0x03, 0x04, 0x8A, 0x48, 0x01, 0xD0, 0xFF, 0xE0, 0xC3});
  const auto to_table = [&](std::uint64_t to) { return static_cast<std::uint32_t>(to - table); };
  const bytes entry_added_to_zero =
      with(function(added_to_zero),
           at(table).u32(to_table(table + 12)).u32(to_table(table + 12)).u32(to_table(cave)).op({0xC3}));

  const StandDown jump_into_other{
      .why = StandDown::Why::leads_into_module, .transfer = TransferKind::jump, .module = "other.dll"};
  const struct {
    const char* what;
    bytes code;
    std::optional<StandDown> expected;
  } switches[] = {
      {"a 4-byte entry added to a zeroed 32-bit register", entry_added_to_zero, jump_into_other},
      {"a byte index checked up to 0x7F, sign-extended: entry 0x7F is a case", byte_index(0x7F), jump_into_other},
      {"a byte index checked up to 0x80, sign-extended: entry 0x80 is past the cases", byte_index(0x80), std::nullopt},
      {"a byte offset into a table of 4-byte entries", scaled_by_one, std::nullopt},
      {"a table of 8-byte entries", eight_byte_entries(false), jump_into_other},
      {"a table of 8-byte entries read through fs", eight_byte_entries(true), std::nullopt},
      {"a branch into the last byte of the table's last entry", path_into_table, std::nullopt},
  };
  for (const auto& c : switches) {
    const MadeUpProcess process = process_with(c.code, {{cave, at(cave).op({0xFF, 0x25, 0, 0, 0, 0}).u64(foreign)}});
    EXPECT_EQ(judge_quit_handler(process, handler, whole(c.code), 41), c.expected) << c.what;
  }
}

}  // namespace
