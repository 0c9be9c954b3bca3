#include "dialer.h"

#include <dlfcn.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <system_error>
#include <utility>

#include "safely.h"
#include "session.h"

namespace dudivizo::vpnnm {
namespace {

// A little beyond the session's own 5 s bound, so its answer normally wins.
constexpr std::chrono::milliseconds kHangUpWait{6000};

// One caller waiting for the library's thread to finish a piece of work.
// Shared, so that an answer arriving after the caller gave up finds it.
class Completion {
 public:
  void Signal() {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    changed_.notify_all();
  }
  void WaitFor(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, limit, [this] { return done_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
};

// libnm registers GObject types, which cannot be unregistered: were libnm
// unloaded together with this library, a later load would find dangling
// types. Pinning it keeps it for the life of the process (GLib and GIO pin
// themselves the same way).
void PinLibnm() { ::dlopen("libnm.so.0", RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE); }

}  // namespace

Dialer::Dialer() = default;

Dialer::~Dialer() {
  {
    std::lock_guard<std::mutex> lock(startMutex_);
    if (!thread_.joinable()) return;
  }
  Safely([this] { Post([this] { session_->Shutdown([this] { g_main_loop_quit(loop_); }); }); });
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

int Dialer::Dial(DialRequest request) {
  if (request.server.empty() || request.status == nullptr) return 0;
  if (!EnsureThread()) return 0;
  Post([this, request = std::move(request)]() mutable { session_->Dial(std::move(request)); });
  return 1;
}

int Dialer::HangUp() {
  {
    std::lock_guard<std::mutex> lock(startMutex_);
    if (!thread_.joinable()) return 1;
    if (thread_.get_id() == std::this_thread::get_id()) {
      Post([this] { session_->HangUp([] {}); });
      return 1;
    }
  }
  auto completion = std::make_shared<Completion>();
  Post([this, completion] { session_->HangUp([completion] { completion->Signal(); }); });
  completion->WaitFor(kHangUpWait);
  return 1;
}

std::string Dialer::Address() {
  std::lock_guard<std::mutex> lock(mutex_);
  return address_;
}

bool Dialer::EnsureThread() {
  std::lock_guard<std::mutex> lock(startMutex_);
  if (thread_.joinable()) return true;
  PinLibnm();
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  try {
    context_ = context;
    loop_ = loop;
    thread_ = std::thread(&Dialer::Run, this);
    return true;
  } catch (const std::system_error&) {
    context_ = nullptr;
    loop_ = nullptr;
    g_main_loop_unref(loop);
    g_main_context_unref(context);
    return false;
  }
}

// Tasks run in the order they were posted, all from one idle source.
void Dialer::Post(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mutex_);
  tasks_.push_back(std::move(task));
  if (drainScheduled_) return;
  drainScheduled_ = true;
  GSource* source = g_idle_source_new();
  g_source_set_callback(source, &Dialer::Drain, this, nullptr);
  g_source_attach(source, context_);
  g_source_unref(source);
}

gboolean Dialer::Drain(gpointer self) {
  auto* dialer = static_cast<Dialer*>(self);
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard<std::mutex> lock(dialer->mutex_);
    tasks.swap(dialer->tasks_);
    dialer->drainScheduled_ = false;
  }
  for (std::function<void()>& task : tasks) Safely(task);
  return G_SOURCE_REMOVE;
}

void Dialer::Run() {
  pthread_setname_np(pthread_self(), "vpn-nm");
  g_main_context_push_thread_default(context_);
  Safely([this] {
    session_ = std::make_unique<Session>(context_,
                                         [this](const std::string& address) { Publish(address); });
  });
  if (session_) g_main_loop_run(loop_);
  session_.reset();
  g_main_context_pop_thread_default(context_);
}

void Dialer::Publish(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  address_ = address;
}

}  // namespace dudivizo::vpnnm
