#pragma once

// Judges where game code sends control, read as instructions: a hook is code
// that sends the game somewhere else, and its destination is built from the
// hooked bytes themselves. Destinations are followed through a few hops, so a
// detour through a cave inside the game's code is seen for what it is. A patch
// at a function's start takes the whole function out of play, so every
// instruction its control flow reaches is judged, not only the bytes replaced.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "FunctionParts.h"
#include "InstructionReader.h"
#include "StandDown.h"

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

/// The reason a foreign transfer gives to stand down: the module it leads into,
/// or where it leads when no module holds that, or the game's data does.
StandDown foreign_reason(const CodeSpace& space, const ForeignTransfer& foreign);

/// Why the quit handler at `handler`, whose function's code is `parts`, can't be
/// replaced: its first `replaced_length` bytes are overwritten, and from then on
/// no byte of its function runs. Nothing when it can. The replaced bytes must
/// each decode and must not begin with a transfer or a trap; a trap or a
/// privileged instruction reached from the start before any call or branch is
/// a breakpoint hook or no code at all; and no transfer reached by control flow
/// may lead out of the game's code.
std::optional<StandDown> judge_quit_handler(const CodeSpace& space, std::uint64_t handler,
                                            std::span<const CodeRange> parts, std::size_t replaced_length);

/// The control-flow rules alone, for a function too short to be patched.
std::optional<StandDown> judge_reached_code(const CodeSpace& space, std::uint64_t entry,
                                            std::span<const CodeRange> parts);

/// Why the instruction `offset` bytes into the function at `function` can't be
/// redirected as the exit call: no `call rel32` of its own there, a target
/// outside the game's code, or another module's jump or call in its place.
std::optional<StandDown> judge_exit_call(const CodeSpace& space, std::uint64_t function, std::size_t offset);

/// The address of every `call rel32` reached by control flow from `entry`.
std::vector<std::uint64_t> reached_calls(const CodeSpace& space, std::uint64_t entry, std::span<const CodeRange> parts);
