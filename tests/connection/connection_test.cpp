// The main window's connection over a double of the dialing library, with
// the fake event loop and clock; the public address comes from the demo
// service on loopback.

#include "connection/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "catalogue/selection.h"
#include "connection/link_rules.h"
#include "demo_service.h"
#include "http_server.h"
#include "platform/clock.h"
#include "support/fake_event_loop.h"
#include "support/fake_vpn_library.h"
#include "support/timed_vpn_library.h"

namespace dudivizo::connection {
namespace {

using catalogue::LinkState;
using testing::FakeLibrary;

catalogue::Node MakeNode(std::string domain, int32_t latency = 0) {
  catalogue::Node n;
  n.province = "广东省";
  n.city = "深圳";
  n.domain = std::move(domain);
  n.YanChi = latency;
  n.linkState = LinkState::Disconnected;
  return n;
}

class ConnectionTest : public ::testing::Test {
 protected:
  ConnectionTest() {
    session_ = {"demo", "demo123", ""};
    state_.MuoShi = catalogue::Protocol::PPTP;
    Build("");
  }
  // A connection over the double, its library's calls run at once.
  void Build(const std::string& serviceHost) {
    connection_.reset();
    ConnectionContext c;
    c.window = &w_;
    c.loop = &loop_;
    c.workers = &workers_;
    c.library = &library_;
    c.state = &state_;
    c.catalogue = &catalogue_;
    c.session = &session_;
    c.selectedNode = &selectedNode_;
    c.selectedItem = &selectedItem_;
    c.serviceHost = serviceHost;
    c.hideWindow = [this] { ++hides_; };
    c.disableAdapter = [this](const std::string& adapter) { disabled_.push_back(adapter); };
    c.linkChanged = [this](const LinkEvent& e) { told_.push_back(e); };
    c.inlineCalls = true;
    connection_ = std::make_unique<Connection>(std::move(c));
    connection_->Bind();
  }
  ~ConnectionTest() override {
    connection_.reset();
    workers_.StopAll();
  }

  // The library reports, as it would from a thread of its own.
  void Report(int code, const std::string& message = "24") {
    StatusChannel::OnVpnStatus(message.c_str(), code);
    loop_.ProcessPending();
  }
  void Select(const catalogue::Node& node) {
    selectedNode_ = node;
    selectedItem_ = catalogue::MakeNodeRef(1, 1);
  }
  // Connected to `domain` as a click and the library's code 0 make it.
  void ConnectTo(const std::string& domain) {
    Select(MakeNode(domain));
    w_.按钮_连接.UserClick();
    loop_.ProcessPending();
    Report(0, "已连接");
  }
  // Runs the loop until `done` or 20 s (the address lookup is a real worker).
  void RunUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < end) {
      loop_.WaitForPost(20);
      loop_.ProcessPending();
    }
  }

  ui::FakeEventLoop loop_;
  ui::Workers workers_{loop_};
  ui::MainWindow w_{loop_};
  FakeLibrary library_;
  catalogue::CurrentState state_;
  catalogue::NodeCatalogue catalogue_;
  account::Session session_;
  catalogue::Node selectedNode_;
  catalogue::NodeRef selectedItem_ = 0;
  int hides_ = 0;
  std::vector<std::string> disabled_;
  std::vector<LinkEvent> told_;
  std::unique_ptr<Connection> connection_;
};

TEST_F(ConnectionTest, EachStatusCodeAppliesItsRowThenItsMessage) {
  struct Case {
    int code;
    const char* caption;
    const char* state0;
    LinkState link;
    int timer;     // period afterwards, from 1000
    bool enabled;  // buttons afterwards, from disabled
    LinkState from = LinkState::Idle;
  };
  const Case cases[] = {
      {0, "断  开", "状态：已连接", LinkState::Connected, 1000, true},
      {1, "连接中..", "状态：连接中..", LinkState::Connecting, 1000, false},
      {2, "连  接", "状态：已断开", LinkState::Disconnected, 1000, true},
      {3, "前", "前", LinkState::Idle, 1000, false},
      {4, "连  接", "状态：已断开", LinkState::Disconnected, 0, true},
      // The library hangs a link up by itself.
      {5, "断开中..", "状态：断开中..", LinkState::Disconnecting, 1000, false,
       LinkState::Connected},
      // Nothing is up and no hang-up of ours is under way: a late report.
      {5, "前", "前", LinkState::Idle, 1000, false},
      {6, "连  接", "状态：已断开", LinkState::Disconnected, 0, false},
      {9, "前", "前", LinkState::Idle, 1000, false},
  };
  for (const Case& c : cases) {
    w_.按钮_连接.SetText("前");
    w_.标签_状态0.SetText("前");
    w_.标签_状态1.SetText("前");
    w_.按钮_连接.SetEnabled(false);
    w_.按钮_切换IP.SetEnabled(false);
    w_.时钟_连接后执行.SetPeriod(1000);
    state_.current.linkState = c.from;
    Report(c.code, "消息");
    EXPECT_EQ(w_.按钮_连接.text(), c.caption) << c.code;
    EXPECT_EQ(w_.标签_状态0.text(), c.state0) << c.code;
    EXPECT_EQ(state_.current.linkState, c.link) << c.code;
    EXPECT_EQ(w_.时钟_连接后执行.period(), c.timer) << c.code;
    EXPECT_EQ(w_.按钮_连接.enabled(), c.enabled) << c.code;
    EXPECT_EQ(w_.按钮_切换IP.enabled(), c.enabled) << c.code;
    EXPECT_EQ(w_.标签_状态1.text(), " | 消息") << c.code;
  }
  Report(3, "24");
  EXPECT_EQ(w_.标签_状态1.text(), " | 消息");  // "24" is never shown
  Report(3, "");
  EXPECT_EQ(w_.标签_状态1.text(), " | ");
}

