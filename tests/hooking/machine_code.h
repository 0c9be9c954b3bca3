#pragma once
// Reading the jumps the hook engine writes and the memory it leaves, and
// failing a child process.

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace dudivizo::support {

// Where the 5-byte jump (0xE9, 32-bit displacement) at `jump` leads.
inline const uint8_t* JumpDestination(const void* jump) {
  const auto* at = static_cast<const uint8_t*>(jump);
  int32_t rel;
  std::memcpy(&rel, at + 1, 4);
  return at + 5 + rel;
}

// Where a hook's stub keeps the address it jumps to: jmp [slot], whose
// operand is the slot's distance from the stub's end in 64-bit mode and its
// address in 32-bit mode; null for anything else.
inline const void* StubSlot(const void* stub) {
  const auto* at = static_cast<const uint8_t*>(stub);
  if (at[0] != 0xFF || at[1] != 0x25) return nullptr;
  int32_t operand;
  std::memcpy(&operand, at + 2, 4);
  if (sizeof(void*) == 4) return reinterpret_cast<const void*>(static_cast<uintptr_t>(operand));
  return at + 6 + operand;
}

// Where a hook's stub sends its callers; null when it is no stub.
inline const void* StubDestination(const void* stub) {
  const void* slot = StubSlot(stub);
  if (!slot) return nullptr;
  const void* destination;
  std::memcpy(&destination, slot, sizeof destination);
  return destination;
}

// The lines of a maps file (/proc/PID/maps) whose mapping is both writable
// and executable.
inline std::vector<std::string> WritableAndExecutable(const std::string& maps) {
  std::vector<std::string> found;
  std::ifstream file(maps);
  for (std::string line; std::getline(file, line);) {
    const size_t perms = line.find(' ') + 1;
    if (line.size() > perms + 3 && line[perms + 1] == 'w' && line[perms + 2] == 'x')
      found.push_back(line);
  }
  return found;
}

// The protection of the mapping holding `address` in this process ("r-x"),
// or "" where nothing is mapped.
inline std::string ProtectionOf(const void* address) {
  const auto at = reinterpret_cast<uintptr_t>(address);
  std::ifstream file("/proc/self/maps");
  for (std::string line; std::getline(file, line);) {
    const uintptr_t start = std::stoull(line, nullptr, 16);
    const uintptr_t end = std::stoull(line.substr(line.find('-') + 1), nullptr, 16);
    if (at >= start && at < end) return line.substr(line.find(' ') + 1, 3);
  }
  return "";
}

// Puts this process under the kernel's memory-deny-write-execute policy
// (Linux 6.3 and later; the constants in case the headers are older): no
// mapping may become executable that was not, nor writable and executable
// at once. It cannot be lifted and children inherit it. Whether it holds.
inline bool DenyWriteExecute() {
  constexpr int kSetMdwe = 65, kRefuseExecGain = 1;  // PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN
  return ::prctl(kSetMdwe, kRefuseExecGain, 0L, 0L, 0L) == 0;
}

// Whether this kernel has that policy, asked in a child process that ends at once.
inline bool KernelCanDenyWriteExecute() {
  const pid_t child = ::fork();
  if (child == 0) std::_Exit(DenyWriteExecute() ? 0 : 1);
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// In a child process of a test: says what failed on stderr and exits with 1.
inline void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "failed: %s\n", what);
  std::_Exit(1);
}

}  // namespace dudivizo::support
