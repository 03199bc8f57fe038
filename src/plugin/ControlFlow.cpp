#include "ControlFlow.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

constexpr std::size_t hop_length = 64;  // how far a hop into a game function is read, when nothing ends it first
// How far code that no function of the game covers is read: padding between
// functions that another mod filled (a cave), a relay, a stub in no module.
// Compiled code ends each stretch with a jump or a return; written code may
// save every register first.
constexpr std::size_t stub_length = 4096;
constexpr int hop_budget = 256;  // hops per judgement, whatever the fan-out of the calls on the way

using Why = StandDown::Why;

bool outside_image(Place place) { return place == Place::other_module || place == Place::no_module; }

// Windows never maps the first 64 KiB: a slot there is a member of a null
// pointer, read on a path that faults or never runs, and no hook's. Nor is a
// slot in the page the system shares with every process at a fixed address,
// which no program can write (Wine keeps its system call entry there).
constexpr std::uint64_t null_page_end = 0x10000;
constexpr CodeRange system_shared_page{0x7FFE0000, 0x7FFF0000};

bool hook_may_use_slot(std::uint64_t slot) { return slot >= null_page_end && !system_shared_page.holds(slot); }

bool ends_stretch(TransferKind kind) {
  return kind == TransferKind::jump || kind == TransferKind::ret || kind == TransferKind::trap;
}

// The bytes from `address` that can be read, up to `length` and the longest
// instruction beyond it, so that the last instruction decodes whole.
std::vector<std::uint8_t> code_from(const CodeSpace& space, std::uint64_t address, std::size_t length) {
  std::vector<std::uint8_t> code(length + InstructionReader::longest_instruction);
  code.resize(space.read(address, code));
  return code;
}

// Follows destinations through the game's code, each once for the most hops
// it is reached with; a jump carries the values known at it into its destination.
class Follower {
 public:
  /// `nested_calls`: whether the calls met in a hop are followed too, or only
  /// judged for where they lead themselves.
  explicit Follower(const CodeSpace& space, bool nested_calls = true) : space_(space), nested_calls_(nested_calls) {}

  /// The transfer at `at` judged afresh, with a budget of its own; what earlier
  /// judgements read is not read again.
  std::optional<ForeignTransfer> judge(TransferKind kind, std::uint64_t at, const Transfer& transfer, int hops,
                                       const InstructionReader* at_jump) {
    budget_ = hop_budget;
    return leaves(kind, at, transfer, hops, at_jump);
  }

  std::optional<ForeignTransfer> leaves(TransferKind kind, std::uint64_t at, const Transfer& transfer, int hops,
                                        const InstructionReader* at_jump = nullptr) {
    if (transfer.slot && hook_may_use_slot(*transfer.slot) && outside_image(space_.place(*transfer.slot))) {
      return ForeignTransfer{
          .kind = kind, .at = at, .reaches = through_slot(kind, at, *transfer.slot, hops), .slot = transfer.slot};
    }
    if (!transfer.destination) {
      return std::nullopt;  // nothing the bytes give: the game's own business
    }
    const std::uint64_t destination = *transfer.destination;
    if (space_.place(destination) != Place::game_code) {
      return ForeignTransfer{.kind = kind, .at = at, .reaches = final_destination(destination)};
    }
    if (hops == 0 || budget_ == 0) {
      return std::nullopt;
    }
    // A destination is read again only when it is reached with more hops to go.
    const auto [seen, first_time] = visited_.try_emplace(destination, hops);
    if (!first_time) {
      if (seen->second >= hops) {
        return std::nullopt;
      }
      seen->second = hops;
    }
    --budget_;
    return hop(kind, at, destination, hops - 1, transfer.kind != TransferKind::call ? at_jump : nullptr);
  }

