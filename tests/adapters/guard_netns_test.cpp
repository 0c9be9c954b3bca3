// The adapter guard for real: in a network namespace of the test's own, a
// supervised drop switches a veth end off and 恢复网卡 switches it on again,
// as the kernel reports it.

#include <gtest/gtest.h>

#include <chrono>

#include "adapters/adapter_guard.h"
#include "connection/connection.h"
#include "settings/settings_page.h"
#include "support/fake_event_loop.h"
#include "support/fake_vpn_library.h"
#include "support/netns.h"
#include "support/null_views.h"

namespace dudivizo::adapters {
namespace {

TEST(AdapterGuardInANamespace, ADropSwitchesTheAdapterOffAndTheButtonOn) {
  testing::InOwnNetwork([](testing::Findings& found) {
    // The veth pair gives v0 as the guarded adapter and v1 as its peer; v1 is checked later to
    // show that v0 was switched off, not removed.
    found.Expect(testing::Ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"}) == 0,
                 "veth pair created");
    found.Expect(testing::Ip({"link", "set", "dev", "v0", "up"}) == 0, "v0 up");
    ui::FakeEventLoop loop;
    ui::Workers workers(loop);
    ui::MainWindow window(loop);
    ui::NullViews views;
    AdapterChoice choice;
    AdapterGuard guard({&loop, &views, &workers, &choice});

    catalogue::CurrentState state;
    state.MuoShi = catalogue::Protocol::PPTP;
    // With HuiFu on and HF_WangKa naming v0, a drop under supervision is expected to switch v0
    // off.
    state.reconnect.HuiFu = true;
    state.reconnect.HF_WangKa = "v0";
    catalogue::NodeCatalogue catalogue;
    account::Session session{"demo", "demo123", ""};
    catalogue::Node selected;
    selected.domain = "gd.vpn";
    catalogue::NodeRef item = catalogue::MakeNodeRef(1, 1);
    testing::FakeLibrary library;
    connection::ConnectionContext c;
    c.window = &window;
    c.loop = &loop;
    c.workers = &workers;
    c.library = &library;
    c.state = &state;
    c.catalogue = &catalogue;
    c.session = &session;
    c.selectedNode = &selected;
    c.selectedItem = &item;
    // The connection's drop handling reaches the guard through this callback, bound to this
    // window.
    c.disableAdapter = [&](const std::string& name) { guard.DisableAdapter(window, name); };
    c.inlineCalls = true;
    connection::Connection link(std::move(c));
    link.Bind();
    settings::SettingsPage page;
    page.window = &window;
    page.state = &state;
    // HF_WangKa is read when the button is pressed, not when the page is bound.
    page.restoreAdapter = [&] { guard.RestoreAdapter(window, state.reconnect.HF_WangKa); };
    settings::BindSettingsPage(page);

    window.按钮_连接.UserClick();
    loop.ProcessPending();
    // Status 0 with "已连接" reports the link as up, so supervision starts watching it.
    connection::StatusChannel::OnVpnStatus("已连接", 0);
    loop.ProcessPending();
    // Advancing the fake clock one second lets supervision tick and notice the empty address;
    // Settle then finishes the guard's queued and worker tasks.
    library.ip.clear();  // the link drops
    loop.Advance(1000);
    ui::Settle(loop, workers);
    found.Expect(testing::IsUp("v0") == false, "v0 switched off by the drop");
    // IsUp returns an optional, so having a value only means v1 still exists.
    found.Expect(testing::IsUp("v1").has_value(), "the other end is still there");
    found.Expect(window.标签_状态1.text() == " | 已禁用网卡", "the drop says so");

    window.按钮_恢复网卡.UserClick();
    ui::Settle(loop, workers);
    found.Expect(testing::IsUp("v0") == true, "v0 switched on by the button");
    found.Expect(window.按钮_恢复网卡.text() == "恢复网卡", "the caption is back");
    // Workers are stopped while the guard, loop and window they were given are still alive.
    workers.StopAll();
  });
}

}  // namespace
}  // namespace dudivizo::adapters
