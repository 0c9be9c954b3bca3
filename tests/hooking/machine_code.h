#pragma once
// Reading the jumps the hook engine writes, and failing a child process.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace dudivizo::support {

// Where the 5-byte jump (0xE9, 32-bit displacement) at `jump` leads.
inline const uint8_t* JumpDestination(const void* jump) {
  const auto* at = static_cast<const uint8_t*>(jump);
  int32_t rel;
  std::memcpy(&rel, at + 1, 4);
  return at + 5 + rel;
}

// Where a hook's stub sends its callers: a plain jump in 32-bit mode, a
// jump through the address it holds in 64-bit mode; null for anything else.
inline const void* StubDestination(const void* stub) {
  const auto* at = static_cast<const uint8_t*>(stub);
  if (sizeof(void*) == 4) return at[0] == 0xE9 ? JumpDestination(at) : nullptr;
  if (at[0] != 0xFF || at[1] != 0x25) return nullptr;
  int32_t rel;
  std::memcpy(&rel, at + 2, 4);
  const void* destination;
  std::memcpy(&destination, at + 6 + rel, sizeof destination);
  return destination;
}

// In a child process of a test: says what failed on stderr and exits with 1.
inline void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "failed: %s\n", what);
  std::_Exit(1);
}

}  // namespace dudivizo::support
