/*
 * Follows x86-64 code one instruction at a time, keeping what is known of the registers, the
 * stack's bytes and the flags, to tell where jumps, calls and returns lead. Each step decodes one
 * instruction, works out its transfer from the state before it, then applies its effects to that
 * state. Values pass through the operand readers and writers, which split into register and memory
 * access. Where paths part, taken() gives the state for the jump's side while the reader itself
 * keeps the other; where they join, meet() keeps what both agree on.
 */
#include "InstructionReader.h"

#include <Zydis/Zydis.h>

#include <cstring>

namespace {

constexpr auto mode = ZYDIS_MACHINE_MODE_LONG_64;

// rax, rcx, rdx, r8-r11: what a call may change.
constexpr int volatile_registers[] = {0, 1, 2, 8, 9, 10, 11};

// Built on the first call and then shared by all readers; decoding takes it as const, so they
// don't disturb each other.
const ZydisDecoder& decoder() {
  static const ZydisDecoder instance = [] {
    ZydisDecoder decoder;
    ZydisDecoderInit(&decoder, mode, ZYDIS_STACK_WIDTH_64);
    return decoder;
  }();
  return instance;
}

// The index of a general register's 64-bit form (rax 0 ... r15 15), or -1.
int register_index(ZydisRegister reg) {
  // The enclosing register makes al, ah, ax and eax all count as rax: r9d gives 9. Registers
  // outside rax to r15, such as rip or xmm0, give -1, and callers must check for it before
  // indexing registers_.
  const ZydisRegister full = ZydisRegisterGetLargestEnclosing(mode, reg);
  if (full < ZYDIS_REGISTER_RAX || full > ZYDIS_REGISTER_R15) {
    return -1;
  }
  return full - ZYDIS_REGISTER_RAX;
}

std::uint64_t low_bits(std::uint64_t value, std::size_t bits) {
  // A shift by 64 is undefined in C++, so full width is handled apart. low_bits(0x1234, 8) gives
  // 0x34.
  return bits >= 64 ? value : value & ((std::uint64_t{1} << bits) - 1);
}

bool is_trap(const ZydisDecodedInstruction& instruction) {
  switch (instruction.mnemonic) {
    case ZYDIS_MNEMONIC_INT3:
    case ZYDIS_MNEMONIC_INT:
    case ZYDIS_MNEMONIC_INT1:
    case ZYDIS_MNEMONIC_INTO:
    case ZYDIS_MNEMONIC_UD0:
    case ZYDIS_MNEMONIC_UD1:
    case ZYDIS_MNEMONIC_UD2:
    case ZYDIS_MNEMONIC_HLT:
      return true;
    default:
      return false;
  }
}

// Instructions that fault in user mode, or that only a kernel or a driver runs:
// no compiled game code has them where it means to go on.
bool is_privileged(const ZydisDecodedInstruction& instruction) {
  if ((instruction.attributes & ZYDIS_ATTRIB_IS_PRIVILEGED) != 0) {
    return true;
  }
  switch (instruction.mnemonic) {
    case ZYDIS_MNEMONIC_CLI:
    case ZYDIS_MNEMONIC_STI:
    case ZYDIS_MNEMONIC_IN:
    case ZYDIS_MNEMONIC_INSB:
    case ZYDIS_MNEMONIC_INSW:
    case ZYDIS_MNEMONIC_INSD:
    case ZYDIS_MNEMONIC_OUT:
    case ZYDIS_MNEMONIC_OUTSB:
    case ZYDIS_MNEMONIC_OUTSW:
    case ZYDIS_MNEMONIC_OUTSD:
      return true;
    default:
      return false;
  }
}

TransferKind kind_of(const ZydisDecodedInstruction& instruction) {
  // Traps are sorted out before the categories are looked at: there they would end as none, and
  // the code after them would seem to be reached.
  if (is_trap(instruction)) {
    return TransferKind::trap;
  }
  switch (instruction.meta.category) {
    case ZYDIS_CATEGORY_UNCOND_BR:
      return TransferKind::jump;
    case ZYDIS_CATEGORY_COND_BR:
      return TransferKind::conditional_jump;
    case ZYDIS_CATEGORY_CALL:
      return TransferKind::call;
    case ZYDIS_CATEGORY_RET:
      return TransferKind::ret;
    default:
      return TransferKind::none;
  }
}

}  // namespace

// One instruction with the address it runs at. Addresses relative to rip count from next(), the
// end of the instruction, not its start. Zydis gives operand sizes in bits, which bytes() turns
// into bytes; it gives 0 for an operand with no stated size.
struct InstructionReader::Decoded {
  ZydisDecodedInstruction instruction;
  ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
  std::uint64_t address;

  [[nodiscard]] std::uint64_t next() const { return address + instruction.length; }
  [[nodiscard]] const ZydisDecodedOperand& operand(int index) const { return operands[index]; }
  [[nodiscard]] std::size_t bytes(int index) const { return operands[index].size / 8u; }
};

// All eight bytes or nothing: a short read gives no value rather than a partly filled one.
std::optional<std::uint64_t> CodeSpace::read_qword(std::uint64_t address) const {
  std::uint8_t bytes[8];
  if (read(address, bytes) != sizeof(bytes)) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  std::memcpy(&value, bytes, sizeof(value));
  return value;
}

