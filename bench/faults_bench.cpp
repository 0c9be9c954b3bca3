// Whether the window goes on painting while the service misbehaves: the
// longest gap between two ticks of a 10 ms timer on Qt's event loop (the
// window's thread) while the whole program (the shell with its real Qt
// windows, offscreen) signs in, downloads the node list and looks up the
// address of a link, each against a faulty answer of the demo service
// (tests/faults/faulty_answers.h), and ends. Target: at most 50 ms. The
// main window's opening after a sign-in is the same with or without a
// fault; its gap is reported apart (main_window_opening_ms).
//
// LongestGapDuringFaults/1000: the six faults that end at once or within a
// second (the slow answer's delay is the argument); LongestGapWhileUnanswered/15000:
// the unanswered requests, which wait out the 15-second time-outs. Each
// fault runs one program: the sign-in against the fault (then again against
// a good answer when it failed), the download and the lookup against it,
// then the program's end.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <algorithm>
#include <chrono>
#include <string>

#include "app/shell.h"
#include "bench_main.h"
#include "catalogue/download_presenter.h"
#include "demo_service.h"
#include "faults/faulty_answers.h"
#include "gap_probe.h"
#include "support/temp_dir.h"
#include "ui/qt/qt_event_loop.h"
#include "ui/qt/qt_view_host.h"
#include "ui/workers.h"

namespace {

using namespace dudivizo;
using Clock = std::chrono::steady_clock;

// A library whose link is up as soon as it is dialled.
class InstantLibrary : public connection::VpnLibrary {
 public:
  int Dial(const connection::DialRequest&) override {
    used_ = true;
    connection::StatusChannel::OnVpnStatus("已连接", 0);
    return 1;
  }
  int HangUp() override { return 1; }
  std::string Ip() override { return "10.8.0.2"; }
  bool Used() const override { return used_; }

 private:
  std::atomic<bool> used_{false};
};

struct Gaps {
  Clock::duration faults{};   // while the faulty answers are awaited and handled, and the end
  Clock::duration opening{};  // while the main window opens after a sign-in
};

// Runs one program through `fault`; the longest gaps of its event loop.
Gaps LongestGaps(const faults::Fault& fault, int slowMs) {
  demo::DemoService service;
  if (!service.Start()) return {Clock::duration::max(), Clock::duration::max()};
  service.SetNodes(demo::StandardCatalogue());
  service.SetPublicAddress("1.2.3.4", "中国-广东-深圳");
  auto slowed = [slowMs](demo::Behaviour b) {
    if (b.delayMs > 0) b.delayMs = std::min(b.delayMs, slowMs);
    return b;
  };
  service.SetBehaviour(demo::Endpoint::SignIn, slowed(fault.signIn));
  service.SetBehaviour(demo::Endpoint::NodeList, slowed(fault.nodeList));
  service.SetBehaviour(demo::Endpoint::IpInfo, slowed(fault.ipInfo));
  testing::TempDir dir;
  dir.Write("APP.INI",
            "[YongHu]\r\nDangQian=demo\r\n[demo]\r\nMiMi=demo123\r\nJiZu=1\r\nZiDong=1\r\n");

  ui::QtEventLoop loop;
  ui::QtViewHost views;
  ui::Workers workers(loop);
  app::App app;
  app.runDirectory = dir.path();
  app.dataDirectory = dir.path();
  app.serviceHost = service.Host();
  app.library = std::make_unique<InstantLibrary>();
  app.selectedNode.domain = "gd-sz-dx1.vpn.dudivizo.test";
  Gaps gaps;
  {
    app::Shell shell(app, loop, views, workers);
    bench::GapProbe probe(loop);
    shell.Start();
    if (fault.signInText != nullptr) {  // a sign-in through the fault, then one that succeeds
      loop.RunUntil([&] { return shell.login()->标签_状态.text() == fault.signInText; });
      gaps.faults = probe.Restart();
      service.SetBehaviour(demo::Endpoint::SignIn, {});
      shell.login()->按钮_登录.UserClick();
    }
    loop.RunUntil([&] { return shell.main() != nullptr && shell.login() == nullptr; });
    gaps.opening = probe.Restart();
    loop.RunUntil([&] { return shell.main()->标签_状态1.text() == fault.downloadText; });
    shell.connection()->ConnectSelectedNode();
    const std::string address = fault.addressText ? fault.addressText : "当前IP：1.2.3.4";
    loop.RunUntil([&] { return shell.main()->标签_当前IP.text() == address; });
    if (fault.addressText == faults::kLookingUp) {
      loop.RunUntil([&] { return service.RequestCount(demo::Endpoint::IpInfo) >= 3; });
    }
    shell.Terminate();
    loop.RunUntil([&] { return !shell.HasWindows(); });
    gaps.faults = std::max(gaps.faults, probe.LongestUpToNow());  // up to the end
    workers.StopAll();
  }
  return gaps;
}

void Run(benchmark::State& state, bool unanswered) {
  int argc = 1;
  char name[] = "faults_bench";
  char* argv[] = {name, nullptr};
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication qt(argc, argv);
  qt.setQuitOnLastWindowClosed(false);
  for (auto _ : state) {
    Gaps longest;
    for (const faults::Fault& fault : faults::kFaults) {
      if (fault.waitsOutTimeout != unanswered) continue;
      const Gaps gaps = LongestGaps(fault, static_cast<int>(state.range(0)));
      longest.faults = std::max(longest.faults, gaps.faults);
      longest.opening = std::max(longest.opening, gaps.opening);
      state.counters[std::string(fault.name) + "_ms"] = bench::Ms(gaps.faults);
    }
    state.SetIterationTime(std::chrono::duration<double>(longest.faults).count());
    state.counters["longest_gap_ms"] = bench::Ms(longest.faults);
    state.counters["main_window_opening_ms"] = bench::Ms(longest.opening);
  }
}

void LongestGapDuringFaults(benchmark::State& state) { Run(state, false); }
void LongestGapWhileUnanswered(benchmark::State& state) { Run(state, true); }

}  // namespace

BENCHMARK(LongestGapDuringFaults)
    ->Arg(1000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(LongestGapWhileUnanswered)
    ->Arg(15000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