TEST_F(ConnectionTest, ADialHandsTheLibraryTheNodeTheAccountAndTheProtocol) {
  const struct {
    catalogue::Protocol protocol;
    const char* server;
  } cases[] = {{catalogue::Protocol::PPTP, "gd.vpn"},
               {catalogue::Protocol::L2TP, "gd.vpn"},
               {catalogue::Protocol::SSTP, "gd.vpn:4433"}};
  for (const auto& c : cases) {
    state_.MuoShi = c.protocol;
    Select(MakeNode("gd.vpn"));
    w_.按钮_连接.UserClick();
    loop_.ProcessPending();
    ASSERT_FALSE(library_.dials.empty());
    const DialRequest& d = library_.dials.back();
    EXPECT_EQ(d.server, c.server);
    EXPECT_EQ(d.user, "demo");
    EXPECT_EQ(d.password, "demo123");
    EXPECT_EQ(d.protocol, static_cast<int32_t>(c.protocol));
    EXPECT_TRUE(d.workFile.ends_with("/ZSDURJGBGRUXBVKKXFWIICMCAQQLMXFXMZBSNTCAFU.BRG"));
    EXPECT_EQ(state_.current.linkState, LinkState::Connecting);
    EXPECT_FALSE(w_.按钮_连接.enabled());  // until the library reports
    Report(4);
  }
  // No row clicked in this run: the node of the state file is dialled.
  selectedNode_ = {};
  state_.current = MakeNode("restored.vpn");
  state_.MuoShi = catalogue::Protocol::PPTP;
  w_.按钮_连接.UserClick();
  loop_.ProcessPending();
  EXPECT_EQ(library_.dials.back().server, "restored.vpn");
}

TEST_F(ConnectionTest, ARefusedDialSaysSoAndLeavesTheLinkDown) {
  library_.dialResult = 0;
  w_.时钟_连接后执行.SetPeriod(1000);
  Select(MakeNode("gd.vpn"));
  w_.按钮_连接.UserClick();
  loop_.ProcessPending();
  EXPECT_EQ(w_.按钮_连接.text(), "连  接");
  EXPECT_EQ(w_.标签_状态0.text(), "状态：已断开");
  EXPECT_EQ(w_.标签_状态1.text(), " | 连接VPN失败 请重启系统");
  EXPECT_EQ(w_.标签_当前IP.text(), "当前IP：未连接");
  EXPECT_EQ(state_.current.linkState, LinkState::Disconnected);
  EXPECT_EQ(w_.时钟_连接后执行.period(), 0);
  EXPECT_TRUE(w_.按钮_连接.enabled());
  EXPECT_TRUE(w_.按钮_切换IP.enabled());
}

TEST_F(ConnectionTest, ALinkUpCountsTheNodeMinimisesAndStartsSupervision) {
  catalogue::AddNode(catalogue_.groups, MakeNode("GD.VPN"));
  w_.选择框_自动最小化.SetChecked(true);
  state_.reconnect.reconnectPending = 1;
  loop_.Advance(5000);
  ConnectTo("gd.vpn");
  EXPECT_EQ(catalogue_.groups[0].nodes[0].connectCount, 1);  // letter case aside
  EXPECT_EQ(state_.current.connectCount, 0);                 // the copy keeps its own
  EXPECT_EQ(hides_, 1);
  EXPECT_EQ(state_.reconnect.reconnectPending, 0);
  EXPECT_EQ(state_.reconnect.lastConnectTick, static_cast<int64_t>(loop_.Now() & 0xFFFFFFFF));
  EXPECT_EQ(w_.时钟_连接后执行.period(), 1000);
}

TEST_F(ConnectionTest, DisconnectingShowsEachStepAndTheMenuGuardsItsEntry) {
  ConnectTo("gd.vpn");
  std::vector<std::string> steps;
  library_.onHangUp = [&] { steps.push_back(w_.标签_状态1.text()); };
  w_.按钮_连接.UserClick();  // "断  开"
  EXPECT_EQ(w_.按钮_连接.text(), "断开中..");
  EXPECT_FALSE(w_.按钮_连接.enabled());
  loop_.ProcessPending();
  EXPECT_EQ(steps, std::vector<std::string>{" | 节点断开中.."});
  EXPECT_EQ(w_.标签_状态1.text(), " | 节点已断开");
  EXPECT_EQ(w_.按钮_连接.text(), "连  接");
  EXPECT_EQ(w_.时钟_连接后执行.period(), 0);
  EXPECT_TRUE(w_.按钮_连接.enabled());

  // "断开VPN(&W)" acts only on the selected node's own link.
  ConnectTo("gd.vpn");
  Select(MakeNode("other.vpn"));
  w_._右键菜单.entries()[catalogue::kMenuDisconnect].enabled = true;
  connection_->DisconnectFromMenu();
  loop_.ProcessPending();
  EXPECT_EQ(state_.current.linkState, LinkState::Connected);
  Select(MakeNode("gd.vpn"));
  connection_->DisconnectFromMenu();
  loop_.ProcessPending();
  EXPECT_EQ(state_.current.linkState, LinkState::Disconnected);
}

