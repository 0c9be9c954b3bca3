// The private NetworkManager that real dialing is tested against: it must
// come and go without a trace on this machine, and with the test VPN plugin
// in place a PPTP profile must connect, drop and fail as a real one would.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "support/nm_fixture.h"
#include "support/process.h"

namespace dudivizo::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The profile name that AddVpn creates and that Field, VpnState and the up and down commands refer
// to.
constexpr const char* kVpn = "test-vpn";

// Start options that load the test VPN plugin, whose path comes from the build macro
// DUDIVIZO_NM_TEST_PLUGIN; tests started without these options see only the installed plugins.
PrivateNetworkManager::Options WithTestPlugin() {
  PrivateNetworkManager::Options options;
  options.test_plugin = DUDIVIZO_NM_TEST_PLUGIN;
  return options;
}

// Strips only trailing newlines and spaces, which is enough to compare one-line command output
// such as "running\n" with "running"; leading whitespace and inner lines are kept.
std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// What a shell command prints, run in this process's own namespaces.
std::string Capture(const std::string& command) {
  std::string out;
  // stderr is merged into the pipe, so a failing command's message still ends up in the captured
  // text.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  // A failed popen yields an empty string, which callers then compare as a wrong answer.
  if (pipe == nullptr) return out;
  char chunk[4096];
  // Reads until fread returns 0 at end of stream or on error; each chunk is appended by its real
  // length n.
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
  ::pclose(pipe);
  return out;
}

// Interface names in `ip -o link show` output ("2: eth0@peer0: <...").
std::set<std::string> LinkNames(const std::string& listing) {
  std::set<std::string> names;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    // A line with no ": " carries no interface name and is skipped.
    const size_t start = line.find(": ");
    if (start == std::string::npos) continue;
    // Takes the text between the first ": " and the next colon; for "2: eth0@peer0: <..." that is
    // "eth0@peer0".
    const std::string name = line.substr(start + 2, line.find(':', start + 2) - start - 2);
    // Drops the "@peer" part so that a veth end is named as in the expected sets, here "eth0".
    names.insert(name.substr(0, name.find('@')));
  }
  return names;
}

// Runs in the test's own namespace, so this is the host's interface list, whereas nm.Run reports
// the fixture's interfaces.
std::set<std::string> HostLinks() { return LinkNames(Capture("ip -o link show")); }

// Processes whose network namespace reads as `ns` ("net:[4026532...]").
std::vector<std::string> ProcessesIn(const std::string& ns) {
  std::vector<std::string> found;
  std::error_code error;
  // Every /proc entry is tried. Entries that are not processes, or whose namespace link cannot be
  // read (another user's process, one that just exited), set `unreadable` and are skipped.
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    std::error_code unreadable;
    const fs::path link = fs::read_symlink(entry.path() / "ns" / "net", unreadable);
    // Compares the whole link text, so only processes in exactly that namespace match; the result
    // holds their pid directory names.
    if (!unreadable && link.string() == ns) found.push_back(entry.path().filename().string());
  }
  return found;
}

PrivateNetworkManager::Result AddVpn(const PrivateNetworkManager& nm, const std::string& password) {
  // Adds a PPTP profile that never autoconnects, pointing at the fixture's server with user
  // "tester". password-flags=0 keeps the password in the profile itself, so the test plugin judges
  // the given password ("secret", "wrong" or "hang" below) without any secret agent.
  return nm.Run(
      {"nmcli", "connection", "add", "type", "vpn", "con-name", kVpn, "vpn-type", "pptp",
       "connection.autoconnect", "no", "vpn.data",
       std::string("gateway=") + PrivateNetworkManager::kServer + ",user=tester,password-flags=0",
       "vpn.secrets", "password=" + password});
}

bool Active(const PrivateNetworkManager& nm, const std::string& name) {
  // -g NAME prints one bare profile name per line, so an exact line match avoids partial hits on
  // similar names.
  const auto listing = nm.Run({"nmcli", "-g", "NAME", "connection", "show", "--active"});
  std::istringstream lines(listing.output);
  for (std::string line; std::getline(lines, line);) {
    if (line == name) return true;
  }
  return false;
}

std::string Field(const PrivateNetworkManager& nm, const std::string& field) {
  // -g prints only the field's value, and Trim removes its newline, so GENERAL.STATE reads e.g.
  // "activated".
  return Trim(nm.Run({"nmcli", "-g", field, "connection", "show", kVpn}).output);
}

