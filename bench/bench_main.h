#pragma once
// A shared main for the benchmark programs. Besides Google Benchmark's own
// flags it takes --smoke (run only the smallest size, or the size named
// "smoke", once, to prove the benchmark still works) and prints, after the
// run, each benchmark's time as a ratio to its registered baseline. A
// benchmark that reports an error (SkipWithError, a missed target among
// them) makes the program's exit code 1.

#include <sys/types.h>

#include <string>

namespace dudivizo::bench {

// Reports the time of `name` (full benchmark name without the size) as a
// ratio to `baseline` at every size both ran at.
void CompareTo(const std::string& name, const std::string& baseline);

// Whether the program runs under --smoke: a benchmark shortens its waits.
bool Smoke();

// Resident memory of process `pid` in KiB (VmRSS), 0 when it cannot be read.
long ResidentKb(pid_t pid);

}  // namespace dudivizo::bench