TEST_F(ConnectionTest, TheMenuOffersWhatTheLinkAllows) {
  struct Case {
    const char* name;
    LinkState link;
    std::string selected;
    int32_t latency;
    const char* connectCaption;
    bool connect;
    const char* disconnectCaption;
    bool disconnect;
  };
  const Case cases[] = {
      {"idle", LinkState::Disconnected, "a", 0, "连接VPN(&Q)", true, "断开VPN(&W)", false},
      {"its own link", LinkState::Connected, "a", 0, "连接VPN(&Q)", false, "断开VPN(&W)", true},
      {"another node", LinkState::Connected, "b", 0, "连接VPN(&Q)", true, "断开VPN(&W)", false},
      {"dialling", LinkState::Connecting, "a", 0, "连接中..", false, "断开VPN(&W)", false},
      {"hanging up", LinkState::Disconnecting, "a", 0, "连接VPN(&Q)", false, "断开中..", false},
      {"faulty node", LinkState::Disconnected, "a", -1, "连接VPN(&Q)", false, "断开VPN(&W)", false},
  };
  auto& entries = w_._右键菜单.entries();
  for (const Case& c : cases) {
    state_.current = MakeNode("a");
    state_.current.linkState = c.link;
    Select(MakeNode(c.selected, c.latency));
    connection_->UpdateLinkMenu();
    EXPECT_EQ(entries[catalogue::kMenuConnect].caption, c.connectCaption) << c.name;
    EXPECT_EQ(entries[catalogue::kMenuConnect].enabled, c.connect) << c.name;
    EXPECT_EQ(entries[catalogue::kMenuDisconnect].caption, c.disconnectCaption) << c.name;
    EXPECT_EQ(entries[catalogue::kMenuDisconnect].enabled, c.disconnect) << c.name;
  }
  selectedItem_ = 0;  // no row: both greyed
  state_.current.linkState = LinkState::Disconnected;
  connection_->UpdateLinkMenu();
  EXPECT_FALSE(entries[catalogue::kMenuConnect].enabled);
  EXPECT_FALSE(entries[catalogue::kMenuDisconnect].enabled);
}

class SupervisionTest : public ConnectionTest {
 protected:
  void Tick() { loop_.Advance(1000); }
};

TEST_F(SupervisionTest, ADropIsRedialledOneTickLater) {
  state_.reconnect.GengHuan = true;
  ConnectTo("gd.vpn");
  Tick();
  EXPECT_EQ(library_.hangUps, 0);  // the link is up
  library_.ip.clear();
  Tick();
  EXPECT_EQ(library_.hangUps, 1);
  EXPECT_EQ(w_.按钮_连接.text(), "连  接");
  EXPECT_EQ(w_.标签_状态0.text(), "状态：已断开");
  EXPECT_EQ(w_.标签_当前IP.text(), "当前IP：未连接");
  EXPECT_EQ(state_.reconnect.reconnectPending, 1);
  EXPECT_EQ(library_.dials.size(), 1u);
  Tick();
  EXPECT_EQ(library_.dials.size(), 2u);
  EXPECT_EQ(library_.dials.back().server, "gd.vpn");
  EXPECT_EQ(state_.reconnect.reconnectPending, 0);
  EXPECT_EQ(state_.current.linkState, LinkState::Connecting);
}

TEST_F(SupervisionTest, ADropWithTheAdapterGuardSwitchesTheAdapterOffAndStops) {
  for (const std::string adapter : {"eth0", ""}) {
    state_.reconnect.HuiFu = true;
    state_.reconnect.HF_WangKa = adapter;
    disabled_.clear();
    library_.ip = "10.8.0.2";
    ConnectTo("gd.vpn");
    w_.标签_状态1.SetText(" | 已连接");
    library_.ip.clear();
    const int hangUps = library_.hangUps;
    Tick();
    EXPECT_EQ(w_.时钟_连接后执行.period(), 0) << adapter;
    EXPECT_EQ(library_.hangUps, hangUps + 1) << adapter;
    if (adapter.empty()) {
      EXPECT_TRUE(disabled_.empty());
      EXPECT_EQ(w_.标签_状态1.text(), " | 已连接");
    } else {
      EXPECT_EQ(disabled_, std::vector<std::string>{"eth0"});
      EXPECT_EQ(w_.标签_状态1.text(), " | 已禁用网卡");
    }
    const size_t dials = library_.dials.size();
    loop_.Advance(5000);
    EXPECT_EQ(library_.dials.size(), dials) << adapter;  // no redial
  }
}

