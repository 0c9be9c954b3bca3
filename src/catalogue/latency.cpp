#include "catalogue/latency.h"

#include <ares.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "platform/text.h"

namespace dudivizo::catalogue {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int64_t kNoAnswer = -1;
// Descriptors left to the rest of the program while the probes run: its
// transfers, file writes and the name lookups' own sockets.
constexpr size_t kSpareDescriptors = 32;
// How soon a probe refused a descriptor asks again, unless a probe of ours
// frees one first.
constexpr Clock::duration kDescriptorRetry = 10ms;

// A file descriptor closed with its owner.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Names under "invalid" never resolve (RFC 6761), so no query leaves the
// machine for them.
bool ReservedInvalid(const std::string& host) {
  std::string name = platform::AsciiLower(host);
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name == "invalid" ||
         (name.size() > 8 && name.compare(name.size() - 8, 8, ".invalid") == 0);
}

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// `address` with `port`; false for a family other than IPv4 and IPv6.
bool AddressOf(const sockaddr* address, size_t length, uint16_t port, Address& out) {
  const bool known = (address->sa_family == AF_INET && length == sizeof(sockaddr_in)) ||
                     (address->sa_family == AF_INET6 && length == sizeof(sockaddr_in6));
  if (!known) return false;
  std::copy_n(reinterpret_cast<const char*>(address), length,
              reinterpret_cast<char*>(&out.storage));
  out.length = static_cast<socklen_t>(length);
  if (address->sa_family == AF_INET)
    reinterpret_cast<sockaddr_in*>(&out.storage)->sin_port = htons(port);
  else
    reinterpret_cast<sockaddr_in6*>(&out.storage)->sin6_port = htons(port);
  return true;
}

// `host` when it is an address written in numbers as the C library reads
// them (0x7f.1 among them), which asks nobody.
bool NumericAddress(const std::string& host, uint16_t port, Address& out) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
  const bool ok = AddressOf(found->ai_addr, found->ai_addrlen, port, out);
  ::freeaddrinfo(found);
  return ok;
}

// Descriptors this process may still open: descriptor numbers below the
// soft limit that are free.
size_t FreeDescriptors() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return SIZE_MAX;
  size_t open = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    rlim_t fd = 0;
    const auto [rest, failed] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (failed == std::errc() && fd < limit.rlim_cur) ++open;
  }
  if (error) return SIZE_MAX;  // no /proc: a refused descriptor says it
  return limit.rlim_cur > open ? static_cast<size_t>(limit.rlim_cur - open) : 0;
}

// Connections that may wait at once: as many as the process may still
// open, less the reserve, at least one and at most `most`.
size_t InFlightLimit(size_t most) {
  const size_t free = FreeDescriptors();
  const size_t ours = free > kSpareDescriptors ? free - kSpareDescriptors : 1;
  return std::clamp<size_t>(ours, 1, std::max<size_t>(most, 1));
}

// Name lookups with c-ares on the prober's epoll: the channel's sockets are
// watched there and its timeouts bound the prober's wait, so no thread is
// needed and destroying the channel ends every lookup at once. The system's
// resolver configuration (/etc/resolv.conf, /etc/hosts, nsswitch.conf's
// order) applies.
class Lookups {
 public:
  // `address` null: the name did not resolve.
  using Done = std::function<void(size_t index, const Address* address)>;
  static constexpr uint64_t kTag = uint64_t{1} << 62;  // epoll data: kTag | socket

  Lookups(int epoll, Done done) : epoll_(epoll), done_(std::move(done)) {
    static const int library = ares_library_init(ARES_LIB_INIT_ALL);
    ares_options options{};
    options.sock_state_cb = &Lookups::SocketState;
    options.sock_state_cb_data = this;
    if (library != ARES_SUCCESS ||
        ares_init_options(&channel_, &options, ARES_OPT_SOCK_STATE_CB) != ARES_SUCCESS)
      channel_ = nullptr;
  }
  // Lookups under way end unreported.
  ~Lookups() {
    if (channel_ != nullptr) ares_destroy(channel_);
  }
  Lookups(const Lookups&) = delete;
  Lookups& operator=(const Lookups&) = delete;

