#pragma once
// A process out of descriptors, as a program that leaks them or serves many
// connections meets it: every open fails with EMFILE.

#include <sys/resource.h>

#include <vector>

namespace dudivizo::testing {

// For the object's life the soft descriptor limit sits a little above the
// highest descriptor open at its start and every free number below it holds
// /dev/null; both go back after it. ok() is false when that failed.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors();
  ~NoFreeDescriptors();
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  bool limited_ = false;
  bool ok_ = false;
  std::vector<int> fillers_;
};

}  // namespace dudivizo::testing
