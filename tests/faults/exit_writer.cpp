// exit-writer RUN_DIR DATA_DIR VERSION: writes one version of the files the
// program writes as it ends, as the program writes them, and says so by a
// byte on descriptor 3 just before the first write. A test kills it at
// moments over its writing.

#include <unistd.h>

#include <cstdlib>

#include "faults/exit_files.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const char writing = 'w';
  if (::write(3, &writing, 1) != 1) return 2;
  dudivizo::faults::WriteExitFiles(argv[1], argv[2], std::atoi(argv[3]));
  return 0;
}