// The active VPN connection's VpnState (NMVpnConnectionState), or -1.
int VpnState(const PrivateNetworkManager& nm) {
  // The active connection's D-Bus object path. When the profile is not active, the value is not
  // such a path and -1 is returned before any bus call.
  const std::string path = Field(nm, "GENERAL.DBUS-PATH");
  // rfind at position 0 is a prefix test.
  if (path.rfind("/org/freedesktop/NetworkManager/ActiveConnection/", 0) != 0) return -1;
  // Asks NetworkManager over the fixture's system bus for the VpnState property, which nmcli does
  // not print.
  const std::string reply =
      nm.Run({"dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.NetworkManager",
              path, "org.freedesktop.DBus.Properties.Get",
              "string:org.freedesktop.NetworkManager.VPN.Connection", "string:VpnState"})
          .output;
  // dbus-send prints the value as "variant uint32 5"; the number after "uint32 " (7 characters) is
  // parsed, and a reply without it, such as an error, gives -1.
  const size_t at = reply.find("uint32 ");
  return at == std::string::npos ? -1 : std::atoi(reply.c_str() + at + 7);
}

bool HasVpnAddress(const PrivateNetworkManager& nm) {
  // Checks the kernel's addresses inside the fixture namespace rather than NetworkManager's view,
  // so it shows that the address was really set or removed.
  return nm.Run({"ip", "-4", "-o", "addr", "show"}).output.find("10.9.0.2/24") != std::string::npos;
}

TEST(PrivateNetworkManagerTest, StartsAndStopsLeavingNothingBehind) {
  // The namespace and the bus folder are kept outside the inner scope so that they can be checked
  // after the fixture's destructor has run.
  std::string ns;
  std::string folder;
  {
    PrivateNetworkManager nm;
    // When the fixture cannot start on this machine, the test is skipped with the fixture's reason
    // instead of failing.
    if (!nm.Start()) GTEST_SKIP() << nm.why();
    EXPECT_TRUE(nm.Running());
    // readlink run through the fixture names its network namespace, e.g. "net:[4026532...]".
    ns = Trim(nm.Run({"readlink", "/proc/self/ns/net"}).output);
    ASSERT_EQ(ns.rfind("net:[", 0), 0u) << ns;
    // That namespace must differ from the test process's own.
    EXPECT_NE(ns, fs::read_symlink("/proc/self/ns/net").string());
    EXPECT_GE(ProcessesIn(ns).size(), 3u) << "the holder, dbus-daemon and NetworkManager";
    // BusAddress is "unix:path=<folder>/<socket>"; removing the prefix and the socket name leaves
    // the fixture's temporary folder.
    folder = fs::path(nm.BusAddress().substr(std::string("unix:path=").size())).parent_path();
    EXPECT_TRUE(fs::is_directory(folder));
  }
  EXPECT_TRUE(ProcessesIn(ns).empty()) << "processes left in the namespace";
  errno = 0;
  // waitpid(-1, WNOHANG) fails with ECHILD only when the process has no children at all, so any
  // unreaped child left by the fixture shows up here; errno was zeroed so the ECHILD comes from
  // this call.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child of the test is left";
  EXPECT_EQ(errno, ECHILD);
  EXPECT_FALSE(fs::exists(folder));
}

TEST(PrivateNetworkManagerTest, AnswersOnItsPrivateBus) {
  PrivateNetworkManager nm;
  if (!nm.Start()) GTEST_SKIP() << nm.why();
  // Inside the fixture, nmcli -t -f RUNNING general prints "running" once NetworkManager answers.
  EXPECT_EQ(Trim(nm.Run({"nmcli", "-t", "-f", "RUNNING", "general"}).output), "running");
  // From this process's own network namespace too, as the library reaches it.
  const std::string here = "DBUS_SYSTEM_BUS_ADDRESS='" + nm.BusAddress() + "' LC_ALL=C ";
  // Run from this process's namespace with only the bus address set; LC_ALL=C keeps nmcli's output
  // untranslated so it can be compared.
  EXPECT_EQ(Trim(Capture(here + "nmcli -t -f RUNNING general")), "running");
  // Only the start of the output, cut to the length of "base:eth0", is compared; with NAME,DEVICE
  // this means the fixture's base profile is active on eth0.
  EXPECT_EQ(Trim(Capture(here + "nmcli -g NAME,DEVICE connection show --active")
                     .substr(0, std::string("base:eth0").size())),
            "base:eth0");
}

