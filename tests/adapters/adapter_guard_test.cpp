// Choosing the adapter in AdapterWindow, and switching it off and on, over
// a given adapter list and recorded commands.

#include "adapters/adapter_guard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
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
    // NetworkManager manages the adapters named in `managed_`, with the
    // answer given there, and has the profiles in `active_` up on them.
    c.switchWithNetworkManager = [this](const std::string& name, bool up, std::string& profile,
                                        std::stop_token) {
      const auto found = managed_.find(name);
      if (found == managed_.end()) return NmSwitch::NotManaged;
      commands_.push_back("nm " + name + (up ? " up " + profile : " down"));
      if (found->second != NmSwitch::Switched) return found->second;
      if (up) {
        active_[name] = profile.empty() ? "picked" : profile;
      } else if (active_.count(name) > 0) {
        profile = active_[name];
        active_.erase(name);
      }
      return found->second;
    };
    c.startSetLink = [this](const std::string& name, bool up) {
      commands_.push_back(name + (up ? " up" : " down"));
      return startedPid_;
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
  std::map<std::string, NmSwitch> managed_;
  std::map<std::string, std::string> active_;
  std::vector<std::string> commands_;  // written by the workers, read once they are settled
  pid_t startedPid_ = 4242;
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

// Where NetworkManager manages the adapter, it alone switches it: its refusal
// is the failure; elsewhere `ip link` does, and one that cannot start fails.
TEST_F(AdapterGuardTest, NetworkManagerSwitchesWhatItManagesAndIpLinkTheRest) {
  struct Case {
    const char* what;
    std::optional<NmSwitch> manager;  // nothing: NetworkManager does not manage it
    pid_t started;
    int exitStatus;
    std::vector<std::string> commands;
    bool fails;
  };
  const Case cases[] = {
      {"switched by NetworkManager", NmSwitch::Switched, 1, 0, {"nm eth0 down"}, false},
      {"refused by NetworkManager", NmSwitch::Refused, 1, 0, {"nm eth0 down"}, true},
      {"not managed, ip works", std::nullopt, 1, 0, {"eth0 down"}, false},
      {"not managed, ip fails", std::nullopt, 1, 2, {"eth0 down"}, true},
      {"not managed, no ip", std::nullopt, 0, 0, {"eth0 down"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    managed_.clear();
    if (c.manager) managed_["eth0"] = *c.manager;
    startedPid_ = c.started;
    exitStatus_ = c.exitStatus;
    commands_.clear();
    main_.标签_状态1.SetText(" | 已禁用网卡");
    guard_.DisableAdapter(main_, "eth0");
    Settle();
    EXPECT_EQ(commands_, c.commands);
    EXPECT_EQ(main_.标签_状态1.text(), c.fails ? " | 禁用网卡失败" : " | 已禁用网卡");
  }
}

// 恢复网卡 hands NetworkManager the profile the adapter had when this run
// switched it off, and nothing for an adapter it did not.
TEST_F(AdapterGuardTest, TheRestoreAsksForTheProfileTheAdapterHad) {
  managed_ = {{"eth0", NmSwitch::Switched}, {"wlan0", NmSwitch::Switched}};
  active_ = {{"eth0", "office"}, {"wlan0", "home"}};
  // Each step settles first: the workers write the one list of commands.
  auto step = [this](const char* name, bool up) {
    if (up) {
      guard_.RestoreAdapter(main_, name);
    } else {
      guard_.DisableAdapter(main_, name);
    }
    Settle();
  };
  step("eth0", false);
  step("eth0", true);
  step("wlan0", true);
  // A second switch-off that finds nothing up keeps what was remembered.
  step("eth0", false);
  step("eth0", false);
  step("eth0", true);
  EXPECT_EQ(commands_,
            (std::vector<std::string>{"nm eth0 down", "nm eth0 up office", "nm wlan0 up ",
                                      "nm eth0 down", "nm eth0 down", "nm eth0 up office"}));
}

}  // namespace
}  // namespace dudivizo::adapters