// The space is kept as a pointer, so it must outlive this reader and any copy of it. With any_slot
// set, read_memory also takes values from the game's data.
InstructionReader::InstructionReader(const CodeSpace& space, bool any_slot) : space_(&space), any_slot_(any_slot) {
  forget_all();
}

void InstructionReader::forget_all() {
  registers_.fill(Value{});
  // The real rsp isn't known, so offsets are counted from wherever it stands now: a push from here
  // stores its bytes at -8 to -1. The stack's bytes have to go at the same time, as their offsets
  // were counted from the old starting point.
  registers_[stack_pointer] = {.kind = Value::Kind::stack, .number = 0};
  stack_.clear();
  compare_.reset();
  branch_.reset();
  flags_.reset();
}

// The flags of a compare or a test whose operands are both known: a branch on
// them goes one way only (a function pointer set to null on a path, then
// tested before it is called).
void InstructionReader::set_flags(const Decoded& decoded) {
  const auto mnemonic = decoded.instruction.mnemonic;
  if (mnemonic != ZYDIS_MNEMONIC_CMP && mnemonic != ZYDIS_MNEMONIC_TEST) {
    return;
  }
  const Value a = read_operand(decoded, 0);
  const Value b = read_operand(decoded, 1);
  const std::size_t bits = decoded.operand(0).size;
  // A value marked as changing may differ when the code really runs, so it can't settle a branch.
  if (a.kind != Value::Kind::absolute || b.kind != Value::Kind::absolute || a.changes || b.changes || bits == 0 ||
      bits > 64) {
    return;
  }
  // Both sides are cut to the compare's width first. For cmp al, 1 with al 0, the result is 0xFF:
  // carry and sign are set, zero and overflow clear, so both jb and jl are taken.
  const std::uint64_t x = low_bits(a.number, bits);
  const std::uint64_t y = low_bits(b.number, bits);
  const std::uint64_t top = std::uint64_t{1} << (bits - 1);
  const std::uint64_t result = low_bits(mnemonic == ZYDIS_MNEMONIC_CMP ? x - y : x & y, bits);
  // A subtraction overflows when the operands' signs differ and the result's sign isn't x's. For
  // 0x80 - 1 in 8 bits the result is 0x7F: overflow is set, sign is clear, and jl is taken, as
  // -128 is less than 1. A test leaves carry and overflow clear.
  flags_ = Flags{.zero = result == 0,
                 .carry = mnemonic == ZYDIS_MNEMONIC_CMP && x < y,
                 .sign = (result & top) != 0,
                 .overflow = mnemonic == ZYDIS_MNEMONIC_CMP && ((x ^ y) & (x ^ result) & top) != 0};
}

// Whether the conditional jump is taken, when the known flags decide it.
std::optional<bool> InstructionReader::decided(const Decoded& decoded) const {
  // With no answer here, both sides of the jump remain possible.
  if (!flags_) {
    return std::nullopt;
  }
  const Flags& f = *flags_;
  switch (decoded.instruction.mnemonic) {
    case ZYDIS_MNEMONIC_JZ:
      return f.zero;
    case ZYDIS_MNEMONIC_JNZ:
      return !f.zero;
    case ZYDIS_MNEMONIC_JB:
      return f.carry;
    case ZYDIS_MNEMONIC_JNB:
      return !f.carry;
    case ZYDIS_MNEMONIC_JBE:
      return f.carry || f.zero;
    case ZYDIS_MNEMONIC_JNBE:
      return !f.carry && !f.zero;
    case ZYDIS_MNEMONIC_JS:
      return f.sign;
    case ZYDIS_MNEMONIC_JNS:
      return !f.sign;
    case ZYDIS_MNEMONIC_JO:
      return f.overflow;
    case ZYDIS_MNEMONIC_JNO:
      return !f.overflow;
    case ZYDIS_MNEMONIC_JL:
      return f.sign != f.overflow;
    case ZYDIS_MNEMONIC_JNL:
      return f.sign == f.overflow;
    case ZYDIS_MNEMONIC_JLE:
      return f.zero || f.sign != f.overflow;
    case ZYDIS_MNEMONIC_JNLE:
      return !f.zero && f.sign == f.overflow;
    // Parity jumps aren't decided, nor are loop and jrcxz, which look at rcx.
    default:
      return std::nullopt;
  }
}

// Joins the state of another path into this one and says whether anything was lost by it.
// Knowledge is dropped but not gained: what is known in the other reader alone isn't copied over.
// If rax is 5 here and 7 there, it becomes unknown; bounds of 3 and 5 leave no bound, not 5. When
// false comes back, this state is as it was, so code already walked with it needs no second walk.
bool InstructionReader::meet(const InstructionReader& other) {
  bool forgot = false;
  for (std::size_t i = 0; i < registers_.size(); ++i) {
    Value& mine = registers_[i];
    if (mine != other.registers_[i] && mine != Value{}) {
      mine = {};  // a bound that differs is forgotten too, so that meeting ends
      forgot = true;
    }
  }
  // A byte stays when both paths know it with the same value and the same mark. The loop moves on
  // by what erase returns, since the erased iterator can't be advanced.
  for (auto byte = stack_.begin(); byte != stack_.end();) {
    const auto theirs = other.stack_.find(byte->first);
    if (theirs == other.stack_.end() || theirs->second != byte->second) {
      byte = stack_.erase(byte);
      forgot = true;
    } else {
      ++byte;
    }
  }
  const auto forget_unless_alike = [&forgot](auto& mine, const auto& theirs) {
    if (mine && mine != theirs) {
      mine.reset();
      forgot = true;
    }
  };
  forget_unless_alike(compare_, other.compare_);
  forget_unless_alike(branch_, other.branch_);
  forget_unless_alike(flags_, other.flags_);
  return forgot;
}

