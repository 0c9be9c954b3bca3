// The hook engine on routines written into pages of the test's own, on
// the C library's pthread_create and, in 64-bit mode, on a routine of a
// library loaded by the test. Built for x86-64 and for 32-bit x86.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hooking/machine_code.h"
#include "support/function_hook.h"
#include "support/instruction_length.h"

namespace dudivizo::support {
namespace {

// Selects the 64-bit-only cases and the mode-specific opcode lists further down.
constexpr bool k64 = sizeof(void*) == 8;
const size_t kPage = static_cast<size_t>(::sysconf(_SC_PAGESIZE));

using Bytes = std::vector<uint8_t>;

// Pages of machine code written by the test.
class CodePage {
 public:
  // Maps the pages with PROT_WRITE added whatever `prot` says, so that Put can write code into
  // them. Seal later applies `prot` alone. The 0xCC fill makes every byte past a written routine a
  // known value.
  explicit CodePage(int prot = PROT_READ | PROT_WRITE | PROT_EXEC, size_t pages = 1)
      : size_(pages * kPage) {
    void* at = ::mmap(nullptr, size_, prot | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = at == MAP_FAILED ? nullptr : static_cast<uint8_t*>(at);
    if (base_) std::memset(base_, 0xCC, size_);
    prot_ = prot;
  }
  // A page placed by the test (MAP_FIXED over its own reservation).
  CodePage(uint8_t* at, int prot) : size_(kPage), prot_(prot) {
    // Maps exactly over `at` with `prot` as given, so the caller must pass a writable protection
    // before calling Put. Used over a Reservation so the page lands at a chosen distance from
    // memory the engine cannot use.
    void* got = ::mmap(at, size_, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    base_ = got == MAP_FAILED ? nullptr : static_cast<uint8_t*>(got);
    if (base_) std::memset(base_, 0xCC, size_);
  }
  ~CodePage() {
    if (base_) ::munmap(base_, size_);
  }
  CodePage(const CodePage&) = delete;
  CodePage& operator=(const CodePage&) = delete;

  // Copies without bounds checks, so offset plus size must stay within the mapped pages. Returns
  // the address the bytes now start at, which tests use as a routine's entry.
  uint8_t* Put(size_t offset, const Bytes& bytes) {
    std::memcpy(base_ + offset, bytes.data(), bytes.size());
    return base_ + offset;
  }
  // Takes PROT_WRITE away again when the page was not meant to have it.
  void Seal() { ::mprotect(base_, size_, prot_); }
  // Lets a test address page memory it did not write through Put, such as a data slot or a second
  // page.
  uint8_t* at(size_t offset) const { return base_ + offset; }

 private:
  size_t size_;
  // The protection the page is meant to have, which Seal restores after Put has written.
  int prot_ = 0;
  uint8_t* base_ = nullptr;
};

// Encodes a displacement in host byte order, which on x86 is the little-endian order the
// instructions expect. For example, Le32(59) gives 3B 00 00 00.
Bytes Le32(int32_t v) {
  Bytes b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

// Joins opcode bytes, encoded displacements and trailing code into one routine in the order given.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// True only when every pointer is null and nothing was moved. Refusal tests require this so a
// failed Hook leaves the object as a fresh one.
bool IsEmpty(const FunctionHook& h) {
  return !h.target && !h.replacement && !h.stub && !h.trampoline && h.movedLength == 0;
}

// The routine of the hot-patchable prologue mov edi,edi; push ebp; mov
// ebp,esp (in 64-bit mode the same bytes, harmless there): a - b.
#if defined(__x86_64__)
const Bytes kSubtract = {0x8B, 0xFF, 0x55, 0x8B, 0xEC, 0x89, 0xF8, 0x29, 0xF0, 0x5D, 0xC3};
#else
const Bytes kSubtract = {0x8B, 0xFF, 0x55, 0x8B, 0xEC, 0x8B, 0x45,
                         0x08, 0x2B, 0x45, 0x0C, 0x5D, 0xC3};
// The same, removing its two arguments (ret 8).
const Bytes kSubtractStdcall = {0x8B, 0xFF, 0x55, 0x8B, 0xEC, 0x8B, 0x45, 0x08,
                                0x2B, 0x45, 0x0C, 0x5D, 0xC2, 0x08, 0x00};
#endif

// The replacements reach CallThrough only through this pointer, so each test sets it to its own
// hook before the routine can be called.
FunctionHook* g_hook = nullptr;

// Makes a diverted call visible: 7 and 3 give CallThrough 4, and the caller sees 400.
int Subtract100(int a, int b) { return static_cast<int>(g_hook->CallThrough(a, b)) * 100; }
int Plus1000(int a) { return static_cast<int>(g_hook->CallThrough(a)) + 1000; }
// A replacement that returns -1, so any call that reaches it shows up in the result.
int Never(int, int) { return -1; }

using Binary = int (*)(int, int);
using Unary = int (*)(int);

// The prologue is 2+1+2 bytes, so five whole bytes go to the trampoline. The routine's first five
// bytes are then taken by the jump to the stub.
TEST(FunctionHook, TheHotPatchPrologueMovesExactlyFiveBytesAndReleaseRunsTheRoutineAgain) {
  CodePage page;
  uint8_t* target = page.Put(0, kSubtract);
  FunctionHook hook;
  g_hook = &hook;
  ASSERT_TRUE(hook.Hook(target, reinterpret_cast<void*>(&Subtract100)));

  EXPECT_EQ(hook.target, target);
  EXPECT_EQ(hook.movedLength, 5u);
  const auto* trampoline = static_cast<const uint8_t*>(hook.trampoline);
  EXPECT_EQ(Bytes(trampoline, trampoline + 5), Bytes(kSubtract.begin(), kSubtract.begin() + 5));
  EXPECT_EQ(trampoline[5], 0xE9);
  // The trampoline's jump back lands on the first byte that was not moved, so the rest of the
  // routine runs in place.
  EXPECT_EQ(JumpDestination(trampoline + 5), target + 5);
  EXPECT_EQ(target[0], 0xE9);
  // The path of a hooked call: routine entry, then the stub, then the stub's slot, then the
  // replacement.
  EXPECT_EQ(JumpDestination(target), hook.stub);
  EXPECT_EQ(StubDestination(hook.stub), reinterpret_cast<void*>(&Subtract100));
  EXPECT_EQ(Bytes(target + 5, target + kSubtract.size()),
            Bytes(kSubtract.begin() + 5, kSubtract.end()));

  // Calls the routine through its own address, which now leads to Subtract100 and back through the
  // trampoline.
  const auto call = reinterpret_cast<Binary>(target);
  EXPECT_EQ(call(7, 3), 400);
  EXPECT_EQ(static_cast<int>(hook.CallThrough(7, 3)), 4);
  // Surplus arguments passed to CallThrough do not change the result of a two-argument routine.
  EXPECT_EQ(static_cast<int>(hook.CallThrough(7, 3, 99, 98, 97, 96, 95, 94, 93, 92, 91, 90)), 4);

  void* stub = hook.stub;
  hook.Release();
  EXPECT_EQ(call(7, 3), 4);
  EXPECT_EQ(target[0], 0xE9);  // the jump stays; the stub now leads home
  EXPECT_EQ(JumpDestination(target), stub);
  // Release empties every pointer of the object, so CallThrough afterwards has nothing to call and
  // returns 0.
  EXPECT_TRUE(!hook.target && !hook.replacement && !hook.stub && !hook.trampoline);
  EXPECT_EQ(hook.CallThrough(7, 3), 0u);
}

TEST(FunctionHook, TakeOutOnReleaseReleasesWithTheObject) {
  CodePage page;
  uint8_t* target = page.Put(0, kSubtract);
  const auto call = reinterpret_cast<Binary>(target);
  {
    // With kTakeOutOnRelease the destructor releases the hook, so after the scope 9 and 4 reach
    // the routine again and give 5.
    FunctionHook hook(kTakeOutOnRelease);
    ASSERT_TRUE(hook.Hook(target, reinterpret_cast<void*>(&Never)));
    EXPECT_EQ(call(9, 4), -1);
  }
  EXPECT_EQ(call(9, 4), 5);
  {
    FunctionHook hook;  // without the flag the diversion outlives the object
    ASSERT_TRUE(hook.Hook(target, reinterpret_cast<void*>(&Never)));
  }
  // The unflagged hook was destroyed without Release, and calls still reach Never.
  EXPECT_EQ(call(9, 4), -1);
}

// The routine's page, the stub's and the trampoline's are read-execute and
// the page of the stub's destination read-only, while hooked and after
// release: nothing in the process is writable and executable.
TEST(FunctionHook, NoMemoryIsWritableAndExecutableWhileHookedOrAfterRelease) {
  // The page is written while writable and then sealed read-execute. Hook therefore has to write
  // to the routine itself and restore the protection afterwards.
  CodePage page(PROT_READ | PROT_EXEC);
  uint8_t* target = page.Put(0, kSubtract);
  page.Seal();
  FunctionHook hook;
  g_hook = &hook;
  ASSERT_TRUE(hook.Hook(target, reinterpret_cast<void*>(&Subtract100)));
  const void* stub = hook.stub;
  const void* trampoline = hook.trampoline;
  const auto expectCodeOnlyExecutable = [&](const char* when) {
    EXPECT_EQ(ProtectionOf(target), "r-x") << when;
    EXPECT_EQ(ProtectionOf(stub), "r-x") << when;
    EXPECT_EQ(ProtectionOf(trampoline), "r-x") << when;
    // The slot holding the replacement's address is checked separately, because it lives on its
    // own read-only page.
    EXPECT_EQ(ProtectionOf(StubSlot(stub)), "r--") << when;
    // Scans every mapping of the process, not only the hook's own pages.
    EXPECT_EQ(WritableAndExecutable("/proc/self/maps"), std::vector<std::string>{}) << when;
  };
  expectCodeOnlyExecutable("hooked");
  EXPECT_EQ(reinterpret_cast<Binary>(target)(7, 3), 400);
  hook.Release();
  expectCodeOnlyExecutable("released");
  EXPECT_EQ(reinterpret_cast<Binary>(target)(7, 3), 4);
}

#if defined(__i386__)
// A callee-cleans replacement, matching the callee-cleans routine it diverts.
__attribute__((stdcall)) int StdcallSubtract100(int a, int b) {
  return static_cast<int>(g_hook->CallThrough(a, b)) * 100;
}
using StdcallBinary = int(__attribute__((stdcall)) *)(int, int);

TEST(FunctionHook, CallThroughServesRoutinesThatRemoveTheirArgumentsAndThoseThatDoNot) {
  CodePage page;
  uint8_t* callerCleans = page.Put(0, kSubtract);
  uint8_t* calleeCleans = page.Put(64, kSubtractStdcall);
  FunctionHook hookA, hookB;
  // Each hook gets a replacement with the calling convention of its own routine.
  ASSERT_TRUE(hookA.Hook(callerCleans, reinterpret_cast<void*>(&Subtract100)));
  ASSERT_TRUE(hookB.Hook(calleeCleans, reinterpret_cast<void*>(&StdcallSubtract100)));
  for (int round = 0; round < 3; ++round) {  // a stack left off by 8 would show at once
    g_hook = &hookA;
    // Calculates (20 - 1) * 100 through the caller-cleans routine.
    EXPECT_EQ(reinterpret_cast<Binary>(callerCleans)(20, 1), 1900);
    // Passes two surplus arguments, which the caller-cleans routine ignores.
    EXPECT_EQ(static_cast<int>(hookA.CallThrough(20, 1, 5, 6)), 19);
    g_hook = &hookB;
    // Calculates (20 - 2) * 100 through the callee-cleans routine.
    EXPECT_EQ(reinterpret_cast<StdcallBinary>(calleeCleans)(20, 2), 1800);
    EXPECT_EQ(static_cast<int>(hookB.CallThrough(20, 2)), 18);
    // Even with three surplus arguments to a routine that removes only eight bytes, CallThrough
    // must leave the stack where it found it.
    EXPECT_EQ(static_cast<int>(hookB.CallThrough(20, 2, 7, 8, 9)), 18);
  }
}
#endif

TEST(FunctionHook, AMovedRelativeCallStillReachesItsDestination) {
  CodePage page;
  // call helper; add the argument; ret. The helper returns 40.
#if defined(__x86_64__)
  const Bytes rest = {0x01, 0xF8, 0xC3};  // add eax, edi
#else
  // In 32-bit mode the argument is on the stack above the return address.
  const Bytes rest = {0x03, 0x44, 0x24, 0x04, 0xC3};  // add eax, [esp+4]
#endif
  // The call is 5 bytes long and counts from its own end, so a displacement of 64 - 5 = 59 reaches
  // offset 64.
  uint8_t* target = page.Put(0, Cat({{0xE8}, Le32(64 - 5), rest}));
  uint8_t* helper = page.Put(64, {0xB8, 0x28, 0x00, 0x00, 0x00, 0xC3});
  FunctionHook hook;
  g_hook = &hook;
  ASSERT_TRUE(hook.Hook(target, reinterpret_cast<void*>(&Plus1000)));
  EXPECT_EQ(hook.movedLength, 5u);
  // The moved call keeps its opcode, but its displacement is recalculated from the trampoline's
  // address so that it still reaches the helper.
  EXPECT_EQ(static_cast<uint8_t*>(hook.trampoline)[0], 0xE8);
  EXPECT_EQ(JumpDestination(hook.trampoline), helper);
  // The call reaches Plus1000. CallThrough runs the moved call (40), jumps back to the add (40 + 2
  // = 42), and the replacement adds 1000.
  EXPECT_EQ(reinterpret_cast<Unary>(target)(2), 1042);
  EXPECT_EQ(static_cast<int>(hook.CallThrough(2)), 42);
}

// Code that must be refused, each followed by filler.
std::vector<std::pair<std::string, Bytes>> RefusedCode() {
  // Each case carries a name that goes into the failure message, so one loop can report which code
  // went wrong.
  std::vector<std::pair<std::string, Bytes>> cases = {
      {"return within 5 bytes", {0x31, 0xC0, 0xC3, 0x90, 0x90, 0x90}},
      {"ret imm16 first", {0xC2, 0x04, 0x00, 0x90, 0x90, 0x90}},
      {"rep ret", {0xF3, 0xC3, 0x90, 0x90, 0x90, 0x90}},
      {"short conditional jump", {0x74, 0x03, 0x90, 0x90, 0x90, 0x90, 0x90, 0xC3}},
      {"short jump at byte 1", {0x90, 0xEB, 0x02, 0x90, 0x90, 0x90}},
      {"loop", {0xE2, 0xFE, 0x90, 0x90, 0x90, 0x90}},
      {"jecxz", {0xE3, 0x00, 0x90, 0x90, 0x90, 0x90}},
      {"near conditional jump", {0x0F, 0x84, 0x00, 0x00, 0x00, 0x00, 0xC3}},
      {"prefixes only", Bytes(24, 0x66)},
      {"mixed prefixes only",
       {0xF0, 0xF2, 0xF3, 0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x66, 0x67, 0xF0, 0xF2, 0xF3, 0x26,
        0x2E, 0x66}},
  };
  const std::vector<Bytes> undefined = {
      {0xD6},       {0x0F, 0x04}, {0x0F, 0x0A}, {0x0F, 0x0C}, {0x0F, 0x0E}, {0x0F, 0x0F},
      {0x0F, 0x24}, {0x0F, 0x25}, {0x0F, 0x26}, {0x0F, 0x27}, {0x0F, 0x36}, {0x0F, 0x39},
      {0x0F, 0x3B}, {0x0F, 0x3C}, {0x0F, 0x3D}, {0x0F, 0x3E}, {0x0F, 0x3F}, {0x0F, 0x7A},
      {0x0F, 0x7B}, {0x0F, 0xA6}, {0x0F, 0xA7}, {0x0F, 0xFF}};
  // Each undefined opcode is followed by eight bytes of 0x90 filler, so the refusal cannot come
  // from running out of bytes.
  for (const Bytes& op : undefined) cases.push_back({"undefined", Cat({op, Bytes(8, 0x90)})});
  if (k64) {
    // Single-byte opcodes taken only in 64-bit mode; a 32-bit build does not include them.
    for (uint8_t op : {0x06, 0x07, 0x0E, 0x16, 0x17, 0x1E, 0x1F, 0x27, 0x2F, 0x37, 0x3F, 0x60, 0x61,
                       0x82, 0x9A, 0xCE, 0xD4, 0xD5, 0xEA})
      cases.push_back({"invalid in 64-bit mode", Cat({{op}, Bytes(8, 0x90)})});
  } else {
    // Only a 32-bit build adds this case.
    cases.push_back({"16-bit relative call", {0x66, 0xE8, 0x00, 0x00, 0x90, 0x90}});
  }
  return cases;
}

TEST(FunctionHook, RefusedCodeStaysUntouchedAndTheObjectEmpty) {
  // Each case gets a fresh page and a fresh object, so one refusal cannot affect the next.
  for (const auto& [what, code] : RefusedCode()) {
    CodePage page;
    uint8_t* target = page.Put(0, code);
    FunctionHook hook;
    EXPECT_FALSE(hook.Hook(target, reinterpret_cast<void*>(&Never))) << what;
    EXPECT_EQ(Bytes(target, target + code.size()), code) << what;
    EXPECT_TRUE(IsEmpty(hook)) << what;
  }
}

// A writable global array in the data section. It holds routine-shaped bytes but is not
// executable, and it must stay unchanged.
uint8_t g_notCode[32] = {0x8B, 0xFF, 0x55, 0x8B, 0xEC, 0x5D, 0xC3};

TEST(FunctionHook, AddressesThatAreNotReadableCodeAreRefused) {
  CodePage code;
  uint8_t* routine = code.Put(0, kSubtract);
  CodePage readOnly(PROT_READ);
  readOnly.Put(0, kSubtract);
  readOnly.Seal();
  CodePage executeOnly(PROT_EXEC);
  executeOnly.Put(0, kSubtract);
  executeOnly.Seal();
  std::vector<uint8_t> heap(kSubtract);
  // Mapping and then unmapping a page yields an address known to have nothing mapped at the time
  // of the test.
  void* unmapped = ::mmap(nullptr, kPage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ::munmap(unmapped, kPage);

  const std::vector<std::pair<const char*, void*>> targets = {
      {"null", nullptr},
      {"data", g_notCode},
      {"heap", heap.data()},
      {"read-only page", readOnly.at(0)},
      {"execute-only page", executeOnly.at(0)},
      {"unmapped", unmapped},
  };
  for (const auto& [what, target] : targets) {
    FunctionHook hook;
    EXPECT_FALSE(hook.Hook(target, reinterpret_cast<void*>(&Never))) << what;
    EXPECT_TRUE(IsEmpty(hook)) << what;
  }
  // The same bad addresses are tried as replacements, and the valid routine must then stay
  // unchanged.
  for (const auto& [what, replacement] : targets) {
    FunctionHook hook;
    EXPECT_FALSE(hook.Hook(routine, replacement)) << what;
    EXPECT_TRUE(IsEmpty(hook)) << what;
    EXPECT_EQ(Bytes(routine, routine + kSubtract.size()), kSubtract) << what;
  }
  EXPECT_EQ(Bytes(g_notCode, g_notCode + 7), (Bytes{0x8B, 0xFF, 0x55, 0x8B, 0xEC, 0x5D, 0xC3}));
}

TEST(FunctionHook, ARoutineAtTheEndOfItsMappingIsNeverReadPast) {
  // Maps two pages and then unmaps the second, so reading past the first page's end would fault.
  CodePage pages(PROT_READ | PROT_WRITE | PROT_EXEC, 2);
  ::munmap(pages.at(kPage), kPage);  // nothing mapped after the first page
  for (const Bytes& tail :
       {Bytes{0x8B, 0xFF, 0x55}, Bytes{0x90, 0x90, 0x90, 0x90}, Bytes(4, 0x66)}) {
    // Each tail ends exactly at the page end and is shorter than the five bytes a jump needs.
    // Decoding any further would mean reading the unmapped page.
    uint8_t* target = pages.Put(kPage - tail.size(), tail);
    FunctionHook hook;
    EXPECT_FALSE(hook.Hook(target, reinterpret_cast<void*>(&Never)));
    EXPECT_EQ(Bytes(target, target + tail.size()), tail);
  }
  ::mmap(pages.at(kPage), kPage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
}

TEST(FunctionHook, ASecondHookThroughOneObjectIsRefused) {
  CodePage page;
  uint8_t* first = page.Put(0, kSubtract);
  uint8_t* second = page.Put(64, kSubtract);
  FunctionHook hook;
  // After a successful Hook, the object's fields describe the first routine.
  ASSERT_TRUE(hook.Hook(first, reinterpret_cast<void*>(&Never)));
  void* stub = hook.stub;
  // A second Hook on the same object must leave both the second routine and the object's first
  // hook as they were.
  EXPECT_FALSE(hook.Hook(second, reinterpret_cast<void*>(&Never)));
  EXPECT_EQ(Bytes(second, second + kSubtract.size()), kSubtract);
  EXPECT_EQ(hook.target, first);
  EXPECT_EQ(hook.stub, stub);
  // The second routine still runs undiverted: 5 - 1 = 4.
  EXPECT_EQ(reinterpret_cast<Binary>(second)(5, 1), 4);
}

// Every first opcode byte, and every one after 0x0F, with zeros after it:
// hooked with the jump in place, or refused with nothing changed.
TEST(FunctionHook, AnyFirstOpcodeIsHookedOrRefusedCleanly) {
  // `map` 0 tries each single-byte opcode, and `map` 1 tries each opcode after 0x0F. The 20 zero
  // bytes after each keep decoding inside written memory.
  for (int map = 0; map < 2; ++map) {
    for (int op = 0; op < 256; ++op) {
      Bytes code = map ? Bytes{0x0F, uint8_t(op)} : Bytes{uint8_t(op)};
      code.resize(code.size() + 20, 0x00);
      CodePage page;
      uint8_t* target = page.Put(0, code);
      FunctionHook hook;
      if (hook.Hook(target, reinterpret_cast<void*>(&Never))) {
        EXPECT_EQ(target[0], 0xE9) << map << " " << op;
        // A successful hook always moves whole instructions covering at least the five bytes of
        // the jump.
        EXPECT_GE(hook.movedLength, 5u) << map << " " << op;
        EXPECT_LE(hook.movedLength, 5u + kMaxInstructionLength) << map << " " << op;
      } else {
        EXPECT_EQ(Bytes(target, target + code.size()), code) << map << " " << op;
        EXPECT_TRUE(IsEmpty(hook)) << map << " " << op;
      }
    }
  }
}

// Counts the calls that went through the replacement, so a test can tell diverted creations from
// undiverted ones.
int g_created = 0;
int CountingCreate(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*),
                   void* arg) {
  ++g_created;
  // Forwards all four arguments unchanged, so thread creation still works while it is counted.
  return static_cast<int>(g_hook->CallThrough(thread, attr, routine, arg));
}

// The thread returns its argument plus one, which shows that it actually ran.
void* NextAddress(void* p) { return static_cast<char*>(p) + 1; }

// Returns the new thread's result, or nullptr when pthread_create fails.
void* StartThread(void* arg) {
  pthread_t thread;
  if (pthread_create(&thread, nullptr, NextAddress, arg) != 0) return nullptr;
  void* result = nullptr;
  pthread_join(thread, &result);
  return result;
}

// In 32-bit mode pthread_create's first instructions include a call of the
// helper that returns its own return address (position-independent code):
// moved, it must still see the routine's address, not the trampoline's.
void HookPthreadCreateAndStartThreads() {
  // Runs in a separate process where Check ends the process with 1 on failure, so a broken
  // pthread_create does not break the other tests.
  FunctionHook hook;
  g_hook = &hook;
  // HookByName finds pthread_create in the already loaded C library.
  Check(hook.HookByName("libc.so.6", "pthread_create", reinterpret_cast<void*>(&CountingCreate)),
        "hooked by name");
  Check(WritableAndExecutable("/proc/self/maps").empty(), "nothing writable and executable");
  char base[2];
  // Passes only if the diverted pthread_create, after its moved instructions, still creates and
  // runs a thread.
  Check(StartThread(base) == base + 1, "the thread's result");
  // A sanitizer may create a thread of its own on the first creation.
  const int diverted = g_created;
  Check(diverted >= 1, "creation diverted");
  hook.Release();
  Check(StartThread(base) == base + 1, "the thread's result after release");
  // After Release no creation goes through CountingCreate, so the count taken before is unchanged.
  Check(g_created == diverted, "no longer diverted");
  Check(WritableAndExecutable("/proc/self/maps").empty(),
        "nothing writable and executable after release");
  // Ends with 0 at once, skipping destructors and exit handlers. EXPECT_EXIT sees 0 only if every
  // Check passed.
  std::_Exit(0);
}

TEST(FunctionHook, PthreadCreateHookedByNameStillCreatesThreads) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, not a fork
  // An empty message pattern accepts any stderr; only the exit code matters.
  EXPECT_EXIT(HookPthreadCreateAndStartThreads(), ::testing::ExitedWithCode(0), "");
}

// Under a policy that lets no written memory become executable no hook can
// be built: each is refused with its routine byte-identical (the C
// library's pthread_create too, whose page must never lose its execute
// right on the way), and the routines and threads run on.
void HookUnderDenyWriteExecute() {
  CodePage page(PROT_READ | PROT_EXEC);  // made before the policy forbids it
  uint8_t* routine = page.Put(0, kSubtract);
  page.Seal();
  // RTLD_NOLOAD yields a handle only if the library is already loaded, so looking up
  // pthread_create loads nothing new.
  void* libc = ::dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
  auto* pthreadCreate = static_cast<uint8_t*>(::dlsym(libc, "pthread_create"));
  // Both targets are found before the policy is applied, because they must stay readable and
  // executable afterwards.
  Check(DenyWriteExecute(), "the policy in force");
  const std::pair<uint8_t*, void*> hooks[] = {
      {routine, reinterpret_cast<void*>(&Never)},
      {pthreadCreate, reinterpret_cast<void*>(&CountingCreate)}};
  for (const auto& [target, replacement] : hooks) {
    // Takes a 32-byte snapshot, more than a jump and the moved instructions could change.
    const Bytes before(target, target + 32);
    FunctionHook hook;
    Check(!hook.Hook(target, replacement), "the hook refused");
    Check(Bytes(target, target + 32) == before, "the routine byte-identical");
    Check(IsEmpty(hook), "the object empty");
  }
  Check(reinterpret_cast<Binary>(routine)(7, 3) == 4, "the routine runs");
  char base[2];
  // Nothing was hooked, so threads start and the counter of this fresh process stays 0.
  Check(StartThread(base) == base + 1 && g_created == 0, "threads start undiverted");
  std::_Exit(0);
}

TEST(FunctionHook, UnderADenyWriteExecutePolicyEveryHookIsRefusedCleanly) {
  // Probes the kernel in a forked child, so this process never comes under the policy.
  if (!KernelCanDenyWriteExecute())
    GTEST_SKIP() << "this kernel has no memory-deny-write-execute policy (PR_SET_MDWE, Linux 6.3)";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The policy cannot be lifted, so it is applied only inside the separate death-test process.
  EXPECT_EXIT(HookUnderDenyWriteExecute(), ::testing::ExitedWithCode(0), "");
}

TEST(FunctionHook, AModuleNotLoadedIsNotLoadedToHookIt) {
  FunctionHook hook;
  // Both a module that is not loaded and an export that does not exist are refused, and the object
  // stays empty.
  EXPECT_FALSE(hook.HookByName("libdudivizo-not-there.so.1", "f", reinterpret_cast<void*>(&Never)));
  EXPECT_FALSE(
      hook.HookByName("libc.so.6", "dudivizo_no_such_export", reinterpret_cast<void*>(&Never)));
  EXPECT_TRUE(IsEmpty(hook));
#ifdef DUDIVIZO_HOOK_PROBE
  EXPECT_FALSE(hook.HookByName("libhook_probe.so", "ProbeScale", reinterpret_cast<void*>(&Never)));
  // HookByName must not have loaded the library while looking for the routine.
  EXPECT_EQ(::dlopen("libhook_probe.so", RTLD_LAZY | RTLD_NOLOAD), nullptr);
#endif
}

#if defined(__x86_64__)

// XOR with 1 separates the value the routine returns through CallThrough from the value a diverted
// call returns.
uint64_t Xor1() { return g_hook->CallThrough() ^ 1; }
using Nullary = uint64_t (*)();

TEST(FunctionHook, RipRelativeOperandsMoveWithTheirDisplacementCorrected) {
  // A value whose bytes all differ, so a load from the wrong address or a partial load shows.
  constexpr uint64_t kValue = 0x1122334455667788;
  struct Case {
    const char* what;
    Bytes code;  // at offset 0; the value at 128, a routine returning 42 at 192
    uint64_t expected;
  };
  CodePage page;
  std::memcpy(page.at(128), &kValue, 8);
  page.Put(192, {0xB8, 0x2A, 0x00, 0x00, 0x00, 0xC3});
  const uint64_t valueAddress = reinterpret_cast<uint64_t>(page.at(128));
  const uint64_t routineAddress = reinterpret_cast<uint64_t>(page.at(192));
  // RIP-relative operands count from the instruction's end. The 7-byte load uses 128 - 7 = 121 to
  // reach offset 128, and the 6-byte indirect jump uses 136 - 6 = 130 to reach the slot.
  const Case cases[] = {
      {"mov rax, [rip+d]", Cat({{0x48, 0x8B, 0x05}, Le32(128 - 7), {0xC3}}), kValue},
      {"lea rax, [rip+d]", Cat({{0x48, 0x8D, 0x05}, Le32(128 - 7), {0xC3}}), valueAddress},
      {"jmp [rip+d]", Cat({{0xFF, 0x25}, Le32(136 - 6)}), 42},
  };
  // The slot read by the indirect jump holds the address of the routine that returns 42.
  std::memcpy(page.at(136), &routineAddress, 8);
  for (const Case& c : cases) {
    uint8_t* target = page.Put(0, c.code);
    FunctionHook hook;
    g_hook = &hook;
    ASSERT_TRUE(hook.Hook(target, reinterpret_cast<void*>(&Xor1))) << c.what;
    // Everything before the final ret moves: 7 bytes for the loads and 6 for the jump.
    EXPECT_EQ(hook.movedLength, c.code.size() - (c.code.back() == 0xC3 ? 1 : 0)) << c.what;
    // The moved instruction's displacement is corrected, so from the trampoline it still reads
    // offset 128 or the slot.
    EXPECT_EQ(hook.CallThrough(), c.expected) << c.what;
    EXPECT_EQ(reinterpret_cast<Nullary>(target)(), c.expected ^ 1) << c.what;
    // Released before the next case writes its code over the same offset.
    hook.Release();
  }
}

// An address range reserved around a page of code, so that the only free
// memory within reach lies where the test wants it.
class Reservation {
 public:
  // An inaccessible mapping with no backing store. It only occupies address space, keeping the
  // engine from allocating there.
  explicit Reservation(size_t size) : size_(size) {
    void* at = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    base_ = at == MAP_FAILED ? nullptr : static_cast<uint8_t*>(at);
  }
  ~Reservation() {
    if (base_) ::munmap(base_, size_);
  }
  uint8_t* at(size_t offset) const { return base_ + offset; }
  bool ok() const { return base_ != nullptr; }

 private:
  size_t size_;
  uint8_t* base_;
};

constexpr size_t kGb = size_t(1) << 30;

// The page sits in the middle of 8 GB of reserved space, so nothing is free within a 32-bit
// displacement of it. The hook must be refused with the routine unchanged.
TEST(FunctionHook, NoFreeMemoryWithinTwoGigabytesRefusesTheHook) {
  Reservation all(8 * kGb);
  ASSERT_TRUE(all.ok());
  CodePage page(all.at(4 * kGb), PROT_READ | PROT_WRITE | PROT_EXEC);
  uint8_t* target = page.Put(0, kSubtract);
  FunctionHook hook;
  EXPECT_FALSE(hook.Hook(target, reinterpret_cast<void*>(&Never)));
  EXPECT_EQ(Bytes(target, target + kSubtract.size()), kSubtract);
  EXPECT_TRUE(IsEmpty(hook));
}

TEST(FunctionHook, ARelativeReferenceOutOfTheTrampolinesReachRefusesTheHook) {
  // Free memory only from 1.5 GB below the code on; the references point
  // almost 2 GB above it, out of reach from there.
  Reservation above(4 * kGb);
  ASSERT_TRUE(above.ok());
  // The page is 1.5 GB into a 4 GB reservation. Free memory can lie below it, while the 2.5 GB
  // above is taken.
  CodePage page(above.at(3 * kGb / 2), PROT_READ | PROT_WRITE | PROT_EXEC);
  // The value is 2^31 - 65536: just within reach of the code, but about 3.5 GB from a trampoline
  // placed 1.5 GB or more below it.
  const int32_t far = 0x7FFF0000;
  // A load whose displacement of 121 stays inside the page. It shows that the engine does find
  // room below.
  uint8_t* near = page.Put(0, Cat({{0x48, 0x8B, 0x05}, Le32(128 - 7), {0xC3}}));
  FunctionHook control;
  ASSERT_TRUE(control.Hook(near, reinterpret_cast<void*>(&Xor1)));  // there is room below
  const Bytes farLoad = Cat({{0x48, 0x8D, 0x05}, Le32(far), {0xC3}});
  const Bytes farJump = Cat({{0xE9}, Le32(far)});
  for (const Bytes& code : {farLoad, farJump}) {
    uint8_t* target = page.Put(256, code);
    FunctionHook hook;
    EXPECT_FALSE(hook.Hook(target, reinterpret_cast<void*>(&Xor1)));
    EXPECT_EQ(Bytes(target, target + code.size()), code);
    EXPECT_TRUE(IsEmpty(hook));
  }
}

// The endbr64 is 4 bytes, so it and the 1-byte push are moved together as exactly five.
TEST(FunctionHook, AnEndbr64PrologueMovesWhole) {
  CodePage page;
  // endbr64; push rbp; mov rbp, rsp; lea eax, [rdi+rsi]; pop rbp; ret
  const Bytes code = {0xF3, 0x0F, 0x1E, 0xFA, 0x55, 0x48, 0x89, 0xE5, 0x8D, 0x04, 0x37, 0x5D, 0xC3};
  uint8_t* target = page.Put(0, code);
  FunctionHook hook;
  g_hook = &hook;
  ASSERT_TRUE(hook.Hook(target, reinterpret_cast<void*>(&Subtract100)));
  EXPECT_EQ(hook.movedLength, 5u);
  // (7 + 3) * 100, since this routine adds its arguments.
  EXPECT_EQ(reinterpret_cast<Binary>(target)(7, 3), 1000);
  EXPECT_EQ(static_cast<int>(hook.CallThrough(7, 3)), 10);
}

#ifdef DUDIVIZO_HOOK_PROBE
// Adds 1 to the probe's own result, so the diverted call differs by exactly one.
int ProbeReplacement(int x) { return static_cast<int>(g_hook->CallThrough(x)) + 1; }

TEST(FunctionHook, ARoutineOfALoadedLibraryIsHookedByNameAndCalledThrough) {
  void* library = ::dlopen(DUDIVIZO_HOOK_PROBE, RTLD_NOW);
  ASSERT_NE(library, nullptr) << ::dlerror();
  const auto probe = reinterpret_cast<Unary>(::dlsym(library, "ProbeScale"));
  ASSERT_NE(probe, nullptr);
  // ProbeScale(5) is 5 * 3 + 7 = 22 while probeOffset keeps its value. It is recorded before
  // hooking as the result to compare against.
  const int plain = probe(5);
  FunctionHook hook;
  g_hook = &hook;
  ASSERT_TRUE(hook.HookByName("libhook_probe.so", "ProbeScale",
                              reinterpret_cast<void*>(&ProbeReplacement)));
  // HookByName resolves the same address that dlsym gives for the export.
  EXPECT_EQ(hook.target, reinterpret_cast<void*>(probe));
  // The diverted call gives 22 + 1 = 23, and CallThrough gives the unchanged 22.
  EXPECT_EQ(probe(5), plain + 1);
  EXPECT_EQ(static_cast<int>(hook.CallThrough(5)), plain);
  hook.Release();
  EXPECT_EQ(probe(5), plain);
}
#endif

#endif  // __x86_64__

}  // namespace
}  // namespace dudivizo::support
