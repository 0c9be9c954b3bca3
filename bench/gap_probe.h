#pragma once
// How long the window could not have painted: the longest wait of an event
// loop between two ticks of a 10 ms timer.

#include <algorithm>
#include <chrono>
#include <utility>

#include "ui/event_loop.h"

namespace dudivizo::bench {

class GapProbe {
 public:
  using Clock = std::chrono::steady_clock;

  explicit GapProbe(ui::EventLoop& loop)
      : loop_(loop), timer_(loop.StartTimer(10, [this] { Tick(); })) {}
  ~GapProbe() { loop_.StopTimer(timer_); }
  GapProbe(const GapProbe&) = delete;
  GapProbe& operator=(const GapProbe&) = delete;

  // The longest gap between two ticks so far.
  Clock::duration Longest() const { return longest_; }
  // The same, counting the gap still open up to now, tick or no tick.
  Clock::duration LongestUpToNow() const { return std::max(longest_, Clock::now() - last_); }
  // Longest(); the gaps from here count afresh (a new phase of a run).
  Clock::duration Restart() { return std::exchange(longest_, Clock::duration{}); }

 private:
  void Tick() {
    const Clock::time_point now = Clock::now();
    longest_ = std::max(longest_, now - last_);
    last_ = now;
  }

  ui::EventLoop& loop_;
  Clock::duration longest_{};
  Clock::time_point last_ = Clock::now();
  ui::EventLoop::TimerId timer_;
};

}  // namespace dudivizo::bench
