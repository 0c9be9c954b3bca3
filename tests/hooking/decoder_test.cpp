// The length decoder against instructions as this machine's own libraries
// hold them: the first instructions of exported routines of libc.so.6 and
// libstdc++.so.6 (x86-64 and i386, disassembled with objdump -d), plus the
// prefix, addressing and group rules that prologues rarely show.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/instruction_length.h"

namespace dudivizo::support {
namespace {

// Turns a hex string with one space between bytes into bytes: it reads two digits at every third
// character, so "41 57" (five characters) gives 0x41 at i = 0 and 0x57 at i = 3, then stops at i =
// 6; a trailing lone digit fails the i + 1 < size test and is dropped, and a non-hex pair makes
// std::stoi throw.
std::vector<uint8_t> Bytes(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 3)
    bytes.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  // Sixteen 0x90 bytes follow every case, more than the 15 an instruction may span, because Decode
  // and IsMovable are given only a pointer and no length.
  bytes.resize(bytes.size() + 16, 0x90);  // the decoder may look further than the instruction
  return bytes;
}

// One table row: the bytes, the length Decode must give and whether it must report a rip-relative
// operand; seenIn is used only to label failure messages.
struct Case {
  const char* hex;
  int length;
  // Every k32 row expects false, so in 32-bit mode the flag must stay unset even for the rows
  // labelled as absolute disp32 operands.
  bool ripRelative;
  const char* seenIn;  // the routine it starts, or the rule it shows
};

// clang-format off
const Case k64[] = {
  {"f3 0f 1e fa", 4, false, "endbr64: libstdc++ __cxa_throw_bad_array_length"},
  {"41 57", 2, false, "push %r15: libc pthread_create"},
  {"41 56", 2, false, "push %r14: libc pthread_create"},
  {"50", 1, false, "push %rax: libc abort"},
  {"49 89 cf", 3, false, "mov %rcx,%r15: libc __libc_start_main"},
  {"e9 e0 ff ff ff", 5, false, "jmp rel32: libc PLT"},
  {"ff 25 ec bf 1a 00", 6, true, "jmp *rip: libc PLT"},
  {"68 34 00 00 00", 5, false, "push imm32: libc PLT"},
  {"48 8b 3f", 3, false, "mov (%rdi),%rdi: libc __gconv_destroy_spec"},
  {"ba 05 00 00 00", 5, false, "mov $5,%edx: libc __dgettext"},
  {"31 c9", 2, false, "xor %ecx,%ecx: libc __assert"},
  {"48 8b 05 79 a7 1a 00", 7, true, "mov rip,%rax: libc __errno_location"},
  {"48 8b 46 68", 4, false, "mov 0x68(%rsi),%rax: libc __isblank_l"},
  {"48 83 ec 08", 4, false, "sub $8,%rsp: libc iconv_close"},
  {"48 8d 1d c8 da 1a 00", 7, true, "lea rip,%rbx: libc abort"},
  {"48 85 ff", 3, false, "test %rdi,%rdi: libc sigemptyset"},
  {"0f 05", 2, false, "syscall: libc kill"},
  {"81 fa 7f 01 00 00", 6, false, "cmp $imm32,%edx: libc tolower"},
  {"4c 8d 47 04", 4, false, "lea 4(%rdi),%r8: libc setstate_r"},
  {"0f 1f 80 00 00 00 00", 7, false, "nopl 0(%rax): libc wmemcpy"},
  {"48 89 74 24 08", 5, false, "mov %rsi,8(%rsp): libc bindtextdomain"},
  {"8b 87 c0 00 00 00", 6, false, "mov 0xc0(%rdi),%eax: libc __fbufsize"},
  {"e8 19 00 00 00", 5, false, "call rel32: libc abort"},
  {"64 48 8b 04 25 28 00 00 00", 9, false, "mov %fs:0x28,%rax: libc bsd_signal"},
  {"66 2e 0f 1f 84 00 00 00 00 00", 10, false, "cs nopw: libc __libc_init_first"},
  {"66 66 2e 0f 1f 84 00 00 00 00 00", 11, false, "data16 cs nopw: libc _IO_iter_end"},
  {"48 81 ec 48 01 00 00", 7, false, "sub $imm32,%rsp: libc bsd_signal"},
  {"64 48 8b 10", 4, false, "mov %fs:(%rax),%rdx: libc localeconv"},
  {"48 63 ff", 3, false, "movslq %edi,%rdi: libc isalnum"},
  {"ff 60 10", 3, false, "jmp *0x10(%rax): libstdc++ time_get"},
  {"80 3d 11 e3 19 00 00", 7, true, "cmpb $0,rip: libc __sigsuspend"},
  {"48 b8 00 00 00 00 00 00 f0 7f", 10, false, "movabs $imm64,%rax: libc __isinf"},
  {"44 0f be c1", 4, false, "movsbl %cl,%r8d: libstdc++ basic_string"},
  {"66 0f 1f 84 00 00 00 00 00", 9, false, "nopw: libc _setjmp"},
  {"66 90", 2, false, "xchg %ax,%ax: libc PLT padding"},
  {"f6 47 74 80", 4, false, "testb $imm8,0x74(%rdi): libc _IO_feof"},
  {"66 0f ef c0", 4, false, "pxor %xmm0,%xmm0: libc pthread_attr_init"},
  {"41 b8 05 00 00 00", 6, false, "mov $5,%r8d: libc dngettext"},
  {"40 0f b6 f7", 4, false, "movzbl %dil,%esi: libc putchar_unlocked"},
  {"66 48 0f 7e c2", 5, false, "movq %xmm0,%rdx: libc __isinf"},
  {"48 c7 46 10 02 00 00 00", 8, false, "movq $2,0x10(%rsi): libc xdr_callhdr"},
  {"48 c7 c1 ff ff ff ff", 7, false, "mov $-1,%rcx: libc wcrtomb"},
  {"6a 01", 2, false, "push $1: libc re_match"},
  {"64 c7 00 26 00 00 00", 7, false, "movl $0x26,%fs:(%rax): libc sigreturn"},
  {"48 83 3d 40 8a 10 00 00", 8, true, "cmpq $0,rip: libc endgrent"},
  {"f3 0f 6f 40 38", 5, false, "movdqu 0x38(%rax),%xmm0: libc _IO_switch_to_main_wget_area"},
  {"0f 11 07", 3, false, "movups %xmm0,(%rdi): libc pthread_cond_init"},
  {"25 80 00 00 00", 5, false, "and $imm32,%eax: libc __signbit"},
  {"a8 10", 2, false, "test $0x10,%al: libc _IO_file_underflow"},
  {"f7 c6 ff fe ff ff", 6, false, "test $imm32,%esi: libc fts_children"},
  {"f7 d7", 2, false, "not %edi: libc clock_getcpuclockid"},
  {"48 f7 fe", 3, false, "idiv %rsi: libc ldiv"},
  {"f7 07 00 20 00 00", 6, false, "testl $imm32,(%rdi): libc fileno"},
  {"48 c7 05 15 09 15 00 00 00 00 00", 11, true, "movq $0,rip: libc _IO_list_resetlock"},
  {"f0 0f b1 0f", 4, false, "lock cmpxchg: libc pthread_spin_trylock"},
  {"f0 48 0f b1 15 10 f4 05 00", 9, true, "lock cmpxchg rip: libc __libc_freeres"},
  {"66 48 8d 3d 30 05 14 00", 8, true, "data16 lea rip: libstdc++ __once_proxy"},
  {"4c 8d 04 8d 00 00 00 00", 8, false, "lea 0(,%rcx,4),%r8: libstdc++ basic_string"},
  {"48 0f ba f2 3f", 5, false, "btr $0x3f,%rdx: libc __isnan"},
  {"69 17 6d 4e c6 41", 6, false, "imul $imm32,(%rdi),%edx: libc rand_r"},
  {"db 6c 24 18", 4, false, "fldt 0x18(%rsp): libc copysignl"},
  {"d9 05 92 93 14 00", 6, true, "flds rip: libc printf_size"},
  {"f3 0f 10 15 b8 48 16 00", 8, true, "movss rip,%xmm2: libc copysignf"},
  {"c6 47 08 00", 4, false, "movb $0,8(%rdi): libstdc++ __basic_file"},
  {"0f 84 44 01 00 00", 6, false, "je rel32: libc srandom_r"},
  {"74 1a", 2, false, "je rel8: libc iconv_close"},
  {"c3", 1, false, "ret: libc __libc_init_first"},
  {"c5 f8 77", 3, false, "vzeroupper: libc string routines"},
  {"c5 fe 6f 06", 4, false, "vmovdqu (%rsi),%ymm0: libc string routines"},
  {"c4 e2 7d 78 c0", 5, false, "vpbroadcastb %xmm0,%ymm0: libc string routines"},
  {"66 0f 3a 0f da 0f", 6, false, "palignr $0xf: libc string routines (0x0F 0x3A map, imm8)"},
  {"66 0f 38 00 c2", 5, false, "pshufb: libc string routines (0x0F 0x38 map)"},
  {"62 f1 7f c9 6f 0f", 6, false, "vmovdqu8 (%rdi),%zmm1{%k1}{z}: libc string routines (EVEX)"},
  {"62 f2 7d 48 78 18", 6, false, "vpbroadcastb (%rax),%zmm3: libc string routines (EVEX)"},
  {"c4 e2 a0 f5 da", 5, false, "bzhi: libc string routines (VEX 0x0F 0x38)"},
  {"a1 88 77 66 55 44 33 22 11", 9, false, "mov moffs64,%eax"},
  {"67 a1 44 33 22 11", 6, false, "mov moffs32 after 0x67"},
  {"48 a3 88 77 66 55 44 33 22 11", 10, false, "mov %rax,moffs64"},
  {"66 b8 34 12", 4, false, "mov $imm16,%ax"},
  {"48 66 b8 34 12", 5, false, "a REX before a legacy prefix is ignored"},
  {"66 48 b8 88 77 66 55 44 33 22 11", 11, false, "REX.W wins over 0x66"},
  {"67 8b 05 00 00 00 00", 7, true, "0x67: 32-bit addressing, still rip-relative"},
  {"0f 20 c0", 3, false, "mov %cr0,%rax"},
};

// The 32-bit table, decoded with CpuMode::k32: here 0x40 is a whole one-byte instruction, whereas
// 0x48 is treated as a prefix in 64-bit mode (the rex case below), and several rows use 0x66 and
// 0x67 to shrink immediates, relative operands and addressing to 16 bits.
const Case k32[] = {
  {"55", 1, false, "push %ebp: libc pthread_create"},
  {"57", 1, false, "push %edi: libc pthread_create"},
  {"f3 0f 1e fb", 4, false, "endbr32: libstdc++ __cxa_throw_bad_array_length"},
  {"e8 25 00 00 00", 5, false, "call rel32: libc abort"},
  {"8b 54 24 0c", 4, false, "mov 0xc(%esp),%edx: libc __divdi3"},
  {"e9 e0 ff ff ff", 5, false, "jmp rel32: libc PLT"},
  {"68 00 00 00 00", 5, false, "push $imm32: libc PLT"},
  {"ff a3 08 00 00 00", 6, false, "jmp *8(%ebx): libc PLT"},
  {"89 e5", 2, false, "mov %esp,%ebp: libc __gconv_open"},
  {"83 ec 0c", 3, false, "sub $0xc,%esp: libc abort"},
  {"05 1f 9b 1f 00", 5, false, "add $imm32,%eax: libc gnu_get_libc_release"},
  {"81 c5 71 ae 1f 00", 6, false, "add $imm32,%ebp: libc abort"},
  {"ba 00 00 f0 7f", 5, false, "mov $imm32,%edx: libc __isnan"},
  {"31 c0", 2, false, "xor %eax,%eax: libc isascii"},
  {"ff 74 24 1c", 4, false, "push 0x1c(%esp): libc __assert"},
  {"6a 00", 2, false, "push $0: libc __assert"},
  {"8b 80 d0 fe ff ff", 6, false, "mov -0x130(%eax),%eax: libc __errno_location"},
  {"65 a1 14 00 00 00", 6, false, "mov %gs:0x14,%eax (moffs32): libc __umoddi3"},
  {"8d b4 26 00 00 00 00", 7, false, "lea 0(%esi,%eiz,1),%esi: libc _IO_iter_end"},
  {"65 8b 15 14 00 00 00", 7, false, "mov %gs:0x14,%edx (absolute disp32): libc sigstack"},
  {"c7 00 00 00 00 00", 6, false, "movl $0,(%eax): libc pthread_cond_init"},
  {"f6 40 14 05", 4, false, "testb $5,0x14(%eax): libstdc++ basic_ios"},
  {"65 ff 15 10 00 00 00", 7, false, "call *%gs:0x10: libc thrd_yield"},
  {"c2 04 00", 3, false, "ret $4: libstdc++ get_allocator"},
  {"83 7c 24 04 7f", 5, false, "cmpl $0x7f,4(%esp): libc isascii"},
  {"c7 80 ac 19 00 00 00 00 00 00", 10, false, "movl $0,0x19ac(%eax): libc _IO_list_resetlock"},
  {"0f b6 44 24 08", 5, false, "movzbl 8(%esp),%eax: libc __memset_cc"},
  {"3d 01 f0 ff ff", 5, false, "cmp $imm32,%eax: libc setsid"},
  {"40", 1, false, "inc %eax: libc __finitel (no REX in 32-bit mode)"},
  {"df 6c 24 10", 4, false, "fildll 0x10(%esp): libc __difftime64"},
  {"8b ff", 2, false, "mov %edi,%edi: the hot-patch prologue"},
  {"8b ec", 2, false, "mov %esp,%ebp: the hot-patch prologue"},
  {"66 b8 34 12", 4, false, "0x66: 16-bit immediate"},
  {"66 e8 34 12", 4, false, "0x66: 16-bit relative call"},
  {"66 0f 84 34 12", 5, false, "0x66: 16-bit conditional jump"},
  {"67 a1 34 12", 4, false, "0x67: 16-bit moffs"},
  {"67 8b 46 02", 4, false, "0x67: [bp+disp8]"},
  {"67 8b 06 34 12", 5, false, "0x67: [disp16]"},
  {"67 8b 86 34 12", 5, false, "0x67: [bp+disp16]"},
  {"67 8b 04", 3, false, "0x67: [si], no SIB in 16-bit addressing"},
  {"8b 04 25 78 56 34 12", 7, false, "SIB without base: disp32"},
  {"f6 c1 01", 3, false, "test $1,%cl: 0xF6 /0 imm8"},
  {"f6 c9 01", 3, false, "0xF6 /1 imm8"},
  {"f6 d1", 2, false, "not %cl: 0xF6 /2 no immediate"},
  {"f7 c1 01 00 00 00", 6, false, "test $1,%ecx: 0xF7 /0 imm32"},
  {"66 f7 c1 01 00", 5, false, "test $1,%cx: 0xF7 /0 imm16"},
  {"f7 d9", 2, false, "neg %ecx: 0xF7 /3 no immediate"},
  {"c8 10 00 00", 4, false, "enter $16,$0"},
  {"9a 78 56 34 12 08 00", 7, false, "lcall ptr16:32"},
  {"ea 78 56 34 12 08 00", 7, false, "ljmp ptr16:32"},
  {"06", 1, false, "push %es"},
  {"60", 1, false, "pusha"},
  {"62 04 24", 3, false, "bound"},
  {"c4 06", 2, false, "les (%esi),%eax"},
  {"c5 f8 77", 3, false, "vzeroupper: VEX where LDS cannot be"},
  {"d4 0a", 2, false, "aam"},
  {"a1 78 56 34 12", 5, false, "mov moffs32,%eax"},
};
// clang-format on

void ExpectTable(const Case* begin, const Case* end, CpuMode mode) {
  // Checks every row between begin and end in one mode; EXPECT_EQ is non-fatal, so a wrong row is
  // reported and the loop goes on, and each message carries the row's hex and seenIn label to find
  // it in the table.
  for (const Case* c = begin; c != end; ++c) {
    const std::vector<uint8_t> bytes = Bytes(c->hex);
    const Instruction ins = Decode(bytes.data(), mode);
    EXPECT_EQ(ins.length, c->length) << c->hex << " (" << c->seenIn << ")";
    EXPECT_EQ(ins.ripRelative, c->ripRelative) << c->hex << " (" << c->seenIn << ")";
  }
}

// Each k64 row must decode to its listed length and rip-relative flag in 64-bit mode.
TEST(Decoder, PrologueInstructionsOf64BitLibraries) {
  ExpectTable(std::begin(k64), std::end(k64), CpuMode::k64);
}

// Rows shared with k64, such as "e9 e0 ff ff ff" and "c5 f8 77", expect the same length here as
// there.
TEST(Decoder, PrologueInstructionsOf32BitLibraries) {
  ExpectTable(std::begin(k32), std::end(k32), CpuMode::k32);
}

// relOffset and relSize place a branch's relative operand inside the instruction, counted from its
// first byte with prefixes included: "3e e9 01 02 03 04" has one prefix and one opcode byte before
// the operand, giving offset 2 and size 4, while in 32-bit mode the 0x66 of "66 e8 01 02" leaves a
// 2-byte operand at offset 2.
TEST(Decoder, RelativeOperandsAreLocated) {
  struct Rel {
    const char* hex;
    CpuMode mode;
    int relOffset, relSize;
  };
  const Rel cases[] = {
      {"e8 01 02 03 04", CpuMode::k64, 1, 4},
      {"3e e9 01 02 03 04", CpuMode::k64, 2, 4},
      {"0f 85 01 02 03 04", CpuMode::k64, 2, 4},
      {"66 e8 01 02", CpuMode::k32, 2, 2},
      {"eb 05", CpuMode::k32, 1, 1},
      {"e3 05", CpuMode::k32, 1, 1},
  };
  for (const Rel& c : cases) {
    const std::vector<uint8_t> bytes = Bytes(c.hex);
    const Instruction ins = Decode(bytes.data(), c.mode);
    EXPECT_EQ(ins.relOffset, c.relOffset) << c.hex;
    EXPECT_EQ(ins.relSize, c.relSize) << c.hex;
  }
  // The rip-relative displacement is located the same way: three bytes precede it, so 11 22 33 44
  // start at offset 3 and span 4.
  const std::vector<uint8_t> rip = Bytes("48 8b 05 11 22 33 44");
  EXPECT_EQ(Decode(rip.data(), CpuMode::k64).dispOffset, 3);
  EXPECT_EQ(Decode(rip.data(), CpuMode::k64).dispSize, 4);
}

// The opcodes the IA-32 and Intel 64 maps leave undefined, and those
// 64-bit mode no longer has.
const char* const kUndefinedBoth[] = {
    "d6",    "0f 04", "0f 0a", "0f 0c", "0f 0e", "0f 0f", "0f 24", "0f 25",
    "0f 26", "0f 27", "0f 36", "0f 39", "0f 3b", "0f 3c", "0f 3d", "0f 3e",
    "0f 3f", "0f 7a", "0f 7b", "0f a6", "0f a7", "0f ff",
};
// Opcodes that must still decode in 32-bit mode yet give length 0 in 64-bit mode; the test below
// checks both sides.
const char* const kUndefined64[] = {"06", "07", "0e", "16", "17", "1e", "1f", "27", "2f", "37",
                                    "3f", "60", "61", "82", "9a", "ce", "d4", "d5", "ea"};

// Length 0 is how Decode reports input it cannot accept, here an opcode with no meaning and below
// prefix-only or over-long input; each kUndefinedBoth entry must be refused in both modes.
TEST(Decoder, UndefinedOpcodesHaveNoLength) {
  for (const char* hex : kUndefinedBoth) {
    for (CpuMode mode : {CpuMode::k32, CpuMode::k64}) {
      const std::vector<uint8_t> bytes = Bytes(std::string(hex) + " c0");
      EXPECT_EQ(Decode(bytes.data(), mode).length, 0) << hex;
    }
  }
  for (const char* hex : kUndefined64) {
    const std::vector<uint8_t> bytes = Bytes(std::string(hex) + " c0 00 00 00 00 00");
    EXPECT_EQ(Decode(bytes.data(), CpuMode::k64).length, 0) << hex;
    // In 32-bit mode only a positive length is required, not a particular one, since these entries
    // carry no expected length.
    EXPECT_GT(Decode(bytes.data(), CpuMode::k32).length, 0) << hex;
  }
}

TEST(Decoder, NothingButPrefixesOrMoreThan15BytesHasNoLength) {
  // Built without Bytes, so no opcode byte follows anywhere: all 32 bytes are 0x66 and the
  // expected length is 0.
  const std::vector<uint8_t> prefixes(32, 0x66);
  // Sixteen legacy prefixes with padding after them: even taking the first 0x90 as the opcode, the
  // instruction would be 17 bytes, over the 15-byte limit.
  const std::vector<uint8_t> mixed = Bytes("f0 f2 f3 26 2e 36 3e 64 65 66 67 f0 f2 f3 26 2e");
  // Sixteen 0x48 bytes, checked only in 64-bit mode, where they count as prefixes and exceed the
  // limit like the legacy ones; in 32-bit mode 0x48 is not a prefix.
  const std::vector<uint8_t> rex = Bytes("48 48 48 48 48 48 48 48 48 48 48 48 48 48 48 48");
  // 14 prefixes and a 2-byte instruction: 16 bytes.
  const std::vector<uint8_t> tooLong = Bytes("66 66 66 66 66 66 66 66 66 66 66 66 66 66 89 c0");
  // 14 prefixes and a 1-byte instruction: exactly 15.
  const std::vector<uint8_t> longest = Bytes("66 66 66 66 66 66 66 66 66 66 66 66 66 66 90");
  for (CpuMode mode : {CpuMode::k32, CpuMode::k64}) {
    EXPECT_EQ(Decode(prefixes.data(), mode).length, 0);
    EXPECT_EQ(Decode(mixed.data(), mode).length, 0);
    EXPECT_EQ(Decode(tooLong.data(), mode).length, 0);
    // The limit is inclusive: 15 bytes decode, 16 give 0, and both modes agree.
    EXPECT_EQ(Decode(longest.data(), mode).length, 15);
  }
  EXPECT_EQ(Decode(rex.data(), CpuMode::k64).length, 0);
  // InstructionLength, called with no mode argument, must return 0 for a null pointer rather than
  // read it.
  EXPECT_EQ(InstructionLength(nullptr), 0u);
}

// Refused: the two-byte 74, 7f, e0 to e3 and eb forms (also behind a 3e prefix), the 0f 80 and 0f
// 8f forms, the 66-prefixed call and the undefined d6; allowed: e8 and e9 with four-byte operands,
// a rip-relative load and two plain instructions.
TEST(Decoder, WhatMayMove) {
  struct Move {
    const char* hex;
    CpuMode mode;
    bool movable;
  };
  const Move cases[] = {
      {"74 05", CpuMode::k32, false},
      {"7f 05", CpuMode::k64, false},
      {"e0 05", CpuMode::k32, false},
      {"e1 05", CpuMode::k32, false},
      {"e2 05", CpuMode::k64, false},
      {"e3 05", CpuMode::k32, false},
      {"eb 05", CpuMode::k64, false},
      {"0f 80 01 00 00 00", CpuMode::k32, false},
      {"0f 8f 01 00 00 00", CpuMode::k64, false},
      {"3e 74 05", CpuMode::k64, false},
      {"66 e8 01 02", CpuMode::k32, false},
      {"d6", CpuMode::k32, false},
      {"e8 01 02 03 04", CpuMode::k32, true},
      {"e9 01 02 03 04", CpuMode::k64, true},
      {"48 8b 05 01 02 03 04", CpuMode::k64, true},
      {"8b ff", CpuMode::k32, true},
      {"c3", CpuMode::k32, true},
  };
  for (const Move& c : cases) {
    const std::vector<uint8_t> bytes = Bytes(c.hex);
    EXPECT_EQ(IsMovable(bytes.data(), c.mode), c.movable) << c.hex;
  }
  // A null pointer must give false; the call passes no mode, so IsMovable supplies one by default.
  EXPECT_FALSE(IsMovable(nullptr));
}

}  // namespace
}  // namespace dudivizo::support
