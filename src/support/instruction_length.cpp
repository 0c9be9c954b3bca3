#include "support/instruction_length.h"

namespace dudivizo::support {
namespace {

// What follows an opcode, from the IA-32 and Intel 64 opcode maps.
enum : uint8_t {
  M = 0x01,    // a ModRM byte (with SIB and displacement as it asks)
  I8 = 0x02,   // 8-bit immediate
  I16 = 0x04,  // 16-bit immediate
  IZ = 0x08,   // operand-sized immediate: 16 or 32 bits
  R8 = 0x10,   // 8-bit relative operand
  RZ = 0x20,   // operand-sized relative operand
  U = 0x40,    // undefined
  X = 0x80,    // invalid in 64-bit mode
  P = 0x00,    // a prefix, consumed before the table is read
  N = 0x00,    // nothing follows
};

// clang-format off
constexpr uint8_t kOneByte[256] = {
  // 0       1       2       3       4       5       6       7       8       9       A       B       C       D       E       F
  M,      M,      M,      M,      I8,     IZ,     X,      X,      M,      M,      M,      M,      I8,     IZ,     X,      N,      // 0
  M,      M,      M,      M,      I8,     IZ,     X,      X,      M,      M,      M,      M,      I8,     IZ,     X,      X,      // 1
  M,      M,      M,      M,      I8,     IZ,     P,      X,      M,      M,      M,      M,      I8,     IZ,     P,      X,      // 2
  M,      M,      M,      M,      I8,     IZ,     P,      X,      M,      M,      M,      M,      I8,     IZ,     P,      X,      // 3
  N,      N,      N,      N,      N,      N,      N,      N,      N,      N,      N,      N,      N,      N,      N,      N,      // 4
  N,      N,      N,      N,      N,      N,      N,      N,      N,      N,      N,      N,      N,      N,      N,      N,      // 5
  X,      X,      M|X,    M,      P,      P,      P,      P,      IZ,     M|IZ,   I8,     M|I8,   N,      N,      N,      N,      // 6
  R8,     R8,     R8,     R8,     R8,     R8,     R8,     R8,     R8,     R8,     R8,     R8,     R8,     R8,     R8,     R8,     // 7
  M|I8,   M|IZ,   M|I8|X, M|I8,   M,      M,      M,      M,      M,      M,      M,      M,      M,      M,      M,      M,      // 8
  N,      N,      N,      N,      N,      N,      N,      N,      N,      N,      IZ|I16|X, N,    N,      N,      N,      N,      // 9
  N,      N,      N,      N,      N,      N,      N,      N,      I8,     IZ,     N,      N,      N,      N,      N,      N,      // A
  I8,     I8,     I8,     I8,     I8,     I8,     I8,     I8,     IZ,     IZ,     IZ,     IZ,     IZ,     IZ,     IZ,     IZ,     // B
  M|I8,   M|I8,   I16,    N,      M,      M,      M|I8,   M|IZ,   I16|I8, N,      I16,    N,      N,      I8,     X,      N,      // C
  M,      M,      M,      M,      I8|X,   I8|X,   U,      N,      M,      M,      M,      M,      M,      M,      M,      M,      // D
  R8,     R8,     R8,     R8,     I8,     I8,     I8,     I8,     RZ,     RZ,     IZ|I16|X, R8,   N,      N,      N,      N,      // E
  P,      N,      P,      P,      N,      N,      M,      M,      N,      N,      N,      N,      N,      N,      M,      M,      // F
};

// After 0x0F. 0x38 and 0x3A lead to the three-byte maps.
constexpr uint8_t kTwoByte[256] = {
  // 0       1       2       3       4       5       6       7       8       9       A       B       C       D       E       F
  M,      M,      M,      M,      U,      N,      N,      N,      N,      N,      U,      N,      U,      M,      U,      U,      // 0
  M,      M,      M,      M,      M,      M,      M,      M,      M,      M,      M,      M,      M,      M,      M,      M,      // 1
  M,      M,      M,      M,      U,      U,      U,      U,      M,      M,      M,      M,      M,      M,      M,      M,      // 2
  N,      N,      N,      N,      N,      N,      U,      N,      M,      U,      M|I8,   U,      U,      U,      U,      U,      // 3
  M,      M,      M,      M,      M,      M,      M,      M,      M,      M,      M,      M,      M,      M,      M,      M,      // 4
  M,      M,      M,      M,      M,      M,      M,      M,      M,      M,      M,      M,      M,      M,      M,      M,      // 5
  M,      M,      M,      M,      M,      M,      M,      M,      M,      M,      M,      M,      M,      M,      M,      M,      // 6
  M|I8,   M|I8,   M|I8,   M|I8,   M,      M,      M,      N,      M,      M,      U,      U,      M,      M,      M,      M,      // 7
  RZ,     RZ,     RZ,     RZ,     RZ,     RZ,     RZ,     RZ,     RZ,     RZ,     RZ,     RZ,     RZ,     RZ,     RZ,     RZ,     // 8
  M,      M,      M,      M,      M,      M,      M,      M,      M,      M,      M,      M,      M,      M,      M,      M,      // 9
  N,      N,      N,      M,      M|I8,   M,      U,      U,      N,      N,      N,      M,      M|I8,   M,      M,      M,      // A
  M,      M,      M,      M,      M,      M,      M,      M,      M,      M,      M|I8,   M,      M,      M,      M,      M,      // B
  M,      M,      M|I8,   M,      M|I8,   M|I8,   M|I8,   M,      N,      N,      N,      N,      N,      N,      N,      N,      // C
  M,      M,      M,      M,      M,      M,      M,      M,      M,      M,      M,      M,      M,      M,      M,      M,      // D
  M,      M,      M,      M,      M,      M,      M,      M,      M,      M,      M,      M,      M,      M,      M,      M,      // E
  M,      M,      M,      M,      M,      M,      M,      M,      M,      M,      M,      M,      M,      M,      M,      U,      // F
};
// clang-format on

bool IsLegacyPrefix(uint8_t b) {
  switch (b) {
    case 0xF0:
    case 0xF2:
    case 0xF3:
    case 0x26:
    case 0x2E:
    case 0x36:
    case 0x3E:
    case 0x64:
    case 0x65:
    case 0x66:
    case 0x67:
      return true;
    default:
      return false;
  }
}

// Reads the bytes of one instruction, never past the 15th.
class Reader {
 public:
  explicit Reader(const uint8_t* code) : code_(code) {}
  bool more() const { return at_ < kMaxInstructionLength; }
  uint8_t peek() const { return code_[at_]; }
  uint8_t next() { return code_[at_++]; }
  void skip(size_t n) { at_ += n; }
  size_t at() const { return at_; }

