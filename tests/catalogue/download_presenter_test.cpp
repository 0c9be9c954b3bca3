// The download as the main window shows it, run on a real worker against
// the demo service on loopback.

#include "catalogue/download_presenter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "demo_service.h"
#include "support/fake_event_loop.h"

namespace dudivizo::catalogue {
namespace {

class DownloadPresenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.Start());
    window_->标签_状态1.AddObserver([this] { shown_.push_back(window_->标签_状态1.text()); });
  }
  bool Start() { return StartNodeListDownload(workers_, *window_, service_.Host(), catalogue_); }
  // Runs the loop until no download runs and its posts have been shown.
  void Finish() { ui::Settle(loop_, workers_); }

  demo::DemoService service_;
  ui::FakeEventLoop loop_;
  std::unique_ptr<ui::MainWindow> window_ = std::make_unique<ui::MainWindow>(loop_);
  NodeCatalogue catalogue_;
  ui::Workers workers_{loop_};
  std::vector<std::string> shown_;
};

TEST_F(DownloadPresenterTest, ShowsProgressThenTheOutcome) {
  ASSERT_TRUE(Start());
  Finish();
  EXPECT_EQ(shown_, (std::vector<std::string>{" | 更新节点中...", " | 更新节点 已完成"}));
  EXPECT_EQ(catalogue_.groups.size(), 31u);
}

TEST_F(DownloadPresenterTest, FailuresShowTheirNumber) {
  const struct {
    demo::Behaviour behaviour;
    const char* last;
  } cases[] = {
      {{.status = 500}, " | 下载节点数据错误:1"},
      {{.malformed = true}, " | 下载节点数据错误:2"},
      {{.empty = true}, " | 下载节点数据错误:2"},
  };
  for (const auto& c : cases) {
    service_.SetBehaviour(demo::Endpoint::NodeList, c.behaviour);
    shown_.clear();
    ASSERT_TRUE(Start());
    Finish();
    EXPECT_EQ(shown_, (std::vector<std::string>{" | 更新节点中...", " | 更新节点 错误", c.last}));
  }
  EXPECT_EQ(DownloadErrorNumber({.error = DownloadError::ServiceCode, .serviceCode = 403}), 403);
  EXPECT_EQ(DownloadStatusTexts({.error = DownloadError::NoNodes}).back(), " | 处理节点数据错误");
}

TEST_F(DownloadPresenterTest, ARefreshAsSoonAsTheOutcomeShowsStartsAgain) {
  // Were it refused as still busy, that would hang on whether the worker's
  // thread had returned by then, which it mostly has: the rounds give such
  // a fault chances to show (Workers' own test pins the mechanism down).
  for (int round = 0; round < 20; ++round) {
    const demo::Behaviour behaviour = round % 2 ? demo::Behaviour{.status = 500} : demo::Behaviour{};
    service_.SetBehaviour(demo::Endpoint::NodeList, behaviour);
    std::vector<bool> refreshes;  // one, pressed the moment the outcome shows
    const uint64_t refresh = window_->标签_状态1.AddObserver([&] {
      const std::string& text = window_->标签_状态1.text();
      if (refreshes.empty() && (text == " | 更新节点 已完成" || text.starts_with(" | 下载节点数据错误")))
        refreshes.push_back(Start());
    });
    shown_.clear();
    ASSERT_TRUE(Start());
    Finish();
    window_->标签_状态1.RemoveObserver(refresh);
    ASSERT_EQ(refreshes.size(), 1u) << "round " << round;
    EXPECT_TRUE(refreshes[0]) << "round " << round;  // not refused as still busy
    EXPECT_EQ(std::count(shown_.begin(), shown_.end(), " | 更新节点中..."), 2) << "round " << round;
  }
}

TEST_F(DownloadPresenterTest, OneAtATimeAndAClosedWindowStopsIt) {
  service_.SetBehaviour(demo::Endpoint::NodeList, {.hang = true});
  ASSERT_TRUE(Start());
  EXPECT_FALSE(Start());  // refused while the first one waits
  EXPECT_EQ(shown_.size(), 1u);
  // The window goes while the service still has not answered: the worker
  // gives up and nothing more reaches the window.
  window_.reset();
  Finish();
  EXPECT_EQ(workers_.Running(), 0u);
  EXPECT_EQ(shown_, (std::vector<std::string>{" | 更新节点中..."}));
  EXPECT_TRUE(catalogue_.groups.empty());
}

TEST_F(DownloadPresenterTest, AWorkerThatCannotStartLeavesNothingBehind) {
  workers_.SetSpawnThread([](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  EXPECT_FALSE(Start());
  EXPECT_TRUE(shown_.empty());
  EXPECT_FALSE(workers_.Busy(kDownloadWorker));
  // A later refresh downloads as if the failed one had never been asked for.
  workers_.SetSpawnThread({});
  ASSERT_TRUE(Start());
  Finish();
  EXPECT_EQ(shown_.back(), " | 更新节点 已完成");
  EXPECT_EQ(service_.RequestCount(demo::Endpoint::NodeList), 1);
}

}  // namespace
}  // namespace dudivizo::catalogue
