// "测试节点" and "全部测试" in the main window: real probes on loopback, the
// worker's results reaching the rows, the nodes and 标签_状态1.

#include "catalogue/latency_presenter.h"

#include <gtest/gtest.h>

#include <system_error>

#include "support/probe_peers.h"
#include "ui/workers.h"
#include "view_fixture.h"

namespace dudivizo::catalogue {
namespace {

using Strings = std::vector<std::string>;
using testing::ProbeListener;

TEST(LatencyColumn, ShowsMillisecondsNothingOrATimeout) {
  const std::pair<int32_t, const char*> cases[] = {
      {35, "35ms"}, {1, "1ms"}, {1234, "1234ms"}, {0, ""}, {kLatencyFailed, "超时"}, {-1, "超时"}};
  for (const auto& [latency, text] : cases) EXPECT_EQ(LatencyText(latency), text) << latency;
  EXPECT_EQ(LatencyProgressText(120, 307), " | 测试中 120/307");
}

class LatencyTest : public ViewFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(answering_.ok() && silent_.ok());
    // 广东: 深圳 answers, 东莞 never does, 珠海 has a name that never
    // resolves; 上海: 浦东 answers but is abandoned, 松江 had a latency.
    Add(Named(MakeNode("广东", "深圳"), "127.0.0.1"));
    Add(Named(MakeNode("广东", "东莞"), "127.0.0.2"));
    Add(Named(MakeNode("广东", "珠海"), "zh.invalid"));
    Add(Named(MakeNode("上海", "浦东", -1), "127.0.0.1"));
    Add(Named(MakeNode("上海", "松江", 0, 80), "sj.invalid"));
    FillRegionBox(c_);  // 0 #广东, 1 深圳, 2 东莞, 3 珠海, 4 #上海, 5 松江
    c_.testAll = [this] {
      std::lock_guard<std::recursive_mutex> hold(catalogue_.mutex());
      Start(MeasurableNodes(catalogue_));
    };
    c_.testNode = [this] { Start({selectedItem_}); };
  }

  static Node Named(Node n, const std::string& domain) {
    n.domain = domain;
    return n;
  }

  bool Start(std::vector<NodeRef> refs) {
    return StartLatencyTest(workers_, w_, catalogue_, std::move(refs), answering_.port(),
                            settings_);
  }

  // Runs posted work until no test runs any more.
  void Settle() { ui::Settle(loop_, workers_); }

  Strings LatencyCells() const {
    Strings out;
    for (const ui::ListRow& r : w_.超级列表框EX1.rows())
      out.push_back(r.cells[kLatencyColumn].text);
    return out;
  }
  int32_t YanChi(int group, int node) {
    return catalogue_.ResolveRef(MakeNodeRef(group, node))->YanChi;
  }

  ProbeListener answering_{ProbeListener::Accepting};
  // On the same port at another loopback address.
  ProbeListener silent_{ProbeListener::Silent, "127.0.0.2", answering_.port()};
  ProbeSettings settings_{.timeout = std::chrono::milliseconds(500)};
  ui::Workers workers_{loop_};
};

TEST_F(LatencyTest, TestAllStoresEveryValueAndShowsItAsItComes) {
  EXPECT_EQ(LatencyCells(), (Strings{"", "", "", "", "", "80ms"}));
  w_._右键菜单.UserChoose(kMenuTestAll);
  EXPECT_EQ(w_.标签_状态1.text(), LatencyProgressText(0, 4));
  // A second 全部测试 while one runs does nothing.
  EXPECT_FALSE(StartLatencyTest(workers_, w_, catalogue_, {MakeNodeRef(1, 1)}, 1, settings_));
  Settle();

  const int32_t shenzhen = YanChi(1, 1);
  EXPECT_GE(shenzhen, 1);
  EXPECT_EQ(YanChi(1, 2), kLatencyFailed);
  EXPECT_EQ(YanChi(1, 3), kLatencyFailed);
  EXPECT_EQ(YanChi(2, 1), 0);  // abandoned: not measured
  EXPECT_EQ(YanChi(2, 2), kLatencyFailed);
  EXPECT_EQ(LatencyCells(),
            (Strings{"", std::to_string(shenzhen) + "ms", "超时", "超时", "", "超时"}));
  EXPECT_EQ(w_.标签_状态1.text(), kLatencyDone);

  // The search and the counts see the measured values.
  w_.编辑框_搜索.SetText("延迟:1-1000");
  w_.按钮_搜索.UserClick();
  EXPECT_EQ(Rows(), (Strings{"#广东", "深圳/电信/正常"}));
  SelectRegion(c_, 1);
  EXPECT_EQ(SummaryText(view_), "共:4个节点 | 正常:1个 | 故障:3个");
}