// The library's calls run off the window's thread, so a tick can come while
// the user's own hang-up is still under way: the link the user ends is no
// drop, neither to redial nor to switch the adapter off for.
TEST_F(SupervisionTest, ATickDuringTheUsersHangUpIsNoDrop) {
  struct Case {
    bool redial, adapterGuard;
  };
  for (const Case c : {Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(c.redial ? "掉线自动重连" : "异常掉线禁止网卡");
    state_.reconnect.GengHuan = c.redial;
    state_.reconnect.HuiFu = c.adapterGuard;
    state_.reconnect.HF_WangKa = "eth0";
    library_.ip = "10.8.0.2";
    library_.onHangUp = [this] { library_.ip.clear(); };
    ConnectTo("gd.vpn");
    const int hangUps = library_.hangUps;
    const size_t dials = library_.dials.size();
    w_.按钮_连接.UserClick();  // 断  开; the hang-up's answer is still to come
    Tick();
    EXPECT_TRUE(disabled_.empty());
    EXPECT_EQ(library_.hangUps, hangUps + 1);
    EXPECT_EQ(w_.标签_状态1.text(), " | 节点已断开");
    EXPECT_EQ(state_.reconnect.reconnectPending, 0);
    EXPECT_EQ(w_.时钟_连接后执行.period(), 0);
    loop_.Advance(5000);
    EXPECT_EQ(library_.dials.size(), dials);
    EXPECT_EQ(library_.hangUps, hangUps + 1);
  }
}

TEST_F(SupervisionTest, TimedReconnectComesAtTheFirstTickPastTheInterval) {
  state_.reconnect.ChongLian = true;
  state_.reconnect.CL_JianGe = 60;
  ConnectTo("gd.vpn");
  loop_.Advance(60'000);  // exactly the interval: not yet
  EXPECT_EQ(library_.hangUps, 0);
  Tick();
  EXPECT_EQ(library_.hangUps, 1);
  EXPECT_EQ(w_.标签_状态1.text(), " | 定时 重新连接中..");
  Tick();
  EXPECT_EQ(library_.dials.size(), 2u);
  Report(0, "已连接");  // the interval counts from the new link
  loop_.Advance(30'000);
  EXPECT_EQ(library_.hangUps, 1);

  // Nothing set: the ticks change nothing, even when the link is gone.
  state_.reconnect.ChongLian = false;
  library_.ip.clear();
  loop_.Advance(100'000);
  EXPECT_EQ(library_.hangUps, 1);
  EXPECT_EQ(state_.current.linkState, LinkState::Connected);
}

TEST_F(SupervisionTest, ARefusedRedialEndsSupervision) {
  state_.reconnect.GengHuan = true;
  ConnectTo("gd.vpn");
  library_.ip.clear();
  library_.dialResult = 0;
  Tick();
  Tick();
  EXPECT_EQ(w_.标签_状态1.text(), " | 连接失败,请重启电脑");
  EXPECT_EQ(w_.时钟_连接后执行.period(), 0);
  EXPECT_EQ(state_.current.linkState, LinkState::Disconnected);
}

TEST(ReconnectClock, AfterTheTickCountWrapsNoTimedReconnectComes) {
  platform::FakeClock clock((uint64_t{1} << 32) - 1000);
  const int64_t since = ReconnectClock();
  EXPECT_EQ(since, (int64_t{1} << 32) - 1000);
  clock.Advance(61'000);  // wrapped
  EXPECT_FALSE(TimedReconnectDue(ReconnectClock(), since, 60));
  EXPECT_TRUE(TimedReconnectDue(since + 60'001, since, 60));
  EXPECT_FALSE(TimedReconnectDue(since + 60'000, since, 60));
  EXPECT_TRUE(TimedReconnectDue(since + 1, since, 0));
}

// What became of each link, as desktop notifications tell it: one word
// for the change and the message, "up: 已连接".
class LinkNewsTest : public SupervisionTest {
 protected:
  std::vector<std::string> Told() {
    static const char* const kWords[] = {"up", "dropped", "failed"};
    std::vector<std::string> told;
    for (const LinkEvent& e : told_)
      told.push_back(std::string(kWords[static_cast<int>(e.change)]) + ": " + e.message);
    told_.clear();
    return told;
  }
};

constexpr char kNoPpp[] = "连接失败：系统内核不支持 PPP（没有 /dev/ppp）";

TEST_F(LinkNewsTest, TheLibrarysReportsTellEachLinkUpDroppedOrFailedOnce) {
  const struct {
    const char* name;
    std::vector<std::pair<int, std::string>> reports;
    std::vector<std::string> told;
  } cases[] = {
      {"up", {{1, "正在连接.."}, {3, "24"}, {0, "已连接"}}, {"up: 已连接"}},
      {"failed", {{1, "正在连接.."}, {4, kNoPpp}}, {std::string("failed: ") + kNoPpp}},
      {"dropped", {{0, "已连接"}, {2, "连接已断开"}}, {"up: 已连接", "dropped: 连接已断开"}},
      {"ended by a fault", {{0, "已连接"}, {4, "连接失败"}}, {"up: 已连接", "dropped: 连接失败"}},
      {"told twice",
       {{0, "24"}, {2, "连接已断开"}, {2, "连接已断开"}, {4, "连接失败"}},
       {"up: ", "dropped: 连接已断开"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Select(MakeNode("gd.vpn"));
    connection_->ConnectSelectedNode();
    loop_.ProcessPending();
    for (const auto& [code, message] : c.reports) Report(code, message);
    EXPECT_EQ(Told(), c.told);
  }
  EXPECT_EQ(told_.size(), 0u);
  ConnectTo("gd.vpn");
  ASSERT_EQ(told_.size(), 1u);
  EXPECT_EQ(told_[0].province, "广东省");
  EXPECT_EQ(told_[0].city, "深圳");
}

TEST_F(LinkNewsTest, SupervisionTellsADropTheLibraryDidNotAndARefusedRedial) {
  state_.reconnect.GengHuan = true;
  ConnectTo("gd.vpn");
  library_.ip.clear();
  Report(2, "连接已断开");
  Tick();  // finds the link down: told already
  Report(0, "已连接");
  EXPECT_EQ(Told(), (std::vector<std::string>{"up: 已连接", "dropped: 连接已断开", "up: 已连接"}));
  // Gone without a word from the library; the redial is refused.
  library_.dialResult = 0;
  Tick();
  Tick();
  Tick();
  EXPECT_EQ(Told(), (std::vector<std::string>{"dropped: ", "failed: 连接失败,请重启电脑"}));
}

// Ends the user asked for, or the program's own planned ones, are no news;
// the links that come up after them and dials the library refuses are.
TEST_F(LinkNewsTest, TheUsersOwnHangUpsAreNoNews) {
  ConnectTo("gd.vpn");
  w_.按钮_连接.UserClick();  // 断  开
  loop_.ProcessPending();
  Report(5, "正在断开..");
  Report(3, "已断开");
  EXPECT_EQ(Told(), std::vector<std::string>{"up: 已连接"});

  state_.reconnect.ChongLian = true;
  state_.reconnect.CL_JianGe = 1;
  ConnectTo("gd.vpn");
  loop_.Advance(2000);
  Report(0, "已连接");
  state_.reconnect.ChongLian = false;
  w_.按钮_切换IP.UserClick();
  loop_.Advance(1000);
  Report(0, "已连接");
  EXPECT_EQ(Told(), (std::vector<std::string>{"up: 已连接", "up: 已连接", "up: 已连接"}));

  library_.dialResult = 0;
  w_.按钮_切换IP.UserClick();
  loop_.Advance(1000);
  Select(MakeNode("gd.vpn"));
  connection_->ConnectSelectedNode();
  loop_.ProcessPending();
  EXPECT_EQ(Told(),
            (std::vector<std::string>{"failed: 连接VPN失败", "failed: 连接VPN失败 请重启系统"}));
}

class SwitchTest : public ConnectionTest {};

TEST_F(SwitchTest, AConnectedNodeIsHungUpAndRedialledASecondLater) {
  state_.reconnect.GengHuan = true;  // its ticks must keep out of the switch
  ConnectTo("gd.vpn");
  library_.ip.clear();
  w_.按钮_切换IP.UserClick();
  loop_.ProcessPending();
  EXPECT_EQ(library_.hangUps, 1);
  EXPECT_EQ(w_.标签_状态1.text(), " | 一键切换 等待重连..");
  EXPECT_EQ(w_.按钮_连接.text(), "连接中..");
  EXPECT_EQ(w_.标签_当前IP.text(), "当前IP：未连接");
  EXPECT_EQ(state_.current.linkState, LinkState::Disconnected);
  EXPECT_FALSE(w_.按钮_切换IP.enabled());
  loop_.Advance(999);
  EXPECT_EQ(library_.dials.size(), 1u);
  EXPECT_EQ(library_.hangUps, 1);  // no supervision hang-up in the wait
  loop_.Advance(1);
  ASSERT_EQ(library_.dials.size(), 2u);
  EXPECT_EQ(library_.dials.back().server, "gd.vpn");
  EXPECT_TRUE(w_.按钮_切换IP.enabled());
  EXPECT_TRUE(w_.按钮_连接.enabled());
  EXPECT_EQ(w_.时钟_一键切换启动.period(), 0);
}

TEST_F(SwitchTest, WithoutACurrentNodeTheFastestIsDialled) {
  const int32_t latencies[] = {0, 35, 35, 120};
  for (int i = 0; i < 4; ++i)
    catalogue::AddNode(catalogue_.groups, MakeNode("n" + std::to_string(i), latencies[i]));
  w_.按钮_切换IP.UserClick();
  loop_.Advance(1000);
  ASSERT_EQ(library_.dials.size(), 1u);
  EXPECT_EQ(library_.dials[0].server, "n1");
  EXPECT_EQ(library_.hangUps, 0);  // nothing was up
}

TEST_F(SwitchTest, NothingFastEnoughOrABusyLinkChangesNothing) {
  catalogue::AddNode(catalogue_.groups, MakeNode("slow", 120));
  w_.按钮_切换IP.UserClick();
  loop_.Advance(2000);
  EXPECT_TRUE(library_.dials.empty());
  EXPECT_TRUE(w_.按钮_切换IP.enabled());
  EXPECT_TRUE(w_.按钮_连接.enabled());

  state_.current = MakeNode("gd.vpn");
  for (LinkState busy : {LinkState::Connecting, LinkState::Disconnecting}) {
    state_.current.linkState = busy;
    w_.按钮_切换IP.UserClick();
    loop_.Advance(2000);
    EXPECT_TRUE(library_.dials.empty());
    EXPECT_EQ(state_.current.linkState, busy);
  }
}

TEST_F(SwitchTest, ARefusedRedialSaysSoAndEnablesBothButtons) {
  state_.current = MakeNode("gd.vpn");
  library_.dialResult = 0;
  w_.时钟_连接后执行.SetPeriod(1000);
  w_.按钮_切换IP.UserClick();
  loop_.Advance(1000);
  EXPECT_EQ(w_.标签_状态1.text(), " | 连接VPN失败");
  EXPECT_EQ(w_.时钟_连接后执行.period(), 0);
  EXPECT_TRUE(w_.按钮_连接.enabled());
  EXPECT_TRUE(w_.按钮_切换IP.enabled());
  EXPECT_EQ(w_.按钮_连接.text(), "连  接");
}

class AddressTest : public ConnectionTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.Start());
    service_.SetPublicAddress("1.2.3.4", "中国-广东-深圳");
    Build(service_.Host());
  }
  demo::DemoService service_;
};

TEST_F(AddressTest, TheLinkShowsTheAddressAndLocationTheServiceSees) {
  ConnectTo("gd.vpn");
  RunUntil([&] { return w_.标签_归属地.text() != "归属地：查询中..."; });
  RunUntil([&] { return workers_.Running() == 0; });
  loop_.ProcessPending();
  EXPECT_EQ(w_.标签_当前IP.text(), "当前IP：1.2.3.4");
  EXPECT_EQ(w_.标签_归属地.text(), "归属地：广东深圳");
  EXPECT_EQ(service_.RequestCount(demo::Endpoint::IpInfo), 1);
}

TEST_F(AddressTest, ThreeFailuresLeaveTheQueryTextsAndNoFourthRequest) {
  service_.SetBehaviour(demo::Endpoint::IpInfo, {.status = 500});
  ConnectTo("gd.vpn");
  RunUntil([&] { return workers_.Running() == 0; });
  loop_.ProcessPending();
  EXPECT_EQ(service_.RequestCount(demo::Endpoint::IpInfo), 3);
  EXPECT_EQ(w_.标签_当前IP.text(), "当前IP：查询中...");
  EXPECT_EQ(w_.标签_归属地.text(), "归属地：查询中...");
}

TEST_F(AddressTest, AnAnswerWithoutMarkersShowsThePrefixesAndAHugeOneFails) {
  service_.SetBehaviour(demo::Endpoint::IpInfo, {.malformed = true});
  ConnectTo("gd.vpn");
  RunUntil([&] { return workers_.Running() == 0; });
  loop_.ProcessPending();
  EXPECT_EQ(w_.标签_当前IP.text(), "当前IP：");
  EXPECT_EQ(w_.标签_归属地.text(), "归属地：");

  // Twice the bound: every attempt fails, as a failed transfer does.
  demo::HttpServer huge([](const demo::ServerRequest&) {
    demo::ServerResponse r;
    r.body = "<ip>" + std::string(2 * kMaxIpInfoBytes, '1') + "</ip>";
    return r;
  });
  ASSERT_TRUE(huge.Start());
  Build("127.0.0.1:" + std::to_string(huge.port()));
  ConnectTo("gd.vpn");
  RunUntil([&] { return workers_.Running() == 0; });
  loop_.ProcessPending();
  EXPECT_EQ(w_.标签_当前IP.text(), "当前IP：查询中...");
}

TEST_F(AddressTest, ASlowAnswerNeverOverwritesALinkThatHasGone) {
  service_.SetBehaviour(demo::Endpoint::IpInfo, {.delayMs = 300});
  ConnectTo("gd.vpn");
  w_.按钮_连接.UserClick();  // disconnected before the answer
  loop_.ProcessPending();
  RunUntil([&] {
    return service_.RequestCount(demo::Endpoint::IpInfo) == 1 && workers_.Running() == 0;
  });
  loop_.ProcessPending();
  EXPECT_EQ(w_.标签_当前IP.text(), "当前IP：未连接");
  EXPECT_EQ(w_.标签_归属地.text(), "归属地：未连接");
}

TEST(TextBetween, FindsTheFirstPairOrNothing) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {{"a<ip>1.2.3.4</ip>b<ip>x</ip>", "1.2.3.4"},
               {"<ip></ip>", ""},
               {"<ip>no end", ""},
               {"no start</ip>", ""},
               {"</ip><ip>after</ip>", "after"},
               {"<IP>case</IP>", ""}};
  for (const auto& c : cases) EXPECT_EQ(TextBetween(c.text, "<ip>", "</ip>"), c.want) << c.text;
}

TEST_F(ConnectionTest, ReportsInFloodsOrAfterTheEndAreHandledInOrderOrDropped) {
  // Ten thousand reports from another thread: every one applied, in order.
  std::thread library([] {
    for (int i = 0; i < 10'000; ++i) {
      const std::string message = std::to_string(i);
      StatusChannel::OnVpnStatus(message.c_str(), i % 2 == 0 ? 1 : 3);
    }
  });
  library.join();
  std::vector<std::string> shown;
  w_.标签_状态1.AddObserver([&] { shown.push_back(w_.标签_状态1.text()); });
  loop_.ProcessPending();
  ASSERT_EQ(shown.size(), 9'999u);  // all but the one whose message is "24"
  EXPECT_EQ(shown.front(), " | 0");
  EXPECT_EQ(shown.back(), " | 9999");

  // A megabyte of bytes that are no text is kept as it came.
  const std::string huge(1 << 20, '\xff');
  Report(3, huge);
  EXPECT_EQ(w_.标签_状态1.text().size(), huge.size() + 3);

  // Once the connection is gone, a report reaches nothing.
  connection_.reset();
  EXPECT_EQ(StatusChannel::OnVpnStatus("late", 0), 0);
  loop_.ProcessPending();
  EXPECT_NE(w_.按钮_连接.text(), "断  开");
}

// The connection over a double that keeps a real dialer's time: a dial
// comes up seconds later, the address stays empty until then, a hang-up
// blocks and reports 5 and 3 while it runs or after it returned. The
// library's calls run on a worker, as in the program; time passes on the
// fake clock in small steps, the double catching up after each.
class TimedLink {
 public:
  explicit TimedLink(testing::TimedLibrary::Timing timing) : library(timing) {
    session_ = {"demo", "demo123", ""};
    state.MuoShi = catalogue::Protocol::PPTP;
    ConnectionContext c;
    c.window = &w;
    c.loop = &loop_;
    c.workers = &workers_;
    c.library = &library;
    c.state = &state;
    c.catalogue = &catalogue_;
    c.session = &session_;
    c.selectedNode = &selectedNode_;
    c.selectedItem = &selectedItem_;
    c.disableAdapter = [this](const std::string& adapter) { disabled.push_back(adapter); };
    c.serviceHost = "127.0.0.1:9";  // refused at once: the address stays unknown
    connection = std::make_unique<Connection>(std::move(c));
    connection->Bind();
  }
  ~TimedLink() {
    library.Stop();  // a hang-up still blocking returns
    connection.reset();
    workers_.StopAll();
  }

  // Runs what the library has reported and answered by the clock's now.
  void Settle() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      loop_.ProcessPending();
      if (library.CaughtUp() && loop_.PendingCount() == 0 &&
          (connection->Idle() || library.InCall()))
        return;
      loop_.WaitForPost(1);
    }
    ADD_FAILURE() << "the library did not catch up";
  }
  // Lets `ms` pass, 50 ms at a time.
  void Run(uint64_t ms) {
    for (uint64_t passed = 0; passed < ms; passed += 50) {
      loop_.Advance(std::min<uint64_t>(50, ms - passed));
      Settle();
    }
  }
  void Select(const std::string& domain) {
    selectedNode_ = MakeNode(domain);
    selectedItem_ = catalogue::MakeNodeRef(1, 1);
  }
  // A click on 连  接 and the seconds the link takes to come up.
  void ConnectTo(const std::string& domain) {
    Select(domain);
    w.按钮_连接.UserClick();
    Run(3500);
    ASSERT_EQ(state.current.linkState, LinkState::Connected);
  }
  // The window shows the link ended, ready to dial at the next click.
  void ExpectReadyToDial() {
    EXPECT_EQ(w.按钮_连接.text(), "连  接");
    EXPECT_EQ(w.标签_状态0.text(), "状态：已断开");
    EXPECT_TRUE(w.按钮_连接.enabled());
    EXPECT_TRUE(w.按钮_切换IP.enabled());
    EXPECT_EQ(state.current.linkState, LinkState::Disconnected);
    const size_t dials = library.Dials().size();
    const int hangUps = library.HangUps();
    w.按钮_连接.UserClick();
    Settle();
    EXPECT_EQ(library.Dials().size(), dials + 1);
    EXPECT_EQ(library.HangUps(), hangUps);
  }

 private:
  ui::FakeEventLoop loop_;
  ui::Workers workers_{loop_};

 public:
  ui::MainWindow w{loop_};
  catalogue::CurrentState state;
  std::vector<std::string> disabled;
  testing::TimedLibrary library;
  std::unique_ptr<Connection> connection;

 private:
  catalogue::NodeCatalogue catalogue_;
  account::Session session_;
  catalogue::Node selectedNode_;
  catalogue::NodeRef selectedItem_ = 0;
};

// A redial takes seconds; the ticks meanwhile find no address. They must
// let it come up instead of taking it for another drop.
TEST(TimedLinkTest, ASlowRedialComesUpWhileSupervisionTicks) {
  for (const bool afterDrop : {true, false}) {
    SCOPED_TRACE(afterDrop ? "掉线自动重连 and a drop" : "定时重连 every 0 s");
    TimedLink link({.dialMs = 3000});
    link.state.reconnect.GengHuan = afterDrop;
    link.state.reconnect.ChongLian = !afterDrop;
    link.state.reconnect.CL_JianGe = 0;
    ASSERT_NO_FATAL_FAILURE(link.ConnectTo("gd.vpn"));
    if (afterDrop) link.library.Drop();
    link.Run(12'000);
    if (afterDrop) {
      EXPECT_EQ(link.library.LinksUp(), 2);
      EXPECT_EQ(link.library.HangUps(), 1);
      EXPECT_EQ(link.library.Dials().size(), 2u);
      EXPECT_EQ(link.state.current.linkState, LinkState::Connected);
      EXPECT_EQ(link.w.按钮_连接.text(), "断  开");
    } else {
      // Each link is renewed at the first tick after it came up; none is
      // hung up before it did.
      EXPECT_GE(link.library.LinksUp(), 3);
      EXPECT_LE(link.library.HangUps(), link.library.LinksUp());
    }
  }
}

// With 掉线自动重连 ticked, the supervision of the link before goes on while
// the one-key switch redials, or while "连接VPN(&Q)" dials another node.
TEST(TimedLinkTest, ADialOverARunningSupervisionIsLetThrough) {
  for (const bool viaSwitch : {true, false}) {
    SCOPED_TRACE(viaSwitch ? "切换IP" : "连接VPN(&Q)");
    TimedLink link({.dialMs = 3000, .hangUpMs = 500});
    link.state.reconnect.GengHuan = true;
    ASSERT_NO_FATAL_FAILURE(link.ConnectTo("gd.vpn"));
    if (viaSwitch) {
      link.w.按钮_切换IP.UserClick();
    } else {
      link.Select("bj.vpn");
      link.connection->ConnectSelectedNode();
    }
    link.Run(8000);
    EXPECT_EQ(link.library.LinksUp(), 2);
    ASSERT_EQ(link.library.Dials().size(), 2u);
    EXPECT_EQ(link.library.Dials().back().server, viaSwitch ? "gd.vpn" : "bj.vpn");
    EXPECT_EQ(link.library.HangUps(), viaSwitch ? 1 : 0);
    EXPECT_EQ(link.state.current.linkState, LinkState::Connected);
  }
}

// However the hang-up reports (while it runs or after it returned) and
// however long it takes, a link that ended leaves the window at "连  接",
// both buttons enabled, and a click dials.
TEST(TimedLinkTest, EveryEndedLinkLeavesTheWindowReadyToDial) {
  for (const bool guardedDrop : {true, false}) {
    for (const bool late : {false, true}) {
      for (const uint64_t hangUpMs : {0, 2000}) {
        SCOPED_TRACE(std::string(guardedDrop ? "异常掉线禁止网卡 and a drop" : "断  开") +
                     (late ? ", reports after the return" : "") + ", hang-up " +
                     std::to_string(hangUpMs) + " ms");
        TimedLink link({.dialMs = 3000, .hangUpMs = hangUpMs, .reportsAfterReturn = late});
        link.state.reconnect.HuiFu = guardedDrop;
        link.state.reconnect.HF_WangKa = "eth9";
        ASSERT_NO_FATAL_FAILURE(link.ConnectTo("gd.vpn"));
        if (guardedDrop) {
          link.library.Drop();
        } else {
          link.w.按钮_连接.UserClick();
        }
        link.Run(5000);
        EXPECT_EQ(link.library.HangUps(), 1);
        EXPECT_EQ(link.w.时钟_连接后执行.period(), 0);
        EXPECT_EQ(link.disabled.size(), guardedDrop ? 1u : 0u);
        link.ExpectReadyToDial();
      }
    }
  }
}

// A hang-up's reports after its return must not hold up the redial of a
// timed reconnect either.
TEST(TimedLinkTest, LateHangUpReportsDoNotHoldUpATimedRedial) {
  TimedLink link({.dialMs = 3000, .hangUpMs = 1000, .reportsAfterReturn = true});
  link.state.reconnect.ChongLian = true;
  link.state.reconnect.CL_JianGe = 5;
  ASSERT_NO_FATAL_FAILURE(link.ConnectTo("gd.vpn"));
  link.Run(12'000);  // hang-up 6 s in, redial a tick after it returned, up 3 s later
  EXPECT_EQ(link.library.HangUps(), 1);
  EXPECT_EQ(link.library.LinksUp(), 2);
  EXPECT_EQ(link.state.current.linkState, LinkState::Connected);
}

// Exit and logout hang up through DisconnectNode: a one-key switch on its
// way to its redial, before or after its own hang-up returned, dials nothing
// afterwards.
TEST(TimedLinkTest, ADisconnectEndsAOneKeySwitchOnItsWay) {
  for (const uint64_t hangUpMs : {0, 2000}) {
    SCOPED_TRACE("hang-up " + std::to_string(hangUpMs) + " ms");
    TimedLink link({.dialMs = 3000, .hangUpMs = hangUpMs});
    ASSERT_NO_FATAL_FAILURE(link.ConnectTo("gd.vpn"));
    link.w.按钮_切换IP.UserClick();
    link.Run(500);
    bool finished = false;
    link.connection->DisconnectNode([&] { finished = true; });
    link.Run(6000);
    EXPECT_TRUE(finished);
    EXPECT_EQ(link.library.Dials().size(), 1u);
    EXPECT_EQ(link.library.HangUps(), 2);
    EXPECT_EQ(link.w.时钟_一键切换启动.period(), 0);
    EXPECT_EQ(link.w.按钮_连接.text(), "连  接");
    EXPECT_EQ(link.state.current.linkState, LinkState::Disconnected);
  }
}

TEST(LibraryCalls, BlockingCallsRunOffTheWindowsThreadOneAfterTheOther) {
  ui::FakeEventLoop loop;
  ui::Workers workers(loop);
  ui::LifeToken owner;
  LibraryCalls calls(loop, workers, owner, false);
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  std::vector<std::string> order;
  std::atomic<bool> offThread{true};
  auto blocking = [&](int result) {
    return [&, result] {
      offThread = offThread && !loop.IsUiThread();
      std::unique_lock<std::mutex> hold(mutex);
      released.wait(hold, [&] { return release; });
      return result;
    };
  };
  calls.Run(blocking(1), [&](int r) { order.push_back("dial " + std::to_string(r)); });
  calls.Run(blocking(2), [&](int r) { order.push_back("hang-up " + std::to_string(r)); });
  // While the library blocks, the window's loop goes on.
  bool painted = false;
  loop.Post([&] { painted = true; });
  loop.ProcessPending();
  EXPECT_TRUE(painted);
  EXPECT_FALSE(calls.Idle());
  {
    std::lock_guard<std::mutex> hold(mutex);
    release = true;
  }
  released.notify_all();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!calls.Idle() && std::chrono::steady_clock::now() < end) {
    loop.WaitForPost(20);
    loop.ProcessPending();
  }
  EXPECT_EQ(order, (std::vector<std::string>{"dial 1", "hang-up 2"}));
  EXPECT_TRUE(offThread);
  workers.StopAll();
}

}  // namespace
}  // namespace dudivizo::connection