// The fixture's polkit gives its ordinary user what Debian gives an active
// local user: own profiles and network control, not the system's profiles.
// Root is never asked.
TEST(PrivateNetworkManagerTest, AnOrdinaryUserGetsWhatAnActiveLocalUserGets) {
  PrivateNetworkManager nm;
  if (!nm.Start()) GTEST_SKIP() << nm.why();
  // Lists nmcli's permissions either as the fixture's ordinary user or as root and maps each
  // action to its answer.
  const auto granted = [&](bool asUser) {
    const auto out = nm.Run({"nmcli", "-t", "general", "permissions"}, 30s, asUser);
    EXPECT_EQ(out.status, 0) << out.output;
    std::map<std::string, std::string> answers;
    std::istringstream lines(out.output);
    for (std::string line; std::getline(lines, line);) {
      // Action names contain no colon, so the last colon in a -t line such as
      // "org.freedesktop.NetworkManager.reload:no" separates the action from its answer.
      const size_t colon = line.rfind(':');
      if (colon != std::string::npos) answers[line.substr(0, colon)] = line.substr(colon + 1);
    }
    return answers;
  };
  const std::string prefix = "org.freedesktop.NetworkManager.";
  auto user = granted(true);
  // The ordinary user may change its own profiles and control the network, but may not change
  // system-wide profiles or reload.
  EXPECT_EQ(user[prefix + "settings.modify.own"], "yes");
  EXPECT_EQ(user[prefix + "network-control"], "yes");
  EXPECT_EQ(user[prefix + "settings.modify.system"], "no");
  EXPECT_EQ(user[prefix + "reload"], "no");
  // Root, asked the same way, does hold the system-wide right, so the refusals above come from the
  // user's identity.
  auto root = granted(false);
  EXPECT_EQ(root[prefix + "settings.modify.system"], "yes");
  // A profile for everyone is refused to the user, one of the user's own is not.
  const auto system = nm.Run({"nmcli", "connection", "add", "type", "dummy", "ifname", "d0",
                              "con-name", "everyone", "save", "no"},
                             30s, true);
  // A dummy profile without connection.permissions would belong to every user, so the user's
  // attempt to add it must fail; "save no" keeps such profiles in memory only.
  EXPECT_NE(system.status, 0) << system.output;
  // The same profile restricted to user:kUser is the user's own and must be accepted;
  // NetworkManager's log is printed if it is not.
  const auto own = nm.Run(
      {"nmcli", "connection", "add", "type", "dummy", "ifname", "d0", "con-name", "mine", "save",
       "no", "connection.permissions", std::string("user:") + PrivateNetworkManager::kUser},
      30s, true);
  EXPECT_EQ(own.status, 0) << own.output << nm.Log();
}

TEST(PrivateNetworkManagerTest, LeavesThisMachinesInterfacesAlone) {
  // The host's interfaces before the fixture exists. The list must not be empty, so that an empty
  // listing from a failed ip command cannot pass the equality checks.
  const std::set<std::string> before = HostLinks();
  ASSERT_FALSE(before.empty());
  {
    PrivateNetworkManager nm;
    if (!nm.Start()) GTEST_SKIP() << nm.why();
    // While the fixture runs, the host list is unchanged: its interfaces, both veth ends included,
    // exist only in the fixture's namespace.
    EXPECT_EQ(HostLinks(), before);
    EXPECT_EQ(LinkNames(nm.Run({"ip", "-o", "link", "show"}).output),
              (std::set<std::string>{"lo", "eth0", "peer0"}));
  }
  // The host list is also unchanged after teardown.
  EXPECT_EQ(HostLinks(), before);
}

