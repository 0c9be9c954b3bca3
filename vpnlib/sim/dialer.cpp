#include "dialer.h"

#include <cstdio>
#include <system_error>

#include "tunnel_notice.h"

namespace dudivizo::vpnsim {
namespace {

using Clock = std::chrono::steady_clock;

// The service is on loopback in every demo; a slow one must not hold up
// the reports for long.
constexpr std::chrono::milliseconds kNoticeTimeout{1000};

std::string PointerText(StatusCallback callback) {
  if (callback == nullptr) return "(null)";
  char text[32];
  std::snprintf(text, sizeof text, "%p", reinterpret_cast<void*>(callback));
  return text;
}

std::string DialLine(const DialRequest& r, int result) {
  return "VPN_连接(entry=" + Quoted(r.entry) + ", server=" + Quoted(r.server) +
         ", user=" + Quoted(r.user) + ", password=" + Concealed(r.password) +
         ", a5=" + Quoted(r.a5) + ", a6=" + Quoted(r.a6) + ", a7=" + std::to_string(r.a7) +
         ", protocol=" + std::to_string(r.protocol) + ", a9=" + std::to_string(r.a9) +
         ", a10=" + std::to_string(r.a10) + ", workFile=" + Quoted(r.workFile) +
         ", a12=" + Quoted(r.a12) + ", status=" + PointerText(r.status) + ") -> " +
         std::to_string(result);
}

}  // namespace

Dialer::Dialer(std::string folder) : folder_(std::move(folder)), log_(folder_ + "vpn-sim.log") {}

Dialer::~Dialer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
    steps_.clear();
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

int Dialer::Dial(const DialRequest& request) {
  SimSettings settings = ReadSimSettings(folder_ + "vpn-sim.ini");
  bool valid = request.server != nullptr && *request.server != '\0' && request.status != nullptr;
  if (!valid || settings.refuse) {
    log_.Write(DialLine(request, 0));
    return 0;
  }
  std::string serviceHost = ReadServiceHost(folder_ + "service.ini");
  std::unique_lock<std::mutex> lock(mutex_);
  steps_.clear();
  WaitUntilIdle(lock);
  if (!running_) {
    // A thread that has played its plan out touches nothing of ours any more.
    if (thread_.joinable()) thread_.join();
    try {
      thread_ = std::thread(&Dialer::Run, this);
    } catch (const std::system_error&) {
      log_.Write(DialLine(request, 0));
      return 0;
    }
    running_ = true;
  }
  // Logged under the lock so that the dial's line comes before its reports.
  log_.Write(DialLine(request, 1));
  // A running link ends without a report. The service keeps showing its node
  // until this dial comes up (naming its own) or ends (withdrawing it).
  ++dials_;
  callback_ = request.status;
  server_ = request.server;
  serviceHost_ = std::move(serviceHost);
  dropAfter_ = settings.dropAfter;
  address_.clear();
  steps_ = Plan(server_, settings);
  changed_.notify_all();
  return 1;
}

int Dialer::HangUp() {
  const std::chrono::milliseconds takes = ReadSimSettings(folder_ + "vpn-sim.ini").hangUpAfter;
  Effect effect;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    log_.Write("VPN_断开() -> 1");
    steps_.clear();
    changed_.notify_all();  // the thread has nothing left to wait for
    WaitUntilIdle(lock);
    address_.clear();
    effect.callback = callback_;
    effect.serviceHost = serviceHost_;
    if (tunnelAnnounced_) effect.tunnel = "";
    tunnelAnnounced_ = false;
  }
  Report(effect.callback, 5, "正在断开..");
  // A real hang-up waits for the peer and the system: seconds at times.
  if (takes.count() > 0) std::this_thread::sleep_for(takes);
  if (effect.tunnel) SendTunnelNotice(effect.serviceHost, *effect.tunnel, kNoticeTimeout);
  // A note, not code 4: the caller takes the link as down once this call
  // returns, and code 4 would also end its supervision, which hangs up
  // before it redials.
  Report(effect.callback, 3, "已断开");
  return 1;
}

std::string Dialer::Address() {
  std::string address;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    address = address_;
  }
  log_.Write("VPN_IP() -> " + Quoted(address.c_str()));
  return address;
}

std::deque<Dialer::Step> Dialer::Plan(const std::string& server, const SimSettings& settings) {
  const Clock::time_point start = Clock::now();
  const auto connect = settings.connectAfter;
  const Step progress[] = {
      {start, StepKind::Report, 1, "正在连接 " + server + ".."},
      {start + connect / 5, StepKind::Report, 3, "24"},
      {start + connect / 2, StepKind::Report, 1, "正在验证用户名和密码.."},
  };
  std::deque<Step> steps;
  for (const Step& step : progress) {
    if (!settings.failAfter || step.due < start + *settings.failAfter) steps.push_back(step);
  }
  if (settings.failAfter) {
    steps.push_back({start + *settings.failAfter, StepKind::Fail, 4, settings.failMessage});
  } else {
    steps.push_back({start + connect, StepKind::Up, 0, "已连接"});
  }
  return steps;
}

void Dialer::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Ends with its plan: a library idling between links keeps no thread.
  while (!quit_ && !steps_.empty()) {
    // A copy: the plan may be replaced while the thread waits.
    const Clock::time_point due = steps_.front().due;
    if (Clock::now() < due) {
      changed_.wait_until(lock, due);
      continue;
    }
    Step step = std::move(steps_.front());
    steps_.pop_front();
    Effect effect = Apply(step);
    performing_ = true;
    lock.unlock();
    Perform(effect);
    lock.lock();
    performing_ = false;
    changed_.notify_all();
  }
  running_ = false;
}

Dialer::Effect Dialer::Apply(const Step& step) {
  Effect effect{callback_, step.code, step.message, serviceHost_, std::nullopt};
  switch (step.kind) {
    case StepKind::Report:
      break;
    case StepKind::Up:
      address_ = "10.8.0." + std::to_string(2 + (dials_ - 1) % 250);
      effect.tunnel = server_;
      tunnelAnnounced_ = true;
      if (dropAfter_)
        steps_.push_back({Clock::now() + *dropAfter_, StepKind::Drop, 2, "连接已断开"});
      break;
    case StepKind::Fail:
    case StepKind::Drop:
      address_.clear();
      if (tunnelAnnounced_) effect.tunnel = "";
      tunnelAnnounced_ = false;
      break;
  }
  return effect;
}

void Dialer::Perform(const Effect& effect) {
  // The service learns of the tunnel first: the caller asks it for the
  // public address as soon as it hears that the link is up.
  if (effect.tunnel) SendTunnelNotice(effect.serviceHost, *effect.tunnel, kNoticeTimeout);
  Report(effect.callback, effect.code, effect.message);
}

void Dialer::Report(StatusCallback callback, int code, const std::string& message) {
  if (callback == nullptr) return;
  log_.Write("status " + std::to_string(code) + " " + Quoted(message.c_str()));
  callback(message.c_str(), code);
}

void Dialer::WaitUntilIdle(std::unique_lock<std::mutex>& lock) {
  if (std::this_thread::get_id() == thread_.get_id()) return;
  changed_.wait(lock, [this] { return !performing_; });
}

}  // namespace dudivizo::vpnsim
