#pragma once
// Diverts the calls of one routine already loaded in the process to a
// replacement, by patching the routine's first five bytes into a jump to a
// small stub that jumps on to the replacement. The displaced instructions
// move to a trampoline that ends with a jump back into the routine, so the
// replacement can still run the routine's own code (CallThrough).
//
// Stub and trampoline lie within reach of a 32-bit jump from the routine.
// The stub jumps through an absolute address kept in the page after it, so
// the replacement may lie anywhere. No memory is ever writable and
// executable at once: stub and trampoline are written, then made
// read-execute; the address's page is never executable and is writable
// only while Release changes it; the routine's page keeps its protection
// while the kernel writes the jump into it. Hooking and release are meant
// for a time when no other thread runs the routine; the stub's destination
// alone changes atomically.

#include <cstdint>
#include <type_traits>

namespace dudivizo::support {

// For FunctionHook's constructor: releasing the object takes the
// replacement out of the routine's call path.
inline constexpr bool kTakeOutOnRelease = true;

// Calls the code at `entry` with the values as pointer-sized arguments, in
// this program's C calling convention, and returns its result register.
// In 32-bit mode ECX is 0 on entry and the stack pointer is restored after
// the call, so routines that remove their arguments work too. Up to 12
// values; values the routine does not take do no harm. Null: returns 0.
uintptr_t CallEntry(const void* entry, const uintptr_t (&values)[12]);

template <typename T>
uintptr_t AsWord(T value) {
  if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>) {
    return reinterpret_cast<uintptr_t>(value);
  } else {
    return static_cast<uintptr_t>(value);
  }
}

// CallEntry with the values given one by one.
template <typename... Args>
uintptr_t CallThrough(const void* entry, Args... args) {
  static_assert(sizeof...(Args) <= 12, "at most 12 values");
  uintptr_t values[12] = {AsWord(args)...};
  return CallEntry(entry, values);
}

class FunctionHook {
 public:
  explicit FunctionHook(bool takeOutOnRelease = false) : takeOutOnRelease(takeOutOnRelease) {}
  // Releases the hook when takeOutOnRelease is set; otherwise the routine
  // stays diverted.
  ~FunctionHook();
  FunctionHook(const FunctionHook&) = delete;
  FunctionHook& operator=(const FunctionHook&) = delete;

  // Hooks the export `routine` of `module`, a library already loaded in the
  // process (found by the name it was loaded under; nothing is loaded).
  // False when the module or export is missing or the hook is refused.
  bool HookByName(const char* module, const char* routine, void* replacement);

  // Diverts `target` to `replacement`. Refused (false; target untouched,
  // object unchanged) when the object already hooked something, either
  // address is null or not readable executable memory, the first
  // instructions cannot be moved or a return comes within 5 bytes, no
  // memory within reach of the target is free, the system refuses to make
  // written code executable, or the kernel refuses to write the jump.
  bool Hook(void* target, void* replacement);

  // Runs the hooked routine's own code with `args` (see CallEntry); 0
  // without calling anything when nothing is hooked.
  template <typename... Args>
  uintptr_t CallThrough(Args... args) const {
    return support::CallThrough(trampoline, args...);
  }

  // Makes the stub jump to the trampoline, so calls of the target run its
  // own code again, and empties the object. The target keeps its jump; stub
  // and trampoline stay allocated. Nothing when nothing is hooked.
  void Release();

  void* target = nullptr;  // null when nothing is hooked
  void* replacement = nullptr;
  bool takeOutOnRelease = false;
  void* stub = nullptr;        // jump to the replacement, through the page after it
  void* trampoline = nullptr;  // moved instructions, then a jump back
  uint32_t movedLength = 0;    // bytes moved from the target
};

}  // namespace dudivizo::support
