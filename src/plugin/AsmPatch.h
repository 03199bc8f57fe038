#pragma once

#include <cstdint>

#include "win32.h"
// after windows.h
#include <xbyak/xbyak.h>

namespace util::detail {

/// Fourteen bytes that jump to `destination` from wherever they are copied:
///   FF 25 00000000    jmp qword ptr [rip+0]
///   <destination>     dq destination
/// The code is only copied out of the generator's own buffer, never run there.
/// Throws Xbyak::Error when the generator can't set up its buffer.
struct asm_patch : Xbyak::CodeGenerator {
  explicit asm_patch(std::uintptr_t destination) : Xbyak::CodeGenerator(4096) {
    Xbyak::Label destination_quadword;
    jmp(ptr[rip + destination_quadword]);
    L(destination_quadword);
    dq(destination);
  }
};

}  // namespace util::detail
