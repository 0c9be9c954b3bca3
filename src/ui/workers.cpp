/*
 * Runs background jobs on threads, at most one live job per kind, and lets them post work back to
 * the event loop. Start spawns a thread whose Job carries the owner's alive watch, a stop token
 * and an over flag. Job's posts drop their task once the owner has ended or stop is requested.
 * Finished threads are joined lazily by Reap on the next Start, or all together by StopAll in the
 * destructor.
 */
#include "ui/workers.h"

#include <condition_variable>
#include <mutex>
#include <system_error>

namespace dudivizo::ui {

void Job::Post(EventLoop::Task task) const {
  // The flag is checked when the task runs on the loop, not when it is posted, so a window
  // destroyed in between gets nothing.
  loop_.Post([alive = ownerAlive_, stop = stop_, task = std::move(task)] {
    auto flag = alive.lock();
    if (flag && *flag && !stop.stop_requested()) task();
  });
}

bool Job::PostAndWait(EventLoop::Task task) const {
  // Shared with the posted task, which may run after this wait gave up.
  struct Handshake {
    std::mutex mutex;
    std::condition_variable_any ran;
    bool done = false;
  };
  auto handshake = std::make_shared<Handshake>();
  Post([handshake, task = std::move(task)] {
    task();
    std::lock_guard<std::mutex> hold(handshake->mutex);
    handshake->done = true;
    handshake->ran.notify_all();
  });
  std::unique_lock<std::mutex> hold(handshake->mutex);
  // True once the task has run; false when stop is requested first. The handshake is shared so a
  // late run touches no freed state.
  return handshake->ran.wait(hold, stop_, [&] { return handshake->done; });
}

void Job::PostLast(EventLoop::Task task) const {
  Post([over = over_, task = std::move(task)] {
    // Marking over first lets Busy report the kind free as soon as the last task starts, before
    // the thread itself ends.
    if (over) over->store(true, std::memory_order_release);
    task();
  });
}

Workers::Workers(EventLoop& loop, SpawnThread spawn) : loop_(loop), spawn_(std::move(spawn)) {}

Workers::~Workers() { StopAll(); }

bool Workers::Start(std::string kind, const LifeToken& owner, std::function<void(Job&)> job) {
  Reap();
  if (Busy(kind)) return false;
  Entry& entry = entries_.emplace_back(std::move(kind), owner.Ended());
  auto body = [this, &entry, alive = owner.Watch(), job = std::move(job)] {
    Job context(loop_, alive, entry.stop.get_token(), entry.over);
    job(context);
    entry.finished.store(true, std::memory_order_release);
  };
  try {
    // A thread that cannot start leaves no entry behind, so the kind is not left marked busy.
    entry.thread = spawn_ ? spawn_(std::move(body)) : std::thread(std::move(body));
  } catch (const std::system_error&) {
    entries_.pop_back();
    return false;
  }
  return true;
}

bool Workers::Busy(std::string_view kind) const {
  for (const Entry& e : entries_) {
    if (e.kind == kind && !e.finished.load(std::memory_order_acquire) &&
        !e.over->load(std::memory_order_acquire) && !e.stop.stop_requested())
      return true;
  }
  return false;
}

size_t Workers::Running() const {
  size_t n = 0;
  // Stopped but unfinished jobs still count here, unlike in Busy.
  for (const Entry& e : entries_) n += e.finished.load(std::memory_order_acquire) ? 0 : 1;
  return n;
}

void Workers::Reap() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->finished.load(std::memory_order_acquire)) {
      if (it->thread.joinable()) it->thread.join();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void Workers::StopAll() {
  // Every stop is requested before any join, so the threads wind down together rather than one
  // after another.
  for (Entry& e : entries_) e.stop.request_stop();
  for (Entry& e : entries_) {
    if (e.thread.joinable()) e.thread.join();
  }
  entries_.clear();
}

}  // namespace dudivizo::ui
