// Choosing the adapter in AdapterWindow, and switching it off and on, over
// a given adapter list and recorded commands.

#include "adapters/adapter_guard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "support/fake_event_loop.h"

namespace dudivizo::adapters {
namespace {

class NoViews : public ui::ViewHost {
 public:
  void Show(ui::Window&) override {}
  void Hide(ui::Window&) override {}
  void Remove(ui::Window& w) override { shown.erase(&w); }
  bool IsVisible(const ui::Window& w) const override { return shown.count(&w) > 0; }
  bool IsInFront(const ui::Window& w) const override { return IsVisible(w); }
  void ShowModal(ui::Window& w) override { shown.insert(&w); }
  void ShowOver(ui::Window&, ui::Window&, int, int) override {}
  void Popup(ui::Window&, ui::Menu&) override {}
  void PopupBesideCursor(ui::Window&, ui::Menu&) override {}
  void Minimise(ui::Window&) override {}
  std::set<const ui::Window*> shown;
};

class AdapterGuardTest : public ::testing::Test {
 protected:
  AdapterGuardTest() {
    AdapterGuardContext& c = guard_.context();
    c.enumerate = [this] { return adapters_; };
    c.startSetLink = [this](const std::string& name, bool up) {
      commands_.push_back(name + (up ? " up" : " down"));
      return pid_t{4242};
    };
    c.waitForSetLink = [this](pid_t) { return exitStatus_; };
  }
  ~AdapterGuardTest() override { workers_.StopAll(); }

  // Opens the window; `user` runs while it waits for the user.
  bool Choose(std::string& name, std::function<void(ui::AdapterWindow&)> user) {
    loop_.Post([this, user] {
      ASSERT_NE(guard_.window(), nullptr);
      EXPECT_TRUE(views_.IsVisible(*guard_.window()));
      user(*guard_.window());
    });
    return guard_.ChooseAdapter(name);
  }
  // Runs the loop until the command's watcher has told the window.
  void Settle() { ui::Settle(loop_, workers_); }

  ui::FakeEventLoop loop_;
  ui::Workers workers_{loop_};
  NoViews views_;
  AdapterChoice choice_;
  AdapterGuard guard_{{&loop_, &views_, &workers_, &choice_}};
  std::vector<AdapterInfo> adapters_ = {{"veth", "eth0"}, {"wlan", "wlan0"}, {"veth", "a b\"c"}};
  std::vector<std::string> commands_;
  int exitStatus_ = 0;
  ui::MainWindow main_{loop_};
};

TEST_F(AdapterGuardTest, TheChoiceIsPreselectedWithinTheRunAndKeptOnCancel) {
  std::string name = "from the state file";
  // The first opening selects the first adapter, whatever the name held.
  EXPECT_TRUE(Choose(name, [](ui::AdapterWindow& w) {
    EXPECT_EQ(w.组合框_网卡组.selected(), 0);
    EXPECT_EQ(w.组合框_网卡组.items().size(), 3u);
    w.组合框_网卡组.UserSelect(2);
    w.按钮_确定.UserClick();
  }));
  EXPECT_EQ(name, "a b\"c");
  EXPECT_TRUE(views_.shown.empty());  // the window is gone

  // The next opening selects the last choice; Cancel still hands it back.
  EXPECT_FALSE(Choose(name, [](ui::AdapterWindow& w) {
    EXPECT_EQ(w.组合框_网卡组.selected(), 2);
    w.组合框_网卡组.UserSelect(1);
    w.按钮_取消.UserClick();
  }));
  EXPECT_EQ(name, "wlan0");
  EXPECT_FALSE(Choose(name, [](ui::AdapterWindow& w) { w.按钮_关闭.UserClick(); }));
  EXPECT_EQ(name, "wlan0");
}

TEST_F(AdapterGuardTest, ASecondChoiceWhileTheWindowIsOpenIsRefused) {
  std::string name, inner = "kept";
  EXPECT_TRUE(Choose(name, [&](ui::AdapterWindow& w) {
    EXPECT_FALSE(guard_.ChooseAdapter(inner));
    w.按钮_确定.UserClick();
  }));
  EXPECT_EQ(inner, "kept");
}

TEST_F(AdapterGuardTest, NoAdaptersConfirmsTheEmptyNameAndNothingRuns) {
  adapters_.clear();
  std::string name = "old";
  EXPECT_TRUE(Choose(name, [](ui::AdapterWindow& w) { w.按钮_确定.UserClick(); }));
  EXPECT_EQ(name, "");
  guard_.DisableAdapter(main_, name);
  guard_.RestoreAdapter(main_, name);
  EXPECT_TRUE(commands_.empty());
  EXPECT_EQ(main_.按钮_恢复网卡.text(), "恢复网卡");
}

TEST_F(AdapterGuardTest, SwitchingOffAndOnSaysWhenTheCommandFailed) {
  main_.标签_状态1.SetText(" | 已禁用网卡");
  guard_.DisableAdapter(main_, "a b\"c");
  Settle();
  EXPECT_EQ(main_.标签_状态1.text(), " | 已禁用网卡");  // it worked

  exitStatus_ = 2;
  guard_.DisableAdapter(main_, "eth0");
  Settle();
  EXPECT_EQ(main_.标签_状态1.text(), " | 禁用网卡失败");

  std::vector<std::string> captions;
  loop_.Post([&] { captions.push_back(main_.按钮_恢复网卡.text()); });
  guard_.RestoreAdapter(main_, "eth0");
  captions.push_back(main_.按钮_恢复网卡.text());
  Settle();
  EXPECT_EQ(captions, (std::vector<std::string>{"执行中", "恢复网卡"}));
  EXPECT_EQ(main_.标签_状态1.text(), " | 恢复网卡失败");
  EXPECT_EQ(commands_, (std::vector<std::string>{"a b\"c down", "eth0 down", "eth0 up"}));
}

}  // namespace
}  // namespace dudivizo::adapters
