/*
 * Fakes the dialing library on the test's tick count. Dial and Drop queue timed status reports in
 * a deque kept in due order, and the thread started by the constructor sends each report through
 * StatusChannel::OnVpnStatus once the clock reaches it. One mutex guards every field; it is
 * released around each send so a receiver can call back in, and sending_ marks that window. Each
 * report carries its dial's number, and the thread drops reports whose dial is no longer current.
 * HangUp blocks its caller until its due tick, or until Stop sets quit_.
 */
#include "support/timed_vpn_library.h"

#include <algorithm>
#include <chrono>

#include "platform/clock.h"

namespace dudivizo::testing {
namespace {

uint64_t Now() { return platform::TickCount64(); }

// The fake clock moves when the test says so; a thread waiting for it
// looks again every millisecond.
constexpr std::chrono::milliseconds kLookAgain{1};

}  // namespace

TimedLibrary::TimedLibrary(Timing timing) : timing_(timing), thread_([this] { Run(); }) {}

TimedLibrary::~TimedLibrary() {
  Stop();
  std::unique_lock<std::mutex> lock(mutex_);
  // Stop has joined the thread, but a HangUp on another thread may still be in WaitUntil. quit_
  // makes it return, and waiting here keeps the members alive until it does.
  changed_.wait(lock, [this] { return !inCall_; });
}

void TimedLibrary::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  changed_.notify_all();
  // The joinable check lets Stop run twice: once called explicitly, then again from the
  // destructor.
  if (thread_.joinable()) thread_.join();
}

int TimedLibrary::Dial(const connection::DialRequest& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  dials_.push_back(request);
  // A refused dial is still recorded, so Dials lists it and the dial numbers that follow count it.
  if (refuse_) return 0;
  // A new dial replaces the link or dial before it, without a report.
  dial_ = static_cast<unsigned>(dials_.size());
  address_.clear();
  const uint64_t now = Now();
  // With dialMs 3000, the three reports fall due at now, now+1500 and now+3000. Only the last,
  // code 0, makes Run set the address.
  Schedule(now, 1, "正在连接 " + request.server + "..", dial_);
  Schedule(now + timing_.dialMs / 2, 1, "正在验证用户名和密码..", dial_);
  Schedule(now + timing_.dialMs, 0, "已连接", dial_);
  return 1;
}

int TimedLibrary::HangUp() {
  std::unique_lock<std::mutex> lock(mutex_);
  ++hangUps_;
  dial_ = 0;
  address_.clear();
  inCall_ = true;
  callDue_ = Now() + timing_.hangUpMs;
  auto report = [&](int code, const char* message) {
    // After Stop, the hang-up's own reports are not sent.
    if (quit_) return;
    sending_ = true;
    // The lock is released around the callback so the receiver can call Ip or InCall without
    // deadlocking.
    lock.unlock();
    connection::StatusChannel::OnVpnStatus(message, code);
    lock.lock();
    sending_ = false;
  };
  if (!timing_.reportsAfterReturn) report(5, "正在断开..");
  WaitUntil(lock, callDue_);
  if (timing_.reportsAfterReturn) {
    // A millisecond later on the clock: after the caller has had the answer.
    Schedule(Now() + 1, 5, "正在断开..", 0);
    Schedule(Now() + 1, 3, "已断开", 0);
  } else {
    report(3, "已断开");
  }
  inCall_ = false;
  changed_.notify_all();
  return 1;
}

std::string TimedLibrary::Ip() {
  std::lock_guard<std::mutex> lock(mutex_);
  return address_;
}

bool TimedLibrary::Used() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !dials_.empty();
}

void TimedLibrary::Drop() {
  std::lock_guard<std::mutex> lock(mutex_);
  address_.clear();
  Schedule(Now(), 2, "连接已断开", dial_);
}

bool TimedLibrary::CaughtUp() const {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t now = Now();
  // A hang-up whose due tick has passed but that has not returned yet still counts as work
  // pending.
  if (sending_ || (inCall_ && callDue_ <= now)) return false;
  return reports_.empty() || reports_.front().due > now;
}

bool TimedLibrary::InCall() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return inCall_;
}

std::vector<connection::DialRequest> TimedLibrary::Dials() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dials_;
}

int TimedLibrary::HangUps() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return hangUps_;
}

int TimedLibrary::LinksUp() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return linksUp_;
}

void TimedLibrary::RefuseDials(bool refuse) {
  std::lock_guard<std::mutex> lock(mutex_);
  refuse_ = refuse;
}

void TimedLibrary::Schedule(uint64_t due, int code, std::string message, unsigned dial) {
  auto at = std::upper_bound(reports_.begin(), reports_.end(), due,
                             [](uint64_t d, const Report& r) { return d < r.due; });
  reports_.insert(at, Report{due, code, std::move(message), dial});
  changed_.notify_all();
}

void TimedLibrary::WaitUntil(std::unique_lock<std::mutex>& lock, uint64_t due) {
  while (!quit_ && Now() < due) changed_.wait_for(lock, kLookAgain);
}

void TimedLibrary::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!quit_) {
    if (reports_.empty() || reports_.front().due > Now()) {
      changed_.wait_for(lock, kLookAgain);
      continue;
    }
    Report r = std::move(reports_.front());
    reports_.pop_front();
    if (r.dial != 0 && r.dial != dial_) continue;  // of a dial hung up or replaced
    if (r.code == 0) {
      // For example, with three dials recorded (refused ones included) the address is 10.8.0.4.
      address_ = "10.8.0." + std::to_string(1 + dials_.size() % 250);
      ++linksUp_;
    }
    sending_ = true;
    lock.unlock();
    connection::StatusChannel::OnVpnStatus(r.message.c_str(), r.code);
    lock.lock();
    sending_ = false;
    changed_.notify_all();
  }
}

}  // namespace dudivizo::testing