// The state on the taken side of the last conditional jump, as a copy; this reader goes on as the
// side that falls through. The jump may have tightened the register's bound here already, so the
// copy starts again from the bound before it. After cmp eax, 5 and ja, this reader has the bound 5
// and the copy has the older one. Call it right after the jump's step: branch_ outlives later
// steps that may overwrite the register.
InstructionReader InstructionReader::taken() const {
  InstructionReader reader = *this;
  if (branch_) {
    Value& value = reader.registers_[static_cast<std::size_t>(branch_->reg)];
    if (value.kind == Value::Kind::unknown) {
      value.bound = std::min(branch_->before, branch_->taken.value_or(branch_->before));
    }
  }
  return reader;
}

void InstructionReader::bound(int index, std::uint64_t most) {
  Value& value = registers_[static_cast<std::size_t>(index)];
  // A bound only tightens here, so a second, looser check doesn't widen the first. A register
  // whose value or kind is known needs none.
  if (value.kind == Value::Kind::unknown) {
    value.bound = std::min(value.bound, most);
  }
}

// A compare of a register with a constant, then a conditional jump: one side
// of the jump knows the register's most, as a switch's bound check says it.
// Signed jumps are read as unsigned: what they bound is a table's index.
void InstructionReader::bound_by_branch(const Decoded& decoded) {
  // Cleared first, so that after a jump with no usable compare before it, taken() is a plain copy
  // and not one shaped by an earlier jump.
  branch_.reset();
  if (!compare_) {
    return;
  }
  const int reg = compare_->reg;
  const std::uint64_t constant = compare_->constant;
  // The old bound has to be saved before the cases below tighten the register for the side that
  // falls through.
  branch_ = Branch{.reg = reg, .before = registers_[static_cast<std::size_t>(reg)].bound};
  switch (decoded.instruction.mnemonic) {
    case ZYDIS_MNEMONIC_JBE:
    case ZYDIS_MNEMONIC_JLE:
      branch_->taken = constant;
      break;
    case ZYDIS_MNEMONIC_JB:
    case ZYDIS_MNEMONIC_JL:
      // Nothing is below 0, and 0 - 1 would wrap to the largest number, so a compare with 0 gives
      // no bound.
      if (constant > 0) branch_->taken = constant - 1;
      break;
    case ZYDIS_MNEMONIC_JNBE:
    case ZYDIS_MNEMONIC_JNLE:
      // The jump leaves when the register is above the constant, so falling through means at most
      // the constant. After cmp ecx, 7 and ja, ecx is bounded by 7, which table_of turns into
      // eight entries.
      bound(reg, constant);
      break;
    case ZYDIS_MNEMONIC_JNB:
    case ZYDIS_MNEMONIC_JNL:
      if (constant > 0) bound(reg, constant - 1);
      break;
    default:
      break;
  }
}

InstructionReader::Value InstructionReader::read_register(int reg_value) const {
  const auto reg = static_cast<ZydisRegister>(reg_value);
  const int index = register_index(reg);
  if (index < 0) {
    return {};
  }
  const Value full = registers_[static_cast<std::size_t>(index)];
  const std::size_t width = ZydisRegisterGetWidth(mode, reg);
  // An unknown value is handed on whole, because its bound holds for a part of it too: the low
  // bits of a number are no larger than the number.
  if (width == 64 || full.kind == Value::Kind::unknown) {
    return full;
  }
  // Part of a stack address or of a table's entry no longer says which address or entry it was.
  if (full.kind != Value::Kind::absolute) {
    return {};
  }
  // These four name bits 8 to 15: with rax at 0x1234, ah reads 0x12 and al reads 0x34.
  const bool high_byte =
      reg == ZYDIS_REGISTER_AH || reg == ZYDIS_REGISTER_CH || reg == ZYDIS_REGISTER_DH || reg == ZYDIS_REGISTER_BH;
  return {.kind = Value::Kind::absolute,
          .number = low_bits(full.number >> (high_byte ? 8 : 0), width),
          .changes = full.changes};
}

