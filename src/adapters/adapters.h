#pragma once
// The machine's network adapters: which there are, and switching one off and
// on again with `ip link`.

#include <sys/types.h>

#include <string>
#include <vector>

namespace dudivizo::adapters {

// One network interface as the adapter window lists it.
struct AdapterInfo {
  std::string description;     // NetworkManager's connection name, else the kind ("veth", "wlan")
  std::string connectionName;  // the interface name, as `ip link` takes it
};

// The current network namespace's interfaces except loopback, in interface
// index order. Empty when the system cannot be asked.
std::vector<AdapterInfo> EnumerateAdapters();

// Starts `ip link set dev NAME up|down` (/usr/sbin/ip, else /sbin/ip; never
// looked up in PATH) without a shell and returns at once: the child's pid, or
// 0 when nothing was started (also for an empty name).
pid_t StartSetLink(const std::string& name, bool up);

// Blocks until the child started by StartSetLink ends, and reaps it: its exit
// status (0 when the link was switched), or -1 when a signal ended it or it is no child.
int WaitForSetLink(pid_t pid);

}  // namespace dudivizo::adapters