TEST(PrivateNetworkManagerTest, TwoAtOnceAreIndependent) {
  // Declared before the first instance so that it outlives the inner scope; the two run side by
  // side until the first is destroyed.
  PrivateNetworkManager second;
  {
    PrivateNetworkManager first;
    if (!first.Start()) GTEST_SKIP() << first.why();
    ASSERT_TRUE(second.Start()) << second.why();
    // Separate buses and separate network namespaces.
    EXPECT_NE(first.BusAddress(), second.BusAddress());
    EXPECT_NE(first.Run({"readlink", "/proc/self/ns/net"}).output,
              second.Run({"readlink", "/proc/self/ns/net"}).output);
    // Stopping the first instance's NetworkManager must leave the second untouched.
    first.Stop();
    EXPECT_TRUE(second.Running());
  }  // the first one's holder must see its socket close although the second holds descriptors
  EXPECT_TRUE(second.Running());
  // After the first instance's destructor, the second must still answer through nmcli.
  EXPECT_EQ(Trim(second.Run({"nmcli", "-t", "-f", "RUNNING", "general"}).output), "running");
}

TEST(PrivateNetworkManagerTest, StopEndsNetworkManagerButNotTheBus) {
  PrivateNetworkManager nm;
  if (!nm.Start()) GTEST_SKIP() << nm.why();
  // After Stop, nmcli must fail, while the bus daemon still answers ListNames.
  nm.Stop();
  EXPECT_FALSE(nm.Running());
  EXPECT_NE(nm.Run({"nmcli", "general"}).status, 0);
  const auto names =
      nm.Run({"dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus",
              "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames"});
  EXPECT_EQ(names.status, 0) << names.output;
  // The quoted form matches exactly the bus name org.freedesktop.NetworkManager and not a longer
  // name that starts with it.
  EXPECT_EQ(names.output.find("\"org.freedesktop.NetworkManager\""), std::string::npos);
}

TEST(PrivateNetworkManagerTest, TestPluginConnectsWithItsAddress) {
  PrivateNetworkManager nm;
  if (!nm.Start(WithTestPlugin())) GTEST_SKIP() << nm.why();
  // "secret" is the password the test plugin accepts.
  const auto added = AddVpn(nm, "secret");
  ASSERT_EQ(added.status, 0) << added.output;
  // Without --wait 0, nmcli connection up waits for the outcome, so status 0 means the VPN reached
  // the activated state.
  const auto up = nm.Run({"nmcli", "connection", "up", kVpn});
  ASSERT_EQ(up.status, 0) << up.output << nm.Log();
  EXPECT_TRUE(Active(nm, kVpn));
  EXPECT_EQ(Field(nm, "GENERAL.STATE"), "activated");
  EXPECT_EQ(VpnState(nm), 5) << "NM_VPN_CONNECTION_STATE_ACTIVATED";
  // NetworkManager's view of the address first, then the kernel's, which is polled for up to 20 s.
  EXPECT_EQ(Field(nm, "IP4.ADDRESS"), "10.9.0.2/24");
  EXPECT_TRUE(Eventually([&] { return HasVpnAddress(nm); }, 20s)) << nm.Log();
  const auto down = nm.Run({"nmcli", "connection", "down", kVpn});
  EXPECT_EQ(down.status, 0) << down.output;
  // Taking the profile down must also remove the address from the interface.
  EXPECT_TRUE(Eventually([&] { return !HasVpnAddress(nm); }, 20s));
}

TEST(PrivateNetworkManagerTest, DroppedLinkTakesTheConnectionDown) {
  PrivateNetworkManager nm;
  if (!nm.Start(WithTestPlugin())) GTEST_SKIP() << nm.why();
  ASSERT_EQ(AddVpn(nm, "secret").status, 0);
  const auto up = nm.Run({"nmcli", "connection", "up", kVpn});
  ASSERT_EQ(up.status, 0) << up.output << nm.Log();
  // Ends the link without any nmcli command, so NetworkManager has to notice the loss itself.
  nm.DropVpn();
  EXPECT_TRUE(Eventually([&] { return !Active(nm, kVpn); }, 20s)) << nm.Log();
  EXPECT_TRUE(Eventually([&] { return !HasVpnAddress(nm); }, 20s));
  // The link can be dialed again afterwards.
  const auto again = nm.Run({"nmcli", "connection", "up", kVpn});
  EXPECT_EQ(again.status, 0) << again.output << nm.Log();
}

