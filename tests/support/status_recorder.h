#pragma once
// The status reports a dialing library sends, recorded for tests. The
// library's callback is a plain function pointer, so the reports of the
// library loaded at the moment go to one shared recorder.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace dudivizo::testing {

class StatusRecorder {
 public:
  using Clock = std::chrono::steady_clock;
  using AddressFunction = const char* (*)();

  struct Report {
    int code;
    std::string message;
    std::string address;  // what VPN_IP said from inside the callback
    Clock::time_point at;
  };

  // `deadline`: how long the waits below wait unless told otherwise.
  explicit StatusRecorder(Clock::duration deadline) : deadline_(deadline) {}

  // Forgets what was recorded; `address` (the library's VPN_IP, or null)
  // is asked from inside each report.
  void Reset(AddressFunction address) {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.clear();
    address_ = address;
  }
  // The callback's work: one report, as it came.
  void Add(const char* message, int code) {
    // Calling back into the library from its own callback must not deadlock.
    std::string address = address_ != nullptr ? address_() : "";
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back({code, message != nullptr ? message : "(null)", address, Clock::now()});
    arrived_.notify_all();
  }
  // Waits until `count` reports are in; false at the deadline.
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, deadline_, [&] { return reports_.size() >= count; });
  }
  // Waits for a report of `code` at index `from` or later; its index, or
  // nothing at the deadline.
  std::optional<size_t> WaitForCode(int code, size_t from = 0) {
    return WaitForCode(code, from, deadline_);
  }
  std::optional<size_t> WaitForCode(int code, size_t from, Clock::duration within) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<size_t> found;
    arrived_.wait_for(lock, within, [&] {
      for (size_t i = from; i < reports_.size(); ++i) {
        if (reports_[i].code == code) {
          found = i;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<Report> Reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_.size();
  }

 private:
  const Clock::duration deadline_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Report> reports_;
  AddressFunction address_ = nullptr;
};

// The codes of `reports` from index `from` on, in order.
inline std::vector<int> StatusCodes(const std::vector<StatusRecorder::Report>& reports,
                                    size_t from = 0) {
  std::vector<int> codes;
  for (size_t i = from; i < reports.size(); ++i) codes.push_back(reports[i].code);
  return codes;
}

}  // namespace dudivizo::testing
