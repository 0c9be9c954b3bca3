#include "app/shell.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <system_error>

#include "catalogue/download_presenter.h"
#include "catalogue/latency_presenter.h"
#include "catalogue/node_files.h"
#include "catalogue/selection.h"
#include "demo_service.h"
#include "dial_ports.h"
#include "platform/gbk.h"
#include "platform/profile.h"
#include "support/fake_event_loop.h"
#include "support/fake_vpn_library.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace dudivizo::app {
namespace {

// Records which windows are shown; the views themselves are not needed.
class RecordingViews : public ui::ViewHost {
 public:
  void Show(ui::Window& w) override { visible.insert(&w); }
  void Hide(ui::Window& w) override { visible.erase(&w); }
  void Remove(ui::Window& w) override { visible.erase(&w); }
  bool IsVisible(const ui::Window& w) const override { return visible.count(&w) > 0; }
  bool IsInFront(const ui::Window& w) const override { return IsVisible(w) && !behind; }
  void ShowModal(ui::Window& w) override { visible.insert(&w); }
  void ShowOver(ui::Window& w, ui::Window&, int dx, int dy) override {
    visible.insert(&w);
    offset = {dx, dy};
  }
  void Popup(ui::Window&, ui::Menu& m) override { popups.push_back(&m); }
  void PopupBesideCursor(ui::Window&, ui::Menu& m) override { popups.push_back(&m); }
  void Minimise(ui::Window& w) override {
    visible.erase(&w);
    minimised.insert(&w);
  }
  std::set<const ui::Window*> visible;
  std::set<const ui::Window*> minimised;
  std::vector<const ui::Menu*> popups;
  std::pair<int, int> offset;
  bool behind = false;  // another program's window is in front of every one of ours
};

// Records what the shell asks of the notification area.
class FakeTray : public ui::TrayIcon {
 public:
  bool Available() const override { return available; }
  bool AddIcon(ui::Window&, const std::string* icoBytes, const std::string& tip) override {
    calls.push_back("add " + std::string(icoBytes ? "bytes" : "window's") + " \"" + tip + "\"");
    shown = available;
    return available;
  }
  void SetEventHandler(std::function<void(int)> h) override {
    calls.push_back("handler");
    handler = std::move(h);
  }
  bool SetTip(const std::string& tip) override {
    calls.push_back("tip " + tip);
    return shown;
  }
  bool SetIcon(std::string_view icoBytes) override {
    calls.push_back("icon " + std::to_string(icoBytes.size()));
    return shown;
  }
  bool RemoveIcon() override {
    calls.push_back("remove");
    const bool was = shown;
    shown = false;
    return was;
  }
  bool available = true;
  bool shown = false;
  std::vector<std::string> calls;
  std::function<void(int)> handler;
};

// Records the notices the shell hands to the desktop, "summary / body".
class RecordingNotifier : public ui::Notifier {
 public:
  void Notify(const ui::Notice& notice) override {
    notices.push_back(notice.summary + " / " + notice.body);
  }
  std::vector<std::string> notices;
};

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.Start());
    app_.runDirectory = dir_.path();
    app_.serviceHost = service_.Host();
    app_.dataDirectory = dir_.path();
    shell_.inlineLibraryCalls = true;
    shell_.tray = &tray_;
    shell_.notifier = &notifier_;
    shell_.writeSoftwareSettings = [this, write = shell_.writeSoftwareSettings] {
      ++settingsWrites_;
      write();
    };
  }

  // Waits until the service has answered `count` node list requests and the
  // last download is merged.
  void WaitForDownloads(int count) {
    RunUntil([this, count] {
      return service_.RequestCount(demo::Endpoint::NodeList) >= count &&
             !workers_.Busy(catalogue::kDownloadWorker);
    });
    loop_.ProcessPending();
  }

  // Two nodes of the account's node list file: 深圳 (one the service lists)
  // a favourite with a latency, 杭州 a node the service no longer lists.
  void NodeFileOfTwo() {
    dir_.Write("demo_JieDianLieBiao.BIN",
               platform::Utf8ToGbk(
                   R"({"msg":"成功","code":200,"data":[{"province":"广东省","city":"深圳",)"
                   R"("domain":"127.0.1.184","isp":"电信","url":"","update_time":"1",)"
                   R"("status":"0","YanChi":"35","ShouCang":"1"},{"province":"浙江省",)"
                   R"("city":"杭州","domain":"old.zj","isp":"移动","url":"","update_time":"2",)"
                   R"("status":"0","YanChi":"0","ShouCang":"0"}]})"));
  }

  void AutoLoginFile() {
    dir_.Write("APP.INI",
               "[YongHu]\r\nDangQian=demo\r\n[demo]\r\nMiMi=demo123\r\nJiZu=1\r\nZiDong=1\r\n");
  }

  // Runs the loop until `done` or 20 s.
  void RunUntil(const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < end) {
      loop_.WaitForPost(20);
      loop_.ProcessPending();
    }
  }

  // Signed in over a double of the dialing library, connected to the first
  // node of the list.
  testing::FakeLibrary& SignInAndConnect() {
    auto library = std::make_unique<testing::FakeLibrary>();
    testing::FakeLibrary& fake = *library;
    app_.library = std::move(library);
    SignInAutomatically();
    ui::MainWindow& w = *shell_.main();
    w.超级列表框EX1.UserClick(1);
    w.按钮_连接.UserClick();
    loop_.ProcessPending();
    EXPECT_EQ(fake.dials.size(), 1u);
    connection::StatusChannel::OnVpnStatus("已连接", 0);
    loop_.ProcessPending();
    return fake;
  }

  void SignInAutomatically() {
    AutoLoginFile();
    shell_.Start();
    RunUntil([this] { return shell_.main() != nullptr && shell_.login() == nullptr; });
    ASSERT_NE(shell_.main(), nullptr);
    loop_.ProcessPending();
  }

  testing::TempDir dir_;
  demo::DemoService service_;
  ui::FakeEventLoop loop_;
  RecordingViews views_;
  FakeTray tray_;  // outlives the shell, which removes the icon at its end
  RecordingNotifier notifier_;
  App app_;
  ui::Workers workers_{loop_};  // stopped and joined after the shell, before the state
  Shell shell_{app_, loop_, views_, workers_};
  int settingsWrites_ = 0;
};

