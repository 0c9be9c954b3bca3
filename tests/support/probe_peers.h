#pragma once
// Peers for latency probes: loopback listeners that accept, listeners that
// never answer, and a network of dropped addresses behind a veth pair.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace dudivizo::testing {

// A listener on `address`:`port` (0: any free port). Accepting: takes and
// closes every connection on a thread of its own. Silent: its one place is
// filled at once, so the kernel drops every further connection attempt
// unanswered, as a host that never answers would.
class ProbeListener {
 public:
  enum Kind { Accepting, Silent };
  ProbeListener(Kind kind, const std::string& address = "127.0.0.1", uint16_t port = 0);
  ~ProbeListener();
  ProbeListener(const ProbeListener&) = delete;
  ProbeListener& operator=(const ProbeListener&) = delete;

  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }
  size_t accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int filler_ = -1;
  uint16_t port_ = 0;
  std::atomic<size_t> accepted_{0};
  std::jthread acceptor_;
};

// A port of 127.0.0.1 where nothing listens: connections are refused.
uint16_t ClosedPort();

// Inside a network namespace of the caller's own: brings loopback up and
// puts a peer namespace behind a veth pair (this side 10.98.0.1/24, the
// peer 10.98.0.2) whose nftables drops every packet; 10.99.0.0/16 routes to
// it, so connections there get no answer. The peer lives as long as the
// object. `failure` names what did not work.
class SilentPeer {
 public:
  SilentPeer();
  ~SilentPeer();
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  bool ok() const { return failure.empty(); }
  // The n-th address of the dropped network (n below 65 000).
  static std::string Address(size_t n);
  std::string failure;

 private:
  pid_t holder_ = 0;  // the process that keeps the peer namespace alive
};

// Moves this process into a network and mount namespace of its own (with
// an empty /run); false, with the reason, when that is not allowed. For
// programs that are not tests (benchmarks); tests use InOwnNetwork.
bool EnterOwnNetwork(std::string& failure);

}  // namespace dudivizo::testing
