#pragma once
// Background work the program owns. A worker runs one job on a thread of its
// own for an owner (a window, the shell). What the job hands back reaches the
// user-interface thread through the event loop, and only while the owner
// lives. The owner's end, or the program's, asks the job to stop; blocking
// transfers honour that at once. The end of the program stops and joins
// every worker, so no thread outlives the Workers object.

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "ui/event_loop.h"

namespace dudivizo::ui {

// What a running job sees of its worker; used on the worker's thread.
class Job {
 public:
  Job(EventLoop& loop, std::weak_ptr<bool> ownerAlive, std::stop_token stop,
      std::shared_ptr<std::atomic<bool>> over = {})
      : loop_(loop),
        ownerAlive_(std::move(ownerAlive)),
        stop_(std::move(stop)),
        over_(std::move(over)) {}

  // Requested once the owner is gone or the program ends: the job should
  // give up its work and return.
  std::stop_token stop() const { return stop_; }
  bool stopping() const { return stop_.stop_requested(); }
  // Queues `task` for the user-interface thread, in call order; dropped
  // when the owner is gone or the worker was asked to stop by then.
  void Post(EventLoop::Task task) const;
  // Runs `task` on the user-interface thread and waits until it has run.
  // False when the worker is asked to stop first: the wait ends at once and
  // the task, unless already started, never runs.
  bool PostAndWait(EventLoop::Task task) const;
  // Post for the job's last word, such as a button enabled again: from the
  // moment `task` runs a new worker of the kind may start, although this
  // thread has yet to return. The job posts nothing after it.
  void PostLast(EventLoop::Task task) const;

 private:
  EventLoop& loop_;
  std::weak_ptr<bool> ownerAlive_;
  std::stop_token stop_;
  std::shared_ptr<std::atomic<bool>> over_;  // set by PostLast's task
};

class Workers {
 public:
  // Creates the thread of a worker; throws std::system_error when none can
  // be made, like std::thread (tests replace it to see that case).
  using SpawnThread = std::function<std::thread(std::function<void()>)>;

  explicit Workers(EventLoop& loop, SpawnThread spawn = {});
  ~Workers();  // StopAll
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Starts `job` for `owner` as a worker of `kind`. User-interface thread
  // only. Refused (false, nothing started, nothing changed) while a worker
  // of that kind runs that was not asked to stop, or when no thread can be
  // created.
  bool Start(std::string kind, const LifeToken& owner, std::function<void(Job&)> job);
  // True while a worker of `kind` runs that was not asked to stop.
  bool Busy(std::string_view kind) const;
  // Threads started and not yet joined that have not finished their job.
  size_t Running() const;
  // Asks every worker to stop and waits until all of them have ended.
  void StopAll();

  void SetSpawnThread(SpawnThread spawn) { spawn_ = std::move(spawn); }

 private:
  struct RequestStop {
    std::stop_source source;
    void operator()() const { source.request_stop(); }
  };
  struct Entry {
    Entry(std::string k, std::stop_token ownerEnded)
        : kind(std::move(k)), ownerEnd(std::move(ownerEnded), RequestStop{stop}) {}
    std::string kind;
    std::stop_source stop;
    std::stop_callback<RequestStop> ownerEnd;  // the owner's end stops the worker
    std::atomic<bool> finished{false};
    // Its last word was shown: it no longer counts as busy.
    std::shared_ptr<std::atomic<bool>> over = std::make_shared<std::atomic<bool>>(false);
    std::thread thread;
  };

  // Joins the threads whose job has returned.
  void Reap();

  EventLoop& loop_;
  SpawnThread spawn_;
  std::list<Entry> entries_;
};

}  // namespace dudivizo::ui