 private:
  // Reads the code at `destination` up to its first unconditional transfer and
  // follows every transfer on the way whose destination the values give.
  std::optional<ForeignTransfer> hop(TransferKind kind, std::uint64_t at, std::uint64_t destination, int hops,
                                     const InstructionReader* at_jump) {
    const std::size_t length = space_.in_function(destination) ? hop_length : stub_length;
    const auto code = code_from(space_, destination, length);
    InstructionReader reader = at_jump != nullptr ? *at_jump : InstructionReader(space_);
    std::vector<std::uint64_t> branch_targets;  // where a branch read so far lands further on
    for (std::size_t offset = 0; offset < length && offset < code.size();) {
      // Read straight on, the code a branch lands on is reached from there too:
      // the values of the way straight on are not known to hold there.
      if (std::find(branch_targets.begin(), branch_targets.end(), destination + offset) != branch_targets.end()) {
        reader.forget_all();
      }
      const InstructionReader before = reader;
      const auto step = reader.step(std::span(code).subspan(offset), destination + offset);
      if (!step) {
        break;
      }
      const Transfer& transfer = step->transfer;
      if (transfer.kind == TransferKind::conditional_jump && transfer.destination) {
        branch_targets.push_back(*transfer.destination);
      }
      // Read straight on, a hop sees one path of many: no branch is decided by
      // its values, and a transfer to the first 64 KiB is a call through a
      // null pointer on a path the values don't hold on, not a hook, unless
      // the pointer was read from memory that may hold another by the quit.
      const bool null_destination = transfer.destination && *transfer.destination < null_page_end && !transfer.slot &&
                                    !transfer.destination_may_change;
      if (transfer.kind != TransferKind::none && !null_destination) {
        const int next_hops = transfer.kind == TransferKind::call && !nested_calls_ ? 0 : hops;
        if (auto foreign = leaves(kind, at, transfer, next_hops, &before)) {
          return foreign;
        }
      }
      if (ends_stretch(transfer.kind)) {
        break;
      }
      offset += step->length;
    }
    return std::nullopt;
  }

  // Where a jump or call through a slot outside the game's image leads: the
  // module its destination reaches, or, when the slot leads back into the
  // game's code, where that code leads out of it; nothing when that can't be
  // read, so that the line names the slot rather than the game.
  std::optional<std::uint64_t> through_slot(TransferKind kind, std::uint64_t at, std::uint64_t slot, int hops) {
    const auto destination = space_.read_qword(slot);
    if (!destination) {
      return std::nullopt;
    }
    if (space_.place(*destination) != Place::game_code) {
      return final_destination(*destination);
    }
    const auto onward = leaves(kind, at, Transfer{.kind = TransferKind::jump, .destination = destination}, hops);
    return onward ? onward->reaches : std::nullopt;
  }

  // Where code outside the game's code leads (a relay, another hooking
  // library's stub, code written into a data page): the first module its jumps
  // or calls reach, for naming whose code runs; the address itself when it
  // reaches none.
  std::uint64_t final_destination(std::uint64_t address) const {
    return module_reached(address, followed_hops).value_or(address);
  }

  // The first address in another module that the stub at `address`, in no
  // module or in the game's data, jumps, calls or returns to, through the stubs
  // it jumps to and the helpers it calls (a helper that returns, and a call of
  // the game's own code, such as the hooked function run first, go on after
  // the call), its own slots read wherever they lie.
  std::optional<std::uint64_t> module_reached(std::uint64_t address, int hops) const {
    const Place place = space_.place(address);
    if (place == Place::other_module) {
      return address;
    }
    if ((place != Place::no_module && place != Place::game_data) || hops == 0) {
      return std::nullopt;
    }
    const auto code = code_from(space_, address, stub_length);
    InstructionReader reader(space_, true);
    for (std::size_t offset = 0; offset < stub_length && offset < code.size();) {
      const auto step = reader.step(std::span(code).subspan(offset), address + offset);
      if (!step) {
        return std::nullopt;
      }
      const Transfer& transfer = step->transfer;
      const bool learns_rip =
          transfer.kind == TransferKind::call && transfer.destination == address + offset + step->length;
      if (transfer.kind != TransferKind::conditional_jump && transfer.destination && !learns_rip) {
        if (const auto reached = module_reached(*transfer.destination, hops - 1)) {
          return reached;
        }
      }
      if (ends_stretch(transfer.kind)) {
        return std::nullopt;
      }
      offset += step->length;
    }
    return std::nullopt;
  }

  const CodeSpace& space_;
  bool nested_calls_;
  std::map<std::uint64_t, int> visited_;  // destination, the hops it was read with
  int budget_ = hop_budget;
};

// How a finding names a transfer: a return to a pushed address is a jump.
TransferKind named_kind(TransferKind kind) {
  return kind == TransferKind::call ? TransferKind::call : TransferKind::jump;
}