  // Looks `host` up for target `index`; done_ runs when it ends (maybe at once).
  void Start(size_t index, const std::string& host, uint16_t port) {
    if (channel_ == nullptr) return done_(index, nullptr);
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    ares_getaddrinfo(channel_, host.c_str(), nullptr, &hints, &Lookups::Ended,
                     new Call{this, index, port});
  }
  // An epoll event `events` of socket `fd`.
  void Process(int fd, uint32_t events) {
    if (channel_ == nullptr) return;
    const bool readable = (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0;
    const bool writable = (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0;
    ares_process_fd(channel_, readable ? fd : ARES_SOCKET_BAD, writable ? fd : ARES_SOCKET_BAD);
  }
  // Queries whose time has come are asked again or given up.
  void Expire() {
    if (channel_ != nullptr) ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  }
  // `ms`, or less when a query's time comes sooner (-1: no bound).
  int WaitMs(int ms) const {
    if (channel_ == nullptr) return ms;
    timeval bound{ms / 1000, (ms % 1000) * 1000};
    timeval next{};
    const timeval* found = ares_timeout(channel_, ms < 0 ? nullptr : &bound, &next);
    if (found == nullptr) return ms;
    return static_cast<int>(found->tv_sec * 1000 + (found->tv_usec + 999) / 1000);
  }

 private:
  struct Call {
    Lookups* lookups;
    size_t index;
    uint16_t port;
  };

  static void SocketState(void* data, ares_socket_t fd, int readable, int writable) {
    const int epoll = static_cast<Lookups*>(data)->epoll_;
    epoll_event event{};
    event.events =
        (readable != 0 ? uint32_t{EPOLLIN} : 0u) | (writable != 0 ? uint32_t{EPOLLOUT} : 0u);
    event.data.u64 = kTag | static_cast<uint64_t>(fd);
    if (event.events == 0) {
      ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
    } else if (::epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &event) != 0 && errno == ENOENT) {
      ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
    }
  }

  static void Ended(void* data, int status, int, ares_addrinfo* result) {
    const std::unique_ptr<Call> call(static_cast<Call*>(data));
    const std::unique_ptr<ares_addrinfo, void (*)(ares_addrinfo*)> owned(result, ares_freeaddrinfo);
    if (status == ARES_EDESTRUCTION || status == ARES_ECANCELLED) return;
    Address address;
    const bool ok =
        status == ARES_SUCCESS && result != nullptr && result->nodes != nullptr &&
        AddressOf(result->nodes->ai_addr, result->nodes->ai_addrlen, call->port, address);
    call->lookups->done_(call->index, ok ? &address : nullptr);
  }

  const int epoll_;
  const Done done_;
  ares_channel channel_ = nullptr;
};

// The run's time bounds, each optional: the earliest wins.
class Deadline {
 public:
  void Consider(Clock::time_point t) {
    if (!next_ || t < *next_) next_ = t;
  }
  // Milliseconds until then, -1 for none.
  int Ms() const {
    if (!next_) return -1;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next_ - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX));
  }

 private:
  std::optional<Clock::time_point> next_;
};

void Remove(std::vector<size_t>& set, size_t t) {
  auto it = std::find(set.begin(), set.end(), t);
  if (it == set.end()) return;
  *it = set.back();
  set.pop_back();
}

// The probes of one run: names wait in `unnamed_` for a lookup, resolved
// targets in `ready_` for a descriptor, and connections for their answer in
// epoll, as many at once as the process may open.
class Prober {
 public:
  Prober(const std::vector<ProbeTarget>& targets, const ProbeSettings& settings,
         const std::function<void(size_t, int32_t)>& onResult)
      : targets_(targets), settings_(settings), onResult_(onResult), states_(targets.size()) {}

  bool Run(const std::stop_token& stop) {
    if (!WatchWakeUps() || stop.stop_requested()) return false;
    std::stop_callback onStop(stop, [this] { Wake(); });
    inFlightLimit_ = InFlightLimit(settings_.maxInFlight);
    for (size_t t = 0; t < targets_.size(); ++t) Sort(t);
    while (!stop.stop_requested()) {
      StartLookups();
      StartWaiting();
      if (ended_ == states_.size()) break;
      Wait();
      lookups_.Expire();
      ExpireLate();
    }
    for (size_t t : inFlight_) ::close(states_[t].fd);
    return ended_ == states_.size();
  }

 private:
  static constexpr uint64_t kWakeTag = UINT64_MAX;

