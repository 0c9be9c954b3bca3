/*
 * Sets up network peers for latency probes: TCP listeners that accept or stay silent, many
 * loopback listeners that only queue connections, a temporary descriptor limit, and a peer network
 * namespace whose packets are all dropped. Sockets are opened with close-on-exec, and each holder
 * closes its own in its destructor. SilentPeer builds its namespace by running ip and nft through
 * Spawn and WaitForExit, with nsenter for the peer side. EnterOwnNetwork gives the calling process
 * its own network and mount namespaces.
 */
#include "support/probe_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/netns.h"
#include "support/process.h"

namespace dudivizo::testing {

using namespace std::chrono_literals;

namespace {

sockaddr_in Ipv4(const std::string& address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  return a;
}

void AcceptAll(int fd, std::atomic<size_t>& accepted, const std::stop_token& stop) {
  pollfd p{fd, POLLIN, 0};
  while (!stop.stop_requested()) {
    // The 50 ms poll timeout lets the loop notice a stop request within about that time instead of
    // blocking in accept.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    ::close(connection);
    ++accepted;
  }
}

ino_t NetworkOf(const std::string& pid) {
  struct stat s {};
  // 0 stands for a missing namespace link, as for a process that is not there; the inode number
  // tells namespaces apart.
  return ::stat(("/proc/" + pid + "/ns/net").c_str(), &s) == 0 ? s.st_ino : 0;
}

int Run(std::vector<std::string> argv) {
  // -1 when the command could not start, runs past 20 s or is ended by a signal.
  return WaitForExit(Spawn(argv, InheritedEnvironment()), 20s);
}

}  // namespace

ProbeListener::ProbeListener(Kind kind, const std::string& address, uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Ipv4(address, port);
  const int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  socklen_t length = sizeof a;
  // getsockname reads back the port the kernel chose when `port` is 0.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd_, kind == Silent ? 0 : SOMAXCONN) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  port_ = ntohs(a.sin_port);
  if (kind == Accepting) {
    acceptor_ = std::jthread([this](std::stop_token stop) { AcceptAll(fd_, accepted_, stop); });
    return;
  }
  // A backlog of 0 leaves room for one pending connection; this connect fills it, so later
  // attempts stay unanswered.
  filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

ProbeListener::~ProbeListener() {
  // Stopped and joined before fd_ is closed, so the accept loop never polls a closed descriptor.
  if (acceptor_.joinable()) {
    acceptor_.request_stop();
    acceptor_.join();
  }
  if (filler_ >= 0) ::close(filler_);
  if (fd_ >= 0) ::close(fd_);
}

uint16_t ClosedPort() {
  // A port just bound and released: nothing listens there now.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Ipv4("127.0.0.1", 0);
  socklen_t length = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  ::close(fd);
  return ntohs(a.sin_port);
}

QueueingListeners::QueueingListeners(size_t count, int lowest) {
  // The first listener's port, taken anew should another program hold it
  // at one of the other addresses.
  for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
    // Each attempt takes a fresh port. After a failed Open, Close empties fds_ and resets port_ to
    // 0, so the loop tries again, up to five times.
    const uint16_t port = ClosedPort();
    if (!Open(count, lowest, port)) Close();
  }
}

QueueingListeners::~QueueingListeners() { Close(); }

bool QueueingListeners::Open(size_t count, int lowest, uint16_t port) {
  for (size_t n = 0; n < count; ++n) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // F_DUPFD_CLOEXEC gives the lowest free number at or above `lowest`, and the low original is
    // closed again: with lowest 1000 and count 3, the listeners get 1000, 1001 and 1002 when those
    // are free.
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, lowest);
    ::close(fd);
    if (high < 0) return false;
    // Kept before bind, so Close also releases a descriptor whose bind failed.
    fds_.push_back(high);
    const sockaddr_in a = Ipv4(Address(n), port);
    if (::bind(high, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(high, SOMAXCONN) != 0)
      return false;
  }
  port_ = port;
  return true;
}

void QueueingListeners::Close() {
  for (int fd : fds_) ::close(fd);
  fds_.clear();
  port_ = 0;
}

std::string QueueingListeners::Address(size_t n) {
  return "127.0." + std::to_string(1 + n / 254) + "." + std::to_string(1 + n % 254);
}

DescriptorLimit::DescriptorLimit(rlim_t soft) {
  // A soft limit above the hard one is refused before anything changes; ok_ then stays false and
  // the destructor restores nothing.
  if (::getrlimit(RLIMIT_NOFILE, &old_) != 0 || soft > old_.rlim_max) return;
  rlimit changed = old_;
  changed.rlim_cur = soft;
  ok_ = ::setrlimit(RLIMIT_NOFILE, &changed) == 0;
}

DescriptorLimit::~DescriptorLimit() {
  if (ok_) ::setrlimit(RLIMIT_NOFILE, &old_);
}

SilentPeer::SilentPeer() {
  holder_ = Spawn({"unshare", "--net", "sleep", "100000"}, InheritedEnvironment());
  const std::string pid = std::to_string(holder_);
  const ino_t own = NetworkOf("self");
  // The holder enters its new namespace only after it has started, so this waits until the
  // holder's namespace differs from this process's own.
  if (holder_ <= 0 || !Eventually([&] { return NetworkOf(pid) != 0 && NetworkOf(pid) != own; })) {
    failure = "no peer namespace";
    return;
  }
  // Runs argv inside the holder's network namespace through nsenter.
  auto peer = [&pid](std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"nsenter", "-t", pid, "-n"});
    return Run(argv);
  };
  // Every step runs, in order, as the array is built, even after an earlier one has failed.
  const struct {
    int status;
    const char* what;
  } steps[] = {
      {Ip({"link", "set", "lo", "up"}), "loopback up"},
      {Ip({"link", "add", "sv0", "type", "veth", "peer", "name", "sv1"}), "veth pair"},
      {Ip({"link", "set", "sv1", "netns", pid}), "peer end moved"},
      {Ip({"addr", "add", "10.98.0.1/24", "dev", "sv0"}), "own address"},
      {Ip({"link", "set", "sv0", "up"}), "own end up"},
      {peer({"ip", "addr", "add", "10.98.0.2/24", "dev", "sv1"}), "peer address"},
      {peer({"ip", "link", "set", "sv1", "up"}), "peer end up"},
      {Ip({"route", "add", "10.99.0.0/16", "via", "10.98.0.2"}), "dropped network routed"},
      {peer({"nft", "add table inet silent"}), "nftables table"},
      {peer({"nft",
             "add chain inet silent in { type filter hook prerouting priority -300 ; "
             "policy drop ; }"}),
       "nftables drop"},
  };
  // Only the first failing step is named.
  for (const auto& step : steps) {
    if (step.status != 0 && failure.empty()) failure = std::string("failed: ") + step.what;
  }
}

SilentPeer::~SilentPeer() {
  if (holder_ > 0) Terminate(holder_);
}

std::string SilentPeer::Address(size_t n) {
  return "10.99." + std::to_string(n / 250) + "." + std::to_string(1 + n % 250);
}

bool EnterOwnNetwork(std::string& failure) {
  // The mount namespace lets the tmpfs on /run below be seen by this process alone.
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    failure = std::string("no network namespace: ") + std::strerror(errno);
    return false;
  }
  // Mounts are first made private recursively, so the new /run does not propagate back to the
  // namespace the process left.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
    failure = std::string("no private /run: ") + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace dudivizo::testing
