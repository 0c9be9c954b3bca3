#include "adapters/adapters.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/netns.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace dudivizo::adapters {
namespace {

using namespace std::chrono_literals;

using testing::Findings;
using testing::InOwnNetwork;
using testing::Ip;
using testing::IsUp;

std::vector<std::string> Names(const std::vector<AdapterInfo>& adapters) {
  std::vector<std::string> names;
  for (const AdapterInfo& adapter : adapters) names.push_back(adapter.connectionName);
  return names;
}

std::map<std::string, std::optional<bool>> UpStates(const std::vector<std::string>& names) {
  std::map<std::string, std::optional<bool>> states;
  for (const std::string& name : names) states[name] = IsUp(name);
  return states;
}

// The kernel refuses blanks, '/' and ':' in names, but takes quotes and
// shell characters; 15 bytes is its longest name.
const std::string kPlain = "plain0";
const std::string kQuoted = "q\"';$(x)|&*";
const std::string kLongest = "123456789012345";
const std::string kLongestPeer = "b2";

void AddVethPairs(Findings& findings) {
  findings.Expect(Ip({"link", "add", "name", kPlain, "type", "veth", "peer", "name", kQuoted}) == 0,
                  "cannot add the veth pair with the quoted name");
  findings.Expect(
      Ip({"link", "add", "name", kLongest, "type", "veth", "peer", "name", kLongestPeer}) == 0,
      "cannot add the veth pair with the longest name");
}

TEST(EnumerateAdapters, ListsEveryLinkButLoopbackInIndexOrderWithItsKind) {
  InOwnNetwork([](Findings& findings) {
    AddVethPairs(findings);
    std::map<std::string, std::string> kinds = {
        {kPlain, "veth"}, {kQuoted, "veth"}, {kLongest, "veth"}, {kLongestPeer, "veth"}};
    // Optional kinds: their kernel modules may be missing on this machine.
    if (Ip({"link", "add", "name", "br0", "type", "bridge"}) == 0) kinds["br0"] = "bridge";
    if (Ip({"tuntap", "add", "dev", "tun0", "mode", "tun"}) == 0) kinds["tun0"] = "tun";

    std::vector<std::string> expected;
    for (const auto& [name, kind] : kinds) expected.push_back(name);
    std::sort(expected.begin(), expected.end(), [](const std::string& a, const std::string& b) {
      return ::if_nametoindex(a.c_str()) < ::if_nametoindex(b.c_str());
    });
    const std::vector<AdapterInfo> adapters = EnumerateAdapters();
    findings.Expect(Names(adapters) == expected, "not every link but lo, or not in index order");
    for (const AdapterInfo& adapter : adapters) {
      findings.Expect(adapter.description == kinds[adapter.connectionName],
                      adapter.connectionName + " described as \"" + adapter.description + "\"");
    }
  });
}

TEST(EnumerateAdapters, OnlyLoopbackGivesAnEmptyList) {
  InOwnNetwork([](Findings& findings) {
    findings.Expect(IsUp("lo").has_value(), "the namespace has no loopback");
    findings.Expect(EnumerateAdapters().empty(), "a link besides loopback was listed");
  });
}

TEST(SetLink, SwitchesTheNamedLinkUpAndDownAndNoOther) {
  InOwnNetwork([](Findings& findings) {
    AddVethPairs(findings);
    const std::vector<std::string> all = {kPlain, kQuoted, kLongest, kLongestPeer};
    // An `ip` of the user's own first in PATH, which must never run: the
    // guard may run with rights.
    testing::TempDir own;
    const std::string witness = own.File("ran");
    own.Write("ip", "#!/bin/sh\ntouch " + witness + "\nexit 0\n");
    std::filesystem::permissions(own.File("ip"), std::filesystem::perms::owner_all);
    const std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    struct Case {
      std::string name;
      std::string path;  // PATH for the switch; empty keeps the test's own
    };
    const Case cases[] = {
        {kPlain, ""}, {kQuoted, own.path() + ":" + savedPath}, {kLongest, "/nonexistent"}};
    for (const Case& c : cases) {
      if (!c.path.empty()) ::setenv("PATH", c.path.c_str(), 1);
      for (const bool up : {true, false}) {
        auto expected = UpStates(all);
        expected[c.name] = up;
        const pid_t pid = StartSetLink(c.name, up);
        findings.Expect(pid > 0, "nothing started for " + c.name);
        findings.Expect(WaitForSetLink(pid) == 0, "switching " + c.name + " failed");
        findings.Expect(UpStates(all) == expected,
                        c.name + (up ? " up" : " down") + ": wrong links switched");
      }
      ::setenv("PATH", savedPath.c_str(), 1);
    }
    findings.Expect(!std::filesystem::exists(witness), "the ip found in PATH ran");
  });
}

TEST(SetLink, RefusedNamesChangeNothing) {
  InOwnNetwork([](Findings& findings) {
    AddVethPairs(findings);
    const std::vector<std::string> all = {kPlain, kQuoted, kLongest, kLongestPeer};
    const std::string witness = "/tmp/pwned-" + std::to_string(::getpid());
    struct Case {
      std::string name;
      bool starts;  // whether `ip` runs at all
    };
    const Case cases[] = {
        {"nosuch0", true},
        {"x;touch " + witness, true},
        {"$(touch " + witness + ")", true},
        {kPlain + " up", true},
        {std::string(kPlain) + '\0' + "x", false},  // would reach ip as "plain0"
        {"", false},
    };
    for (const Case& c : cases) {
      const auto before = UpStates(all);
      const pid_t pid = StartSetLink(c.name, true);
      if (c.starts) {
        findings.Expect(pid > 0, "nothing started for " + c.name);
        findings.Expect(WaitForSetLink(pid) > 0, "ip accepted " + c.name);
      } else {
        findings.Expect(pid == 0, "a command was started for an unusable name");
      }
      findings.Expect(UpStates(all) == before, "a link changed for " + c.name);
      findings.Expect(!std::filesystem::exists(witness), "a shell ran " + c.name);
    }
  });
}

TEST(WaitForSetLink, ReportsHowItsOwnChildEndedAndReapsNoOther) {
  struct Case {
    const char* what;
    std::function<void()> child;
    int expected;
  };
  const Case cases[] = {
      {"exit 0", [] { ::_exit(0); }, 0},
      {"exit 3", [] { ::_exit(3); }, 3},
      {"killed", [] { ::raise(SIGKILL); }, -1},
  };
  for (const Case& c : cases) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      c.child();
      ::_exit(100);
    }
    // 0 and -1 name any child for waitpid; they must not reap this one.
    EXPECT_EQ(WaitForSetLink(0), -1) << c.what;
    EXPECT_EQ(WaitForSetLink(-1), -1) << c.what;
    EXPECT_EQ(WaitForSetLink(pid), c.expected) << c.what;
    EXPECT_EQ(WaitForSetLink(pid), -1) << c.what << ": reaped twice";
  }
  EXPECT_EQ(WaitForSetLink(::getppid()), -1) << "not a child";
}

TEST(EnumerateAdapters, AgreesWithTheSystemsInterfaceList) {
  std::vector<std::pair<unsigned, std::string>> system;
  if (struct if_nameindex* list = ::if_nameindex()) {
    for (struct if_nameindex* entry = list; entry->if_index != 0; ++entry) {
      system.emplace_back(entry->if_index, entry->if_name);
    }
    ::if_freenameindex(list);
  }
  std::sort(system.begin(), system.end());
  std::vector<std::string> expected;
  for (const auto& [index, name] : system) {
    if (name != "lo") expected.push_back(name);
  }
  const std::vector<AdapterInfo> adapters = EnumerateAdapters();
  EXPECT_EQ(Names(adapters), expected);
  for (const AdapterInfo& adapter : adapters) {
    EXPECT_FALSE(adapter.description.empty()) << adapter.connectionName;
  }
}

}  // namespace
}  // namespace dudivizo::adapters
