// The sanitizers' defaults for every fuzz target, so that a target run by
// hand stops at a report just as scripts/fuzz runs it.

extern "C" const char* __ubsan_default_options() {
  return "halt_on_error=1:print_stacktrace=1:suppressions=" DUDIVIZO_UBSAN_SUPPRESSIONS;
}

extern "C" const char* __asan_default_options() { return "detect_leaks=1"; }
