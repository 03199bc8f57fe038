// Any bytes as the game's code, judged from any start: the reader always
// finishes and reads nothing outside the bytes it is given. The first four
// bytes pick the start and where the exit call is looked for; the rest is a
// code section whose upper quarter counts as the game's data, with another
// module and memory of no module beyond it, all unreadable.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "ControlFlow.h"

namespace {

constexpr std::uint64_t code_base = 0x140001000;

class FuzzedCode final : public CodeSpace {
 public:
  explicit FuzzedCode(std::span<const std::uint8_t> code) : code_(code) {}

  std::size_t read(std::uint64_t address, std::span<std::uint8_t> into) const override {
    if (address < code_base || address - code_base >= code_.size()) {
      return 0;
    }
    const std::size_t count = std::min<std::size_t>(into.size(), code_.size() - (address - code_base));
    std::memcpy(into.data(), code_.data() + (address - code_base), count);
    return count;
  }

  Place place(std::uint64_t address) const override {
    if (address >= code_base && address - code_base < code_.size() - code_.size() / 4) return Place::game_code;
    if (address >= code_base && address - code_base < code_.size()) return Place::game_data;
    return address >= 0x7FF600000000 ? Place::other_module : Place::no_module;
  }

 private:
  std::span<const std::uint8_t> code_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) {
    return 0;
  }
  std::uint16_t start = 0;
  std::uint16_t offset = 0;
  std::memcpy(&start, data, sizeof(start));
  std::memcpy(&offset, data + 2, sizeof(offset));
  // A copy of exactly the code's size, so that the sanitizer sees any read past it.
  const std::vector<std::uint8_t> bytes(data + 4, data + size);
  const FuzzedCode space(bytes);
  const std::uint64_t entry = code_base + (bytes.empty() ? 0 : start % bytes.size());
  judge_entry(space, entry, 41);
  const InstructionAt found = instruction_at(space, entry, offset % 256u);
  if (found.kind == InstructionAt::Kind::found) {
    foreign_transfer(space, found.step.address, found.step.transfer);
  }
  // The whole code as the function from `entry`, as a quit handler and as the
  // exit call's function: every path the flow takes ends, inside the bytes.
  const std::vector<CodeRange> parts = {{code_base, code_base + bytes.size()}};
  judge_quit_handler(space, entry, parts, 41);
  judge_exit_call(space, entry, offset % 256u);
  reached_calls(space, entry, parts);
  return 0;
}
