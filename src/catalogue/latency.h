#pragma once
// Latency of the nodes: the time a TCP connection to the port the current
// protocol dials takes to be answered. All nodes are probed at once, as far
// as the process may open descriptors, from the calling thread alone: with
// non-blocking sockets, and names looked up with c-ares on the same loop.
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

struct ProbeSettings {
  // Connections waiting for an answer at once, besides the bound of the
  // descriptors the process may still open.
  size_t maxInFlight = SIZE_MAX;
  std::chrono::milliseconds timeout{2000};
  int probesPerTarget = 3;
  // Names being looked up at once. Each asks two questions (IPv4, IPv6),
  // and a forwarder such as dnsmasq takes 150 at once by default: past
  // that, questions are dropped and asked again only seconds later.
  size_t maxLookups = 64;
  // A name not resolved by then fails: as long as the C library waits for
  // a name server that never answers, with its default two tries of 5 s.
  std::chrono::milliseconds lookupTimeout{10000};
};

// Measures every target: the median of `probesPerTarget` connection times in
// milliseconds (at least 1), where an accepted connection and a refusal both
// count as an answer; kLatencyFailed when the name does not resolve, or the
// first probe gets no answer within the timeout (then no further probe), or
// most probes get none. Names are looked up as the system's resolver
// configuration says; an address in numbers needs no lookup. No thread is
// started. At most as many connections wait at once as the process may
// still open descriptors, less a reserve for the rest of the program; a
// probe refused a descriptor waits for one. `onResult(index, value)` runs
// on the calling thread as each target ends. False when `stop` ended the
// run early (at once, lookups under way included).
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