TEST(PrivateNetworkManagerTest, WrongPasswordFailsTheLogin) {
  PrivateNetworkManager nm;
  if (!nm.Start(WithTestPlugin())) GTEST_SKIP() << nm.why();
  // "wrong" is a password the test plugin rejects.
  ASSERT_EQ(AddVpn(nm, "wrong").status, 0);
  const auto up = nm.Run({"nmcli", "connection", "up", kVpn});
  EXPECT_NE(up.status, 0) << up.output;
  // nmcli's words for the login-failed reason.
  EXPECT_NE(up.output.find("Invalid secrets"), std::string::npos) << up.output << nm.Log();
  EXPECT_NE(nm.Log().find("failure: login-failed"), std::string::npos) << nm.Log();
  EXPECT_FALSE(Active(nm, kVpn));
  EXPECT_FALSE(HasVpnAddress(nm));
}

TEST(PrivateNetworkManagerTest, HangingDialWaitsUntilCancelled) {
  PrivateNetworkManager nm;
  if (!nm.Start(WithTestPlugin())) GTEST_SKIP() << nm.why();
  // With "hang", the plugin never finishes the dial.
  ASSERT_EQ(AddVpn(nm, "hang").status, 0);
  // --wait 0 makes nmcli return as soon as activation is requested, so status 0 only means that
  // the request was accepted.
  const auto up = nm.Run({"nmcli", "--wait", "0", "connection", "up", kVpn});
  ASSERT_EQ(up.status, 0) << up.output;
  // Polled, because state changes arrive asynchronously after the request.
  EXPECT_TRUE(Eventually([&] { return VpnState(nm) == 3; }, 20s))
      << "NM_VPN_CONNECTION_STATE_CONNECT, not " << VpnState(nm) << "\n"
      << nm.Log();
  EXPECT_EQ(Field(nm, "GENERAL.STATE"), "activating");
  // Taking down a connection that is still activating must cancel it.
  const auto down = nm.Run({"nmcli", "connection", "down", kVpn});
  EXPECT_EQ(down.status, 0) << down.output;
  EXPECT_TRUE(Eventually([&] { return !Active(nm, kVpn); }, 20s)) << nm.Log();
}

TEST(PrivateNetworkManagerTest, DropDuringTheDialFailsIt) {
  PrivateNetworkManager nm;
  if (!nm.Start(WithTestPlugin())) GTEST_SKIP() << nm.why();
  ASSERT_EQ(AddVpn(nm, "hang").status, 0);
  ASSERT_EQ(nm.Run({"nmcli", "--wait", "0", "connection", "up", kVpn}).status, 0);
  // Once the dial is stuck at the connect stage, dropping the link must end the activation instead
  // of leaving it pending.
  ASSERT_TRUE(Eventually([&] { return VpnState(nm) == 3; }, 20s)) << nm.Log();
  nm.DropVpn();
  EXPECT_TRUE(Eventually([&] { return !Active(nm, kVpn); }, 20s)) << nm.Log();
}

TEST(PrivateNetworkManagerTest, EndsWhileConnectedLeavingNothingBehind) {
  // Kept outside the scope so that the namespace can be checked after the fixture is destroyed
  // with the VPN still up.
  std::string ns;
  {
    PrivateNetworkManager nm;
    if (!nm.Start(WithTestPlugin())) GTEST_SKIP() << nm.why();
    ASSERT_EQ(AddVpn(nm, "secret").status, 0);
    ASSERT_EQ(nm.Run({"nmcli", "connection", "up", kVpn}).status, 0) << nm.Log();
    ns = Trim(nm.Run({"readlink", "/proc/self/ns/net"}).output);
    // The plugin's process adds one to the holder, dbus-daemon and NetworkManager.
    EXPECT_GE(ProcessesIn(ns).size(), 4u) << "with the plugin";
  }
  EXPECT_TRUE(ProcessesIn(ns).empty()) << "processes left in the namespace";
}

// Started without the test plugin, the installed PPTP plugin handles the profile; with no PPP in
// this kernel its dial fails and the test plugin's address never appears, which shows the test
// plugin was not loaded.
TEST(PrivateNetworkManagerTest, InstalledPptpPluginStaysWithoutTheTestPlugin) {
  PrivateNetworkManager nm;
  if (!nm.Start()) GTEST_SKIP() << nm.why();
  ASSERT_EQ(AddVpn(nm, "secret").status, 0);
  const auto up = nm.Run({"nmcli", "connection", "up", kVpn});
  EXPECT_NE(up.status, 0) << "this machine's kernel has no PPP";
  EXPECT_FALSE(HasVpnAddress(nm));
}

}  // namespace
}  // namespace dudivizo::testing
