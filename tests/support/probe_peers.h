#pragma once
// Peers for latency probes: loopback listeners that accept, listeners that
// never answer, and a network of dropped addresses behind a veth pair.

#include <sys/resource.h>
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

// `count` listeners, one at each of the loopback addresses Address(0)
// upwards, all on one port, that never take a connection: the kernel
// answers every attempt and queues it (room for SOMAXCONN each), so nodes
// answer without any thread of the test's. Their descriptors are numbered
// from `lowest` up (the soft descriptor limit must allow that), so a test
// may lower its limit below them and leave the lower numbers to the code
// it tests.
class QueueingListeners {
 public:
  QueueingListeners(size_t count, int lowest);
  ~QueueingListeners();
  QueueingListeners(const QueueingListeners&) = delete;
  QueueingListeners& operator=(const QueueingListeners&) = delete;

  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  // 127.0.1.1 upwards (n below 64 516).
  static std::string Address(size_t n);

 private:
  bool Open(size_t count, int lowest, uint16_t port);
  void Close();
  std::vector<int> fds_;
  uint16_t port_ = 0;
};

// The soft limit of open descriptors set to `soft` for the object's life,
// the old one back after it. ok() is false when the hard limit is lower.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft);
  ~DescriptorLimit();
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  bool ok_ = false;
};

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
