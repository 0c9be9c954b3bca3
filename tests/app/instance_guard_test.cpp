/*
 * Tests for InstanceGuard, a per-name lock kept in a given directory, and for its raise-request
 * channel. The tests check that only one guard per name holds the lock and that the lock is freed
 * when its holder ends, even by SIGKILL. A later copy that fails Acquire() sends RequestRaise(pid,
 * budgetMs) to the holder. The holder waits for input on listenFd() and answers through
 * HandleRequest, whose callback's boolean is what RequestRaise returns. A final test checks
 * FindProcessByName, which matches names regardless of case.
 */
#include "app/instance_guard.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/text.h"
#include "support/descriptors.h"
#include "support/temp_dir.h"

namespace dudivizo::app {
namespace {

const char* const kName = kProgramGuardName;

TEST(InstanceGuard, OnlyTheFirstCopyHoldsTheLock) {
  testing::TempDir dir;
  // Held through a unique_ptr so that reset() can end the first copy partway through the test.
  auto first = std::make_unique<InstanceGuard>(kName, dir.path());
  EXPECT_TRUE(first->Acquire());
  InstanceGuard second(kName, dir.path());
  EXPECT_FALSE(second.Acquire());
  // A different name gets its own lock in the same directory, even while kName is held.
  InstanceGuard other("another program", dir.path());
  EXPECT_TRUE(other.Acquire());
  first.reset();  // the first copy ends
  InstanceGuard third(kName, dir.path());
  EXPECT_TRUE(third.Acquire());
}

TEST(InstanceGuard, LockGoesWithAKilledProcess) {
  testing::TempDir dir;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    InstanceGuard guard(kName, dir.path());
    // The child reports over the pipe whether it won the lock, then pause() keeps it holding the
    // lock until it is killed.
    char held = guard.Acquire() ? 1 : 0;
    [[maybe_unused]] ssize_t n = ::write(ready[1], &held, 1);
    ::pause();
  }
  char held = 0;
  // This blocking read means the parent only checks once the child has tried to acquire, so the
  // two never race.
  ASSERT_EQ(::read(ready[0], &held, 1), 1);
  ASSERT_EQ(held, 1);
  {
    // Scoped so this losing guard is gone before the child is killed.
    InstanceGuard blocked(kName, dir.path());
    EXPECT_FALSE(blocked.Acquire());
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The killed child did no cleanup, so the lock has to be freed by its process ending.
  InstanceGuard after(kName, dir.path());
  EXPECT_TRUE(after.Acquire());
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(InstanceGuard, RaiseRequestsReachTheRunningCopy) {
  testing::TempDir dir;
  InstanceGuard running(kName, dir.path());
  ASSERT_TRUE(running.Acquire());
  ASSERT_GE(running.listenFd(), 0);
  std::atomic<bool> stop{false};
  std::atomic<bool> visible{true};
  std::atomic<int> asked{0};
  std::thread server([&] {
    while (!stop) {
      // The 20 ms poll timeout lets the loop see `stop` soon after it is set.
      pollfd p{running.listenFd(), POLLIN, 0};
      if (::poll(&p, 1, 20) == 1) {
        running.HandleRequest([&](pid_t pid) {
          asked = pid;
          return visible.load();
        });
      }
    }
  });
  InstanceGuard later(kName, dir.path());
  EXPECT_FALSE(later.Acquire());
  // The callback records 4242 as the asker's pid, and its `visible` value becomes this result.
  EXPECT_TRUE(later.RequestRaise(4242, 1000));
  EXPECT_EQ(asked, 4242);
  visible = false;  // the window is hidden in the tray: nothing is raised
  EXPECT_FALSE(later.RequestRaise(4242, 1000));
  stop = true;
  server.join();

  // Nobody answers: the request gives up within its budget.
  auto start = std::chrono::steady_clock::now();
  // No thread handles requests now, so the 100 ms budget must run out well under the 600 ms bound.
  EXPECT_FALSE(later.RequestRaise(4242, 100));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600));
}

// A running copy out of descriptors still answers (with the descriptor it
// keeps spare), and keeps answering: unanswered, a request would stay
// queued and wake its event loop without end. The later copy is a child
// started beforehand, with descriptors of its own.
TEST(InstanceGuard, ARunningCopyOutOfDescriptorsStillAnswers) {
  testing::TempDir dir;
  InstanceGuard running(kName, dir.path());
  ASSERT_TRUE(running.Acquire());
  ASSERT_GE(running.listenFd(), 0);
  constexpr int kRequests = 2;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t later = ::fork();
  ASSERT_GE(later, 0);
  if (later == 0) {
    char byte;
    // The child's exit code shows where it stopped: 2 if the go byte never came, 3 or 4 if request
    // 0 or 1 failed.
    if (::read(go[0], &byte, 1) != 1) std::_Exit(2);
    InstanceGuard asker(kName, dir.path());
    for (int i = 0; i < kRequests; ++i) {
      if (!asker.RequestRaise(4242 + i, 10'000)) std::_Exit(3 + i);
    }
    std::_Exit(0);
  }
  std::vector<pid_t> asked;
  {
    // While `full` is in scope no descriptor is free, so both requests must be handled inside this
    // block.
    testing::NoFreeDescriptors full;
    EXPECT_TRUE(full.ok());
    EXPECT_EQ(::write(go[1], "g", 1), 1);
    for (int i = 0; i < kRequests; ++i) {
      pollfd p{running.listenFd(), POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 10'000), 1);
      running.HandleRequest([&](pid_t pid) {
        asked.push_back(pid);
        return true;
      });
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(later, &status, 0), later);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Answers come in the order asked: 4242 first, then 4243.
  EXPECT_EQ(asked, (std::vector<pid_t>{4242, 4243}));
  ::close(go[0]);
  ::close(go[1]);
}

// A later copy that asks and goes before the answer (its 100 ms were up):
// the running copy answers into a closed connection and lives on.
TEST(InstanceGuardDeathTest, AnAskerGoneBeforeTheAnswerCostsTheRunningCopyNothing) {
  testing::TempDir dir;
  // The body runs in a separate process. A raw client sends the 8-byte "raise 1\n" and closes
  // without reading, and exit code 0 shows that HandleRequest returned normally.
  EXPECT_EXIT(
      {
        InstanceGuard running(kName, dir.path());
        if (!running.Acquire() || running.listenFd() < 0) std::_Exit(2);
        std::string socket;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
          if (entry.path().extension() == ".sock") socket = entry.path();
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
        const int asker = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(asker, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::_Exit(3);
        if (::send(asker, "raise 1\n", 8, MSG_NOSIGNAL) != 8) std::_Exit(4);
        ::close(asker);
        running.HandleRequest([](pid_t) { return true; });
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(InstanceGuard, ProcessesAreFoundByNameWithoutRegardToCase) {
  std::string own = OwnExecutableName();
  ASSERT_EQ(own, "app_tests");
  pid_t found = FindProcessByName(own);
  EXPECT_GT(found, 0);
  EXPECT_LE(found, ::getpid());
  // The upper-cased name must find the same pid, and an unknown name yields 0.
  EXPECT_EQ(FindProcessByName(platform::AsciiUpper(own)), found);
  EXPECT_EQ(FindProcessByName("no-such-program-here"), 0);
}

}  // namespace
}  // namespace dudivizo::app