// The code of one function, read once: each part with the longest instruction's
// bytes beyond its end, so that its last instruction decodes whole.
class FunctionCode {
 public:
  FunctionCode(const CodeSpace& space, std::span<const CodeRange> parts) : parts_(parts.begin(), parts.end()) {
    for (const CodeRange& part : parts_) {
      code_.push_back(code_from(space, part.begin, part.end - part.begin));
    }
  }

  [[nodiscard]] bool holds(std::uint64_t address) const {
    return std::any_of(parts_.begin(), parts_.end(), [address](const CodeRange& part) { return part.holds(address); });
  }

  // Code, not the data of a jump table inside the function: a path that falls
  // through into a table (after a call that doesn't return) ends there.
  [[nodiscard]] bool is_code(std::uint64_t address) const {
    return holds(address) && std::none_of(tables_.begin(), tables_.end(),
                                          [address](const CodeRange& table) { return table.holds(address); });
  }

  // Where two or more paths meet: an instruction that more than one other
  // reaches, or the start inside a loop.
  [[nodiscard]] bool is_join(std::uint64_t address) const { return joins_.contains(address); }
  [[nodiscard]] std::size_t joins() const { return joins_.size(); }
  void add_join(std::uint64_t address) { joins_.insert(address); }

  void add_table(const JumpTable& table) {
    tables_.push_back({table.address, table.address + table.entries * table.stride});
  }

  // The bytes from `address`, which a part holds, as far as they were read.
  [[nodiscard]] std::span<const std::uint8_t> from(std::uint64_t address) const {
    for (std::size_t i = 0; i < parts_.size(); ++i) {
      if (parts_[i].holds(address)) {
        return std::span(code_[i]).subspan(std::min<std::size_t>(address - parts_[i].begin, code_[i].size()));
      }
    }
    return {};
  }

 private:
  std::vector<CodeRange> parts_;
  std::vector<std::vector<std::uint8_t>> code_;
  std::vector<CodeRange> tables_;
  std::unordered_set<std::uint64_t> joins_;
};

// A reached instruction, as the walk hands it on.
struct Reached {
  const Step& step;
  const InstructionReader& before;  // the values known before it
};

// The destinations of a jump table, as many as its index's bound allows and
// can be read: the code a switch reaches.
std::vector<std::uint64_t> table_destinations(const CodeSpace& space, const JumpTable& table) {
  std::vector<std::uint64_t> destinations;
  for (std::size_t i = 0; i < table.entries; ++i) {
    std::uint8_t bytes[8] = {};
    const std::uint64_t entry = table.address + i * table.stride;
    if (space.read(entry, std::span(bytes, table.entry_size)) != table.entry_size) {
      break;
    }
    std::uint64_t value = 0;
    std::memcpy(&value, bytes, table.entry_size);
    if (table.sign_extended && table.entry_size == 4) {
      value = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(value)));
    }
    destinations.push_back(value + table.addend);
  }
  return destinations;
}

enum class Undecodable { stops_the_walk, ends_the_path };
// Whether a walk decides the branches that the known values decide, or takes
// every side (to find every instruction that any path may reach).
enum class Branches { decided, every_side };
constexpr std::size_t longest_walk = std::size_t{1} << 22;  // instructions a walk reads, with its joins' rewalks
constexpr int most_visits = 64;                             // of one instruction that is no join, in one walk

// A callee whose straight line from its start ends in a trap after a call
// never returns: Microsoft's compiler puts int3 after a call to a function that
// doesn't return, so a wrapper of one (a thrower of length or range errors)
// ends so. What follows a call to it may be data. A trap before any call is no
// such wrapper (it may be another module's breakpoint): that callee returns.
bool never_returns(const CodeSpace& space, std::uint64_t callee) {
  const auto code = code_from(space, callee, hop_length);
  InstructionReader reader(space);
  bool called = false;
  for (std::size_t offset = 0; offset < code.size();) {
    const auto step = reader.step(std::span(code).subspan(offset), callee + offset);
    if (!step || step->privileged) {
      return false;
    }
    const TransferKind kind = step->transfer.kind;
    if (kind == TransferKind::trap) {
      return called;
    }
    if (kind != TransferKind::none && kind != TransferKind::call) {
      return false;
    }
    called = called || kind == TransferKind::call;
    offset += step->length;
  }
  return false;
}

