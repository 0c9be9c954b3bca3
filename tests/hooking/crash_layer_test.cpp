// The crash layer in processes of its own: installed, every thread the
// process creates starts in the wrapper with its result passed back; a
// fault in a worker ends the process exactly as it does without the layer;
// a failed hook leaves pthread_create as it was and threads run unwrapped.

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hooking/machine_code.h"
#include "support/crash_layer.h"
#include "support/fake_event_loop.h"
#include "support/temp_dir.h"
#include "ui/workers.h"

namespace dudivizo::support {
namespace {

const uint8_t* LibcPthreadCreate() {
  void* libc = ::dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
  const void* entry = libc ? ::dlsym(libc, "pthread_create") : nullptr;
  if (libc) ::dlclose(libc);
  return static_cast<const uint8_t*>(entry);
}

void* ReportWrapped(void* flag) {
  *static_cast<bool*>(flag) = UnderCrashHandler();
  return static_cast<char*>(flag) + 1;
}

bool StdThreadWrapped() {
  std::atomic<bool> wrapped{false};
  std::thread([&] { wrapped = UnderCrashHandler(); }).join();
  return wrapped;
}

// A worker of the program's background facility (the sign-in's, here);
// whether it ran wrapped, as it posted back to the user-interface thread.
std::optional<bool> WorkerWrapped() {
  ui::FakeEventLoop loop;
  ui::Workers workers(loop);
  ui::LifeToken owner;
  std::optional<bool> posted;
  const bool started = workers.Start("login", owner, [&posted](ui::Job& job) {
    const bool wrapped = UnderCrashHandler();
    job.Post([&posted, wrapped] { posted = wrapped; });
  });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (started && !posted && std::chrono::steady_clock::now() < end) {
    loop.WaitForPost(100);
    loop.ProcessPending();
  }
  workers.StopAll();
  return posted;
}

void InstallAndStartEveryKindOfThread() {
  Check(!UnderCrashHandler(), "no layer yet");
  FunctionHook hook(kTakeOutOnRelease);
  InstallCrashReporter(hook);
  const uint8_t* entry = LibcPthreadCreate();
  Check(hook.target == entry, "libc's pthread_create hooked");
  Check(entry[0] == 0xE9 && JumpDestination(entry) == hook.stub,
        "it begins with the jump to the stub");
  Check(StubDestination(hook.stub) == reinterpret_cast<void*>(&ThreadCreationHook),
        "the stub leads to ThreadCreationHook");
  Check(UnderCrashHandler(), "the main thread runs under the handler");

  bool wrapped = false;
  pthread_t thread;
  Check(pthread_create(&thread, nullptr, ReportWrapped, &wrapped) == 0, "pthread_create");
  void* result = nullptr;
  pthread_join(thread, &result);
  Check(wrapped, "a pthread runs wrapped");
  Check(result == reinterpret_cast<char*>(&wrapped) + 1, "its result comes back unchanged");
  Check(StdThreadWrapped(), "a std::thread runs wrapped");
  Check(WorkerWrapped() == std::optional<bool>(true),
        "a worker runs wrapped and its result arrives");

  InstallCrashReporter(hook);  // once only: a second call changes nothing
  Check(StdThreadWrapped(), "still wrapped once");
  hook.Release();
  Check(entry[0] == 0xE9, "the jump stays after release");
  Check(!StdThreadWrapped(), "after release threads start unwrapped");
  std::_Exit(0);
}

TEST(CrashLayer, EveryThreadOfTheProcessStartsInTheWrapper) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, not a fork
  EXPECT_EXIT(InstallAndStartEveryKindOfThread(), ::testing::ExitedWithCode(0), "");
}

// Takes every free page within 2 GB of `address`, so that no hook of it can
// find room for its stub; gives them back when destroyed.
class FillNear {
 public:
  explicit FillNear(uintptr_t address) {
    const uintptr_t reach = uintptr_t(1) << 31;
    const uintptr_t low = address > reach ? address - reach : 0, high = address + reach;
    std::ifstream maps("/proc/self/maps");
    uintptr_t gapStart = 0x10000;
    for (std::string line; std::getline(maps, line);) {
      const uintptr_t start = std::stoull(line, nullptr, 16);
      const uintptr_t end = std::stoull(line.substr(line.find('-') + 1), nullptr, 16);
      Take(std::max(gapStart, low), std::min(start, high));
      gapStart = std::max(gapStart, end);
    }
  }
  ~FillNear() {
    for (auto [at, size] : taken_) ::munmap(reinterpret_cast<void*>(at), size);
  }

