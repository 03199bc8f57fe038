#include "ControlFlow.h"

#include <map>
#include <vector>

namespace {

constexpr std::size_t hop_length = 64;  // how far a hop is read when no unconditional transfer ends it first
constexpr int hop_budget = 256;         // hops per judgement, whatever the fan-out of the calls on the way

bool outside_image(Place place) { return place == Place::other_module || place == Place::no_module; }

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
  explicit Follower(const CodeSpace& space) : space_(space) {}

  std::optional<ForeignTransfer> leaves(TransferKind kind, std::uint64_t at, const Transfer& transfer, int hops,
                                        const InstructionReader* at_jump = nullptr) {
    if (transfer.slot && outside_image(space_.place(*transfer.slot))) {
      const auto destination = space_.read_qword(*transfer.slot);
      return ForeignTransfer{.kind = kind,
                             .at = at,
                             .reaches = destination ? std::optional(final_destination(*destination)) : std::nullopt,
                             .slot = transfer.slot};
    }
    if (!transfer.destination) {
      return std::nullopt;  // nothing the bytes give: the game's own business
    }
    const std::uint64_t destination = *transfer.destination;
    if (space_.place(destination) != Place::game_code) {
      return ForeignTransfer{.kind = kind, .at = at, .reaches = final_destination(destination)};
    }
    if (transfer.kind == TransferKind::conditional_jump || hops == 0 || budget_ == 0) {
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
    return hop(kind, at, destination, hops - 1, transfer.kind == TransferKind::jump ? at_jump : nullptr);
  }

 private:
  // Reads the code at `destination` up to its first unconditional transfer and
  // follows every transfer on the way whose destination the values give.
  std::optional<ForeignTransfer> hop(TransferKind kind, std::uint64_t at, std::uint64_t destination, int hops,
                                     const InstructionReader* at_jump) {
    const auto code = code_from(space_, destination, hop_length);
    InstructionReader reader = at_jump != nullptr ? *at_jump : InstructionReader(space_);
    for (std::size_t offset = 0; offset < hop_length && offset < code.size();) {
      const InstructionReader before = reader;
      const auto step = reader.step(std::span(code).subspan(offset), destination + offset);
      if (!step) {
        break;
      }
      if (step->transfer.kind != TransferKind::none) {
        if (auto foreign = leaves(kind, at, step->transfer, hops, &before)) {
          return foreign;
        }
        if (ends_stretch(step->transfer.kind)) {
          break;
        }
      }
      offset += step->length;
    }
    return std::nullopt;
  }

  // Where code outside the game's image leads on while it lies in no module
  // (a relay, another hooking library's stub), for naming what it reaches.
  std::uint64_t final_destination(std::uint64_t address) const {
    for (int hop = 0; hop < followed_hops && space_.place(address) == Place::no_module; ++hop) {
      const auto next = stretch_end(address);
      if (!next || space_.place(*next) == Place::game_code || space_.place(*next) == Place::game_data) {
        break;
      }
      address = *next;
    }
    return address;
  }

  // Where the stretch of code at `address` outside the game goes at its first
  // unconditional transfer, its own slots read wherever they lie.
  std::optional<std::uint64_t> stretch_end(std::uint64_t address) const {
    const auto code = code_from(space_, address, hop_length);
    InstructionReader reader(space_, true);
    for (std::size_t offset = 0; offset < hop_length && offset < code.size();) {
      const auto step = reader.step(std::span(code).subspan(offset), address + offset);
      if (!step) {
        return std::nullopt;
      }
      if (ends_stretch(step->transfer.kind)) {
        return step->transfer.destination;
      }
      offset += step->length;
    }
    return std::nullopt;
  }

  const CodeSpace& space_;
  std::map<std::uint64_t, int> visited_;  // destination, the hops it was read with
  int budget_ = hop_budget;
};

// How a finding names a transfer: a return to a pushed address is a jump.
TransferKind named_kind(TransferKind kind) {
  return kind == TransferKind::call ? TransferKind::call : TransferKind::jump;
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
    if (transfer.kind != TransferKind::none && transfer.kind != TransferKind::trap) {
      if (auto foreign = Follower(space).leaves(named_kind(transfer.kind), at, transfer, followed_hops, &before)) {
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
