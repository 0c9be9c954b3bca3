#pragma once
// Tests that need network interfaces of their own: checks run in a forked
// child inside a network namespace (and a mount namespace whose /run is an
// empty tmpfs), so nothing touches this machine's own network.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace dudivizo::testing {

// What a check in the isolated child found wrong, handed back to the test.
class Findings {
 public:
  void Expect(bool holds, const std::string& what) {
    if (!holds) lines_.push_back(what);
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

// Runs `checks` in a forked child inside namespaces of its own and reports
// its findings as failures of the current test; skips the test without root.
void InOwnNetwork(const std::function<void(Findings&)>& checks);

// Runs `ip` with `arguments` (to set up the namespace); its exit status.
int Ip(std::vector<std::string> arguments);

// Whether the kernel has interface `name` up; nothing when there is none.
std::optional<bool> IsUp(const std::string& name);

}  // namespace dudivizo::testing
