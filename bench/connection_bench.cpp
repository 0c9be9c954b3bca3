// How long the window's thread is kept from its messages while the
// connection works: the longest gap between two ticks of a 10 ms timer on
// Qt's event loop while connecting, looking up the address, disconnecting
// and switching twice, with a dialing library whose dial and hang-up each
// take N milliseconds and a service that answers the address lookup a
// second late. The same loop then waits as long again (50 ms under --smoke)
// with nothing to do: the run's idle baseline, what the machine's load
// alone costs the window. Targets: at most 50 ms for N = 2000, and at most
// 20 ms above the idle baseline.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <thread>

#include "bench_main.h"
#include "connection/connection.h"
#include "demo_service.h"
#include "gap_probe.h"
#include "ui/main_window.h"
#include "ui/qt/qt_event_loop.h"
#include "ui/workers.h"

namespace {

using namespace dudivizo;
using Clock = std::chrono::steady_clock;

// A library whose calls block as a real one may; a dial reports the link up
// from the calling thread just before it returns.
class SlowLibrary : public connection::VpnLibrary {
 public:
  explicit SlowLibrary(int ms) : ms_(ms) {}
  int Dial(const connection::DialRequest&) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms_));
    used_ = true;
    connection::StatusChannel::OnVpnStatus("已连接", 0);
    return 1;
  }
  int HangUp() override {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms_));
    return 1;
  }
  std::string Ip() override { return "10.8.0.2"; }
  bool Used() const override { return used_; }

 private:
  int ms_;
  std::atomic<bool> used_{false};
};

// Connects, waits for the address, disconnects and switches twice, each
// step once the one before has ended.
void RunScenario(ui::EventLoop& loop, connection::Connection& link, const ui::MainWindow& window,
                 const catalogue::CurrentState& current) {
  auto up = [&] { return current.current.linkState == catalogue::LinkState::Connected; };
  auto addressShown = [&] { return window.标签_当前IP.text() == "当前IP：1.2.3.4"; };
  link.ConnectSelectedNode();
  loop.RunUntil([&] { return up() && addressShown(); });
  link.DisconnectNode();
  loop.RunUntil([&] { return link.Idle(); });
  link.OneKeySwitch();  // from a link that is down: a dial a second later
  loop.RunUntil([&] { return up() && link.Idle(); });
  link.OneKeySwitch();  // from a link that is up: hang-up, a second, a dial
  loop.RunUntil([&] { return up() && link.Idle(); });
  link.DisconnectNode();
  loop.RunUntil([&] { return link.Idle(); });
}

void ReportGaps(benchmark::State& state, Clock::duration longest, Clock::duration idle) {
  state.SetIterationTime(std::chrono::duration<double>(longest).count());
  state.counters["longest_gap_ms"] = bench::Ms(longest);
  state.counters["idle_gap_ms"] = bench::Ms(idle);
  state.counters["over_idle_ms"] = bench::Ms(longest - idle);
}

void LongestGapWhileConnecting(benchmark::State& state) {
  int argc = 1;
  char name[] = "connection_bench";
  char* argv[] = {name, nullptr};
  QCoreApplication qt(argc, argv);
  const int slow = static_cast<int>(state.range(0));
  demo::DemoService service;
  if (!service.Start()) {
    state.SkipWithError("the demo service did not start");
    return;
  }
  service.SetBehaviour(demo::Endpoint::IpInfo, {.delayMs = 1000});

  for (auto _ : state) {
    ui::QtEventLoop loop;
    ui::Workers workers(loop);
    ui::MainWindow window(loop);
    SlowLibrary library(slow);
    catalogue::CurrentState current;
    current.MuoShi = catalogue::Protocol::PPTP;
    catalogue::NodeCatalogue catalogue;
    account::Session session{"demo", "demo123", ""};
    catalogue::Node selected;
    selected.domain = "gd-sz-dx1.vpn.dudivizo.test";
    catalogue::NodeRef item = catalogue::MakeNodeRef(1, 1);
    connection::ConnectionContext c;
    c.window = &window;
    c.loop = &loop;
    c.workers = &workers;
    c.library = &library;
    c.state = &current;
    c.catalogue = &catalogue;
    c.session = &session;
    c.selectedNode = &selected;
    c.selectedItem = &item;
    c.serviceHost = service.Host();
    connection::Connection link(std::move(c));
    link.Bind();

    bench::GapProbe probe(loop);
    service.SetPublicAddress("1.2.3.4", "中国-广东-深圳");
    const Clock::time_point start = Clock::now();
    RunScenario(loop, link, window, current);
    const Clock::duration took = Clock::now() - start;
    const Clock::duration longest = probe.Restart();
    workers.StopAll();
    const Clock::duration idle =
        probe.Idle(bench::Smoke() ? Clock::duration(std::chrono::milliseconds(50)) : took);
    ReportGaps(state, longest, idle);
  }
}

}  // namespace

BENCHMARK(LongestGapWhileConnecting)
    ->Arg(1000)
    ->Arg(2000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