// Follows control flow from `entry` over the function's parts: falls through,
// takes both sides of a conditional jump (one side, when the known values
// decide it), goes on at an unconditional jump's destination in the function
// (never falling through past it), and at each destination of a jump table it
// can read. A return, a trap, a privileged instruction, a jump out of the
// function or through an unknown register ends a path, as does the function's
// end, and a call to a function that never returns. A join, where paths meet,
// is walked on with only what all the paths that reached it know, so that no
// branch is decided by one path's values for another's; joins wait, lowest
// address first, until the paths before them have arrived, and one is walked
// again only when a later path (a loop's) brings less. `visit` may stop the
// walk with a reason; `arrivals`, when given, counts the paths that reach each
// instruction.
template <class Visit>
std::optional<StandDown> walk_function(const CodeSpace& space, const FunctionCode& function, std::uint64_t entry,
                                       Undecodable undecodable, Visit&& visit, Branches branches = Branches::decided,
                                       std::unordered_map<std::uint64_t, int>* arrivals = nullptr) {
  std::vector<std::pair<std::uint64_t, InstructionReader>> paths;  // to walk now: no join at their start
  std::unordered_map<std::uint64_t, InstructionReader> at_joins;   // what the paths so far brought there
  std::set<std::uint64_t> waiting_joins;
  std::unordered_map<std::uint64_t, int> visits;    // of instructions that are no joins
  std::unordered_map<std::uint64_t, bool> returns;  // by callee
  std::size_t budget = longest_walk;
  // Hands a path on to `address`: at a join it waits there, met with what came before.
  const auto arrive = [&](std::uint64_t address, const InstructionReader& reader) {
    if (!function.is_join(address)) {
      paths.emplace_back(address, reader);
      return;
    }
    const auto [known, first_time] = at_joins.try_emplace(address, reader);
    if (first_time || known->second.meet(reader)) {
      waiting_joins.insert(address);
    }
  };
  arrive(entry, InstructionReader(space));
  while (!paths.empty() || !waiting_joins.empty()) {
    std::uint64_t address = 0;
    std::optional<InstructionReader> walked;
    if (!paths.empty()) {
      address = paths.back().first;
      walked.emplace(std::move(paths.back().second));
      paths.pop_back();
    } else {
      address = *waiting_joins.begin();
      waiting_joins.erase(waiting_joins.begin());
      walked.emplace(at_joins.at(address));
    }
    InstructionReader& reader = *walked;
    for (bool at_start = true; function.is_code(address) && budget > 0; at_start = false) {
      --budget;
      if (arrivals != nullptr) {
        ++(*arrivals)[address];
      }
      if (!at_start && function.is_join(address)) {
        arrive(address, reader);
        break;
      }
      // Finding the joins, each instruction is read once.
      if (!function.is_join(address) && ++visits[address] > (arrivals != nullptr ? 1 : most_visits)) {
        break;
      }
      const InstructionReader before = reader;
      const auto step = reader.step(function.from(address), address);
      if (!step && undecodable == Undecodable::ends_the_path) {
        break;
      }
      if (!step) {
        return StandDown{.why = Why::undecodable, .at = address - entry};
      }
      if (auto reason = visit(Reached{*step, before})) {
        return reason;
      }
      const Transfer& transfer = step->transfer;
      const std::uint64_t next = address + step->length;
      if (step->privileged) {
        break;
      }
      if (transfer.kind == TransferKind::conditional_jump) {
        const auto taken = branches == Branches::decided ? transfer.taken : std::nullopt;
        if (taken != false && transfer.destination && function.holds(*transfer.destination)) {
          arrive(*transfer.destination, reader.taken());
        }
        if (taken == true) {
          break;
        }
      } else if (transfer.kind == TransferKind::jump) {
        if (transfer.destination && function.holds(*transfer.destination)) {
          address = *transfer.destination;
          reader = before;  // what held before the jump holds where it lands
          continue;
        }
        if (transfer.table) {
          for (const std::uint64_t destination : table_destinations(space, *transfer.table)) {
            if (function.holds(destination)) {
              arrive(destination, before);
            }
          }
        }
        break;
      } else if (transfer.kind == TransferKind::ret || transfer.kind == TransferKind::trap) {
        break;
      } else if (transfer.kind == TransferKind::call && transfer.destination && *transfer.destination != next) {
        const auto [known, first_time] = returns.try_emplace(*transfer.destination, true);
        if (first_time) {
          known->second = !never_returns(space, *transfer.destination);
        }
        if (!known->second) {
          break;
        }
      }
      address = next;
    }
  }
  return std::nullopt;
}