void InstructionReader::write_register(int reg_value, Value value) {
  const auto reg = static_cast<ZydisRegister>(reg_value);
  const int index = register_index(reg);
  if (index < 0) {
    return;
  }
  // The remembered compare spoke of the register's old value. Kept past this write, it would let a
  // later jump bound a value that was not compared.
  if (compare_ && compare_->reg == index) {
    compare_.reset();
  }
  Value& full = registers_[static_cast<std::size_t>(index)];
  const std::size_t width = ZydisRegisterGetWidth(mode, reg);
  if (width == 64) {
    full = value;
    return;
  }
  if (width == 32 && value.kind == Value::Kind::unknown) {
    full = {.bound = std::min<std::uint64_t>(value.bound, 0xFFFFFFFF)};  // zero-extended
    return;
  }
  // The entry survives a 32-bit write when those 32 bits are all there is to it. Sign extension or
  // an addend would reach into the upper half, which this write clears.
  if (width == 32 && value.kind == Value::Kind::table_entry && value.table.entry_size == 4 &&
      !value.table.sign_extended && value.table.addend == 0) {
    full = value;  // a 32-bit entry, zero-extended
    return;
  }
  if (value.kind != Value::Kind::absolute) {
    full = {};
    return;
  }
  if (width == 32) {  // a 32-bit write clears the upper half
    full = {.kind = Value::Kind::absolute, .number = low_bits(value.number, 32), .changes = value.changes};
    return;
  }
  // An 8-bit or 16-bit write leaves the other bits as they were, so the whole is known only if it
  // was known before.
  if (full.kind != Value::Kind::absolute) {
    full = {};
    return;
  }
  const bool high_byte =
      reg == ZYDIS_REGISTER_AH || reg == ZYDIS_REGISTER_CH || reg == ZYDIS_REGISTER_DH || reg == ZYDIS_REGISTER_BH;
  const std::size_t shift = high_byte ? 8 : 0;
  // Writing 0xAB to ah with rax at 0x11223344 gives the shift 8 and the mask 0xFF00, so rax
  // becomes 0x1122AB44.
  const std::uint64_t mask = low_bits(~std::uint64_t{0}, width) << shift;
  full.number = (full.number & ~mask) | ((value.number << shift) & mask);
  full.changes = full.changes || value.changes;
}

InstructionReader::Value InstructionReader::address_of(const Decoded& decoded, int index) const {
  const ZydisDecodedOperand& operand = decoded.operand(index);
  const auto& memory = operand.mem;
  if (memory.segment == ZYDIS_REGISTER_FS || memory.segment == ZYDIS_REGISTER_GS) {
    return {};  // thread-local: nothing the code bytes give
  }
  Value address{.kind = Value::Kind::absolute, .number = 0};
  if (memory.base == ZYDIS_REGISTER_RIP || memory.base == ZYDIS_REGISTER_EIP) {
    // A 7-byte lea at 0x1000 with displacement 0x20 gives 0x1027: rip already stands at the next
    // instruction.
    address.number = decoded.next();
  } else if (memory.base != ZYDIS_REGISTER_NONE) {
    address = read_register(memory.base);
    if (address.kind == Value::Kind::table_entry) {
      return {};  // a pointer read from a table: nothing known
    }
  }
  if (memory.index != ZYDIS_REGISTER_NONE) {
    const Value index_value = read_register(memory.index);
    if (index_value.kind != Value::Kind::absolute) {
      return {};
    }
    // Adding a known index leaves the base's kind as it is, so a stack address with an index is
    // still a stack offset.
    address.number += index_value.number * memory.scale;
    address.changes = address.changes || index_value.changes;
  }
  if (address.kind == Value::Kind::unknown) {
    return {};
  }
  // The displacement is signed and the sum wraps on purpose. From stack offset 0, -8 gives
  // 0xFFFFFFFFFFFFFFF8, which becomes -8 again when it is cast for the stack's map.
  address.number += static_cast<std::uint64_t>(memory.disp.value);
  // A 32-bit address size cuts the sum to its low half, which a stack offset can't express.
  if (decoded.instruction.address_width == 32) {
    if (address.kind != Value::Kind::absolute) {
      return {};
    }
    address.number = low_bits(address.number, 32);
  }
  return address;
}

// The table that a memory operand reads an entry of, when its base and
// displacement are known and its index isn't: a switch's jump table.
std::optional<JumpTable> InstructionReader::table_of(const Decoded& decoded, int index) const {
  const ZydisDecodedOperand& operand = decoded.operand(index);
  const auto& memory = operand.mem;
  const std::size_t size = decoded.bytes(index);
  // The scale must equal the entry's size, so that the entries lie side by side and the index
  // counts entries. Thread-local segments are left out, since their base isn't known from the
  // code.
  if (operand.type != ZYDIS_OPERAND_TYPE_MEMORY || memory.type != ZYDIS_MEMOP_TYPE_MEM ||
      memory.segment == ZYDIS_REGISTER_FS || memory.segment == ZYDIS_REGISTER_GS ||
      memory.index == ZYDIS_REGISTER_NONE || memory.scale != size ||
      (size != 1 && size != 2 && size != 4 && size != 8) || decoded.instruction.address_width != 64) {
    return std::nullopt;
  }
  // Only a bounded index says where the table ends.
  const Value index_value = read_register(memory.index);
  // An index whose value is known is no table lookup: address_of handles it. The limit also keeps
  // an unbounded index from reaching the bound + 1 below, where it would wrap to 0 entries.
  if (index_value.kind != Value::Kind::unknown || index_value.bound >= longest_table) {
    return std::nullopt;
  }
  // Without a base register the displacement alone is the table's address.
  std::uint64_t base = 0;
  if (memory.base != ZYDIS_REGISTER_NONE) {
    const Value base_value = read_register(memory.base);
    if (base_value.kind != Value::Kind::absolute) {
      return std::nullopt;
    }
    base = base_value.number;
  }
  // The bound is the largest index, hence one more entry than that: a bound of 7 with 4-byte
  // entries makes a table of 8 entries and 32 bytes.
  return JumpTable{.address = base + static_cast<std::uint64_t>(memory.disp.value),
                   .entries = static_cast<std::size_t>(index_value.bound + 1),
                   .stride = static_cast<std::uint8_t>(memory.scale),
                   .entry_size = static_cast<std::uint8_t>(size)};
}

