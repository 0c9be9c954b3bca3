#pragma once
// The simulated link behind the three exports. A dial is a timed plan of
// status reports that one thread of the library plays through the caller's
// callback; the thread ends when the plan is played out, so an idle library
// holds none. vpn-sim.ini shapes the plan and service.ini names the service
// that learns which node the tunnel runs through.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "call_log.h"
#include "sim_ini.h"

namespace dudivizo::vpnsim {

using StatusCallback = int (*)(const char* message, int code);

struct DialRequest {
  const char* entry;
  const char* server;
  const char* user;
  const char* password;
  const char* a5;
  const char* a6;
  int a7;
  int protocol;
  int a9;
  int a10;
  const char* workFile;
  const char* a12;
  StatusCallback status;
};

class Dialer {
 public:
  // `folder` (with a trailing "/") holds vpn-sim.ini, service.ini and the log.
  explicit Dialer(std::string folder);
  // Stops the thread; no report is sent after this returns.
  ~Dialer();
  Dialer(const Dialer&) = delete;
  Dialer& operator=(const Dialer&) = delete;

  // 0 when the dial is refused at once; else 1, and the outcome follows
  // through the callback. Replaces a running dial or link without a report.
  int Dial(const DialRequest& request);
  // Ends any dial or link, reports 5, takes hangup_ms, reports the note 3
  // and returns 1 once both are out.
  int HangUp();
  // The tunnel address while the link is up, else "".
  std::string Address();

 private:
  enum class StepKind { Report, Up, Fail, Drop };  // Up, Fail and Drop also change the link
  struct Step {
    std::chrono::steady_clock::time_point due;
    StepKind kind;
    int code;
    std::string message;
  };
  // What a step does once the lock is released.
  struct Effect {
    StatusCallback callback = nullptr;
    int code = 0;
    std::string message;
    std::string serviceHost;
    std::optional<std::string> tunnel;  // the server to announce; "" withdraws it
  };

  static std::deque<Step> Plan(const std::string& server, const SimSettings& settings);
  void Run();
  Effect Apply(const Step& step);
  void Perform(const Effect& effect);
  void Report(StatusCallback callback, int code, const std::string& message);
  // Waits until the thread has finished the step it is performing, unless
  // the caller is that thread (a callback calling back in).
  void WaitUntilIdle(std::unique_lock<std::mutex>& lock);

  const std::string folder_;
  CallLog log_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread thread_;
  bool running_ = false;  // thread_ is playing a plan; once false it only has to be joined
  bool quit_ = false;
  bool performing_ = false;
  std::deque<Step> steps_;
  StatusCallback callback_ = nullptr;
  std::string server_;
  std::string serviceHost_;
  std::optional<std::chrono::seconds> dropAfter_;
  std::string address_;
  bool tunnelAnnounced_ = false;
  unsigned dials_ = 0;
};

}  // namespace dudivizo::vpnsim
