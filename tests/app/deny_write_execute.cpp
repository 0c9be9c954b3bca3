// Runs a program under the kernel's memory-deny-write-execute policy, which
// its children inherit:
//
//   deny-write-execute PROGRAM [ARGUMENT...]
//
// Exits with 125 when the kernel refuses the policy, 127 when PROGRAM
// cannot be executed.

#include <unistd.h>

#include <cstdio>

#include "hooking/machine_code.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (!dudivizo::support::DenyWriteExecute()) {
    std::perror("PR_SET_MDWE");
    return 125;
  }
  ::execv(argv[1], argv + 1);
  std::perror(argv[1]);
  return 127;
}