TEST_F(ShellTest, AutomaticLoginOpensTheMainWindowWithTheAccount) {
  SignInAutomatically();
  EXPECT_EQ(shell_.main()->标签_用户名.text(), "demo");
  EXPECT_EQ(shell_.main()->标签_到期时间.text(), "2027-12-31 23:59:59到期");
  EXPECT_TRUE(views_.IsVisible(*shell_.main()));
  EXPECT_EQ(views_.visible.size(), 1u);  // the sign-in window is gone
  EXPECT_EQ(app_.session.userName, "demo");
}

TEST_F(ShellTest, MinimiseHidesTheMainWindow) {
  SignInAutomatically();
  shell_.main()->按钮_最小化.UserClick();
  EXPECT_FALSE(views_.IsVisible(*shell_.main()));
  EXPECT_TRUE(shell_.HasWindows());
}

TEST_F(ShellTest, TheDesktopIsToldOfTheLinkOnlyWhileTheWindowIsOutOfSight) {
  NodeFileOfTwo();
  testing::FakeLibrary& fake = SignInAndConnect();  // the window in front tells it
  EXPECT_TRUE(notifier_.notices.empty());
  ui::MainWindow& w = *shell_.main();
  const std::string place = "广东省 | 深圳";
  auto report = [&](const char* message, int code) {
    connection::StatusChannel::OnVpnStatus(message, code);
    loop_.ProcessPending();
  };
  views_.behind = true;  // another program's window is in front
  report("连接已断开", 2);
  views_.behind = false;
  w.按钮_最小化.UserClick();
  fake.dialResult = 0;
  w.按钮_连接.UserClick();
  loop_.ProcessPending();
  views_.Show(w);
  fake.dialResult = 1;
  report("已连接", 0);
  report("连接已断开", 2);
  w.选择框_自动最小化.SetChecked(true);  // the link that comes up hides the window
  report("已连接", 0);
  EXPECT_EQ(notifier_.notices,
            (std::vector<std::string>{"连接已断开：" + place + " / 连接已断开",
                                      "连接失败：" + place + " / 连接VPN失败 请重启系统",
                                      "已连接：" + place + " / 已连接"}));
}