// The largest of a table's entries, or no bound when they can't all be read.
std::uint64_t InstructionReader::largest_entry(const JumpTable& table) const {
  // Entries of 0, 1, 1 and 3 give 3, so the table they index has four entries. One entry that
  // can't be read in full undoes the bound altogether, since it might have been the largest.
  std::uint64_t largest = 0;
  for (std::size_t i = 0; i < table.entries; ++i) {
    std::uint8_t bytes[8] = {};
    if (space_->read(table.address + i * table.stride, std::span(bytes, table.entry_size)) != table.entry_size) {
      return ~std::uint64_t{0};
    }
    std::uint64_t entry = 0;
    std::memcpy(&entry, bytes, table.entry_size);
    largest = std::max(largest, entry);
  }
  return largest;
}

InstructionReader::Value InstructionReader::read_memory(Value address, std::size_t size) const {
  // A Value holds 64 bits, so vector loads and reads of no stated size stay unknown.
  if (size == 0 || size > 8) {
    return {};
  }
  std::uint64_t number = 0;
  if (address.kind == Value::Kind::stack) {
    bool changes = false;
    // Every byte must be known, and the lowest address holds the lowest bits: 0x34 followed by
    // 0x12 reads as 0x1234. One byte marked as changing marks the whole value.
    for (std::size_t i = 0; i < size; ++i) {
      const auto byte = stack_.find(static_cast<std::int64_t>(address.number + i));
      if (byte == stack_.end()) {
        return {};
      }
      number |= std::uint64_t{byte->second.value} << (8 * i);
      changes = changes || byte->second.changes;
    }
    return {.kind = Value::Kind::absolute, .number = number, .changes = changes};
  }
  // Only what the code carries is its own: values in the game's data are the
  // game's business (import slots, guard dispatch, vtables).
  if (address.kind != Value::Kind::absolute || (!any_slot_ && space_->place(address.number) == Place::game_data)) {
    return {};
  }
  std::uint8_t bytes[8] = {};
  if (space_->read(address.number, std::span(bytes, size)) != size) {
    return {};
  }
  std::memcpy(&number, bytes, size);
  const Place place = space_->place(address.number);
  // Memory outside the game's image may be rewritten by its owner, so a value from there is marked
  // as changing. The mark also passes on from the address: a value found through a changing
  // pointer is no steadier than the pointer.
  return {.kind = Value::Kind::absolute,
          .number = number,
          .changes = address.changes || place == Place::other_module || place == Place::no_module};
}

void InstructionReader::write_memory(Value address, std::size_t size, Value value) {
  if (address.kind == Value::Kind::unknown) {
    stack_.clear();  // it may have been the stack
    return;
  }
  if (address.kind != Value::Kind::stack) {
    return;  // only the stack's values are kept
  }
  if (size == 0) {
    stack_.clear();  // a store of no stated size (a tile's, whose rows a register spaces): as far as anything
    return;
  }
  // The stack is kept byte by byte, so a 4-byte store over half of an 8-byte value leaves the
  // other half known. Bytes written with an unknown value are erased, as are those past the
  // eighth, which the 64-bit number can't supply.
  for (std::size_t i = 0; i < size; ++i) {
    const auto offset = static_cast<std::int64_t>(address.number + i);
    if (value.kind == Value::Kind::absolute && i < 8) {
      stack_[offset] = {.value = static_cast<std::uint8_t>(value.number >> (8 * i)), .changes = value.changes};
    } else {
      stack_.erase(offset);
    }
  }
}

InstructionReader::Value InstructionReader::read_operand(const Decoded& decoded, int index) const {
  const ZydisDecodedOperand& operand = decoded.operand(index);
  switch (operand.type) {
    case ZYDIS_OPERAND_TYPE_REGISTER:
      return read_register(operand.reg.value);
    case ZYDIS_OPERAND_TYPE_IMMEDIATE: {
      // Zydis adds the offset to the end of the instruction: a 5-byte call at 0x1000 with offset
      // 0x10 leads to 0x1015.
      if (operand.imm.is_relative) {
        ZyanU64 target = 0;
        if (!ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&decoded.instruction, &operand, decoded.address, &target))) {
          return {};
        }
        return {.kind = Value::Kind::absolute, .number = target};
      }
      // Signed immediates come sign-extended to 64 bits, which the operation's width cuts.
      return {.kind = Value::Kind::absolute,
              .number = low_bits(operand.imm.value.u, decoded.instruction.operand_width)};
    }
    case ZYDIS_OPERAND_TYPE_MEMORY: {
      if (operand.mem.type == ZYDIS_MEMOP_TYPE_AGEN) {
        return address_of(decoded, index);
      }
      const Value address = address_of(decoded, index);
      // The address is unknown when the index is, which is just the case of a switch reading its
      // table, so the table is tried before giving up.
      if (address.kind == Value::Kind::unknown) {
        if (const auto table = table_of(decoded, index)) {
          if (table->entry_size <= 2) {
            return {.bound = largest_entry(*table)};  // an index table's entry: the index of the next table
          }
          // The table travels with the value, so that a later movsxd or add can record how the
          // entry turns into a destination.
          return {.kind = Value::Kind::table_entry, .number = table->address, .table = *table};
        }
      }
      return read_memory(address, decoded.bytes(index));
    }
    default:
      return {};
  }
}

