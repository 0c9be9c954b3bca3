#pragma once
// A NetworkManager of a test's own, so dialing runs through the real daemon
// without touching this machine's network: it lives in network, mount and
// host-name namespaces of its own and answers on a private "system" bus,
// with a private polkit deciding what an ordinary user may do.
//
// Arrangement: one forked child, the holder, creates the namespaces, mounts
// a tmpfs on /run, a read-only /sys and private copies of NetworkManager's,
// IPsec's and polkit's rule folders, adds the veth pair and then starts
// dbus-daemon, polkitd and NetworkManager as its own children. It is their subreaper, so whatever
// NetworkManager starts (the VPN plugin) comes back to it when orphaned; on
// teardown it ends every process left in its network namespace and reaps it.
// The test talks to the holder over a socket pair, and commands run "inside"
// are forked by the test and setns() into the holder's namespaces before
// exec (a fresh child is single-threaded, as joining a mount namespace needs).
// Every child started by the holder dies with it, and the holder dies with
// the thread that called Start.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dudivizo::testing {

class TempDir;

class PrivateNetworkManager {
 public:
  struct Options {
    // The test VPN plugin program (nm-test-vpn-service); when set it answers
    // for the PPTP service inside the fixture, so PPTP profiles connect over a
    // TUN interface with 10.9.0.2/24; password "wrong" fails the login and
    // "hang" never completes the dial. Empty: the installed plugins stay.
    std::string test_plugin;
  };

  struct Result {
    int status = -1;     // the exit code; -1 when a signal or the deadline ended it
    std::string output;  // standard output and error together
  };

  PrivateNetworkManager();
  // Stops NetworkManager, the bus and the holder, reaps them all and removes
  // the temporary folder; the namespaces go with their last process.
  ~PrivateNetworkManager();
  PrivateNetworkManager(const PrivateNetworkManager&) = delete;
  PrivateNetworkManager& operator=(const PrivateNetworkManager&) = delete;

  // Starts it and waits until its base profile is activated. False with why()
  // set when it cannot run here (no namespaces, nothing installed): tests skip
  // then; a fault past that point is also recorded as a test failure.
  bool Start(const Options& options = {});

  // Why Start returned false.
  const std::string& why() const { return why_; }

  // The private bus, as DBUS_SYSTEM_BUS_ADDRESS takes it.
  std::string BusAddress() const;

  // Whether NetworkManager is still alive.
  bool Running() const;

  // Stops NetworkManager only (the bus stays), as when it goes away mid-dial.
  void Stop();
  // Starts NetworkManager again after Stop, with what it kept in /run, and
  // waits until it answers.
  bool Restart();

  // Runs argv (looked up in PATH) inside the fixture's namespaces, in the C
  // locale with the private bus as the system bus; kills it after `within`.
  // `asUser`: as the ordinary user below instead of root.
  Result Run(const std::vector<std::string>& argv,
             std::chrono::milliseconds within = std::chrono::seconds(30),
             bool asUser = false) const;

  // Starts argv[0] (a path) in the fixture's network namespace alone (this
  // machine's files, the fixture's interfaces), as the ordinary user when
  // `asUser`, with exactly `env`; a child of this process, or 0.
  pid_t SpawnInNetwork(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       bool asUser) const;

  // Runs `work` on a thread of its own in the fixture's network namespace:
  // sockets it makes, and threads it starts, live there (a server the
  // program reaches on the fixture's loopback). Whether it could enter.
  bool InNetwork(const std::function<void()>& work) const;

  // Starts argv inside the fixture's namespaces like Run (as the ordinary
  // user unless `asUser` is false) and returns at once: its pid, with `input`
  // the write end of its standard input and `output` the read end of its
  // standard output and error; 0 (and -1 for both) when it cannot start. The
  // caller closes both ends and reaps the child.
  pid_t Spawn(const std::vector<std::string>& argv, int& input, int& output,
              bool asUser = true) const;

  // Asks the test plugin to lose its link as a vanished server would: the
  // plugin reports a failure and removes its TUN interface.
  void DropVpn() const;

  // What NetworkManager (and the VPN plugin it started) logged so far.
  std::string Log() const;

  // An ordinary desktop user, in no group with rights: the fixture's polkit
  // grants this user exactly the NetworkManager actions that the installed
  // policy allows an active local user, and refuses the rest (root is never
  // asked about). Such a user reaches the private bus too.
  static constexpr const char* kUser = "nobody";
  static constexpr uid_t kUserId = 65534;
  static constexpr gid_t kUserGroup = 65534;

  // The interface that stands for this machine's network card, and the
  // address of the server on its other end (a VPN gateway that answers).
  static constexpr const char* kInterface = "eth0";
  static constexpr const char* kServer = "10.8.0.1";

 private:
  bool Fail(const std::string& why, bool fault);
  void Shutdown();
  bool Ask(char request, char* reply, std::chrono::milliseconds within) const;

  std::unique_ptr<TempDir> dir_;
  std::string why_;
  pid_t holder_ = 0;
  int control_ = -1;  // socket to the holder
  int net_ns_ = -1, mnt_ns_ = -1, uts_ns_ = -1;
  std::vector<std::string> environment_;  // for Run
};

}  // namespace dudivizo::testing