TEST_F(ShellTest, ExitAsksFirstAndWritesSettingsEvenWhenCancelled) {
  SignInAutomatically();
  shell_.main()->选择框_自动最小化.SetChecked(true);
  shell_.main()->按钮_关闭.UserClick();
  ASSERT_NE(shell_.confirm(), nullptr);
  EXPECT_EQ(settingsWrites_, 1);
  EXPECT_EQ(platform::ReadProfileText(dir_.File("pz.ini"), "软件设置", "自动最小化"), "1");
  EXPECT_EQ(shell_.confirm()->标签_温馨提示.text(), "是否确定退出程序？");
  EXPECT_EQ(views_.offset, (std::pair<int, int>{330, 150}));
  shell_.confirm()->按钮_取消.UserClick();
  loop_.ProcessPending();
  EXPECT_EQ(shell_.confirm(), nullptr);
  EXPECT_NE(shell_.main(), nullptr);

  shell_.main()->按钮_关闭.UserClick();
  EXPECT_EQ(settingsWrites_, 2);
  shell_.confirm()->按钮_确定.UserClick();
  loop_.ProcessPending();
  EXPECT_FALSE(shell_.HasWindows());  // the program ends
}

TEST_F(ShellTest, LogoutReopensTheSignInWindowWithoutAutomaticLogin) {
  SignInAutomatically();
  shell_.main()->按钮_注销.UserClick();
  EXPECT_EQ(settingsWrites_, 0);  // logout does not write the settings
  EXPECT_EQ(shell_.confirm()->标签_温馨提示.text(), "是否确定注销？");
  shell_.confirm()->按钮_确定.UserClick();
  loop_.ProcessPending();
  ASSERT_NE(shell_.login(), nullptr);
  EXPECT_EQ(shell_.main(), nullptr);
  EXPECT_TRUE(app_.returnedFromLogout);
  EXPECT_EQ(shell_.login()->编辑框_账号.text(), "demo");
  EXPECT_TRUE(shell_.login()->选择框_自动登录.checked());
  loop_.Pause(300);
  EXPECT_EQ(service_.RequestCount(demo::Endpoint::SignIn), 1);  // no second automatic login
}

TEST_F(ShellTest, ClosingTheSignInWindowWritesAppIniAndEnds) {
  shell_.Start();
  ui::LoginWindow& w = *shell_.login();
  w.编辑框_账号.UserType("vip");
  w.编辑框_密码.UserType("vip888");
  w.选择框_记住密码.UserClick();
  w.按钮_关闭.UserClick();
  loop_.ProcessPending();
  EXPECT_FALSE(shell_.HasWindows());
  EXPECT_EQ(platform::ReadProfileText(dir_.File("APP.INI"), "YongHu", "DangQian"), "vip");
  EXPECT_EQ(platform::ReadProfileText(dir_.File("APP.INI"), "vip", "MiMi"), "vip888");
}

TEST_F(ShellTest, GuardThatFindsAnotherCopyEndsBeforeAnyLogin) {
  AutoLoginFile();
  shell_.instanceGuard = [] { return false; };
  shell_.Start();
  loop_.ProcessPending();
  loop_.Pause(200);
  EXPECT_FALSE(shell_.HasWindows());
  EXPECT_EQ(service_.RequestCount(demo::Endpoint::SignIn), 0);
  EXPECT_TRUE(views_.visible.empty());
  // The copy ends as if killed: APP.INI stays as it was.
  EXPECT_EQ(dir_.Read("APP.INI"),
            "[YongHu]\r\nDangQian=demo\r\n[demo]\r\nMiMi=demo123\r\nJiZu=1\r\nZiDong=1\r\n");
}

