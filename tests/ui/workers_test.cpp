#include "ui/workers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <system_error>

#include "support/fake_event_loop.h"

namespace dudivizo::ui {
namespace {

// A job that waits until the test lets it go or it is asked to stop.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> hold(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // True when opened, false when stopped first.
  bool Wait(const std::stop_token& stop) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait(hold, stop, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  bool open_ = false;
};

class WorkersTest : public ::testing::Test {
 protected:
  // Runs the loop until `done` or 20 s.
  void RunUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < end) {
      loop_.WaitForPost(20);
      loop_.ProcessPending();
    }
  }

  FakeEventLoop loop_;
  Workers workers_{loop_};
};

TEST_F(WorkersTest, ResultsReachTheUserInterfaceThreadInOrderWhileTheOwnerLives) {
  LifeToken owner;
  std::vector<int> seen;
  std::thread::id ranOn;
  ASSERT_TRUE(workers_.Start("w", owner, [&](Job& job) {
    for (int i = 0; i < 5; ++i) job.Post([&seen, i] { seen.push_back(i); });
    job.Post([&] { ranOn = std::this_thread::get_id(); });
  }));
  RunUntil([&] { return workers_.Running() == 0 && loop_.PendingCount() == 0; });
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST_F(WorkersTest, TheOwnersEndStopsTheJobAndDropsWhatItPosted) {
  auto owner = std::make_unique<LifeToken>();
  Gate gate;
  std::promise<bool> stopped;
  int delivered = 0;
  ASSERT_TRUE(workers_.Start("w", *owner, [&](Job& job) {
    job.Post([&] { ++delivered; });  // still queued when the owner goes
    stopped.set_value(!gate.Wait(job.stop()));
    job.Post([&] { ++delivered; });
  }));
  owner.reset();
  EXPECT_TRUE(stopped.get_future().get());
  RunUntil([&] { return workers_.Running() == 0; });
  loop_.ProcessPending();
  EXPECT_EQ(delivered, 0);
}

TEST_F(WorkersTest, ASecondStartOfAKindIsRefusedUntilTheFirstEndsOrIsStopped) {
  LifeToken first, second;
  Gate gate;
  auto waits = [&gate](Job& job) { gate.Wait(job.stop()); };
  ASSERT_TRUE(workers_.Start("download", first, waits));
  EXPECT_TRUE(workers_.Busy("download"));
  EXPECT_FALSE(workers_.Start("download", second, waits));
  EXPECT_TRUE(workers_.Start("login", second, [](Job&) {}));  // other kinds run beside it
  gate.Open();
  RunUntil([&] { return !workers_.Busy("download"); });
  EXPECT_TRUE(workers_.Start("download", second, waits));

  // One whose owner has gone is on its way out and no longer counts.
  Gate never;
  LifeToken third;
  {
    LifeToken going;
    ASSERT_TRUE(workers_.Start("ip", going, [&never](Job& job) { never.Wait(job.stop()); }));
  }
  EXPECT_TRUE(workers_.Start("ip", third, [](Job&) {}));
  workers_.StopAll();  // before the gates they wait on go
}

TEST_F(WorkersTest, AJobsLastWordEndsItsBusinessBeforeItsThreadReturns) {
  LifeToken owner;
  Gate gate;
  bool shown = false;
  ASSERT_TRUE(workers_.Start("login", owner, [&](Job& job) {
    job.PostLast([&] { shown = true; });
    gate.Wait(job.stop());  // a thread slow to return
  }));
  RunUntil([&] { return shown; });
  // What the last word offers, such as the login button, works at once.
  EXPECT_FALSE(workers_.Busy("login"));
  EXPECT_TRUE(workers_.Start("login", owner, [](Job&) {}));
  gate.Open();
  workers_.StopAll();  // before the gate it waits on goes
}

TEST_F(WorkersTest, PostAndWaitRunsTheTaskOrGivesUpAtTheStop) {
  LifeToken owner;
  std::promise<bool> answered;
  int ran = 0;
  ASSERT_TRUE(workers_.Start(
      "w", owner, [&](Job& job) { answered.set_value(job.PostAndWait([&] { ++ran; })); }));
  auto answer = answered.get_future();
  RunUntil([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  EXPECT_TRUE(answer.get());
  EXPECT_EQ(ran, 1);

  // Nobody runs the loop any more (the program ends): the stop ends the wait.
  std::promise<bool> gaveUp;
  ASSERT_TRUE(workers_.Start("w2", owner,
                             [&](Job& job) { gaveUp.set_value(job.PostAndWait([&] { ++ran; })); }));
  loop_.WaitForPost(20000);  // the task is queued
  workers_.StopAll();
  EXPECT_FALSE(gaveUp.get_future().get());
  loop_.ProcessPending();
  EXPECT_EQ(ran, 1);  // a stopped worker's task never runs
}

TEST_F(WorkersTest, StopAllEndsEveryWorkerAndJoinsIt) {
  LifeToken owner;
  Gate gate;
  std::atomic<int> ended{0};
  for (const char* kind : {"a", "b", "c"}) {
    ASSERT_TRUE(workers_.Start(kind, owner, [&](Job& job) {
      gate.Wait(job.stop());
      ++ended;
    }));
  }
  EXPECT_EQ(workers_.Running(), 3u);
  workers_.StopAll();
  EXPECT_EQ(ended, 3);
  EXPECT_EQ(workers_.Running(), 0u);
}

TEST_F(WorkersTest, AThreadThatCannotStartLeavesNothingBehind) {
  LifeToken owner;
  bool ran = false;
  workers_.SetSpawnThread([](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  EXPECT_FALSE(workers_.Start("w", owner, [&](Job&) { ran = true; }));
  EXPECT_FALSE(workers_.Busy("w"));
  EXPECT_EQ(workers_.Running(), 0u);
  workers_.SetSpawnThread({});
  ASSERT_TRUE(workers_.Start("w", owner, [&](Job&) { ran = true; }));
  workers_.StopAll();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace dudivizo::ui
