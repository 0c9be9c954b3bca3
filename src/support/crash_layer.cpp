#include "support/crash_layer.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace dudivizo::support {
namespace {

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr int kSignalCount = sizeof kFaultSignals / sizeof kFaultSignals[0];

// What each fault signal did before the layer, in kFaultSignals' order;
// not changed once the layer is in place.
struct sigaction g_previous[kSignalCount];
bool g_handlerInstalled = false;
// Set by the one fault that used a previous handler installed to run once
// (SA_RESETHAND); every later fault of that signal gets the system's own
// action, as the kernel resets such a handler when it delivers the signal.
std::atomic<bool> g_previousSpent[kSignalCount];
static_assert(std::atomic<bool>::is_always_lock_free, "used in a signal handler");

// The original pthread_create code (the trampoline). It is never freed, so
// a thread created while the hook object is released at exit still gets
// created.
std::atomic<const void*> g_originalEntry{nullptr};

// A handler frame: where a thread entered the layer. The chain lives on
// the threads' own stacks.
struct HandlerFrame {
  HandlerFrame* next = nullptr;
};
thread_local HandlerFrame* t_frames = nullptr;
HandlerFrame g_mainFrame;

// A wrapped thread's place in the layer: its frame in the chain and its
// start block, given back when the thread leaves the wrapper, whether its
// routine returns or the thread ends inside it (pthread_exit, cancellation:
// both unwind the stack through here).
class WrapperFrame {
 public:
  // Not instrumented: see ThreadStartWrapper.
  __attribute__((no_sanitize("address", "thread"))) explicit WrapperFrame(ThreadStartBlock* block)
      : block_(block) {
    frame_.next = t_frames;
    t_frames = &frame_;
  }
  __attribute__((no_sanitize("address", "thread"))) ~WrapperFrame() {
    std::free(block_);
    t_frames = frame_.next;
  }
  WrapperFrame(const WrapperFrame&) = delete;
  WrapperFrame& operator=(const WrapperFrame&) = delete;

 private:
  ThreadStartBlock* block_;
  HandlerFrame frame_;
};

int IndexOf(int signal) {
  for (int i = 0; i < kSignalCount; ++i)
    if (kFaultSignals[i] == signal) return i;
  return -1;
}

// SIG_DFL or SIG_IGN, whichever member of the handler union holds it.
bool IsSystemAction(const struct sigaction& action) {
  if (action.sa_flags & SA_SIGINFO) {
    const auto value = reinterpret_cast<uintptr_t>(action.sa_sigaction);
    return value == reinterpret_cast<uintptr_t>(SIG_DFL) ||
           value == reinterpret_cast<uintptr_t>(SIG_IGN);
  }
  return action.sa_handler == SIG_DFL || action.sa_handler == SIG_IGN;
}

void InstallCrashHandler() {
  if (g_handlerInstalled) return;
  struct sigaction ours = {};
  ours.sa_sigaction = CrashHandler;
  // On an alternate stack where the thread has one, as a sanitizer's or a
  // runtime's stack overflow handling before us expects.
  ours.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&ours.sa_mask);
  for (int i = 0; i < kSignalCount; ++i) sigaction(kFaultSignals[i], &ours, &g_previous[i]);
  g_handlerInstalled = true;
}

// Gives the signal to the system's own action: that action is put back and
// the fault happens again as the handler returns; a signal that was sent
// rather than caused is sent again.
void PassToSystem(int signal, const siginfo_t* info, const struct sigaction& previous) {
  sigaction(signal, &previous, nullptr);
  if (info->si_code <= 0 && previous.sa_handler == SIG_DFL)
    ::syscall(SYS_tgkill, ::getpid(), ::gettid(), signal);
}

// What a fault of the signal at `index` goes to now: the previous action,
// or the system's own once a run-once handler has had its fault. Claiming
// that one fault is a single atomic exchange, so of two threads faulting at
// once exactly one gets the handler.
struct sigaction PreviousAction(int index) {
  struct sigaction previous = g_previous[index];
  if ((previous.sa_flags & SA_RESETHAND) && g_previousSpent[index].exchange(true)) {
    previous.sa_flags &= ~SA_SIGINFO;
    previous.sa_handler = SIG_DFL;
  }
  return previous;
}

// Calls the previous handler as the kernel would have: with its own mask
// and flags.
void PassToHandler(int signal, siginfo_t* info, void* context, const struct sigaction& previous) {
  // The mask the interrupted code had comes back when the handler returns.
  sigset_t mask = previous.sa_mask;
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);
  if (previous.sa_flags & SA_NODEFER) {
    sigemptyset(&mask);
    sigaddset(&mask, signal);
    pthread_sigmask(SIG_UNBLOCK, &mask, nullptr);
  }
  if (previous.sa_flags & SA_SIGINFO) {
    previous.sa_sigaction(signal, info, context);
  } else {
    previous.sa_handler(signal);
  }
}

}  // namespace

void CrashHandler(int signal, siginfo_t* info, void* context) {
  const int index = IndexOf(signal);
  if (index < 0) return;
  const struct sigaction previous = PreviousAction(index);
  if (IsSystemAction(previous)) {
    PassToSystem(signal, info, previous);
  } else {
    PassToHandler(signal, info, context, previous);
  }
}

int ThreadCreationHook(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*),
                       void* parameter) {
  const void* original = g_originalEntry.load(std::memory_order_acquire);
  auto* block = static_cast<ThreadStartBlock*>(std::malloc(sizeof(ThreadStartBlock)));
  if (!block) return static_cast<int>(CallThrough(original, thread, attr, routine, parameter));
  block->routine = routine;
  block->parameter = parameter;
  void* (*wrapper)(void*) = ThreadStartWrapper;
  const int result = static_cast<int>(CallThrough(original, thread, attr, wrapper, block));
  if (result != 0) std::free(block);  // no thread will take it
  return result;
}

// Runs first on the new thread, before a sanitizer's own start routine has
// set the thread up (that routine is the block's): so not instrumented, and
// the block is released only once that routine has been left.
__attribute__((no_sanitize("address", "thread"))) void* ThreadStartWrapper(void* argument) {
  auto* block = static_cast<ThreadStartBlock*>(argument);
  WrapperFrame frame(block);
  return block->routine(block->parameter);
}

void InstallCrashReporter(FunctionHook& hook) {
  auto* replacement = reinterpret_cast<void*>(&ThreadCreationHook);
  // A second hook of pthread_create would run its trampoline into the
  // first one's stub and so into the replacement again.
  const bool hooked = g_originalEntry.load(std::memory_order_acquire) != nullptr;
  for (const char* library : kThreadLibraries) {
    if (hooked) break;
    if (hook.HookByName(library, "pthread_create", replacement)) {
      g_originalEntry.store(hook.trampoline, std::memory_order_release);
      break;
    }
  }
  InstallCrashHandler();
  if (!t_frames) t_frames = &g_mainFrame;
}

bool UnderCrashHandler() { return t_frames != nullptr; }

}  // namespace dudivizo::support