TEST_F(ShellTest, MainWindowStartsFromTheFilesAndShowsTheDownloadAfterRefresh) {
  NodeFileOfTwo();
  dir_.Write("demo_DangQian.bin",
             R"({"data":{"domain":"X"},"PenZhi":{"MuoShi":3,"CL_JianGe":60}})");
  platform::WriteProfileText(dir_.File("pz.ini"), "当前选中节点", "省份", "上海");
  platform::WriteProfileText(dir_.File("pz.ini"), "当前选中节点", "城市", "浦东");
  service_.SetBehaviour(demo::Endpoint::NodeList, {.delayMs = 400});
  SignInAutomatically();
  ui::MainWindow& w = *shell_.main();
  // After the pause the list holds the file's nodes only: the download is slower.
  ASSERT_EQ(w.超级列表框EX1.rows().size(), 4u);
  EXPECT_EQ(w.超级列表框EX1.rows()[1].cells[1].text, "深圳");
  EXPECT_EQ(w.组合框_选择区域.items().size(), 4u);  // 收藏线路, 全部线路, 广东, 浙江
  EXPECT_TRUE(w.单选框_L2TP.checked());
  EXPECT_EQ(app_.state.reconnect.CL_JianGe, 60);
  EXPECT_EQ(w.标签_当前IP.text(), "当前IP：未连接");
  EXPECT_EQ(w.标签_已选线路.text(), "已选线路：上海 | 浦东");
  EXPECT_EQ(app_.state.current.domain, "x");
  EXPECT_EQ(app_.selectedItem, 0);

  WaitForDownloads(1);
  EXPECT_EQ(service_.RequestCount(demo::Endpoint::NodeList), 1);  // the refresh started none
  EXPECT_EQ(w.标签_状态1.text(), " | 更新节点 已完成");
  EXPECT_EQ(w.超级列表框EX1.rows().size(), 4u);  // a finished download refills nothing
  w._右键菜单.UserChoose(catalogue::kMenuRefresh);
  EXPECT_GT(w.超级列表框EX1.rows().size(), 300u);
  WaitForDownloads(2);
}

TEST_F(ShellTest, ExitWritesTheAccountsFilesWithFavourites) {
  NodeFileOfTwo();
  SignInAutomatically();
  WaitForDownloads(1);
  ui::MainWindow& w = *shell_.main();
  w._右键菜单.UserChoose(catalogue::kMenuRefresh);
  WaitForDownloads(2);
  // The file's node keeps its place at the head of its province; the
  // service's next node becomes a favourite too.
  w.超级列表框EX1.UserClick(1);
  EXPECT_EQ(app_.selectedNode.domain, "127.0.1.184");
  w.超级列表框EX1.UserClick(2);
  const std::string second = app_.selectedNode.domain;
  w._右键菜单.UserChoose(catalogue::kMenuAddFavourite);
  app_.state.current.linkState = catalogue::LinkState::Connected;
  shell_.Terminate();
  loop_.ProcessPending();
  EXPECT_FALSE(shell_.HasWindows());
  EXPECT_EQ(app_.state.current.linkState, catalogue::LinkState::Disconnected);

  catalogue::NodeCatalogue reread;
  catalogue::LoadNodeFile(reread, catalogue::NodeListPath(dir_.path(), "demo"));
  ASSERT_FALSE(reread.groups.empty());
  const auto& gd = reread.groups[0].nodes;
  ASSERT_GE(gd.size(), 2u);
  EXPECT_EQ(reread.groups[0].name, "广东省");
  EXPECT_EQ(gd[0].domain, "127.0.1.184");
  EXPECT_EQ(gd[0].ShouCang, 1);
  EXPECT_EQ(gd[0].YanChi, 35);
  EXPECT_EQ(gd[1].domain, second);
  EXPECT_EQ(gd[1].ShouCang, 1);
  // 杭州 vanished from the service's list: abandoned, so not written.
  for (const auto& g : reread.groups) {
    for (const auto& n : g.nodes) EXPECT_NE(n.domain, "old.zj");
  }
  EXPECT_TRUE(dir_.Read("demo_DangQian.bin").starts_with(R"({"msg":)"));
}

