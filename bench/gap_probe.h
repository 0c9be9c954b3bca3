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
  // Runs the loop for `duration` with nothing else to do and returns the
  // longest gap meanwhile, as a phase of its own: the machine's own noise,
  // against which a run's gaps are judged. A longer wait sees more ticks and
  // so a longer longest gap: give it the duration of the run it is compared
  // with.
  Clock::duration Idle(Clock::duration duration) {
    Restart();
    // The gap still open belongs to whatever ran before, such as the joins
    // of the run's threads.
    last_ = Clock::now();
    const Clock::time_point end = last_ + duration;
    loop_.RunUntil([end] { return Clock::now() >= end; });
    return Restart();
  }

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

// A duration in milliseconds, as the benchmarks' counters give it.
inline double Ms(GapProbe::Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace dudivizo::bench
