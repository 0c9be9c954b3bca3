#pragma once
// A double of the dialing library that keeps a real dialer's time, on the
// tick count (the fake clock of a test): a dial is accepted at once and
// its link comes up seconds later, reported from the double's own thread;
// the address stays empty until then; a hang-up takes its time and reports
// 5 and 3 while it runs, or from the double's thread after it returned,
// as a library of someone else's may.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection/vpn_library.h"

namespace dudivizo::testing {

class TimedLibrary : public connection::VpnLibrary {
 public:
  struct Timing {
    uint64_t dialMs = 3000;           // from the dial to its code 0
    uint64_t hangUpMs = 0;            // how long a hang-up blocks its caller
    bool reportsAfterReturn = false;  // 5 and 3 come once VPN_断开 has returned
  };

  explicit TimedLibrary(Timing timing);
  // Stop, and waits for a hang-up still blocking its caller to return.
  ~TimedLibrary() override;
  TimedLibrary(const TimedLibrary&) = delete;
  TimedLibrary& operator=(const TimedLibrary&) = delete;

  int Dial(const connection::DialRequest& request) override;
  int HangUp() override;
  std::string Ip() override;
  bool Used() const override;

  // Stops the thread: nothing is reported after this returns, a hang-up
  // blocking its caller returns at once, and so do later ones.
  void Stop();

  // The link goes down by itself: the address empties and 2 is reported.
  void Drop();
  // Every report due by the tick count's now is out, and no call waits for
  // a moment that has passed: what the library will do by now, it has done.
  bool CaughtUp() const;
  // A hang-up is blocking its caller.
  bool InCall() const;

  std::vector<connection::DialRequest> Dials() const;
  int HangUps() const;
  // How many links came up (code 0 reports).
  int LinksUp() const;
  // The next dials are refused at once (0) while set.
  void RefuseDials(bool refuse);

 private:
  struct Report {
    uint64_t due;
    int code;
    std::string message;
    unsigned dial;  // the dial it belongs to, 0 for none (a hang-up's own)
  };
  void Run();
  // Queues a report; the thread sends it once due.
  void Schedule(uint64_t due, int code, std::string message, unsigned dial);
  // Waits (really, a millisecond at a time) until the tick count reaches `due`.
  void WaitUntil(std::unique_lock<std::mutex>& lock, uint64_t due);

  const Timing timing_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Report> reports_;  // in due order
  bool sending_ = false;        // a report is on its way out of the thread
  bool inCall_ = false;
  uint64_t callDue_ = 0;
  bool quit_ = false;
  bool refuse_ = false;
  unsigned dial_ = 0;  // the current dial; 0 once hung up
  std::string address_;
  std::vector<connection::DialRequest> dials_;
  int hangUps_ = 0;
  int linksUp_ = 0;
  std::thread thread_;
};

}  // namespace dudivizo::testing
