#pragma once
// The side of the library the exports talk to. It owns the library's thread
// (started at the first dial) with its private GMainContext, hands work to
// it in call order and keeps the tunnel address for readers on any thread.

#include <glib.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "profile.h"

namespace dudivizo::vpnnm {

class Session;

class Dialer {
 public:
  // Starts nothing: the thread comes with the first dial.
  Dialer();
  // Deletes the profiles the library created (best effort, bounded), stops
  // and joins the thread. No report is sent during or after this.
  ~Dialer();
  Dialer(const Dialer&) = delete;
  Dialer& operator=(const Dialer&) = delete;

  // 0 for a request refused at once (empty server, no callback, no thread);
  // else 1, and the outcome follows through the request's callback.
  int Dial(DialRequest request);
  // Ends any attempt or link and returns once it is down, at most about
  // 6 s later; returns at once (not waiting) when called on the library's
  // own thread from inside a status callback. Always 1.
  int HangUp();
  // The tunnel's address while a link is up, else "". Never waits for the
  // library's thread.
  std::string Address();

 private:
  bool EnsureThread();
  void Post(std::function<void()> task);
  static gboolean Drain(gpointer self);
  void Run();
  void Publish(const std::string& address);

  std::mutex startMutex_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::unique_ptr<Session> session_;  // lives on the library's thread

  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool drainScheduled_ = false;
  std::string address_;
};

}  // namespace dudivizo::vpnnm