void InstructionReader::write_operand(const Decoded& decoded, int index, Value value) {
  const ZydisDecodedOperand& operand = decoded.operand(index);
  if (operand.type == ZYDIS_OPERAND_TYPE_REGISTER) {
    write_register(operand.reg.value, value);
  } else if (operand.type == ZYDIS_OPERAND_TYPE_MEMORY && operand.mem.type == ZYDIS_MEMOP_TYPE_MEM) {
    write_memory(address_of(decoded, index), decoded.bytes(index), value);
  }
}

// What an instruction the reader doesn't follow writes becomes unknown. A
// repeated string instruction writes as far as rcx says, so any of the stack.
void InstructionReader::forget_written(const Decoded& decoded) {
  constexpr auto repeated = ZYDIS_ATTRIB_HAS_REP | ZYDIS_ATTRIB_HAS_REPE | ZYDIS_ATTRIB_HAS_REPNE;
  if ((decoded.instruction.attributes & repeated) != 0) {
    stack_.clear();
  }
  // Hidden operands are in this count too: mul changes rdx without naming it. The write mask also
  // takes in conditional writes, such as those of cmov, as the old value may be gone.
  for (int i = 0; i < decoded.instruction.operand_count; ++i) {
    if ((decoded.operand(i).actions & ZYDIS_OPERAND_ACTION_MASK_WRITE) != 0) {
      write_operand(decoded, i, Value{});
    }
  }
}

void InstructionReader::forget_after_call() {
  // The Windows x64 convention has the callee restore the other general registers, so they keep
  // their values. rsp does as well: the return address the call pushes is popped again by the
  // return.
  for (const int reg : volatile_registers) {
    registers_[static_cast<std::size_t>(reg)] = {};
  }
  compare_.reset();
  flags_.reset();
  // The callee may write anything on the stack whose address it got.
  stack_.clear();
}

void InstructionReader::move_rsp(std::int64_t by) {
  Value& top = registers_[stack_pointer];
  // An unknown rsp stays unknown, and stores through it clear the stack's known bytes.
  if (top.kind != Value::Kind::unknown) {
    top.number += static_cast<std::uint64_t>(by);
  }
}

Transfer InstructionReader::transfer_of(const Decoded& decoded) const {
  Transfer transfer{.kind = kind_of(decoded.instruction)};
  if (transfer.kind == TransferKind::none || transfer.kind == TransferKind::trap) {
    return transfer;
  }
  Value destination;
  if (transfer.kind == TransferKind::ret) {
    // A return goes to whatever lies on top of the stack. That is known when the code put it there
    // itself, as in push rax followed by ret with rax known; a caller's return address isn't.
    destination = read_memory(rsp(), 8);
  } else if (decoded.instruction.operand_count_visible > 0) {
    const ZydisDecodedOperand& operand = decoded.operand(0);
    if (operand.type == ZYDIS_OPERAND_TYPE_MEMORY) {
      const Value slot = address_of(decoded, 0);
      // The slot is reported even when its content is not: a call through an import slot in the
      // game's data gives the slot's address, but without any_slot no destination.
      if (slot.kind == Value::Kind::absolute) {
        transfer.slot = slot.number;
      }
    }
    // A far transfer's pointer operand names a segment: no destination here.
    if (operand.type != ZYDIS_OPERAND_TYPE_POINTER) {
      destination = read_operand(decoded, 0);
    }
  }
  if (transfer.kind == TransferKind::conditional_jump) {
    transfer.taken = decided(decoded);
  }
  if (destination.kind == Value::Kind::absolute) {
    transfer.destination = destination.number;
    transfer.destination_may_change = destination.changes;
  } else if (destination.kind == Value::Kind::table_entry && transfer.kind == TransferKind::jump) {
    transfer.table = destination.table;
  }
  return transfer;
}