 private:
  void Take(uintptr_t from, uintptr_t to) {
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    from = (from + page - 1) & ~(page - 1);
    to &= ~(page - 1);
    if (from >= to) return;
    void* at = ::mmap(reinterpret_cast<void*>(from), to - from, PROT_NONE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (at != MAP_FAILED) taken_.push_back({from, to - from});
  }
  std::vector<std::pair<uintptr_t, size_t>> taken_;
};

// Why the layer cannot hook pthread_create.
enum class Refusal {
  kNoRoomNear,        // no free memory within reach
  kDenyWriteExecute,  // no written memory may become executable
};

void FailToInstallThenStartThreads(Refusal refusal) {
  const uint8_t* entry = LibcPthreadCreate();
  uint8_t before[32];
  std::memcpy(before, entry, sizeof before);
  static FunctionHook hook(kTakeOutOnRelease);
  if (refusal == Refusal::kDenyWriteExecute) {
    Check(DenyWriteExecute(), "the policy in force");
    InstallCrashReporter(hook);
  } else {
    FillNear full(reinterpret_cast<uintptr_t>(entry));
    InstallCrashReporter(hook);
  }
  Check(std::memcmp(before, entry, sizeof before) == 0, "pthread_create byte-identical");
  Check(!hook.target && !hook.stub && !hook.trampoline, "the hook object empty");
  bool wrapped = true;
  pthread_t thread;
  Check(pthread_create(&thread, nullptr, ReportWrapped, &wrapped) == 0, "threads still start");
  void* result = nullptr;
  pthread_join(thread, &result);
  Check(!wrapped && result == reinterpret_cast<char*>(&wrapped) + 1,
        "unwrapped, with their result");
  std::_Exit(0);
}

TEST(CrashLayer, AFailedHookLeavesPthreadCreateByteIdenticalAndThreadsRunUnwrapped) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(FailToInstallThenStartThreads(Refusal::kNoRoomNear), ::testing::ExitedWithCode(0),
              "");
  if (!KernelCanDenyWriteExecute())
    GTEST_SKIP() << "this kernel has no memory-deny-write-execute policy (PR_SET_MDWE, Linux 6.3)";
  EXPECT_EXIT(FailToInstallThenStartThreads(Refusal::kDenyWriteExecute),
              ::testing::ExitedWithCode(0), "");
}

// The bytes this process holds on the heap. (LeakSanitizer cannot tell
// whether a start block is left: AddressSanitizer's pthread_create hides
// every block allocated inside it from LeakSanitizer, and the start blocks
// are.)
size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

constexpr int kThreads = 100;

// Whether the heap, which held `before` when kThreads threads came, holds
// less than the start blocks of half of them more now.
bool NoStartBlocksLeft(size_t before) {
  return HeapInUse() < before + kThreads * sizeof(ThreadStartBlock) / 2;
}

// Counts the threads whose thread-local objects, destroyed as the thread
// ends, still found it under the handler: its frame left behind on a stack
// that is gone.
std::atomic<int> g_endsStillUnder{0};
struct EndWitness {
  bool armed = false;
  ~EndWitness() {
    if (armed && UnderCrashHandler()) ++g_endsStillUnder;
  }
};

void* ReturnWrapped(void* flag) {
  thread_local EndWitness witness;
  witness.armed = true;
  *static_cast<bool*>(flag) = UnderCrashHandler();
  return flag;
}

void* ExitWrapped(void* flag) {
  thread_local EndWitness witness;
  witness.armed = true;
  *static_cast<bool*>(flag) = UnderCrashHandler();
  ::pthread_exit(flag);
}

// Starts `count` threads one after the other, each running `routine`.
void RunThreads(void* (*routine)(void*), int count) {
  for (int i = 0; i < count; ++i) {
    bool wrapped = false;
    pthread_t thread;
    Check(pthread_create(&thread, nullptr, routine, &wrapped) == 0, "pthread_create");
    void* result = nullptr;
    pthread_join(thread, &result);
    Check(wrapped && result == &wrapped, "it ran wrapped and its result came back");
  }
}

void EndThreadsBothWays() {
  FunctionHook hook(kTakeOutOnRelease);
  InstallCrashReporter(hook);
  Check(hook.target != nullptr, "the layer in place");
  // The C library keeps what a thread needs for the next one.
  RunThreads(ReturnWrapped, 10);
  RunThreads(ExitWrapped, 10);
  const size_t before = HeapInUse();
  RunThreads(ReturnWrapped, kThreads);
  RunThreads(ExitWrapped, kThreads);
  Check(NoStartBlocksLeft(before), "every start block released");
  Check(g_endsStillUnder == 0, "each thread left the handler's frame chain as it ended");
  std::_Exit(0);
}

// A thread that ends through pthread_exit leaves the wrapper as one whose
// routine returns: its start block released, its frame taken off.
TEST(CrashLayer, AThreadEndingThroughPthreadExitLeavesNothingBehind) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(EndThreadsBothWays(), ::testing::ExitedWithCode(0), "");
}