  enum class Phase { Waiting, LookingUp, Probing, Ended };
  struct State {
    Phase phase = Phase::Waiting;
    Address address;
    int fd = -1;
    Clock::time_point started;  // of the lookup, then of the probe
    std::vector<int64_t> micros;
  };

  // False when the run has no loop: it cannot start.
  bool WatchWakeUps() {
    if (epoll_.get() < 0 || wake_.get() < 0) return false;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeTag;
    return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &event) == 0;
  }

  void Wake() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }

  // A target fails, waits for a probe, or for a lookup of its name.
  void Sort(size_t t) {
    const ProbeTarget& target = targets_[t];
    if (target.host.empty() || ReservedInvalid(target.host)) return End(t, kLatencyFailed);
    if (!NumericAddress(target.host, target.port, states_[t].address)) return unnamed_.push_back(t);
    states_[t].phase = Phase::Probing;
    ready_.push_back(t);
  }

  void StartLookups() {
    while (!unnamed_.empty() && lookingUp_.size() < std::max<size_t>(settings_.maxLookups, 1)) {
      const size_t t = unnamed_.front();
      unnamed_.pop_front();
      states_[t].phase = Phase::LookingUp;
      states_[t].started = Clock::now();
      lookingUp_.push_back(t);
      lookups_.Start(t, targets_[t].host, targets_[t].port);
    }
  }

  // A lookup ended; one that was given up on has been answered already.
  void Resolved(size_t t, const Address* address) {
    State& s = states_[t];
    if (s.phase != Phase::LookingUp) return;
    Remove(lookingUp_, t);
    if (address == nullptr) return End(t, kLatencyFailed);
    s.address = *address;
    s.phase = Phase::Probing;
    ready_.push_back(t);
  }

  void End(size_t t, int32_t value) {
    states_[t].phase = Phase::Ended;
    ++ended_;
    onResult_(t, value);
  }

  // A target whose probe ended: the next probe goes first in line, so a
  // target's value comes as soon as it can.
  void ProbeEnded(size_t t, int64_t micros) {
    State& s = states_[t];
    s.micros.push_back(micros);
    if (micros == kNoAnswer && s.micros.size() == 1) return End(t, kLatencyFailed);
    if (s.micros.size() >= static_cast<size_t>(std::max(settings_.probesPerTarget, 1)))
      return End(t, LatencyOf(s.micros));
    ready_.push_front(t);
  }

  // Refused a descriptor, a probe waits until one of ours is closed or, for
  // the rest of the program's, a short while.
  void StartWaiting() {
    if (starved_ && Clock::now() < retryAt_) return;
    starved_ = false;
    while (!ready_.empty() && inFlight_.size() < inFlightLimit_) {
      const size_t t = ready_.front();
      const int fd = ::socket(states_[t].address.storage.ss_family,
                              SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
        starved_ = true;
        retryAt_ = Clock::now() + kDescriptorRetry;
        return;
      }
      ready_.pop_front();
      Start(t, fd);
    }
  }

  void Start(size_t t, int fd) {
    State& s = states_[t];
    s.fd = fd;
    if (fd < 0) return ProbeEnded(t, kNoAnswer);
    // Closing with a reset leaves no TIME_WAIT behind for thousands of probes.
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    s.started = Clock::now();
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&s.address.storage), s.address.length) == 0)
      return Close(t, 0);
    if (errno != EINPROGRESS) return Close(t, errno);
    epoll_event event{};
    event.events = EPOLLOUT;
    event.data.u64 = t;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) return Close(t, errno);
    inFlight_.push_back(t);
  }

  // Ends a probe with the connection's outcome: a refusal is an answer too.
  void Close(size_t t, int error) {
    State& s = states_[t];
    const int64_t micros =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - s.started).count();
    Release(t);
    ProbeEnded(t, error == 0 || error == ECONNREFUSED ? micros : kNoAnswer);
  }

  void Release(size_t t) {
    ::close(states_[t].fd);
    states_[t].fd = -1;
    starved_ = false;
  }

  void Wait() {
    epoll_event events[256];
    const int n = ::epoll_wait(epoll_.get(), events, 256, WaitMs());
    for (int i = 0; i < n; ++i) {
      const uint64_t tag = events[i].data.u64;
      if (tag == kWakeTag) {
        uint64_t count;
        [[maybe_unused]] ssize_t r = ::read(wake_.get(), &count, sizeof count);
      } else if ((tag & Lookups::kTag) != 0) {
        lookups_.Process(static_cast<int>(tag & ~Lookups::kTag), events[i].events);
      } else {
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(states_[tag].fd, SOL_SOCKET, SO_ERROR, &error, &length);
        Remove(inFlight_, tag);
        Close(tag, error);
      }
    }
  }

  // Until the earliest time a probe, a lookup or a retry is due; -1 for none.
  int WaitMs() const {
    Deadline next;
    for (size_t t : inFlight_) next.Consider(states_[t].started + settings_.timeout);
    for (size_t t : lookingUp_) next.Consider(states_[t].started + settings_.lookupTimeout);
    if (starved_) next.Consider(retryAt_);
    return lookups_.WaitMs(next.Ms());
  }

  void ExpireLate() {
    const Clock::time_point now = Clock::now();
    for (size_t i = 0; i < inFlight_.size();) {
      const size_t t = inFlight_[i];
      if (now - states_[t].started < settings_.timeout) {
        ++i;
        continue;
      }
      Remove(inFlight_, t);
      Release(t);
      ProbeEnded(t, kNoAnswer);
    }
    for (size_t i = 0; i < lookingUp_.size();) {
      const size_t t = lookingUp_[i];
      if (now - states_[t].started < settings_.lookupTimeout) {
        ++i;
        continue;
      }
      Remove(lookingUp_, t);
      End(t, kLatencyFailed);
    }
  }

  const std::vector<ProbeTarget>& targets_;
  const ProbeSettings settings_;
  const std::function<void(size_t, int32_t)>& onResult_;
  std::vector<State> states_;
  std::deque<size_t> unnamed_;
  std::vector<size_t> lookingUp_;
  std::deque<size_t> ready_;
  std::vector<size_t> inFlight_;
  size_t inFlightLimit_ = 1;
  bool starved_ = false;
  Clock::time_point retryAt_;
  size_t ended_ = 0;
  Fd epoll_{::epoll_create1(EPOLL_CLOEXEC)};
  Fd wake_{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
  // Last: its end reports to nothing of the above.
  Lookups lookups_{epoll_.get(), [this](size_t t, const Address* a) { Resolved(t, a); }};
};

}  // namespace

