#pragma once
// The machine's network adapters: which there are, and switching one off and
// on again, through NetworkManager where it manages the adapter (an ordinary
// user may), else with `ip link` (which needs CAP_NET_ADMIN).

#include <sys/types.h>

#include <stop_token>
#include <string>
#include <vector>

namespace dudivizo::adapters {

// One network interface as the adapter window lists it.
struct AdapterInfo {
  std::string description;     // NetworkManager's connection name, else the kind ("veth", "wlan")
  std::string connectionName;  // the interface name, as `ip link` takes it
};

// The current network namespace's interfaces except loopback, in interface
// index order. Empty when the system cannot be asked. NetworkManager is asked
// for at most a second, so a bus that is absent or silent costs no more.
std::vector<AdapterInfo> EnumerateAdapters();

// What NetworkManager made of a switch.
enum class NmSwitch {
  Switched,    // done (or nothing was left to do)
  Refused,     // NetworkManager refused or failed it, or the wait was stopped
  NotManaged,  // NetworkManager is not reachable or does not manage the interface
};

// Switches interface `name` through NetworkManager and blocks until it has
// answered, at most a few seconds (less once `stop` is requested). Off
// disconnects the device and sets `profile` to the UUID of the profile that
// was active on it; on activates the device with `profile` while
// NetworkManager still has it, else with the profile NetworkManager picks.
NmSwitch SwitchWithNetworkManager(const std::string& name, bool up, std::string& profile,
                                  std::stop_token stop = {});

// Starts `ip link set dev NAME up|down` (/usr/sbin/ip, else /sbin/ip; never
// looked up in PATH) without a shell and returns at once: the child's pid, or
// 0 when nothing was started (also for an empty name).
pid_t StartSetLink(const std::string& name, bool up);

// Blocks until the child started by StartSetLink ends, and reaps it: its exit
// status (0 when the link was switched), or -1 when a signal ended it or it is no child.
int WaitForSetLink(pid_t pid);

}  // namespace dudivizo::adapters
