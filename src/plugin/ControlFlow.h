#pragma once

// Judges where game code sends control, read as instructions: a hook is code
// that sends the game somewhere else, and its destination is built from the
// hooked bytes themselves. Destinations are followed through a few hops, so a
// detour through a cave inside the game's code is seen for what it is.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "InstructionReader.h"

/// How many further stretches of code a destination is followed through.
constexpr int followed_hops = 5;

/// A control transfer that leads out of the game's code.
struct ForeignTransfer {
  TransferKind kind = TransferKind::jump;  // jump or call: what the judged instruction does
  std::uint64_t at = 0;                    // the judged instruction
  std::optional<std::uint64_t> reaches{};  // where it finally leads, when that can be read
  std::optional<std::uint64_t> slot{};     // the slot outside the game's image it reads, if it does
};

/// What the bytes at a game function's start, which a patch would replace, say.
struct EntryFinding {
  enum class Kind {
    ordinary,              // the game's own code
    undecodable,           // the bytes at `at` are no instruction
    begins_with_transfer,  // the first instruction jumps, calls, returns or traps
    foreign,               // a transfer leads out of the game's code
  };
  Kind kind = Kind::ordinary;
  std::uint64_t at = 0;
  const char* mnemonic = "";  // the first instruction's, for begins_with_transfer
  ForeignTransfer foreign{};
};

/// Judges the `length` bytes from `entry`, decoded until they are covered.
EntryFinding judge_entry(const CodeSpace& space, std::uint64_t entry, std::size_t length);

/// The instruction at `offset` bytes into the function at `function`, found by
/// decoding the function from its start.
struct InstructionAt {
  enum class Kind {
    found,               // `step` starts exactly there
    undecodable,         // the bytes at `step.address` are no instruction
    inside_instruction,  // `step` starts before the offset and ends after it
  };
  Kind kind = Kind::found;
  Step step{};
};
InstructionAt instruction_at(const CodeSpace& space, std::uint64_t function, std::size_t offset);

/// Where the transfer of the instruction at `at` leads, when that is out of the
/// game's code, directly or through up to `followed_hops` hops; nothing when it
/// stays in the game's code or its destination isn't known.
std::optional<ForeignTransfer> foreign_transfer(const CodeSpace& space, std::uint64_t at, const Transfer& transfer);
