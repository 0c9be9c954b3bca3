#pragma once
// NetworkManager's side of the adapters, over D-Bus through libnm. Each call
// talks on a main context and a bus connection of its own, so it blocks only
// its caller, for a bounded time, and the bus going away cannot end the process.

#include <chrono>
#include <map>
#include <string>

namespace dudivizo::adapters {

// The name of the profile active on each interface NetworkManager manages,
// by interface name; empty when NetworkManager has not answered within `within`.
std::map<std::string, std::string> ActiveConnectionNames(std::chrono::milliseconds within);

}  // namespace dudivizo::adapters