uint16_t DialPort(Protocol protocol) {
  switch (protocol) {
    case Protocol::L2TP:
      return 1701;
    case Protocol::SSTP:
      return 4433;
    default:
      return 1723;
  }
}

int32_t LatencyOf(std::vector<int64_t> probeMicros) {
  if (probeMicros.empty() || probeMicros.front() < 0) return kLatencyFailed;
  // A probe without an answer counts as slower than any answer.
  for (int64_t& m : probeMicros) {
    if (m < 0) m = INT64_MAX;
  }
  const size_t middle = (probeMicros.size() - 1) / 2;
  std::nth_element(probeMicros.begin(), probeMicros.begin() + static_cast<ptrdiff_t>(middle),
                   probeMicros.end());
  const int64_t median = probeMicros[middle];
  if (median == INT64_MAX) return kLatencyFailed;
  const int64_t ms = (median + 500) / 1000;
  return static_cast<int32_t>(std::clamp<int64_t>(ms, 1, INT32_MAX));
}

bool MeasureLatencies(const std::vector<ProbeTarget>& targets, const ProbeSettings& settings,
                      std::stop_token stop,
                      const std::function<void(size_t index, int32_t latency)>& onResult) {
  if (targets.empty()) return !stop.stop_requested();
  Prober prober(targets, settings, onResult);
  return prober.Run(stop);
}

std::vector<NodeRef> MeasurableNodes(const NodeCatalogue& catalogue) {
  std::vector<NodeRef> refs;
  for (size_t g = 0; g < catalogue.groups.size(); ++g) {
    const auto& nodes = catalogue.groups[g].nodes;
    for (size_t k = 0; k < nodes.size(); ++k) {
      if (nodes[k].status == -1) continue;
      const NodeRef ref = MakeNodeRef(static_cast<int>(g) + 1, static_cast<int>(k) + 1);
      if (ref != 0) refs.push_back(ref);
    }
  }
  return refs;
}

}  // namespace dudivizo::catalogue
