#include "catalogue/latency.h"

#include <netdb.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/text.h"

namespace dudivizo::catalogue {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kNoAnswer = -1;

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

bool Resolve(const ProbeTarget& target, const NameLookup& lookup, Address& out) {
  if (target.host.empty() || ReservedInvalid(target.host)) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(target.port);
  const int failed = lookup ? lookup(target.host.c_str(), port.c_str(), &hints, &found)
                            : ::getaddrinfo(target.host.c_str(), port.c_str(), &hints, &found);
  if (failed != 0) return false;
  const bool ok = found != nullptr && found->ai_addrlen <= sizeof out.storage;
  if (ok) {
    std::copy_n(reinterpret_cast<const char*>(found->ai_addr), found->ai_addrlen,
                reinterpret_cast<char*>(&out.storage));
    out.length = found->ai_addrlen;
  }
  ::freeaddrinfo(found);
  return ok;
}

// Resolves every target on a few threads of its own and wakes the prober
// through `wake` as names come in. A lookup cannot be interrupted and may
// wait many seconds for a silent name server. So when the run ends, the
// threads are joined if none is inside a lookup (always so for a run that
// got through every name), and otherwise let go: each ends after its
// lookup, on the state it shares with the others (its own copy of the
// targets and of the wake-up descriptor), and reports to nobody.
class Resolver {
 public:
  struct Outcome {
    size_t index;
    bool resolved;
    Address address;
  };

  Resolver(const std::vector<ProbeTarget>& targets, const ProbeSettings& settings,
           std::stop_token outer, int wake)
      : shared_(std::make_shared<Shared>(targets, settings.lookup, std::move(outer), wake)) {
    if (!ok()) return;
    const size_t threads =
        std::clamp<size_t>(settings.resolverThreads, 1, std::max<size_t>(targets.size(), 1));
    try {
      for (size_t i = 0; i < threads; ++i)
        pool_.emplace_back([shared = shared_] { Work(*shared); });
    } catch (...) {
      Release();  // the threads made so far
      throw;
    }
  }
  ~Resolver() { Release(); }
  // False when out of descriptors: no lookup started, none would wake the prober.
  bool ok() const { return shared_->wake.get() >= 0; }
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  std::vector<Outcome> Take() {
    std::lock_guard<std::mutex> hold(shared_->mutex);
    return std::exchange(shared_->done, {});
  }

 private:
  struct Shared {
    Shared(const std::vector<ProbeTarget>& t, NameLookup l, std::stop_token o, int w)
        : targets(t), lookup(std::move(l)), outer(std::move(o)), wake(::dup(w)) {}
    const std::vector<ProbeTarget> targets;
    const NameLookup lookup;
    const std::stop_token outer;
    const Fd wake;
    std::mutex mutex;  // guards the rest
    bool ended = false;
    size_t next = 0;
    size_t lookingUp = 0;
    std::vector<Outcome> done;
  };

  // No lookup starts from here; the threads are joined, or let go while one
  // of them is inside a lookup.
  void Release() {
    bool lookingUp;
    {
      std::lock_guard<std::mutex> hold(shared_->mutex);
      shared_->ended = true;
      lookingUp = shared_->lookingUp > 0;
    }
    for (std::thread& t : pool_) lookingUp ? t.detach() : t.join();
  }

  static void Work(Shared& s) {
    for (;;) {
      Outcome outcome{0, false, {}};
      {
        std::lock_guard<std::mutex> hold(s.mutex);
        if (s.ended || s.outer.stop_requested() || s.next >= s.targets.size()) return;
        outcome.index = s.next++;
        ++s.lookingUp;
      }
      outcome.resolved = Resolve(s.targets[outcome.index], s.lookup, outcome.address);
      {
        std::lock_guard<std::mutex> hold(s.mutex);
        --s.lookingUp;
        s.done.push_back(outcome);
      }
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(s.wake.get(), &one, sizeof one);
    }
  }

  std::shared_ptr<Shared> shared_;
  std::vector<std::thread> pool_;
};

// The probes of one run: targets wait in `ready_` for a free slot, up to
// `maxInFlight` connections wait for their answer in epoll.
class Prober {
 public:
  Prober(const std::vector<ProbeTarget>& targets, const ProbeSettings& settings,
         const std::function<void(size_t, int32_t)>& onResult)
      : settings_(settings), onResult_(onResult), states_(targets.size()) {}

