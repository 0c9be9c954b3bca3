// Started by the crash layer's tests: makes one fault happen in a worker
// thread, with or without the crash layer, after arranging the fault
// signals as it is told. Its end (signal, exit code, core file, output) is
// what the tests compare.
//
//   crash_child FAULT BEFORE AFTER LAYER
//   FAULT:  segv (write to a read-only page), fpe (divide by zero),
//           ill (ud2), bus (SIGBUS sent to the worker), segv2 (two workers
//           write to the read-only page at once, each to an int of its own)
//   BEFORE: what the signal's disposition is before the layer: default,
//           ignore, fixing (a handler that makes the page writable and
//           returns), exiting (a handler that exits with 77 when the signal
//           and address are the fault's, else 78), once (a handler to run
//           once, SA_RESETHAND, that waits for ever; run twice, it exits
//           with 79)
//   AFTER:  none, or exiting (the same handler installed after the layer)
//   LAYER:  0 or 1

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/crash_layer.h"

namespace {

using dudivizo::support::FunctionHook;

void* g_page = nullptr;
volatile sig_atomic_t g_fixed = 0;

int SignalOf(const std::string& fault) {
  if (fault == "fpe") return SIGFPE;
  if (fault == "ill") return SIGILL;
  if (fault == "bus") return SIGBUS;
  return SIGSEGV;
}

void Fixing(int, siginfo_t* info, void*) {
  if (info->si_addr == g_page) {
    ::mprotect(g_page, ::getpagesize(), PROT_READ | PROT_WRITE);
    g_fixed = 1;
  }
}

void Exiting(int signal, siginfo_t* info, void*) {
  const bool fault = info->si_signo == signal && (signal != SIGSEGV || info->si_addr == g_page);
  ::_exit(fault ? 77 : 78);
}

std::atomic<int> g_onceRuns{0};

void Once(int, siginfo_t*, void*) {
  if (g_onceRuns.fetch_add(1) > 0) ::_exit(79);
  for (;;) ::pause();  // until the other fault ends the process
}

void Handle(int signal, void (*handler)(int, siginfo_t*, void*), int flags = 0) {
  struct sigaction action = {};
  action.sa_sigaction = handler;
  action.sa_flags = SA_SIGINFO | flags;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

void Arrange(int signal, const std::string& how) {
  if (how == "ignore") ::signal(signal, SIG_IGN);
  if (how == "fixing") Handle(signal, Fixing);
  if (how == "exiting") Handle(signal, Exiting);
  if (how == "once") Handle(signal, Once, SA_RESETHAND);
}

// Worker `worker` causes the fault.
void Cause(const std::string& fault, unsigned worker) {
  if (fault == "segv" || fault == "segv2") {
    static_cast<volatile int*>(g_page)[worker] = 1;
  } else if (fault == "fpe") {
    volatile int dividend = 7, zero = 0;
    volatile int quotient = dividend / zero;
    (void)quotient;
  } else if (fault == "ill") {
    __builtin_trap();
  } else if (fault == "bus") {
    pthread_kill(pthread_self(), SIGBUS);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const std::string fault = argv[1], before = argv[2], after = argv[3];
  static FunctionHook hook(dudivizo::support::kTakeOutOnRelease);
  g_page = ::mmap(nullptr, ::getpagesize(), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  Arrange(SignalOf(fault), before);
  if (std::string(argv[4]) == "1") dudivizo::support::InstallCrashReporter(hook);
  Arrange(SignalOf(fault), after);
  // The workers fault together, as soon as all of them are there.
  const unsigned count = fault == "segv2" ? 2 : 1;
  pthread_barrier_t together;
  pthread_barrier_init(&together, nullptr, count);
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < count; ++i) {
    workers.emplace_back([&, i] {
      pthread_barrier_wait(&together);
      Cause(fault, i);
    });
  }
  for (std::thread& worker : workers) worker.join();
  return g_fixed ? 42 : 0;
}
