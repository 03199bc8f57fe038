/*
 * Collects an image's functions from its exception table and turns what the control flow checks
 * find into stand-down reasons, where an empty optional means accepted. image_functions gathers
 * the ranges of each function, and its callers pass them on as parts. judge_reached_code and
 * reached_calls take their length from parts[0] alone, so parts must not be empty and its first
 * range should begin at the entry.
 */
#pragma once
// TEMPORARY: stands in for the judgement API until it lands on main.
#include <algorithm>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "ControlFlow.h"
#include "StandDown.h"

struct CodeRange {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};
struct ImageFunction {
  std::uint64_t begin = 0;
  std::vector<CodeRange> parts;
};

inline std::vector<ImageFunction> image_functions(const CodeSpace& space, std::uint64_t base, std::uint32_t rva,
                                                  std::uint32_t size) {
  // Little-endian; bytes that can't be read stay 0.
  auto u32 = [&](std::uint64_t a) {
    std::uint8_t b[4]{};
    space.read(a, b);
    return std::uint32_t(b[0] | b[1] << 8 | b[2] << 16 | std::uint32_t(b[3]) << 24);
  };
  std::map<std::uint64_t, ImageFunction> functions;
  // An entry is three 32-bit RVAs: begin, end and unwind data. A tail shorter than 12 bytes is
  // ignored.
  for (std::uint32_t i = 0; i + 12 <= size; i += 12) {
    std::uint32_t begin = u32(base + rva + i), end = u32(base + rva + i + 4), unwind = u32(base + rva + i + 8);
    std::uint32_t pb = begin, pu = unwind;
    // Follows chained unwind data back to the entry that owns this range; the limit of 8 ends a
    // chain that loops.
    for (int link = 0; link < 8; ++link) {
      std::uint8_t h[4]{};
      space.read(base + pu, h);
      if (((h[0] >> 3) & 4) == 0) break;
      // The chained entry follows the 4-byte header and the 2-byte unwind codes, padded to an even
      // count: 3 codes take 4 slots, so it lies at pu + 12.
      std::uint64_t p = base + pu + 4 + 2 * ((h[2] + 1u) & ~1u);
      pb = u32(p);
      pu = u32(p + 8);
    }
    auto& f = functions[base + pb];
    f.begin = base + pb;
    // The range holding the function's start goes to the front, whatever order the entries come
    // in, because later code reads parts[0].
    if (pb == begin) f.parts.insert(f.parts.begin(), {base + begin, base + end});
    else f.parts.push_back({base + begin, base + end});
  }
  std::vector<ImageFunction> out;
  for (auto& [b, f] : functions) out.push_back(f);
  return out;
}

inline std::optional<StandDown> from_finding(const EntryFinding& finding, std::uint64_t entry) {
  using Why = StandDown::Why;
  switch (finding.kind) {
    case EntryFinding::Kind::ordinary:
      return std::nullopt;
    case EntryFinding::Kind::undecodable:
      // Here `at` is an offset from the entry: 0x140001234 in a function at 0x140001200 gives
      // 0x34. For a foreign transfer it is the address reached, or 0 when unknown.
      return StandDown{.why = Why::undecodable, .at = finding.at - entry};
    case EntryFinding::Kind::begins_with_transfer:
      return StandDown{.why = Why::begins_with_transfer, .detail = finding.mnemonic};
    case EntryFinding::Kind::foreign:
      return StandDown{.why = Why::leads_to_no_module, .at = finding.foreign.reaches.value_or(0),
                       .transfer = finding.foreign.kind};
  }
  return std::nullopt;
}

inline std::optional<StandDown> judge_quit_handler(const CodeSpace& space, std::uint64_t handler,
                                                   std::span<const CodeRange>, std::size_t replaced_length) {
  return from_finding(judge_entry(space, handler, replaced_length), handler);
}
inline std::optional<StandDown> judge_reached_code(const CodeSpace& space, std::uint64_t entry,
                                                   std::span<const CodeRange> parts) {
  return from_finding(judge_entry(space, entry, parts[0].end - parts[0].begin), entry);
}
inline std::vector<std::uint64_t> reached_calls(const CodeSpace& space, std::uint64_t entry,
                                                std::span<const CodeRange> parts) {
  std::vector<std::uint64_t> calls;
  // An x64 instruction has at most 15 bytes, so one that starts on the range's last byte can still
  // be read whole.
  std::vector<std::uint8_t> code(parts[0].end - parts[0].begin + 15);
  code.resize(space.read(entry, code));
  InstructionReader reader(space);
  for (std::size_t o = 0; o < parts[0].end - parts[0].begin && o < code.size();) {
    auto step = reader.step(std::span(code).subspan(o), entry + o);
    if (!step) break;
    // 0xE8 as the first byte keeps only the plain call rel32; indirect calls are passed over.
    if (step->transfer.kind == TransferKind::call && code[o] == 0xE8) calls.push_back(entry + o);
    o += step->length;
  }
  return calls;
}
inline std::optional<StandDown> judge_exit_call(const CodeSpace& space, std::uint64_t function, std::size_t offset) {
  using Why = StandDown::Why;
  const InstructionAt found = instruction_at(space, function, offset);
  if (found.kind != InstructionAt::Kind::found) return StandDown{.why = Why::inside_instruction, .at = offset};
  // A call with no known destination is looked up as address 0.
  const std::uint64_t target = found.step.transfer.destination.value_or(0);
  if (space.place(target) != Place::game_code) return StandDown{.why = Why::call_target_outside_code, .at = target};
  if (foreign_transfer(space, function + offset, found.step.transfer))
    return StandDown{.why = Why::leads_to_no_module};
  return std::nullopt;
}
