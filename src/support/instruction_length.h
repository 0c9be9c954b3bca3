#pragma once
// A table-driven length decoder for x86 machine code, 32-bit and 64-bit,
// enough to move the first instructions of a routine somewhere else: how
// long an instruction is and where its relative operands sit.

#include <cstddef>
#include <cstdint>

namespace dudivizo::support {

enum class CpuMode { k32, k64 };

// The mode this program runs in.
inline constexpr CpuMode kNativeMode = sizeof(void*) == 8 ? CpuMode::k64 : CpuMode::k32;

// Longest instruction the processor accepts.
inline constexpr size_t kMaxInstructionLength = 15;

// One decoded instruction. Offsets count from its first byte.
struct Instruction {
  uint8_t length = 0;        // 0: undefined in the tables, or longer than 15 bytes
  uint8_t opcodeOffset = 0;  // the opcode byte, after prefixes, REX or VEX
  uint8_t opcode = 0;
  bool twoByte = false;    // opcode of the 0x0F map
  bool vex = false;        // VEX or EVEX encoded
  bool operand16 = false;  // 0x66 without REX.W
  uint8_t dispOffset = 0;  // memory operand's displacement, when dispSize > 0
  uint8_t dispSize = 0;
  bool ripRelative = false;  // the displacement counts from the next instruction
  uint8_t relOffset = 0;     // branch displacement, when relSize > 0
  uint8_t relSize = 0;
};

// Decodes the instruction at `code` as `mode` reads it, looking at no more
// than 15 bytes.
Instruction Decode(const uint8_t* code, CpuMode mode = kNativeMode);

// Length in bytes of the instruction at `code` in this program's mode; 0
// for a null address or an instruction the tables mark undefined.
size_t InstructionLength(const void* code);

// Whether the instruction at `code` may run from another address once its
// relative operands are corrected: false for short and conditional jumps,
// loops, relative operands other than a 32-bit call or jump, and a null
// address or an undefined instruction.
bool IsMovable(const void* code, CpuMode mode = kNativeMode);

}  // namespace dudivizo::support
