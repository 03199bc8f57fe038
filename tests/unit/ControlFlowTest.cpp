// The judgement of game code read as instructions, on a made-up process: a game
// image with a code and a data section, another module, and memory of no module.
// Every encoding is an assembler's (llvm-mc), written out with its assembly.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <map>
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

struct ForeignCase {
  const char* what;
  bytes code;
  std::initializer_list<std::pair<std::uint64_t, bytes>> more = {};
  TransferKind kind = TransferKind::jump;
  std::uint64_t reaches = foreign;
};

TEST(ControlFlow, EveryHookFormLeadsOutOfTheGameToWhatItReaches) {
  const std::uint64_t relay_slot = relay + 0x100;
  const ForeignCase cases[] = {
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
  for (const ForeignCase& c : cases) {
    const MadeUpProcess process = process_with(c.code, c.more);
    const EntryFinding finding = judge_entry(process, handler, 41);
    ASSERT_EQ(finding.kind, EntryFinding::Kind::foreign) << c.what;
    EXPECT_EQ(finding.foreign.kind, c.kind) << c.what;
    EXPECT_EQ(finding.foreign.reaches, c.reaches) << c.what;
  }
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

}  // namespace