void InstructionReader::apply(const Decoded& decoded, const Transfer& transfer) {
  const ZydisDecodedInstruction& instruction = decoded.instruction;
  switch (transfer.kind) {
    case TransferKind::jump:
    case TransferKind::ret:
    case TransferKind::trap:
      // What follows in memory isn't reached from here, so nothing known now holds for it. The
      // state is lost for the destination too: whoever follows the jump must copy the reader
      // before this step.
      forget_all();
      return;
    case TransferKind::call:
      // A call to the very next instruction runs no callee, so the registers stay as they were and
      // the pushed address can be popped as a known value.
      if (transfer.destination == decoded.next()) {
        // call $+5: pushes its own address and goes on, a way to learn rip.
        move_rsp(-8);
        write_memory(rsp(), 8, {.kind = Value::Kind::absolute, .number = decoded.next()});
      } else {
        forget_after_call();
      }
      return;
    case TransferKind::conditional_jump:
      // The bound comes before the writes, because writing a register drops a compare that was
      // made on it.
      bound_by_branch(decoded);
      forget_written(decoded);  // loop counts rcx down
      return;
    case TransferKind::none:
      break;
  }
  const auto& flags = instruction.cpu_flags;
  // Zydis gives no flag data for an instruction that touches none. A mov therefore leaves both the
  // compare and the flags standing, so cmp, mov, ja still bounds the register. Flags left
  // undefined count as written.
  const bool writes_flags = flags != nullptr && (flags->modified | flags->set_0 | flags->set_1 | flags->undefined) != 0;
  if (instruction.mnemonic == ZYDIS_MNEMONIC_CMP && decoded.operand(0).type == ZYDIS_OPERAND_TYPE_REGISTER &&
      decoded.operand(1).type == ZYDIS_OPERAND_TYPE_IMMEDIATE && register_index(decoded.operand(0).reg.value) >= 0) {
    // The immediate comes sign-extended, so it is cut to the register's width: cmp eax, -1 is
    // remembered with 0xFFFFFFFF.
    compare_ = Compare{.reg = register_index(decoded.operand(0).reg.value),
                       .constant = low_bits(decoded.operand(1).imm.value.u, decoded.operand(0).size)};
  } else if (writes_flags) {
    compare_.reset();
  }
  if (writes_flags) {
    // Cleared before set_flags, which fills them in again just for a cmp or test of known values.
    // After an add or a sub they stay unknown.
    flags_.reset();
    set_flags(decoded);
  }
  switch (instruction.mnemonic) {
    case ZYDIS_MNEMONIC_MOV:
      write_operand(decoded, 0, read_operand(decoded, 1));
      return;
    case ZYDIS_MNEMONIC_LEA:
      write_operand(decoded, 0, address_of(decoded, 1));
      return;
    case ZYDIS_MNEMONIC_MOVSX:
    case ZYDIS_MNEMONIC_MOVSXD:
    case ZYDIS_MNEMONIC_MOVZX: {
      const bool sign_extends = instruction.mnemonic != ZYDIS_MNEMONIC_MOVZX;
      Value value = read_operand(decoded, 1);
      const std::size_t source_bits = decoded.operand(1).size;
      // Offsets in a table may be negative, and the reader of the table must extend them the same
      // way, so the extension is noted in the table. Once a base has been added it is no longer
      // the bare entry, and the value is forgotten below.
      if (value.kind == Value::Kind::table_entry && instruction.mnemonic == ZYDIS_MNEMONIC_MOVSXD &&
          value.table.entry_size == 4 && value.table.addend == 0) {
        value.table.sign_extended = true;
      } else if (value.kind == Value::Kind::absolute && source_bits > 0 && source_bits < 64) {
        value.number = low_bits(value.number, source_bits);
        if (sign_extends) {
          // Flipping the sign bit and subtracting it extends the sign: for 8 bits, 0xFE becomes
          // 0x7E, then -2 in 64 bits, while 0x05 becomes 0x85, then 5 again.
          const std::uint64_t sign = std::uint64_t{1} << (source_bits - 1);
          value.number = (value.number ^ sign) - sign;
        }
      } else if (value.kind == Value::Kind::unknown && source_bits > 0 && source_bits < 64 &&
                 (!sign_extends || value.bound < (std::uint64_t{1} << (source_bits - 1)))) {
        // A bounded value stays so, when its sign bit is clear. The source's
        // width bounds it too, but a switch on a byte may lean on what the
        // compiler knows of the byte and have a shorter table: only a compare,
        // or the entries of an index table, bound a table's index.
        value = {.bound = value.bound};
      } else {
        value = {};
      }
      write_operand(decoded, 0, value);
      return;
    }
    case ZYDIS_MNEMONIC_ADD:
    case ZYDIS_MNEMONIC_SUB: {
      Value result = read_operand(decoded, 0);
      const Value operand = read_operand(decoded, 1);
      const bool adds = instruction.mnemonic == ZYDIS_MNEMONIC_ADD;
      const bool full_width = decoded.operand(0).size == 64;
      // A switch often loads an offset with movsxd, adds the table's base and jumps to the sum.
      // The addend collects that base, so each destination is an entry plus the addend. The next
      // case is the same sum with the base in the target register.
      if (adds && full_width && result.kind == Value::Kind::table_entry && operand.kind == Value::Kind::absolute) {
        result.table.addend += operand.number;  // an offset from the table plus its base
      } else if (adds && result.kind == Value::Kind::absolute && operand.kind == Value::Kind::table_entry &&
                 (full_width || (result.number == 0 && decoded.operand(0).size == 32))) {
        // A 32-bit add of an entry to zero is the entry, zero-extended as a 32-bit write is.
        const std::uint64_t base = result.number;
        result = operand;
        result.table.addend += base;
      } else if (result.kind == Value::Kind::table_entry || operand.kind == Value::Kind::table_entry) {
        // Subtracting with an entry, or adding to one in a narrower width, has no form that
        // JumpTable can hold.
        result = {};
      } else if (operand.kind == Value::Kind::absolute && result.kind != Value::Kind::unknown) {
        // From stack offset 0, sub rsp, 0x28 gives -0x28. A narrower operation would cut the stack
        // address, so that result is forgotten.
        result.number = adds ? result.number + operand.number : result.number - operand.number;
        if (result.kind == Value::Kind::absolute) {
          result.number = low_bits(result.number, decoded.operand(0).size);
        } else if (decoded.operand(0).size != 64) {
          result = {};
        }
      } else if (adds && result.kind == Value::Kind::absolute && operand.kind == Value::Kind::stack) {
        // A constant plus a stack address is a stack address whichever operand comes first. The
        // reverse isn't so for sub, hence the test for adds.
        result = {.kind = Value::Kind::stack, .number = result.number + operand.number};
      } else {
        result = {};
      }
      // An unknown result gets no mark, so it stays equal to the plain Value{} that meet()
      // compares with.
      if (result.kind != Value::Kind::unknown) {
        result.changes = result.changes || operand.changes;
      }
      write_operand(decoded, 0, result);
      return;
    }
    case ZYDIS_MNEMONIC_XOR:
    case ZYDIS_MNEMONIC_OR:
    case ZYDIS_MNEMONIC_AND: {
      const ZydisDecodedOperand& a = decoded.operand(0);
      const ZydisDecodedOperand& b = decoded.operand(1);
      const bool same =
          a.type == ZYDIS_OPERAND_TYPE_REGISTER && b.type == ZYDIS_OPERAND_TYPE_REGISTER && a.reg.value == b.reg.value;
      // A register xored with itself is 0 whatever it held, so this comes before the operands have
      // to be known.
      if (same && instruction.mnemonic == ZYDIS_MNEMONIC_XOR) {
        write_operand(decoded, 0, {.kind = Value::Kind::absolute, .number = 0});
        return;
      }
      const Value x = read_operand(decoded, 0);
      const Value y = read_operand(decoded, 1);
      // Aligning the stack with and rsp, -16 ends here: an offset from an unknown start doesn't
      // tell the alignment, so rsp becomes unknown. A mask such as and eax, 7 gives no bound
      // either.
      if (x.kind != Value::Kind::absolute || y.kind != Value::Kind::absolute) {
        forget_written(decoded);
        return;
      }
      const std::uint64_t n = instruction.mnemonic == ZYDIS_MNEMONIC_XOR  ? x.number ^ y.number
                              : instruction.mnemonic == ZYDIS_MNEMONIC_OR ? x.number | y.number
                                                                          : x.number & y.number;
      write_operand(decoded, 0,
                    {.kind = Value::Kind::absolute, .number = low_bits(n, a.size), .changes = x.changes || y.changes});
      return;
    }
    case ZYDIS_MNEMONIC_NOT:
    case ZYDIS_MNEMONIC_NEG:
    case ZYDIS_MNEMONIC_BSWAP: {
      const Value x = read_operand(decoded, 0);
      if (x.kind != Value::Kind::absolute) {
        forget_written(decoded);
        return;
      }
      // The work is done in 64 bits and cut to the operand's width afterwards: neg of an 8-bit 1
      // gives 0xFF. A 32-bit bswap turns 0x11223344 into 0x44332211.
      std::uint64_t n = x.number;
      const std::size_t bits = decoded.operand(0).size;
      if (instruction.mnemonic == ZYDIS_MNEMONIC_NOT)
        n = ~n;
      else if (instruction.mnemonic == ZYDIS_MNEMONIC_NEG)
        n = 0 - n;
      else
        n = bits == 64 ? __builtin_bswap64(n) : __builtin_bswap32(static_cast<std::uint32_t>(n));
      write_operand(decoded, 0, {.kind = Value::Kind::absolute, .number = low_bits(n, bits), .changes = x.changes});
      return;
    }
    case ZYDIS_MNEMONIC_PUSH: {
      // The value is read before rsp moves, as the processor does it: push rsp stores the old rsp,
      // and push qword [rsp+8] counts from it.
      const Value value = read_operand(decoded, 0);
      const std::size_t size = instruction.operand_width / 8u;
      move_rsp(-static_cast<std::int64_t>(size));
      write_memory(rsp(), size, value);
      return;
    }
    case ZYDIS_MNEMONIC_POP: {
      const std::size_t size = instruction.operand_width / 8u;
      // The value is read at the old top. A destination in memory counts from the moved rsp, so
      // rsp has to move before the write.
      const Value value = read_memory(rsp(), size);
      move_rsp(static_cast<std::int64_t>(size));
      write_operand(decoded, 0, value);  // pop rsp sets rsp itself, last
      return;
    }
    case ZYDIS_MNEMONIC_XCHG: {
      // Both are read before either is written, or the second would get its own value back.
      const Value first = read_operand(decoded, 0);
      const Value second = read_operand(decoded, 1);
      write_operand(decoded, 0, second);
      write_operand(decoded, 1, first);
      return;
    }
    default:
      // Whatever has no case above loses what it writes, so adding a case can only be needed to
      // know more.
      forget_written(decoded);
      return;
  }
}

// The bytes in code must be those that run at address, since relative targets are computed from
// it. Bytes that don't decode give no step and leave the state untouched.
std::optional<Step> InstructionReader::step(std::span<const std::uint8_t> code, std::uint64_t address) {
  Decoded decoded{};
  decoded.address = address;
  if (!ZYAN_SUCCESS(
          ZydisDecoderDecodeFull(&decoder(), code.data(), code.size(), &decoded.instruction, decoded.operands))) {
    return std::nullopt;
  }
  // The transfer must be worked out first: a jmp rax needs the rax that apply() is about to
  // forget.
  const Transfer transfer = transfer_of(decoded);
  apply(decoded, transfer);
  return Step{.address = address,
              .length = decoded.instruction.length,
              .mnemonic = ZydisMnemonicGetString(decoded.instruction.mnemonic),
              .transfer = transfer,
              .privileged = is_privileged(decoded.instruction)};
}
