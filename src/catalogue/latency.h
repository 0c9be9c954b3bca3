#pragma once
// Latency of the nodes: the time a TCP connection to the port the current
// protocol dials takes to be answered. Many nodes are probed at once from
// one thread with non-blocking sockets; names are resolved on a small pool.
// No window layer: the presenter hands results to the list.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "catalogue/current_state.h"
#include "catalogue/node.h"

struct addrinfo;

namespace dudivizo::catalogue {

// The value a node stores when it did not answer in time or its name did not
// resolve: a fault, but not -1, which would forbid dialling it.
inline constexpr int32_t kLatencyFailed = -2;

// The port `protocol` dials: PPTP 1723, L2TP 1701, SSTP 4433 (PPTP's for 0).
uint16_t DialPort(Protocol protocol);

struct ProbeTarget {
  std::string host;
  uint16_t port = 0;
};

// Looks a name up as getaddrinfo does (tests hold a lookup up with one).
using NameLookup = std::function<int(const char* host, const char* service, const addrinfo* hints,
                                     addrinfo** result)>;

struct ProbeSettings {
  size_t maxInFlight = 256;  // connections waiting for an answer at once
  std::chrono::milliseconds timeout{2000};
  int probesPerTarget = 3;
  size_t resolverThreads = 8;
  NameLookup lookup = {};  // empty: getaddrinfo
};

// Measures every target: the median of `probesPerTarget` connection times in
// milliseconds (at least 1), where an accepted connection and a refusal both
// count as an answer; kLatencyFailed when the name does not resolve, or the
// first probe gets no answer within the timeout (then no further probe), or
// most probes get none. `onResult(index, value)` runs on the calling thread
// as each target ends. False when `stop` ended the run early (at once).
bool MeasureLatencies(const std::vector<ProbeTarget>& targets, const ProbeSettings& settings,
                      std::stop_token stop,
                      const std::function<void(size_t index, int32_t latency)>& onResult);

// The value of a target from its probes' times in microseconds, a negative
// time standing for a probe that got no answer.
int32_t LatencyOf(std::vector<int64_t> probeMicros);

// Every node of the catalogue the list can show (status not -1), in order.
// The caller holds the catalogue's lock.
std::vector<NodeRef> MeasurableNodes(const NodeCatalogue& catalogue);

}  // namespace dudivizo::catalogue
