#include "support/function_hook.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/instruction_length.h"

namespace dudivizo::support {
namespace {

constexpr size_t kJumpSize = 5;       // 0xE9 and a 32-bit displacement
constexpr size_t kTrampolineAt = 32;  // within the code page; the stub comes first
constexpr bool k64 = kNativeMode == CpuMode::k64;
// The stub is jmp [slot]: 0xFF 0x25 and a 32-bit operand, the slot's
// distance from the stub's end in 64-bit mode, its address in 32-bit mode.
// The slot, which holds the stub's destination, lies in the page after the
// code page: that page is never executable, and writable only while
// Release swaps the destination, with one aligned store.
constexpr size_t kStubSize = 6;

struct Mapping {
  uintptr_t start = 0;
  uintptr_t end = 0;
  int prot = PROT_NONE;
};

size_t PageSize() { return static_cast<size_t>(::sysconf(_SC_PAGESIZE)); }

std::string ReadSelfMaps() {
  std::string text;
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
  ::close(fd);
  return text;
}

// The process's mappings in address order.
std::vector<Mapping> ReadMappings() {
  std::vector<Mapping> maps;
  const std::string text = ReadSelfMaps();
  for (size_t at = 0; at < text.size();) {
    const size_t eol = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, eol - at);
    at = eol + 1;
    char* rest = nullptr;
    Mapping m;
    m.start = std::strtoull(line.c_str(), &rest, 16);
    if (*rest != '-') continue;
    m.end = std::strtoull(rest + 1, &rest, 16);
    if (std::strlen(rest) < 4) continue;
    m.prot = (rest[1] == 'r' ? PROT_READ : 0) | (rest[2] == 'w' ? PROT_WRITE : 0) |
             (rest[3] == 'x' ? PROT_EXEC : 0);
    maps.push_back(m);
  }
  return maps;
}

const Mapping* MappingOf(const std::vector<Mapping>& maps, uintptr_t address) {
  for (const Mapping& m : maps)
    if (address >= m.start && address < m.end) return &m;
  return nullptr;
}

bool IsReadableCode(const std::vector<Mapping>& maps, const void* address) {
  const Mapping* m = MappingOf(maps, reinterpret_cast<uintptr_t>(address));
  return m && (m->prot & PROT_READ) && (m->prot & PROT_EXEC);
}

bool Fits32(int64_t value) { return value >= INT32_MIN && value <= INT32_MAX; }

void* MapAt(uintptr_t address, size_t size) {
  const int fixed = address ? MAP_FIXED_NOREPLACE : 0;
  void* block = ::mmap(reinterpret_cast<void*>(address), size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | fixed, -1, 0);
  if (block == MAP_FAILED) return nullptr;
  // Older kernels take the address as a hint only.
  if (address && reinterpret_cast<uintptr_t>(block) != address) {
    ::munmap(block, size);
    return nullptr;
  }
  return block;
}

// The hook's code page and its slot page, side by side and read-write.
size_t BlockSize() { return 2 * PageSize(); }

// A block where every byte lies within reach of a 32-bit displacement from
// every byte of the target's first instructions; null when no free place
// is. In 32-bit mode every address is within reach.
uint8_t* AllocateNear(uintptr_t target) {
  const size_t page = PageSize(), size = BlockSize();
  if (!k64) return static_cast<uint8_t*>(MapAt(0, size));
  const uintptr_t reach = (uintptr_t(1) << 31) - 4 * page;
  const uintptr_t low = target > reach ? target - reach : 0;
  const uintptr_t high = target + reach;
  std::vector<uintptr_t> candidates;
  uintptr_t gapStart = uintptr_t(1) << 20;  // well above the lowest address a mapping may take
  for (const Mapping& m : ReadMappings()) {
    if (m.start >= gapStart + size) {
      // The place in the gap nearest the target.
      const uintptr_t nearest =
          target < gapStart ? gapStart : std::min(target & ~(page - 1), m.start - size);
      if (nearest >= low && nearest + size <= high) candidates.push_back(nearest);
    }
    gapStart = std::max(gapStart, m.end);
  }
  auto distance = [target](uintptr_t a) { return a > target ? a - target : target - a; };
  std::sort(candidates.begin(), candidates.end(),
            [&](uintptr_t a, uintptr_t b) { return distance(a) < distance(b); });
  for (uintptr_t address : candidates)
    if (void* block = MapAt(address, size)) return static_cast<uint8_t*>(block);
  return nullptr;
}

void Free(void* block) { ::munmap(block, BlockSize()); }

// The slot of the stub at the start of a block's code page.
uintptr_t* SlotOf(const void* stub) {
  return reinterpret_cast<uintptr_t*>(static_cast<uint8_t*>(const_cast<void*>(stub)) + PageSize());
}

int32_t Read32(const uint8_t* at) {
  int32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

void Write32(uint8_t* at, int32_t value) { std::memcpy(at, &value, sizeof value); }

void WriteJump(uint8_t* at, const void* destination) {
  at[0] = 0xE9;
  const int64_t rel =
      reinterpret_cast<intptr_t>(destination) - reinterpret_cast<intptr_t>(at + kJumpSize);
  Write32(at + 1, static_cast<int32_t>(rel));
}

struct Moved {
  size_t offset;
  Instruction ins;
};

// The instructions that cover the first 5 bytes of `code`, a copy of the
// target's bytes of which `available` are real; false when one is
// undefined or cannot move, or a return comes first.
bool PlanMove(const uint8_t* code, size_t available, std::vector<Moved>& plan, size_t& n) {
  n = 0;
  while (n < kJumpSize) {
    const Instruction ins = Decode(code + n);
    if (ins.length == 0 || !IsMovable(code + n)) return false;
    const bool isReturn = !ins.twoByte && !ins.vex && (ins.opcode == 0xC3 || ins.opcode == 0xC2);
    if (isReturn) return false;  // the routine may end within the 5 bytes the jump needs
    plan.push_back({n, ins});
    n += ins.length;
  }
  return n <= available;
}

// The 32-bit position-independent code's helper: mov reg, [esp]; ret. It
// returns its own return address, which a move must keep.
bool IsPcThunk(const std::vector<Mapping>& maps, const uint8_t* routine, uint8_t& reg) {
  const Mapping* m = MappingOf(maps, reinterpret_cast<uintptr_t>(routine));
  if (!m || !(m->prot & PROT_READ) || reinterpret_cast<uintptr_t>(routine) + 4 > m->end)
    return false;
  if (routine[0] != 0x8B || (routine[1] & 0xC7) != 0x04 || routine[2] != 0x24 || routine[3] != 0xC3)
    return false;
  reg = (routine[1] >> 3) & 7;
  return true;
}

// Corrects the relative operands of one instruction copied from `from` to
// `to`; false when the corrected value does not fit.
bool Relocate(const std::vector<Mapping>& maps, const Moved& m, const uint8_t* from, uint8_t* to) {
  const Instruction& ins = m.ins;
  const int64_t shift = reinterpret_cast<intptr_t>(from) - reinterpret_cast<intptr_t>(to);
  if (ins.relSize == 4) {  // a call or jump: IsMovable allows no other
    const uint8_t* destination = from + ins.length + Read32(from + ins.relOffset);
    uint8_t reg = 0;
    if (!k64 && ins.opcode == 0xE8 && ins.length == 5 && IsPcThunk(maps, destination, reg)) {
      to[0] = static_cast<uint8_t>(0xB8 + reg);  // mov reg, the address the call returned to
      Write32(to + 1, static_cast<int32_t>(reinterpret_cast<intptr_t>(from + 5)));
      return true;
    }
    const int64_t rel = int64_t(Read32(from + ins.relOffset)) + shift;
    if (!Fits32(rel)) return false;
    Write32(to + ins.relOffset, static_cast<int32_t>(rel));
  }
  if (ins.ripRelative) {
    const int64_t disp = int64_t(Read32(from + ins.dispOffset)) + shift;
    if (!Fits32(disp)) return false;
    Write32(to + ins.dispOffset, static_cast<int32_t>(disp));
  }
  return true;
}

// The moved instructions and the jump back to target + n.
bool BuildTrampoline(const std::vector<Mapping>& maps, uint8_t* trampoline, const uint8_t* target,
                     const std::vector<Moved>& plan, size_t n) {
  std::memcpy(trampoline, target, n);
  for (const Moved& m : plan)
    if (!Relocate(maps, m, target + m.offset, trampoline + m.offset)) return false;
  WriteJump(trampoline + n, target + n);
  return true;
}

// jmp [slot], and the slot holding `destination`, in a block still writable.
void WriteStub(uint8_t* stub, const void* destination) {
  uintptr_t* slot = SlotOf(stub);
  *slot = reinterpret_cast<uintptr_t>(destination);
  stub[0] = 0xFF;
  stub[1] = 0x25;
  const intptr_t operand =
      k64 ? reinterpret_cast<intptr_t>(slot) - reinterpret_cast<intptr_t>(stub + kStubSize)
          : reinterpret_cast<intptr_t>(slot);
  Write32(stub + 2, static_cast<int32_t>(operand));
}

// Makes the block's code read-execute and its slot read-only; false when
// the system refuses code that was written at run time (a policy against
// writable-then-executable memory).
bool Seal(uint8_t* block) {
  const size_t page = PageSize();
  __builtin___clear_cache(reinterpret_cast<char*>(block), reinterpret_cast<char*>(block + page));
  return ::mprotect(block + page, page, PROT_READ) == 0 &&
         ::mprotect(block, page, PROT_READ | PROT_EXEC) == 0;
}

// Points the stub elsewhere with one aligned store, safe while threads run
// it; its page is writable for the store only.
void RedirectStub(const void* stub, const void* destination) {
  uintptr_t* slot = SlotOf(stub);
  void* page = slot;
  if (::mprotect(page, PageSize(), PROT_READ | PROT_WRITE) != 0) return;
  __atomic_store_n(slot, reinterpret_cast<uintptr_t>(destination), __ATOMIC_SEQ_CST);
  ::mprotect(page, PageSize(), PROT_READ);
}

// Writes into this process's own memory through the kernel, as a debugger
// does, leaving every page's protection as it is; whether all was written.
bool WriteOwnMemory(void* at, const void* bytes, size_t size) {
  const int fd = ::open("/proc/self/mem", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const off64_t offset = static_cast<off64_t>(reinterpret_cast<uintptr_t>(at));
  const bool written = ::pwrite64(fd, bytes, size, offset) == static_cast<ssize_t>(size);
  ::close(fd);
  return written;
}

// Writes the jump to the stub over the target's first 5 bytes through the
// kernel, so the target's page keeps its protection: it never becomes
// writable, and it never stops being executable, so a thread running other
// code of that page carries on (a thread entering the routine itself while
// the 5 bytes are written may see part of them: hooking is for a time when
// no other thread runs it). False, with the target as it was, when the
// kernel refuses the write.
bool PatchTarget(uint8_t* target, const uint8_t* stub) {
  uint8_t jump[kJumpSize] = {0xE9};
  Write32(jump + 1, static_cast<int32_t>(reinterpret_cast<intptr_t>(stub) -
                                         reinterpret_cast<intptr_t>(target + kJumpSize)));
  uint8_t original[kJumpSize];
  std::memcpy(original, target, kJumpSize);
  if (WriteOwnMemory(target, jump, kJumpSize)) return true;
  WriteOwnMemory(target, original, kJumpSize);  // a part that was written goes back
  return false;
}

}  // namespace

#if defined(__x86_64__)

uintptr_t CallEntry(const void* entry, const uintptr_t (&v)[12]) {
  if (!entry) return 0;
  using Routine = uintptr_t (*)(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                                uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t);
  const auto routine = reinterpret_cast<Routine>(const_cast<void*>(entry));
  return routine(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11]);
}

#elif defined(__i386__)

// Pushes the 12 values from the last, calls with ECX 0 and puts the stack
// pointer back from EBP, whoever removed the arguments.
extern "C" uintptr_t dudivizo_support_call_entry(const void* entry, const uintptr_t* values);
asm(R"(
  .text
  .p2align 4
  .globl dudivizo_support_call_entry
  .hidden dudivizo_support_call_entry
  .type dudivizo_support_call_entry, @function
dudivizo_support_call_entry:
  pushl %ebp
  movl %esp, %ebp
  pushl %esi
  movl 8(%ebp), %eax
  movl 12(%ebp), %esi
  andl $-16, %esp
  movl $12, %ecx
1:
  pushl -4(%esi,%ecx,4)
  decl %ecx
  jnz 1b
  call *%eax
  leal -4(%ebp), %esp
  popl %esi
  popl %ebp
  ret
  .size dudivizo_support_call_entry, .-dudivizo_support_call_entry
)");

uintptr_t CallEntry(const void* entry, const uintptr_t (&values)[12]) {
  return entry ? dudivizo_support_call_entry(entry, values) : 0;
}

#else
#error "the function hook engine knows x86 and x86-64 code only"
#endif

FunctionHook::~FunctionHook() {
  if (takeOutOnRelease) Release();
}

bool FunctionHook::HookByName(const char* module, const char* routine, void* replacementAddress) {
  void* address = nullptr;
  if (module && routine) {
    if (void* handle = ::dlopen(module, RTLD_LAZY | RTLD_NOLOAD)) {
      address = ::dlsym(handle, routine);
      ::dlclose(handle);
    }
  }
  return Hook(address, replacementAddress);
}

bool FunctionHook::Hook(void* targetAddress, void* replacementAddress) {
  if (stub || trampoline || !targetAddress || !replacementAddress) return false;
  const std::vector<Mapping> maps = ReadMappings();
  if (!IsReadableCode(maps, targetAddress) || !IsReadableCode(maps, replacementAddress))
    return false;
  auto* code = static_cast<uint8_t*>(targetAddress);
  const Mapping* home = MappingOf(maps, reinterpret_cast<uintptr_t>(code));
  // Decode from a copy, so a routine at the end of its mapping is never read past it.
  uint8_t copy[2 * kMaxInstructionLength + 8] = {};
  const size_t available =
      std::min(sizeof copy, size_t(home->end - reinterpret_cast<uintptr_t>(code)));
  std::memcpy(copy, code, available);
  std::vector<Moved> plan;
  size_t n = 0;
  if (!PlanMove(copy, available, plan, n)) return false;

  uint8_t* block = AllocateNear(reinterpret_cast<uintptr_t>(code));
  if (!block) return false;
  // Stub and trampoline are complete and executable before the target
  // leads there.
  WriteStub(block, replacementAddress);
  if (!BuildTrampoline(maps, block + kTrampolineAt, code, plan, n) || !Seal(block) ||
      !PatchTarget(code, block)) {
    Free(block);
    return false;
  }
  target = targetAddress;
  replacement = replacementAddress;
  stub = block;
  trampoline = block + kTrampolineAt;
  movedLength = static_cast<uint32_t>(n);
  return true;
}

void FunctionHook::Release() {
  if (!target) return;
  RedirectStub(stub, trampoline);
  target = replacement = stub = trampoline = nullptr;
}

}  // namespace dudivizo::support
