#pragma once

// Reads x86-64 code as instructions, one at a time, and keeps the values that
// the code itself builds (immediates, rip-relative addresses, slots stored in
// the code, what it pushes), so that a control transfer's destination is known
// whenever those bytes alone give it. Needs no Windows: what it may see of the
// process comes through a `CodeSpace`.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

/// Where an address lies, as far as judging code goes.
enum class Place {
  game_code,     // an executable section of the game's image
  game_data,     // the game's image, outside its executable sections
  other_module,  // the image of another loaded module
  no_module,     // memory no module's image holds, or no memory at all
};

/// What the reader may see of the process: its bytes and where they lie.
class CodeSpace {
 public:
  virtual ~CodeSpace() = default;
  /// Copies the bytes from `address` into `into`, stopping before the first one
  /// that can't be read; returns how many it copied.
  virtual std::size_t read(std::uint64_t address, std::span<std::uint8_t> into) const = 0;
  [[nodiscard]] virtual Place place(std::uint64_t address) const = 0;
  /// The file name (UTF-8, no folder) of the module whose image holds
  /// `address`, or nothing: for naming the module a hook leads into.
  [[nodiscard]] virtual std::optional<std::string> module_name(std::uint64_t) const { return std::nullopt; }
  /// Whether a function of the game's function table covers `address`: code
  /// there is compiled, and a hook in it begins at a function's start.
  [[nodiscard]] virtual bool in_function(std::uint64_t) const { return true; }

  /// The 8 bytes at `address`, or nothing where they can't all be read.
  [[nodiscard]] std::optional<std::uint64_t> read_qword(std::uint64_t address) const;
};

/// What one instruction does to the flow of control.
enum class TransferKind : std::uint8_t {
  none,              // control goes on to the next instruction
  jump,              // an unconditional jump
  conditional_jump,  // jcc, jrcxz, loop: may go on or leave
  call,
  ret,
  trap,  // int3, int n, ud0-ud2, hlt: nothing after it runs from here
};

/// A jump through a table whose place the code gives but whose index it doesn't,
/// beyond a bound that a compare and a branch before it set:
/// entry i is the `entry_size` bytes at `address + i * stride`, extended as
/// `sign_extended` says, plus `addend` (the image's base, or the table's own
/// address, for tables of offsets; 0 for tables of addresses).
struct JumpTable {
  std::uint64_t address = 0;
  std::size_t entries = 0;  // as many as the index can be, by the compare that bounds it
  std::uint8_t stride = 0;
  std::uint8_t entry_size = 0;
  bool sign_extended = false;
  std::uint64_t addend = 0;

  friend bool operator==(const JumpTable&, const JumpTable&) = default;
};

/// A control transfer, with what the values known before it say of it.
struct Transfer {
  TransferKind kind = TransferKind::none;
  std::optional<std::uint64_t> destination{};  // where it goes, when the values give it
  std::optional<std::uint64_t> slot{};         // the absolute address a jump or call through memory reads
  std::optional<JumpTable> table{};            // a jump whose destination is an entry of this table
  std::optional<bool> taken{};                 // a conditional jump the values decide: whether it is taken
  bool destination_may_change = false;         // the destination was read from memory outside the game's image
};

/// One instruction as read.
struct Step {
  std::uint64_t address = 0;
  std::size_t length = 0;
  const char* mnemonic = "";
  Transfer transfer{};
  bool privileged = false;  // cli, in, out and the like: user-mode code that runs them faults
};

/// Reads instructions and tracks the values of the general registers and of the
/// stack as the code sets them. Values start unknown, as does everything that
/// anything but a tracked instruction writes.
class InstructionReader {
 public:
  /// The longest x86-64 instruction.
  static constexpr std::size_t longest_instruction = 15;

  /// `any_slot`: read values from any readable memory, not just from slots in
  /// the game's code (for code outside the game, whose own slots lead on).
  explicit InstructionReader(const CodeSpace& space, bool any_slot = false);