TEST_F(LatencyTest, TestNodeMeasuresTheSelectionOnly) {
  w_._右键菜单.UserChoose(kMenuTestNode);  // nothing selected yet
  EXPECT_EQ(workers_.Running(), 0u);
  EXPECT_EQ(w_.标签_状态1.text(), " | 信息");

  w_.超级列表框EX1.UserClick(1);  // 深圳
  w_._右键菜单.UserChoose(kMenuTestNode);
  EXPECT_EQ(w_.标签_状态1.text(), LatencyProgressText(0, 1));
  Settle();
  EXPECT_GE(YanChi(1, 1), 1);
  EXPECT_EQ(YanChi(2, 2), 80);
  EXPECT_EQ(w_.标签_状态1.text(), kLatencyDone);
  EXPECT_EQ(LatencyCells()[1], std::to_string(YanChi(1, 1)) + "ms");
}

TEST_F(LatencyTest, ATestAsSoonAsTheLastOneEndsStarts) {
  w_.超级列表框EX1.UserClick(1);  // 深圳
  // Were it refused as still busy, that would hang on whether the worker's
  // thread had returned by then, which it mostly has: rounds give such a
  // fault chances to show (Workers' own test pins the mechanism down).
  int again = 0;
  w_.标签_状态1.AddObserver([&] {
    if (w_.标签_状态1.text() == kLatencyDone && again < 10) {
      ++again;
      w_._右键菜单.UserChoose(kMenuTestNode);
      EXPECT_EQ(w_.标签_状态1.text(), LatencyProgressText(0, 1)) << "round " << again;
    }
  });
  w_._右键菜单.UserChoose(kMenuTestNode);
  Settle();
  EXPECT_EQ(again, 10);
  EXPECT_EQ(w_.标签_状态1.text(), kLatencyDone);
}

TEST_F(LatencyTest, AThreadThatCannotStartLeavesNothingBusy) {
  workers_.SetSpawnThread([](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  w_._右键菜单.UserChoose(kMenuTestAll);
  EXPECT_EQ(workers_.Running(), 0u);
  EXPECT_FALSE(workers_.Busy(kLatencyWorker));
  EXPECT_EQ(w_.标签_状态1.text(), " | 信息");  // as if never asked
  EXPECT_EQ(YanChi(1, 1), 0);

  workers_.SetSpawnThread({});  // threads can be had again: the next test runs
  w_._右键菜单.UserChoose(kMenuTestAll);
  Settle();
  EXPECT_GE(YanChi(1, 1), 1);
  EXPECT_EQ(w_.标签_状态1.text(), kLatencyDone);
}

TEST_F(LatencyTest, AWindowThatGoesStopsTheTestAndStoresNothingMore) {
  settings_.timeout = std::chrono::hours(1);
  ASSERT_TRUE(Start({MakeNodeRef(1, 2)}));  // 东莞 never answers
  w_.Expire();
  Settle();  // the stop request ends the run at once
  EXPECT_EQ(workers_.Running(), 0u);
  EXPECT_EQ(YanChi(1, 2), 0);
  EXPECT_EQ(w_.标签_状态1.text(), LatencyProgressText(0, 1));
}

// 全部测试 of many nodes that answer, each at a loopback address of its own.
class ManyNodesTest : public ViewFixture {
 protected:
  void SetUp() override {
    if (!room_.ok() || !listeners_.ok()) GTEST_SKIP() << "cannot open 1000 listeners above 1024";
    for (size_t n = 0; n < kNodes; ++n) {
      Node node = MakeNode("省" + std::to_string(n % 31), "市" + std::to_string(n));
      node.domain = testing::QueueingListeners::Address(n);
      Add(node);
    }
    c_.testAll = [this] {
      std::lock_guard<std::recursive_mutex> hold(catalogue_.mutex());
      StartLatencyTest(workers_, w_, catalogue_, MeasurableNodes(catalogue_), listeners_.port());
    };
  }

  static constexpr size_t kNodes = 1000;
  testing::DescriptorLimit room_{4096};  // the listeners lie above what the test may use
  testing::QueueingListeners listeners_{kNodes, 1024};
  ui::Workers workers_{loop_};
};

TEST_F(ManyNodesTest, FewDescriptorsMeasureEveryNodeAllTheSame) {
  {
    testing::DescriptorLimit few(64);
    ASSERT_TRUE(few.ok());
    w_._右键菜单.UserChoose(kMenuTestAll);
    ui::Settle(loop_, workers_);
  }
  EXPECT_EQ(w_.标签_状态1.text(), kLatencyDone);
  size_t measured = 0, timedOut = 0;
  std::lock_guard<std::recursive_mutex> hold(catalogue_.mutex());
  for (const NodeGroup& group : catalogue_.groups) {
    for (const Node& node : group.nodes) {
      measured += node.YanChi >= 1 ? 1 : 0;
      timedOut += node.YanChi == kLatencyFailed ? 1 : 0;
    }
  }
  EXPECT_EQ(measured, kNodes);
  EXPECT_EQ(timedOut, 0u);
}

}  // namespace
}  // namespace dudivizo::catalogue