TEST_F(ShellTest, ADownloadThatCouldNotStartDoesNotBlockTheNextRefresh) {
  SignInAutomatically();
  WaitForDownloads(1);
  ui::MainWindow& w = *shell_.main();
  workers_.SetSpawnThread([](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  w._右键菜单.UserChoose(catalogue::kMenuRefresh);
  EXPECT_EQ(service_.RequestCount(demo::Endpoint::NodeList), 1);
  workers_.SetSpawnThread({});
  w._右键菜单.UserChoose(catalogue::kMenuRefresh);
  WaitForDownloads(2);
  EXPECT_EQ(w.标签_状态1.text(), " | 更新节点 已完成");
}

TEST_F(ShellTest, LeavingWhileTheServiceHangsStopsTheWorkersAtOnce) {
  // The sign-in never answers: closing the window ends the program, and
  // its worker with it.
  service_.SetBehaviour(demo::Endpoint::SignIn, {.hang = true});
  AutoLoginFile();
  shell_.Start();
  RunUntil([this] { return service_.RequestCount(demo::Endpoint::SignIn) == 1; });
  EXPECT_TRUE(workers_.Busy(account::kLoginWorker));
  shell_.login()->按钮_关闭.UserClick();
  loop_.ProcessPending();
  EXPECT_FALSE(shell_.HasWindows());
  EXPECT_FALSE(workers_.Busy(account::kLoginWorker));
  workers_.StopAll();
  EXPECT_EQ(workers_.Running(), 0u);
}

TEST_F(ShellTest, ExitHangsUpBeforeTheFilesAreWritten) {
  testing::FakeLibrary& fake = SignInAndConnect();
  EXPECT_EQ(app_.state.current.linkState, catalogue::LinkState::Connected);
  bool filesThen = true;
  fake.onHangUp = [&] { filesThen = std::filesystem::exists(dir_.File("demo_DangQian.bin")); };
  shell_.main()->按钮_关闭.UserClick();
  shell_.confirm()->按钮_确定.UserClick();
  loop_.ProcessPending();
  EXPECT_EQ(fake.hangUps, 1);
  EXPECT_FALSE(filesThen);  // the hang-up came first
  EXPECT_FALSE(shell_.HasWindows());
  EXPECT_EQ(app_.state.current.linkState, catalogue::LinkState::Disconnected);
}

// The hang-up of exit and logout may take seconds while the window stays
// live: the answered question acts once, cannot be cancelled, and says
// what is going on.
class QuestionTest : public ShellTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(QuestionTest, ActsOnceWhileTheHangUpRuns) {
  const std::string prompt = GetParam();
  testing::FakeLibrary& fake = SignInAndConnect();
  ui::MainWindow& w = *shell_.main();
  std::string shownMeanwhile;
  fake.onHangUp = [&] {
    ui::ConfirmWindow& question = *shell_.confirm();
    shownMeanwhile = question.标签_温馨提示.text();
    question.按钮_确定.UserClick();
    question.按钮_取消.UserClick();
    question.按钮_关闭.UserClick();
    question.按钮_确定.UserClick();
  };
  if (prompt == kExitPrompt) {
    w.按钮_关闭.UserClick();
  } else {
    w.按钮_注销.UserClick();
  }
  shell_.confirm()->按钮_确定.UserClick();
  loop_.ProcessPending();
  EXPECT_EQ(fake.hangUps, 1);
  EXPECT_EQ(shownMeanwhile, kHangingUpText);
  EXPECT_EQ(shell_.main(), nullptr);
  EXPECT_EQ(shell_.confirm(), nullptr);
  if (prompt == kLogoutPrompt) {
    ASSERT_NE(shell_.login(), nullptr);
    EXPECT_EQ(views_.visible, std::set<const ui::Window*>{shell_.login()});
    shell_.login()->按钮_关闭.UserClick();
    loop_.ProcessPending();
  }
  EXPECT_FALSE(shell_.HasWindows());
  EXPECT_TRUE(views_.visible.empty());
}

INSTANTIATE_TEST_SUITE_P(ExitAndLogout, QuestionTest,
                         ::testing::Values(kExitPrompt, kLogoutPrompt));

// A session ending the program (SIGTERM) during 恢复网卡's half second.
TEST_F(ShellTest, TheEndDuringTheAdaptersHalfSecondLeavesCleanly) {
  SignInAutomatically();
  app_.state.reconnect.HF_WangKa = "eth9";
  std::vector<std::string> commands;  // written on the switch's worker
  adapters::AdapterGuardContext& guard = shell_.adapterGuard().context();
  guard.switchWithNetworkManager = [](const std::string&, bool, std::string&, std::stop_token) {
    return adapters::NmSwitch::NotManaged;
  };
  guard.startSetLink = [&](const std::string& name, bool up) {
    commands.push_back(name + (up ? " up" : " down"));
    return pid_t{-1};
  };
  loop_.StartTimer(200, [this] { shell_.Terminate(); });
  ui::MainWindow& w = *shell_.main();
  w.按钮_恢复网卡.UserClick();
  loop_.ProcessPending();
  workers_.StopAll();
  EXPECT_EQ(commands, std::vector<std::string>{"eth9 up"});
  EXPECT_EQ(shell_.main(), nullptr);
  EXPECT_FALSE(shell_.HasWindows());
  EXPECT_TRUE(dir_.Read("demo_DangQian.bin").find("eth9") != std::string::npos);
}

// The account's node list file with a favourite, damaged (a NUL byte): the
// next end of the main window must not take the favourite with it, whether
// the download works or not, nor where the file cannot go aside.
TEST_F(ShellTest, ADamagedNodeListFileKeepsItsFavourites) {
  struct Case {
    const char* name;
    bool downloadFails;
    bool earlierCopy;  // a damaged copy of an earlier start is aside already
  };
  for (const Case c : {Case{"download works", false, false}, Case{"download fails", true, false},
                       Case{"an earlier copy is aside", false, true}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    App app;
    app.runDirectory = dir.path();
    app.serviceHost = service_.Host();
    app.dataDirectory = dir.path();
    ui::Workers workers(loop_);
    Shell shell(app, loop_, views_, workers);
    shell.inlineLibraryCalls = true;
    service_.SetBehaviour(demo::Endpoint::NodeList, {.status = c.downloadFails ? 500 : 200});
    const int downloads = service_.RequestCount(demo::Endpoint::NodeList);
    const std::string damaged =
        platform::Utf8ToGbk(
            R"({"msg":"成功","code":200,"data":[{"province":"广东省","city":"深圳",)"
            R"("domain":"127.0.1.184","isp":"电信","url":"","update_time":"1",)"
            R"("status":"0","YanChi":"35","ShouCang":"1"}]})") +
        std::string(1, '\0');
    dir.Write("demo_JieDianLieBiao.BIN", damaged);
    if (c.earlierCopy) dir.Write("demo_JieDianLieBiao.BIN.bad", "older");
    dir.Write("APP.INI",
              "[YongHu]\r\nDangQian=demo\r\n[demo]\r\nMiMi=demo123\r\nJiZu=1\r\nZiDong=1\r\n");
    shell.Start();
    RunUntil([&] {
      return shell.main() != nullptr &&
             service_.RequestCount(demo::Endpoint::NodeList) > downloads &&
             !workers.Busy(catalogue::kDownloadWorker);
    });
    ASSERT_NE(shell.main(), nullptr);
    loop_.ProcessPending();
    shell.Terminate();
    loop_.ProcessPending();
    workers.StopAll();
    if (c.earlierCopy) {
      EXPECT_EQ(dir.Read("demo_JieDianLieBiao.BIN"), damaged);
      EXPECT_EQ(dir.Read("demo_JieDianLieBiao.BIN.bad"), "older");
    } else {
      EXPECT_EQ(dir.Read("demo_JieDianLieBiao.BIN.bad"), damaged);
      catalogue::NodeCatalogue reread;
      EXPECT_EQ(catalogue::LoadNodeFile(reread, catalogue::NodeListPath(dir.path(), "demo")),
                catalogue::FileLoad::Read);
    }
  }
}

TEST_F(ShellTest, SettingsClickedOnThePageReachPzIniAtTheExitRequest) {
  SignInAutomatically();
  ui::MainWindow& w = *shell_.main();
  w.按钮_软件设置.UserClick();
  EXPECT_EQ(w.选择夹EX1.current(), ui::MainWindow::kSettingsPage);
  w.选择框_定时重连.UserClick();
  w.SetFocus(&w.编辑框_重连);
  w.编辑框_重连.UserType("１２０");
  w.SetFocus(nullptr);
  w.选择框_掉线自动重连.UserClick();  // turns timed reconnect off again
  w.选择框_自动最小化.UserClick();
  w.单选框_SSTP.UserClick();
  w.按钮_关闭.UserClick();
  EXPECT_EQ(dir_.Read("pz.ini"),
            platform::Utf8ToGbk("[软件设置]\r\n自启动=0\r\n定时重连=0\r\n自动最小化=1\r\n"
                                "掉线自动重连=1\r\n异常掉线禁止网卡=0\r\n重连=１２０\r\n"));
  // The running values go to the state file with the window.
  shell_.confirm()->按钮_确定.UserClick();
  loop_.ProcessPending();
  EXPECT_NE(
      dir_.Read("demo_DangQian.bin")
          .find(R"("PenZhi":{"MuoShi":5,"YinChang":1,"KaiQi":0,"ChongLian":0,"CL_JianGe":120,)"
                R"("GengHuan":1,"HuiFu":0,"HF_WangKa":""})"),
      std::string::npos);
}

TEST_F(ShellTest, TheTrayIconComesWithTheMainWindowAndBringsItBack) {
  SignInAutomatically();
  EXPECT_EQ(tray_.calls, (std::vector<std::string>{"add window's \"\"", "handler", "tip DudiviZO",
                                                   "icon 4286"}));
  ui::MainWindow& w = *shell_.main();
  w.按钮_最小化.UserClick();
  EXPECT_FALSE(views_.IsVisible(w));
  tray_.handler(ui::kTrayDoubleClick);
  EXPECT_TRUE(views_.IsVisible(w));
  tray_.handler(ui::kTrayDoubleClick);
  EXPECT_FALSE(views_.IsVisible(w));
  for (int ignored : {513, 514, ui::kTrayRecreated, ui::kTrayWindowDestroyed})
    tray_.handler(ignored);
  EXPECT_FALSE(views_.IsVisible(w));
  EXPECT_TRUE(views_.popups.empty());

  tray_.handler(ui::kTrayContextMenu);
  ASSERT_EQ(views_.popups.size(), 1u);
  const auto& entries = views_.popups[0]->entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].caption, "隐藏/显示");
  EXPECT_EQ(entries[1].caption, "");
  EXPECT_EQ(entries[2].caption, "退出");
  w._托盘菜单.UserChoose(ui::MainWindow::kTrayToggle);
  EXPECT_TRUE(views_.IsVisible(w));
  views_.Hide(w);
  // 退出 shows the window first, then asks.
  w._托盘菜单.UserChoose(ui::MainWindow::kTrayExit);
  EXPECT_TRUE(views_.IsVisible(w));
  ASSERT_NE(shell_.confirm(), nullptr);
  EXPECT_EQ(shell_.confirm()->标签_温馨提示.text(), "是否确定退出程序？");
  EXPECT_EQ(settingsWrites_, 1);

  // Logout removes the icon before the files are written; the next sign-in adds it again.
  // The shell's own end runs the hook again, after this test's frame is gone.
  auto filesThen = std::make_shared<bool>(true);
  shell_.removeTray = [this, filesThen, remove = shell_.removeTray] {
    *filesThen = std::filesystem::exists(dir_.File("demo_DangQian.bin"));
    remove();
  };
  shell_.confirm()->按钮_取消.UserClick();
  loop_.ProcessPending();
  w.按钮_注销.UserClick();
  shell_.confirm()->按钮_确定.UserClick();
  loop_.ProcessPending();
  EXPECT_FALSE(*filesThen);
  EXPECT_EQ(tray_.calls.back(), "remove");
  EXPECT_FALSE(tray_.shown);
  shell_.login()->按钮_登录.UserClick();
  RunUntil([this] { return shell_.main() != nullptr; });
  EXPECT_TRUE(tray_.shown);
}

TEST_F(ShellTest, WithoutANotificationAreaTheWindowIsMinimisedInstead) {
  tray_.available = false;
  SignInAutomatically();
  ui::MainWindow& w = *shell_.main();
  w.按钮_最小化.UserClick();
  EXPECT_TRUE(views_.minimised.count(&w));
}

TEST_F(ShellTest, ClosingDuringTheStartUpPauseEndsCleanly) {
  NodeFileOfTwo();
  // The fake clock moves only inside the main window's one-second pause.
  loop_.StartTimer(500, [this] { shell_.Terminate(); });
  AutoLoginFile();
  shell_.Start();
  RunUntil([this] { return !shell_.HasWindows() && !workers_.Busy(account::kLoginWorker); });
  EXPECT_EQ(shell_.main(), nullptr);
  EXPECT_FALSE(shell_.HasWindows());
  EXPECT_TRUE(dir_.Read("demo_JieDianLieBiao.BIN").find(platform::Utf8ToGbk("杭州")) !=
              std::string::npos);
}

}  // namespace
}  // namespace dudivizo::app