  bool Run(const std::vector<ProbeTarget>& targets, const std::stop_token& stop) {
    if (epoll_.get() < 0 || wake_.get() < 0) return false;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeTag;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &event);
    std::stop_callback onStop(stop, [this] { Wake(); });
    Resolver resolver(targets, settings_, stop, wake_.get());
    if (!resolver.ok()) return false;
    while (!stop.stop_requested()) {
      for (Resolver::Outcome& outcome : resolver.Take()) Admit(outcome);
      StartWaiting();
      if (ended_ == states_.size()) break;
      Wait();
      ExpireLate();
    }
    for (size_t t : inFlight_) ::close(states_[t].fd);
    return ended_ == states_.size();
  }

 private:
  static constexpr uint64_t kWakeTag = UINT64_MAX;

  struct State {
    Address address;
    int fd = -1;
    Clock::time_point started;
    std::vector<int64_t> micros;
  };

  void Wake() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }

  void Admit(const Resolver::Outcome& outcome) {
    if (!outcome.resolved) return End(outcome.index, kLatencyFailed);
    states_[outcome.index].address = outcome.address;
    ready_.push_back(outcome.index);
  }

  void End(size_t t, int32_t value) {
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

  void StartWaiting() {
    while (!ready_.empty() && inFlight_.size() < std::max<size_t>(settings_.maxInFlight, 1)) {
      const size_t t = ready_.front();
      ready_.pop_front();
      Start(t);
    }
  }

  void Start(size_t t) {
    State& s = states_[t];
    s.fd = ::socket(s.address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s.fd < 0) return ProbeEnded(t, kNoAnswer);
    // Closing with a reset leaves no TIME_WAIT behind for thousands of probes.
    const linger abort{1, 0};
    ::setsockopt(s.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    s.started = Clock::now();
    if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&s.address.storage), s.address.length) ==
        0)
      return Close(t, 0);
    if (errno != EINPROGRESS) return Close(t, errno);
    epoll_event event{};
    event.events = EPOLLOUT;
    event.data.u64 = t;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, s.fd, &event) != 0) return Close(t, errno);
    inFlight_.push_back(t);
  }

  // Ends a probe with the connection's outcome: a refusal is an answer too.
  void Close(size_t t, int error) {
    State& s = states_[t];
    const int64_t micros =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - s.started).count();
    ::close(s.fd);
    s.fd = -1;
    ProbeEnded(t, error == 0 || error == ECONNREFUSED ? micros : kNoAnswer);
  }

  void Wait() {
    epoll_event events[64];
    const int n = ::epoll_wait(epoll_.get(), events, 64, WaitMs());
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kWakeTag) {
        uint64_t count;
        [[maybe_unused]] ssize_t r = ::read(wake_.get(), &count, sizeof count);
        continue;
      }
      const auto t = static_cast<size_t>(events[i].data.u64);
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(states_[t].fd, SOL_SOCKET, SO_ERROR, &error, &length);
      Leave(t);
      Close(t, error);
    }
  }

  // Until the earliest deadline of the connections in flight; -1 for none.
  int WaitMs() const {
    if (inFlight_.empty()) return ready_.empty() ? -1 : 0;
    Clock::time_point first = Clock::time_point::max();
    for (size_t t : inFlight_) first = std::min(first, states_[t].started);
    const auto left = first + settings_.timeout - Clock::now();
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX));
  }

  void ExpireLate() {
    const Clock::time_point now = Clock::now();
    for (size_t i = 0; i < inFlight_.size();) {
      const size_t t = inFlight_[i];
      if (now - states_[t].started < settings_.timeout) {
        ++i;
        continue;
      }
      Leave(t);
      ::close(states_[t].fd);
      states_[t].fd = -1;
      ProbeEnded(t, kNoAnswer);
    }
  }

  void Leave(size_t t) {
    auto it = std::find(inFlight_.begin(), inFlight_.end(), t);
    if (it != inFlight_.end()) {
      *it = inFlight_.back();
      inFlight_.pop_back();
    }
  }

  ProbeSettings settings_;
  const std::function<void(size_t, int32_t)>& onResult_;
  std::vector<State> states_;
  std::deque<size_t> ready_;
  std::vector<size_t> inFlight_;
  size_t ended_ = 0;
  Fd epoll_{::epoll_create1(EPOLL_CLOEXEC)};
  Fd wake_{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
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
  return prober.Run(targets, stop);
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