constexpr uid_t kNobody = 65534;

// With no thread left to the user, pthread_create through the layer gives
// its caller the error, and once threads may start again they do, wrapped.
void StartThreadsBeyondTheLimit() {
  FunctionHook hook(kTakeOutOnRelease);
  InstallCrashReporter(hook);
  Check(hook.target != nullptr, "the layer in place");
  struct rlimit threads {};
  ::getrlimit(RLIMIT_NPROC, &threads);
  const struct rlimit none = {0, threads.rlim_max};
  // Only an ordinary user is held to the limit.
  Check(::setrlimit(RLIMIT_NPROC, &none) == 0 && ::setgroups(0, nullptr) == 0 &&
            ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0,
        "an ordinary user with no thread to spare");
  bool wrapped = false;
  pthread_t thread;
  size_t before = 0;
  for (int i = 0; i <= kThreads; ++i) {
    if (i == 1) before = HeapInUse();  // the C library keeps what the first one needed
    Check(pthread_create(&thread, nullptr, ReportWrapped, &wrapped) == EAGAIN,
          "pthread_create's own error comes back");
  }
  Check(NoStartBlocksLeft(before), "the start blocks of the threads that never started released");
  const struct rlimit again = {threads.rlim_max, threads.rlim_max};
  Check(::setrlimit(RLIMIT_NPROC, &again) == 0, "threads allowed again");
  Check(pthread_create(&thread, nullptr, ReportWrapped, &wrapped) == 0, "a thread starts again");
  pthread_join(thread, nullptr);
  Check(wrapped, "wrapped");
  std::_Exit(0);
}

TEST(CrashLayer, AThreadThatCannotStartGivesItsCallerTheError) {
  if (::geteuid() != 0) GTEST_SKIP() << "the test needs root to become an ordinary user";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(StartThreadsBeyondTheLimit(), ::testing::ExitedWithCode(0), "");
}

// How a crash_child run ended, and what it left.
struct End {
  int status = -1;  // as waitpid gives it
  std::string output;
  bool coreFile = false;
};

