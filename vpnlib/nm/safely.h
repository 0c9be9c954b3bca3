#pragma once
// Entry points called from C (GLib callbacks, the exports) must not let a
// C++ exception unwind through C frames.

namespace dudivizo::vpnnm {

// Runs `work`; an exception it throws ends it and goes no further.
template <typename Work>
void Safely(Work&& work) noexcept {
  try {
    work();
  } catch (...) {
  }
}

}  // namespace dudivizo::vpnnm
