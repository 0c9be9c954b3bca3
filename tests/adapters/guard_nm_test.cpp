// The adapter guard of an ordinary user against a private NetworkManager:
// the guard's process (adapter-guard-user) runs with the user's rights inside
// NetworkManager's network namespace, and what it did is read from the
// kernel there.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/nm_fixture.h"
#include "support/process.h"
#include "support/silent_bus.h"

namespace dudivizo::adapters {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Eventually;
using testing::PrivateNetworkManager;

constexpr const char* kInterface = PrivateNetworkManager::kInterface;
constexpr const char* kUnmanaged = "peer0";  // the fixture's server end
constexpr const char* kAddress = "10.8.0.2/24";

long Millis(Clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// adapter-guard-user as the fixture's ordinary user, spoken to a line at a time.
class GuardProcess {
 public:
  explicit GuardProcess(const PrivateNetworkManager& nm)
      : pid_(nm.Spawn({DUDIVIZO_GUARD_USER}, to_, from_)) {}
  // Ends its input, and expects it to leave cleanly (a sanitizer's report
  // would end it otherwise).
  ~GuardProcess() {
    if (to_ >= 0) ::close(to_);
    const int code = pid_ > 0 ? testing::WaitForExit(pid_, 20s) : -1;
    if (pid_ > 0 && code == -1 && ::kill(pid_, SIGKILL) == 0) ::waitpid(pid_, nullptr, 0);
    EXPECT_EQ(code, 0) << "the guard's process did not end cleanly";
    if (from_ >= 0) ::close(from_);
  }
  GuardProcess(const GuardProcess&) = delete;
  GuardProcess& operator=(const GuardProcess&) = delete;

  void Send(const std::string& command) {
    const std::string line = command + "\n";
    ASSERT_EQ(::write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // The lines up to the first that starts with `last`, that one included;
  // nothing when it does not come within 30 s.
  std::optional<std::vector<std::string>> Until(const std::string& last) {
    std::vector<std::string> lines;
    const auto end = Clock::now() + 30s;
    for (;;) {
      for (size_t at; (at = pending_.find('\n')) != std::string::npos;) {
        lines.push_back(pending_.substr(0, at));
        pending_.erase(0, at + 1);
        transcript_ += lines.back() + "\n";
        if (lines.back().rfind(last, 0) == 0) return lines;
      }
      const long left = Millis(end - Clock::now());
      pollfd p{from_, POLLIN, 0};
      char chunk[1024];
      ssize_t n = 0;
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1 ||
          (n = ::read(from_, chunk, sizeof chunk)) <= 0)
        return std::nullopt;
      pending_.append(chunk, static_cast<size_t>(n));
    }
  }
  // The next line that starts with `prefix`.
  std::string Reply(const std::string& prefix) {
    const auto lines = Until(prefix);
    return lines ? lines->back() : "(no answer)";
  }
  // The answer to `command`: the line that starts with its first word.
  std::string Ask(const std::string& command) {
    Send(command);
    return Reply(command.substr(0, command.find(' ')));
  }
  const std::string& transcript() const { return transcript_; }

 private:
  int to_ = -1, from_ = -1;
  pid_t pid_ = 0;
  std::string pending_, transcript_;
};

class GuardAgainstNetworkManager : public ::testing::Test {
 protected:
  // The IPv4 addresses the kernel has on `name` inside the fixture.
  std::string Addresses(const std::string& name) const {
    return nm_.Run({"ip", "-o", "-4", "addr", "show", "dev", name}).output;
  }
  bool HasAddress(const std::string& name) const {
    return Addresses(name).find(" inet ") != std::string::npos;
  }
  bool HasDefaultRoute() const {
    return !nm_.Run({"ip", "route", "show", "default"}).output.empty();
  }
  std::string LinkFlags(const std::string& name) const {
    const std::string line = nm_.Run({"ip", "-o", "link", "show", "dev", name}).output;
    const size_t open = line.find('<'), close = line.find('>');
    return open < close && close != std::string::npos ? line.substr(open, close - open + 1) : line;
  }
  std::string Profile() const {
    return nm_.Run({"nmcli", "-g", "GENERAL.CONNECTION", "device", "show", kInterface}).output;
  }
  // Sends `command` and measures until `reached` holds in the kernel.
  Clock::duration Measure(GuardProcess& user, const std::string& command,
                          const std::function<bool()>& reached) {
    const auto start = Clock::now();
    user.Send(command);
    EXPECT_TRUE(Eventually(reached, 30s, 5ms)) << command << "\n" << nm_.Log();
    return Clock::now() - start;
  }

  PrivateNetworkManager nm_;
};

TEST_F(GuardAgainstNetworkManager, AnOrdinaryUserSwitchesAManagedAdapterOffAndOn) {
  if (!nm_.Start()) GTEST_SKIP() << nm_.why();
  GuardProcess user(nm_);
  ASSERT_TRUE(user.Until("ready")) << "the guard's process did not start";
  ASSERT_TRUE(HasAddress(kInterface) && HasDefaultRoute());
  const std::string upFlags = LinkFlags(kInterface);

  const auto off =
      Measure(user, std::string("off ") + kInterface, [&] { return !HasAddress(kInterface); });
  EXPECT_EQ(user.Reply("off"), "off | 已禁用网卡") << user.transcript();
  EXPECT_FALSE(HasDefaultRoute());
  EXPECT_EQ(nm_.Run({"ip", "route", "show", "dev", kInterface}).output, "");  // none through it
  const std::string offFlags = LinkFlags(kInterface);

  const auto on = Measure(user, std::string("on ") + kInterface, [&] {
    return Addresses(kInterface).find(kAddress) != std::string::npos && HasDefaultRoute();
  });
  EXPECT_EQ(user.Reply("on"), "on | 信息") << user.transcript();
  EXPECT_EQ(LinkFlags(kInterface), upFlags);
  EXPECT_EQ(Profile(), "base\n");
  std::printf(
      "[ figures  ] an ordinary user's guard: addresses gone %ld ms after the switch-off "
      "was asked for, back %ld ms after the switch-on; link %s while off, %s on\n",
      Millis(off), Millis(on), offFlags.c_str(), upFlags.c_str());
}

// A program started afresh remembers no profile: NetworkManager picks the
// device's profile itself.
TEST_F(GuardAgainstNetworkManager, ARestoreInALaterRunBringsTheAdapterBack) {
  if (!nm_.Start()) GTEST_SKIP() << nm_.why();
  {
    GuardProcess first(nm_);
    ASSERT_TRUE(first.Until("ready"));
    EXPECT_EQ(first.Ask(std::string("off ") + kInterface), "off | 已禁用网卡")
        << first.transcript();
  }
  ASSERT_TRUE(Eventually([&] { return !HasAddress(kInterface); }));
  GuardProcess later(nm_);
  ASSERT_TRUE(later.Until("ready"));
  EXPECT_EQ(later.Ask(std::string("on ") + kInterface), "on | 信息") << later.transcript();
  EXPECT_TRUE(Eventually([&] {
    return Addresses(kInterface).find(kAddress) != std::string::npos && HasDefaultRoute();
  }));
  EXPECT_EQ(Profile(), "base\n");
}

// An interface NetworkManager leaves alone is switched with `ip link`, which
// the user may not use: both directions fail, and the kernel's link stays.
TEST_F(GuardAgainstNetworkManager, AnAdapterNetworkManagerDoesNotManageFailsForTheUser) {
  if (!nm_.Start()) GTEST_SKIP() << nm_.why();
  GuardProcess user(nm_);
  ASSERT_TRUE(user.Until("ready"));
  const std::string before = Addresses(kUnmanaged) + LinkFlags(kUnmanaged);
  EXPECT_EQ(user.Ask(std::string("off ") + kUnmanaged), "off | 禁用网卡失败") << user.transcript();
  EXPECT_EQ(user.Ask(std::string("on ") + kUnmanaged), "on | 恢复网卡失败") << user.transcript();
  EXPECT_EQ(Addresses(kUnmanaged) + LinkFlags(kUnmanaged), before);
  EXPECT_TRUE(HasAddress(kInterface));
}

// The adapter window's list as the user sees it: the connection name where
// NetworkManager has one active, else the kind; the kinds only when the bus
// is missing or silent, or NetworkManager is gone from it.
TEST_F(GuardAgainstNetworkManager, TheUsersAdapterListNamesTheActiveConnection) {
  if (!nm_.Start()) GTEST_SKIP() << nm_.why();
  testing::SilentBus silent;
  ASSERT_TRUE(silent.listening());
  GuardProcess user(nm_);
  ASSERT_TRUE(user.Until("ready"));
  using Described = std::map<std::string, std::string>;
  const Described named = {{kInterface, "base"}, {kUnmanaged, "veth"}};
  const Described kinds = {{kInterface, "veth"}, {kUnmanaged, "veth"}};
  struct Case {
    const char* what;
    std::string bus;
    bool stopNetworkManager;
    const Described& expected;
  };
  const Case cases[] = {
      {"NetworkManager", nm_.BusAddress(), false, named},
      {"a missing bus", "unix:path=/nonexistent/bus", false, kinds},
      {"a silent bus", silent.Address(), false, kinds},
      {"a bus without NetworkManager", nm_.BusAddress(), true, kinds},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.stopNetworkManager) nm_.Stop();
    ASSERT_EQ(user.Ask("bus " + c.bus), "bus");
    const auto start = Clock::now();
    user.Send("list");
    const auto lines = user.Until("listed");
    const auto took = Clock::now() - start;
    Described described;
    for (const std::string& line : lines.value_or(std::vector<std::string>{})) {
      const size_t tab = line.find('\t');
      if (line.rfind("adapter ", 0) == 0 && tab != std::string::npos)
        described[line.substr(8, tab - 8)] = line.substr(tab + 1);
    }
    EXPECT_EQ(described, c.expected) << user.transcript();
    std::printf("[ figures  ] the user's adapter list through %s: %ld ms\n", c.what, Millis(took));
  }
}

}  // namespace
}  // namespace dudivizo::adapters