 private:
  const uint8_t* code_;
  size_t at_ = 0;
};

struct Prefixes {
  bool operand = false;  // 0x66
  bool address = false;  // 0x67
  bool rexW = false;
  bool rex = false;
};

// Skips legacy prefixes and, in 64-bit mode, the REX byte that must come
// last; false when nothing but prefixes fits in 15 bytes.
bool ReadPrefixes(Reader& r, CpuMode mode, Prefixes& p) {
  while (r.more()) {
    const uint8_t b = r.peek();
    if (IsLegacyPrefix(b)) {
      p.operand |= b == 0x66;
      p.address |= b == 0x67;
      p.rex = p.rexW = false;  // a REX before a legacy prefix is ignored
    } else if (mode == CpuMode::k64 && (b & 0xF0) == 0x40) {
      p.rex = true;
      p.rexW = (b & 0x08) != 0;
    } else {
      return true;
    }
    r.skip(1);
  }
  return false;
}

// After a VEX or EVEX prefix's map field: skips its `rest` bytes and reads
// the opcode of that map, which has no relative operands.
uint8_t ReadMapped(Reader& r, uint8_t map, size_t rest, Instruction& ins) {
  r.skip(rest);
  if (!r.more()) return U;
  ins.vex = true;
  ins.twoByte = true;
  ins.opcodeOffset = static_cast<uint8_t>(r.at());
  ins.opcode = r.next();
  if (map == 2) return M;
  if (map == 3) return M | I8;
  if (map != 1) return U;
  const uint8_t flags = kTwoByte[ins.opcode];
  return (flags & RZ) ? uint8_t(U) : flags;
}

// Reads the opcode (through 0x0F, the three-byte maps and VEX) and returns
// its table entry; U when undefined.
uint8_t ReadOpcode(Reader& r, CpuMode mode, const Prefixes& p, Instruction& ins) {
  const bool is64 = mode == CpuMode::k64;
  uint8_t op = r.next();
  // VEX: always in 64-bit mode; in 32-bit mode only where LES and LDS
  // would have a register operand, which they cannot.
  if ((op == 0xC4 || op == 0xC5) && r.more() && (is64 || (r.peek() & 0xC0) == 0xC0)) {
    if (p.operand || p.rex) return U;
    if (op == 0xC5) return ReadMapped(r, 1, 1, ins);
    return ReadMapped(r, r.next() & 0x1F, 1, ins);
  }
  if (op == 0x0F) {
    if (!r.more()) return U;
    ins.twoByte = true;
    op = r.next();
    if (op == 0x38 || op == 0x3A) {
      if (!r.more()) return U;
      ins.opcodeOffset = static_cast<uint8_t>(r.at());
      ins.opcode = r.next();
      return op == 0x38 ? M : M | I8;
    }
    ins.opcodeOffset = static_cast<uint8_t>(r.at() - 1);
    ins.opcode = op;
    return kTwoByte[op];
  }
  // EVEX: always in 64-bit mode; in 32-bit mode where BOUND would have a
  // register operand.
  if (op == 0x62 && r.more() && (is64 || (r.peek() & 0xC0) == 0xC0)) {
    if (p.operand || p.rex) return U;
    return ReadMapped(r, r.next() & 0x03, 2, ins);
  }
  ins.opcodeOffset = static_cast<uint8_t>(r.at() - 1);
  ins.opcode = op;
  const uint8_t flags = kOneByte[op];
  if (is64 && (flags & X)) return U;
  return flags & ~X;
}

// Reads ModRM, SIB and displacement; false when they run past 15 bytes.
bool ReadModRm(Reader& r, CpuMode mode, const Prefixes& p, Instruction& ins, uint8_t& reg) {
  if (!r.more()) return false;
  const uint8_t modrm = r.next();
  const uint8_t mod = modrm >> 6, rm = modrm & 7;
  reg = (modrm >> 3) & 7;
  // Moves to and from control and debug registers take a register whatever mod says.
  if (mod == 3 || (ins.twoByte && !ins.vex && ins.opcode >= 0x20 && ins.opcode <= 0x23))
    return true;
  uint8_t disp = 0;
  if (mode == CpuMode::k32 && p.address) {
    if (mod == 0 && rm == 6) disp = 2;
    if (mod == 1) disp = 1;
    if (mod == 2) disp = 2;
  } else {
    if (rm == 4) {
      if (!r.more()) return false;
      const uint8_t sib = r.next();
      if (mod == 0 && (sib & 7) == 5) disp = 4;
    }
    if (mod == 0 && rm == 5) {
      disp = 4;
      ins.ripRelative = mode == CpuMode::k64;
    }
    if (mod == 1) disp = 1;
    if (mod == 2) disp = 4;
  }
  ins.dispOffset = static_cast<uint8_t>(r.at());
  ins.dispSize = disp;
  r.skip(disp);
  return r.at() <= kMaxInstructionLength;
}

size_t ImmediateSize(uint8_t flags, CpuMode mode, const Prefixes& p, const Instruction& ins) {
  size_t n = 0;
  if (flags & I8) n += 1;
  if (flags & I16) n += 2;
  if (flags & IZ) {
    const bool moveImm64 =
        mode == CpuMode::k64 && p.rexW && !ins.twoByte && ins.opcode >= 0xB8 && ins.opcode <= 0xBF;
    n += moveImm64 ? 8 : (ins.operand16 ? 2 : 4);
  }
  if (!ins.twoByte && ins.opcode >= 0xA0 && ins.opcode <= 0xA3) {  // moffs: address-sized
    n += mode == CpuMode::k64 ? (p.address ? 4 : 8) : (p.address ? 2 : 4);
  }
  return n;
}

}  // namespace

Instruction Decode(const uint8_t* code, CpuMode mode) {
  Instruction ins;
  Reader r(code);
  Prefixes p;
  if (!ReadPrefixes(r, mode, p)) return {};
  uint8_t flags = ReadOpcode(r, mode, p, ins);
  if (flags & U) return {};
  ins.operand16 = p.operand && !p.rexW;
  if (flags & M) {
    uint8_t reg = 0;
    if (!ReadModRm(r, mode, p, ins, reg)) return {};
    const bool group3 = !ins.twoByte && (ins.opcode == 0xF6 || ins.opcode == 0xF7);
    if (group3 && reg <= 1) flags |= ins.opcode == 0xF6 ? I8 : IZ;  // TEST carries an immediate
  }
  r.skip(ImmediateSize(flags, mode, p, ins));
  if (flags & (R8 | RZ)) {
    ins.relOffset = static_cast<uint8_t>(r.at());
    ins.relSize = (flags & R8) ? 1 : (mode == CpuMode::k32 && p.operand ? 2 : 4);
    r.skip(ins.relSize);
  }
  if (r.at() > kMaxInstructionLength) return {};
  ins.length = static_cast<uint8_t>(r.at());
  return ins;
}

size_t InstructionLength(const void* code) {
  return code ? Decode(static_cast<const uint8_t*>(code)).length : 0;
}

bool IsMovable(const void* code, CpuMode mode) {
  if (!code) return false;
  const Instruction ins = Decode(static_cast<const uint8_t*>(code), mode);
  if (ins.length == 0) return false;
  if (ins.relSize == 0) return true;
  // Only a 32-bit displacement reaches as far from a trampoline as from home.
  return !ins.twoByte && (ins.opcode == 0xE8 || ins.opcode == 0xE9) && ins.relSize == 4;
}

}  // namespace dudivizo::support