// The function's code, with the jump tables its control flow reads marked as
// data (Microsoft's compiler puts them inside the function, after its code, and
// a call that doesn't return may come right before one), and the joins of its
// paths, found by a walk that takes every side of every branch.
FunctionCode code_of(const CodeSpace& space, std::span<const CodeRange> parts, std::uint64_t entry) {
  FunctionCode function(space, parts);
  std::vector<JumpTable> tables;
  std::unordered_map<std::uint64_t, int> arrivals;
  walk_function(
      space, function, entry, Undecodable::ends_the_path,
      [&](const Reached& reached) {
        if (reached.step.transfer.table) {
          tables.push_back(*reached.step.transfer.table);
        }
        return std::optional<StandDown>{};
      },
      Branches::every_side, &arrivals);
  for (const JumpTable& table : tables) {
    function.add_table(table);
  }
  // The start is reached once from outside, so a path back to it makes it a join.
  ++arrivals[entry];
  for (const auto& [address, count] : arrivals) {
    if (count >= 2) {
      function.add_join(address);
    }
  }
  return function;
}

// The first trap or privileged instruction on the straight line from the
// function's start: before any call or conditional branch, through the
// unconditional jumps that stay in the function. A trap as the first
// instruction is the replaced bytes' own rule.
std::optional<StandDown> straight_line_trap(const CodeSpace& space, const FunctionCode& function, std::uint64_t entry) {
  InstructionReader reader(space);
  std::unordered_set<std::uint64_t> visited;
  for (std::uint64_t address = entry; function.is_code(address) && visited.insert(address).second;) {
    const InstructionReader before = reader;
    const auto step = reader.step(function.from(address), address);
    if (!step) {
      return std::nullopt;  // the other rules say where
    }
    const TransferKind kind = step->transfer.kind;
    if (step->privileged || (kind == TransferKind::trap && address != entry)) {
      return StandDown{.why = Why::trap_in_straight_line, .at = address - entry, .detail = step->mnemonic};
    }
    if (kind == TransferKind::none) {
      address += step->length;
    } else if (kind == TransferKind::jump && step->transfer.destination &&
               function.holds(*step->transfer.destination)) {
      address = *step->transfer.destination;
      reader = before;
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The replaced bytes' own rules, as a reason.
std::optional<StandDown> entry_reason(const CodeSpace& space, std::uint64_t handler, std::size_t replaced_length) {
  const EntryFinding finding = judge_entry(space, handler, replaced_length);
  switch (finding.kind) {
    case EntryFinding::Kind::ordinary:
      return std::nullopt;
    case EntryFinding::Kind::undecodable:
      return StandDown{.why = Why::undecodable, .at = finding.at - handler};
    case EntryFinding::Kind::begins_with_transfer:
      return StandDown{.why = Why::begins_with_transfer, .detail = finding.mnemonic};
    case EntryFinding::Kind::foreign:
      return foreign_reason(space, finding.foreign);
  }
  return std::nullopt;
}

// Every transfer the function's control flow reaches, judged as the replaced
// bytes' are: one that leads out of the game's code, directly or through hops,
// is another module's hook.
std::optional<StandDown> foreign_in_reached_code(const CodeSpace& space, const FunctionCode& function,
                                                 std::uint64_t entry) {
  // A call is followed as a jump is, but the calls its callee makes are only
  // judged for where they lead: a function's every call tree is too wide to read.
  Follower follower(space, false);
  const auto judged = [&](TransferKind kind, std::uint64_t at, const Transfer& transfer,
                          const InstructionReader& before) -> std::optional<StandDown> {
    if (const auto foreign = follower.judge(kind, at, transfer, followed_hops, &before)) {
      return foreign_reason(space, *foreign);
    }
    return std::nullopt;
  };
  return walk_function(
      space, function, entry, Undecodable::stops_the_walk, [&](const Reached& reached) -> std::optional<StandDown> {
        const Transfer& transfer = reached.step.transfer;
        if (transfer.kind == TransferKind::none || transfer.kind == TransferKind::trap || transfer.taken == false) {
          return std::nullopt;
        }
        const bool stays = transfer.destination && function.holds(*transfer.destination) &&
                           transfer.kind != TransferKind::call && !transfer.slot;
        if (!stays) {  // where it stays, the walk goes there itself
          if (auto reason = judged(named_kind(transfer.kind), reached.step.address, transfer, reached.before)) {
            return reason;
          }
        }
        // A switch's case that leads out of the function is a jump of its own.
        if (transfer.table) {
          for (const std::uint64_t destination : table_destinations(space, *transfer.table)) {
            const Transfer to_case{.kind = TransferKind::jump, .destination = destination};
            if (function.holds(destination)) {
              continue;
            }
            if (auto reason = judged(TransferKind::jump, reached.step.address, to_case, reached.before)) {
              return reason;
            }
          }
        }
        return std::nullopt;
      });
}

}  // namespace

EntryFinding judge_entry(const CodeSpace& space, std::uint64_t entry, std::size_t length) {
  const auto code = code_from(space, entry, length);
  InstructionReader reader(space);
  // No compiled function begins by leaving or trapping. A call there goes on
  // to the next instruction, so the rest is read too: it may say where it leads.
  std::optional<EntryFinding> first_transfer;
  for (std::size_t offset = 0; offset < length;) {
    const std::uint64_t at = entry + offset;
    const InstructionReader before = reader;
    const auto step = offset < code.size() ? reader.step(std::span(code).subspan(offset), at) : std::nullopt;
    if (!step) {
      return first_transfer.value_or(EntryFinding{.kind = EntryFinding::Kind::undecodable, .at = at});
    }
    const Transfer& transfer = step->transfer;
    if (transfer.kind != TransferKind::none && transfer.kind != TransferKind::trap && transfer.taken != false) {
      // A branch's far side is the whole function's walk's to judge; here only where it leads itself.
      const int hops = transfer.kind == TransferKind::conditional_jump ? 0 : followed_hops;
      if (auto foreign = Follower(space).leaves(named_kind(transfer.kind), at, transfer, hops, &before)) {
        return {.kind = EntryFinding::Kind::foreign, .at = at, .foreign = *foreign};
      }
    }
    if (offset == 0 && transfer.kind != TransferKind::none && transfer.kind != TransferKind::conditional_jump) {
      first_transfer = {.kind = EntryFinding::Kind::begins_with_transfer, .at = at, .mnemonic = step->mnemonic};
      if (transfer.kind != TransferKind::call) {
        return *first_transfer;
      }
    }
    offset += step->length;
  }
  return first_transfer.value_or(EntryFinding{.kind = EntryFinding::Kind::ordinary, .at = entry});
}

InstructionAt instruction_at(const CodeSpace& space, std::uint64_t function, std::size_t offset) {
  const auto code = code_from(space, function, offset);
  InstructionReader reader(space);
  for (std::size_t cursor = 0;;) {
    const auto step =
        cursor < code.size() ? reader.step(std::span(code).subspan(cursor), function + cursor) : std::nullopt;
    if (!step) {
      return {.kind = InstructionAt::Kind::undecodable, .step = {.address = function + cursor}};
    }
    if (cursor == offset) {
      return {.kind = InstructionAt::Kind::found, .step = *step};
    }
    if (cursor + step->length > offset) {
      return {.kind = InstructionAt::Kind::inside_instruction, .step = *step};
    }
    cursor += step->length;
  }
}

std::optional<ForeignTransfer> foreign_transfer(const CodeSpace& space, std::uint64_t at, const Transfer& transfer) {
  return Follower(space).leaves(named_kind(transfer.kind), at, transfer, followed_hops);
}

StandDown foreign_reason(const CodeSpace& space, const ForeignTransfer& foreign) {
  if (!foreign.reaches) {
    return {.why = Why::reads_outside_image, .at = foreign.slot.value_or(0), .transfer = foreign.kind};
  }
  const std::uint64_t reaches = *foreign.reaches;
  switch (space.place(reaches)) {
    case Place::game_data:
      return {.why = Why::leads_to_game_data, .at = reaches, .transfer = foreign.kind};
    case Place::no_module:
      break;
    case Place::game_code:
    case Place::other_module:
      if (auto name = space.module_name(reaches)) {
        return {.why = Why::leads_into_module, .transfer = foreign.kind, .module = std::move(*name)};
      }
      break;
  }
  return {.why = Why::leads_to_no_module, .at = reaches, .transfer = foreign.kind};
}

std::optional<StandDown> judge_quit_handler(const CodeSpace& space, std::uint64_t handler,
                                            std::span<const CodeRange> parts, std::size_t replaced_length) {
  const FunctionCode function = code_of(space, parts, handler);
  if (auto trap = straight_line_trap(space, function, handler)) {
    return trap;
  }
  if (auto reason = entry_reason(space, handler, replaced_length)) {
    return reason;
  }
  return foreign_in_reached_code(space, function, handler);
}

std::optional<StandDown> judge_reached_code(const CodeSpace& space, std::uint64_t entry,
                                            std::span<const CodeRange> parts) {
  const FunctionCode function = code_of(space, parts, entry);
  if (auto trap = straight_line_trap(space, function, entry)) {
    return trap;
  }
  return foreign_in_reached_code(space, function, entry);
}

std::optional<StandDown> judge_exit_call(const CodeSpace& space, std::uint64_t function, std::size_t offset) {
  // Read from the function's start, so that the call is an instruction of its
  // own and not a byte inside another one.
  const InstructionAt found = instruction_at(space, function, offset);
  const std::uint64_t found_offset = found.step.address - function;
  if (found.kind == InstructionAt::Kind::undecodable) {
    return StandDown{.why = Why::undecodable, .at = found_offset};
  }
  if (found.kind == InstructionAt::Kind::inside_instruction) {
    return StandDown{
        .why = Why::inside_instruction, .at = offset, .from = found_offset, .to = found_offset + found.step.length};
  }
  const std::uint64_t call = function + offset;
  const Transfer& transfer = found.step.transfer;
  std::uint8_t opcode = 0;
  const bool call_rel32 = found.step.length == game::exit_call_length && space.read(call, std::span(&opcode, 1)) == 1 &&
                          opcode == game::call_opcode;
  if (!call_rel32 && (transfer.kind == TransferKind::trap || found.step.privileged)) {
    return StandDown{.why = Why::trap_at_call, .detail = found.step.mnemonic};
  }
  if (!call_rel32) {
    // Another mod's jump or call in the call's place is named like a redirected call.
    if (transfer.kind != TransferKind::none && transfer.kind != TransferKind::trap) {
      if (const auto foreign = foreign_transfer(space, call, transfer)) {
        return foreign_reason(space, *foreign);
      }
    }
    return StandDown{.why = Why::no_call};
  }
  const std::uint64_t target = transfer.destination.value_or(0);
  const Place place = space.place(target);
  // A call into code outside the game's image is another module's; one into
  // the game's data, or into memory that holds nothing, is no call the fix expects.
  std::uint8_t first = 0;
  const bool foreign_code =
      (place == Place::other_module || place == Place::no_module) && space.read(target, std::span(&first, 1)) == 1;
  if (place != Place::game_code && !foreign_code) {
    return StandDown{.why = Why::call_target_outside_code, .at = target};
  }
  if (const auto foreign = foreign_transfer(space, call, transfer)) {
    return foreign_reason(space, *foreign);
  }
  return std::nullopt;
}

std::vector<std::uint64_t> reached_calls(const CodeSpace& space, std::uint64_t entry,
                                         std::span<const CodeRange> parts) {
  std::vector<std::uint64_t> calls;
  walk_function(space, code_of(space, parts, entry), entry, Undecodable::ends_the_path,
                [&](const Reached& reached) -> std::optional<StandDown> {
                  std::uint8_t opcode = 0;
                  if (reached.step.transfer.kind == TransferKind::call &&
                      reached.step.length == game::exit_call_length &&
                      space.read(reached.step.address, std::span(&opcode, 1)) == 1 && opcode == game::call_opcode) {
                    calls.push_back(reached.step.address);
                  }
                  return std::nullopt;
                });
  // A walk on anew from a join reads a call again.
  std::sort(calls.begin(), calls.end());
  calls.erase(std::unique(calls.begin(), calls.end()), calls.end());
  return calls;
}
