#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

/// The longest jump form `jump_destination` reads: push imm32, mov [rsp+4], imm32, ret.
constexpr std::size_t longest_jump_form = 14;

/// Reads the 8 bytes at an address, or nothing where they can't be read.
using read_qword_t = std::function<std::optional<std::uint64_t>(std::uint64_t address)>;

/// Where the jump at the start of `code` leads, `code` being the bytes at
/// `address`; nothing when they begin with none of the forms that hooks write:
///   EB rel8                                    jmp short
///   E9 rel32                                   jmp near
///   FF 25 disp32                               jmp [rip+disp32]  (also FF 25 00000000 + the address)
///   48 B8 imm64, FF E0                         mov rax, imm64; jmp rax
///   49 BB imm64, 41 FF E3                      mov r11, imm64; jmp r11
///   68 imm32, C3                               push imm32; ret
///   68 imm32, C7 44 24 04 imm32, C3            push lo; mov dword [rsp+4], hi; ret
/// `read_qword` reads the pointer an indirect jump goes through.
std::optional<std::uint64_t> jump_destination(std::span<const std::uint8_t> code, std::uint64_t address,
                                              const read_qword_t& read_qword);