namespace dudivizo::app {
namespace {

// The demo world's nodes on their dial ports: most answer (accepting or
// refusing), every eighth never does.
class ShellLatencyTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    auto library = std::make_unique<testing::FakeLibrary>();
    fake_ = library.get();
    app_.library = std::move(library);
    dialPorts_.Start(demo::StandardCatalogue());
    SignInAutomatically();
    WaitForDownloads(1);
  }
  size_t Measured() {
    std::lock_guard<std::recursive_mutex> hold(app_.catalogue.mutex());
    size_t n = 0;
    for (const auto& g : app_.catalogue.groups) {
      for (const auto& node : g.nodes) n += node.YanChi != 0 ? 1 : 0;
    }
    return n;
  }
  demo::DialPorts dialPorts_;
  testing::FakeLibrary* fake_ = nullptr;
};

TEST_F(ShellLatencyTest, TestAllThenTheSwitchDialsTheFastestNode) {
  ui::MainWindow& w = *shell_.main();
  w._右键菜单.UserChoose(catalogue::kMenuTestAll);
  w._右键菜单.UserChoose(catalogue::kMenuTestAll);  // while one runs: nothing
  RunUntil([&] { return w.标签_状态1.text() == catalogue::kLatencyDone; });
  ASSERT_EQ(w.标签_状态1.text(), catalogue::kLatencyDone);

  // Every listed node has a value; the silent ones failed.
  std::string fastest;
  int32_t best = 1000, failed = 0, shown = 0;
  for (const auto& g : app_.catalogue.groups) {
    for (const auto& node : g.nodes) {
      if (node.status == -1) continue;
      ++shown;
      EXPECT_NE(node.YanChi, 0) << node.domain;
      failed += node.YanChi == catalogue::kLatencyFailed ? 1 : 0;
      if (node.YanChi > 0 && node.YanChi < best) {
        best = node.YanChi;
        fastest = node.domain;
      }
    }
  }
  EXPECT_GT(failed, 0);
  EXPECT_LT(failed, shown / 4);

  // No current node: 切换IP picks the fastest measured node and dials it.
  ASSERT_TRUE(app_.state.current.domain.empty());
  w.按钮_切换IP.UserClick();
  EXPECT_EQ(app_.state.current.domain, fastest);
  loop_.Advance(1000);
  loop_.ProcessPending();
  ASSERT_EQ(fake_->dials.size(), 1u);
  EXPECT_EQ(fake_->dials[0].server, fastest);
}