  /// Decodes the instruction at the start of `code`, which lies at `address`,
  /// applies what it does to the values and says where it transfers control;
  /// nothing when the bytes don't decode.
  std::optional<Step> step(std::span<const std::uint8_t> code, std::uint64_t address);

  /// Forgets every value: what follows an unconditional transfer is reached
  /// from somewhere else.
  void forget_all();

  /// The values where the conditional jump just read is taken; the reader
  /// itself goes on with those where it falls through.
  [[nodiscard]] InstructionReader taken() const;

  /// Keeps only what this reader and `other` know alike, as at a point that two
  /// paths reach; true when that forgot something.
  bool meet(const InstructionReader& other);

 private:
  // A value: unknown, an absolute number, the stack pointer at the start plus an
  // offset, or an entry of a table at `number` whose index isn't known (plus `table`'s addend).
  struct Value {
    enum class Kind : std::uint8_t { unknown, absolute, stack, table_entry } kind = Kind::unknown;
    std::uint64_t number = 0;
    JumpTable table{};
    std::uint64_t bound = ~std::uint64_t{0};  // the most an unknown value can be, as a compare showed it
    // Read from memory the game's image doesn't hold (another module's, no
    // module's): what it holds now may change before the quit, so it may name a
    // destination but never decides a branch.
    bool changes = false;

    friend bool operator==(const Value&, const Value&) = default;
  };
  // The last compare of a register with a constant, while the flags are its.
  struct Compare {
    int reg = -1;
    std::uint64_t constant = 0;

    friend bool operator==(const Compare&, const Compare&) = default;
  };
  // The status flags, where a compare or a test of known values set them.
  struct Flags {
    bool zero = false;
    bool carry = false;
    bool sign = false;
    bool overflow = false;

    friend bool operator==(const Flags&, const Flags&) = default;
  };
  // What the last conditional jump says of the compared register on each side.
  struct Branch {
    int reg = -1;
    std::uint64_t before = 0;              // its bound before the jump
    std::optional<std::uint64_t> taken{};  // its bound where the jump is taken

    friend bool operator==(const Branch&, const Branch&) = default;
  };

  struct Decoded;

  Value read_register(int reg) const;
  void write_register(int reg, Value value);
  Value address_of(const Decoded& instruction, int operand) const;
  std::optional<JumpTable> table_of(const Decoded& instruction, int operand) const;
  std::uint64_t largest_entry(const JumpTable& table) const;
  Value read_memory(Value address, std::size_t size) const;
  void write_memory(Value address, std::size_t size, Value value);
  Value read_operand(const Decoded& instruction, int operand) const;
  void write_operand(const Decoded& instruction, int operand, Value value);
  void forget_written(const Decoded& instruction);
  void forget_after_call();
  Transfer transfer_of(const Decoded& instruction) const;
  void bound_by_branch(const Decoded& instruction);
  void set_flags(const Decoded& instruction);
  std::optional<bool> decided(const Decoded& instruction) const;
  void bound(int index, std::uint64_t most);
  void apply(const Decoded& instruction, const Transfer& transfer);
  Value rsp() const { return registers_[stack_pointer]; }
  void move_rsp(std::int64_t by);

  static constexpr int stack_pointer = 4;               // rsp among rax, rcx, rdx, rbx, rsp, ...
  static constexpr std::uint64_t longest_table = 4096;  // entries; an index bounded higher bounds nothing

  const CodeSpace* space_;  // a pointer, so that a reader can be assigned a path's values
  bool any_slot_;
  std::array<Value, 16> registers_{};
  struct StackByte {
    std::uint8_t value = 0;
    bool changes = false;  // of a value that may change, as `Value::changes`

    friend bool operator==(const StackByte&, const StackByte&) = default;
  };
  std::map<std::int64_t, StackByte> stack_;  // the bytes the code stored, by offset from the start's rsp
  std::optional<Compare> compare_;
  std::optional<Branch> branch_;
  std::optional<Flags> flags_;
};
