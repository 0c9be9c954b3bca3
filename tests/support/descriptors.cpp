/*
 * Runs the process out of descriptors for a scope. It finds the highest open descriptor through
 * /proc/self/fd and lowers the soft RLIMIT_NOFILE to 16 above it, never raising it. It then opens
 * /dev/null until open fails, which fills every free number. The destructor closes the fillers and
 * restores the old limit, and ok() is true only when filling stopped on EMFILE.
 */
#include "support/descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace dudivizo::testing {
namespace {

// Free numbers left above the highest open one: few, so filling is quick.
constexpr int kHeadroom = 16;

int HighestOpenDescriptor() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int highest = -1;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    // The directory stream's own descriptor is skipped, since it closes right after the scan.
    if (fd != ::dirfd(dir) && fd > highest) highest = fd;
  }
  ::closedir(dir);
  return highest;
}

}  // namespace

NoFreeDescriptors::NoFreeDescriptors() {
  const int highest = HighestOpenDescriptor();
  if (highest < 0 || ::getrlimit(RLIMIT_NOFILE, &old_) != 0) return;
  rlimit changed = old_;
  // For example, a highest descriptor of 9 gives a limit of 26, so numbers 0 to 25 can be opened.
  changed.rlim_cur = static_cast<rlim_t>(highest + 1 + kHeadroom);
  if (changed.rlim_cur > old_.rlim_cur) changed.rlim_cur = old_.rlim_cur;
  limited_ = ::setrlimit(RLIMIT_NOFILE, &changed) == 0;
  if (!limited_) return;
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      ok_ = errno == EMFILE;
      return;
    }
    fillers_.push_back(fd);
  }
}

NoFreeDescriptors::~NoFreeDescriptors() {
  for (int fd : fillers_) ::close(fd);
  if (limited_) ::setrlimit(RLIMIT_NOFILE, &old_);
}

}  // namespace dudivizo::testing