End RunChild(const std::vector<std::string>& args, bool withCore) {
  testing::TempDir dir;
  std::vector<std::string> argv = {DUDIVIZO_CRASH_CHILD};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  for (std::string& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
  const std::string out = dir.File("output");
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // The core size limit is inherited; the child's own limit decides.
  struct rlimit old {};
  ::getrlimit(RLIMIT_CORE, &old);
  struct rlimit core = old;
  core.rlim_cur = withCore ? old.rlim_max : 0;
  ::setrlimit(RLIMIT_CORE, &core);
  End end;
  pid_t pid = 0;
  const bool spawned =
      ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, pointers.data(), environ) == 0;
  ::setrlimit(RLIMIT_CORE, &old);
  posix_spawn_file_actions_destroy(&actions);
  if (!spawned || ::waitpid(pid, &end.status, 0) != pid) return end;
  end.output = dir.Read("output");
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    end.coreFile |= entry.path().filename().string().starts_with("core");
  return end;
}

// Whether something handles SIGSEGV before the test does (a sanitizer's
// handler): then a fault ends the way that handler makes it end, which is
// compared but not predicted.
bool FaultsAlreadyHandled() {
  struct sigaction current {};
  ::sigaction(SIGSEGV, nullptr, &current);
  return (current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_DFL;
}

std::string CorePattern() {
  std::ifstream file("/proc/sys/kernel/core_pattern");
  std::string pattern;
  std::getline(file, pattern);
  return pattern;
}

TEST(CrashLayer, AFaultInAWorkerEndsTheProcessExactlyAsWithoutTheLayer) {
  struct Case {
    std::vector<std::string> args;  // fault, before, after
    int signal;                     // the signal that ends it, or 0
    int exitCode;                   // else its exit code
  };
  const Case cases[] = {
      {{"segv", "default", "none"}, SIGSEGV, 0},
      {{"fpe", "default", "none"}, SIGFPE, 0},
      {{"ill", "default", "none"}, SIGILL, 0},
      {{"bus", "default", "none"}, SIGBUS, 0},
      {{"segv", "ignore", "none"}, SIGSEGV, 0},  // a fault is not ignored
      {{"bus", "ignore", "none"}, 0, 0},         // a sent signal is
      {{"segv", "fixing", "none"}, 0, 42},       // the earlier handler repairs; the program goes on
      {{"segv", "exiting", "none"}, 0, 77},      // it gets the fault's own signal and address
      {{"fpe", "exiting", "none"}, 0, 77},
      {{"segv", "default", "exiting"}, 0, 77},  // a later handler is left alone
      // Two threads fault at once: a handler that asked to run once gets
      // one of the faults, the other takes the system's action.
      {{"segv2", "once", "none"}, SIGSEGV, 0},
  };
  const bool predictable = !FaultsAlreadyHandled();
  for (const Case& c : cases) {
    const std::string what = c.args[0] + " " + c.args[1] + " " + c.args[2];
    std::vector<std::string> without = c.args, with = c.args;
    without.push_back("0");
    with.push_back("1");
    const End plain = RunChild(without, false), layered = RunChild(with, false);
    EXPECT_EQ(layered.status, plain.status) << what;
    if (!predictable) continue;
    if (c.signal) {
      EXPECT_TRUE(WIFSIGNALED(layered.status) && WTERMSIG(layered.status) == c.signal) << what;
    } else {
      EXPECT_TRUE(WIFEXITED(layered.status) && WEXITSTATUS(layered.status) == c.exitCode) << what;
    }
    EXPECT_EQ(layered.output, "") << what;  // the layer shows and writes nothing
  }
}

TEST(CrashLayer, AFaultInAWorkerLeavesTheSameCoreDump) {
  const End plain = RunChild({"segv", "default", "none", "0"}, true);
  const End layered = RunChild({"segv", "default", "none", "1"}, true);
  EXPECT_EQ(layered.status, plain.status);
  EXPECT_EQ(WCOREDUMP(layered.status), WCOREDUMP(plain.status));
  EXPECT_EQ(layered.coreFile, plain.coreFile);
  // Where the system writes a plain core file into the working folder, both wrote one.
  struct rlimit limit {};
  ::getrlimit(RLIMIT_CORE, &limit);
  if (!FaultsAlreadyHandled() && CorePattern() == "core" && limit.rlim_max > 0) {
    EXPECT_TRUE(WCOREDUMP(layered.status));
    EXPECT_TRUE(layered.coreFile);
  }
}

}  // namespace
}  // namespace dudivizo::support
