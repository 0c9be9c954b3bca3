/*
 * Runs isolated checks in a forked child that unshares network and mount namespaces and mounts a
 * private /run, sending its findings back through a pipe and its verdict as the exit status. The
 * parent waits for the exit, reads the text, and turns it into a test failure or, on a permission
 * error, a skipped test. Ip and IsUp help the checks set up and inspect interfaces.
 */
#include "support/netns.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "support/process.h"

namespace dudivizo::testing {

using namespace std::chrono_literals;

namespace {

// Exit status meaning unshare was refused with EPERM; the parent turns it into a skip.
constexpr int kSkipExit = 77;

// The child: a network namespace of its own, and a mount namespace whose
// /run is an empty tmpfs, so a NetworkManager on this machine cannot leak in.
[[noreturn]] void RunChild(int report, const std::function<void(Findings&)>& checks) {
  std::string text;
  int code = 1;
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    text = std::string("cannot create a network namespace: ") + std::strerror(errno);
    if (errno == EPERM) code = kSkipExit;
  } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
    text = std::string("cannot give the namespace its own /run: ") + std::strerror(errno);
  } else {
    Findings findings;
    checks(findings);
    for (const std::string& line : findings.lines()) text += line + "\n";
    code = findings.lines().empty() ? 0 : 1;
  }
  // The parent reads only after the child has exited, so a report larger than the pipe's capacity
  // would leave the child blocked in write until the 120 s kill.
  text.resize(std::min<size_t>(text.size(), 16 * 1024));  // fits the pipe: the child never blocks
  [[maybe_unused]] ssize_t written = ::write(report, text.data(), text.size());
  ::_exit(code);
}

}  // namespace

void InOwnNetwork(const std::function<void(Findings&)>& checks) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);  // `ip` children keep no write end open
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    RunChild(fds[1], checks);
  }
  ::close(fds[1]);
  int status = 0;
  // Polled with WNOHANG so a hung child is killed after 120 s instead of blocking the test.
  const bool ended = Eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 120s);
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) text.append(chunk, n);
  ::close(fds[0]);
  ASSERT_TRUE(ended) << "the isolated checks did not finish in time";
  ASSERT_TRUE(WIFEXITED(status)) << "the isolated checks crashed";
  if (WEXITSTATUS(status) == kSkipExit) GTEST_SKIP() << text << " (these tests need root)";
  EXPECT_EQ(WEXITSTATUS(status), 0) << text;
}

int Ip(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "ip");
  return WaitForExit(Spawn(arguments, InheritedEnvironment()), 20s);
}

std::optional<bool> IsUp(const std::string& name) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  // The request is zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays terminated;
  // longer names are cut.
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  const bool known = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (fd >= 0) ::close(fd);
  if (!known) return std::nullopt;
  return (request.ifr_flags & IFF_UP) != 0;
}

}  // namespace dudivizo::testing