TEST_F(ShellLatencyTest, ExitDuringATestStopsItBeforeTheFileIsWritten) {
  ui::MainWindow& w = *shell_.main();
  w._右键菜单.UserChoose(catalogue::kMenuTestAll);
  RunUntil([&] { return Measured() > 0; });
  shell_.Terminate();
  loop_.ProcessPending();
  // The silent nodes would hold the test for two seconds.
  EXPECT_TRUE(testing::Eventually([&] { return workers_.Running() == 0; },
                                  std::chrono::milliseconds(1500)));
  const size_t measured = Measured();
  EXPECT_GT(measured, 0u);

  // The file holds exactly what was measured before the end, and nothing
  // came after it.
  catalogue::NodeCatalogue reread;
  catalogue::LoadNodeFile(reread, catalogue::NodeListPath(dir_.path(), "demo"));
  size_t inFile = 0, silentMeasured = 0;
  for (const auto& g : reread.groups) {
    for (const auto& node : g.nodes) {
      inFile += node.YanChi != 0 ? 1 : 0;
      silentMeasured += node.YanChi == catalogue::kLatencyFailed ? 1 : 0;
    }
  }
  EXPECT_EQ(inFile, measured);
  EXPECT_EQ(silentMeasured, 0u);
}

}  // namespace
}  // namespace dudivizo::app
