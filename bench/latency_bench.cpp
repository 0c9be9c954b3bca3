// The latency test as the window runs it: "全部测试" over N nodes, from the
// click until 标签_状态1 reads " | 测试完成", with the rows updated as
// results come, and the longest gap between two ticks of a 10 ms timer on
// Qt's event loop meanwhile (IdleWindow: the same gap over a second with no
// test, the machine's own noise). AnsweringNodes: N loopback nodes that accept
// on their dial port (target: 300 in under 1 s). SilentNodes: N nodes whose
// packets a peer namespace drops (target: 1000 in under 10 s). Target for
// the gap: under 50 ms throughout. Runs in a network namespace of its own
// (root); under --smoke the silent nodes time out after 200 ms, not 2 s,
// and the idle window lasts 50 ms.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <memory>

#include "bench_main.h"
#include "catalogue/latency_presenter.h"
#include "catalogue/list_view.h"
#include "demo_catalogue.h"
#include "dial_ports.h"
#include "gap_probe.h"
#include "support/probe_peers.h"
#include "ui/main_window.h"
#include "ui/qt/qt_event_loop.h"
#include "ui/workers.h"

namespace {

using namespace dudivizo;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kPort = 1723;

// The benchmark's own network: loopback and the dropping peer. Made once,
// before any thread runs; nothing when this process may not have one.
testing::SilentPeer* OwnNetwork(std::string& failure) {
  static std::string why;
  static std::unique_ptr<testing::SilentPeer> peer = [] {
    std::unique_ptr<testing::SilentPeer> made;
    if (!testing::EnterOwnNetwork(why)) return made;
    made = std::make_unique<testing::SilentPeer>();
    if (!made->ok()) {
      why = made->failure;
      made.reset();
    }
    // Listeners, probes and Qt together need more than the usual 1024 files.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    return made;
  }();
  failure = why;
  return peer.get();
}

void RunTest(benchmark::State& state, const std::vector<std::string>& domains,
             catalogue::ProbeSettings settings) {
  for (auto _ : state) {
    int argc = 1;
    char name[] = "latency_bench";
    char* argv[] = {name, nullptr};
    QCoreApplication qt(argc, argv);
    ui::QtEventLoop loop;
    ui::Workers workers(loop);
    ui::MainWindow window(loop);
    catalogue::NodeCatalogue catalogue;
    for (size_t i = 0; i < domains.size(); ++i) {
      catalogue::Node node;
      node.province = "省" + std::to_string(i % 31);
      node.city = "市" + std::to_string(i);
      node.domain = domains[i];
      catalogue::AddNode(catalogue.groups, node);
    }
    catalogue::ViewState view;
    catalogue::Node selected;
    catalogue::NodeRef item = 0;
    catalogue::CatalogueView c;
    c.window = &window;
    c.catalogue = &catalogue;
    c.view = &view;
    c.selectedNode = &selected;
    c.selectedItem = &item;
    catalogue::SetupNodeList(window);
    catalogue::FillAllView(c);

    bench::GapProbe probe(loop);
    const Clock::time_point start = Clock::now();
    std::vector<catalogue::NodeRef> refs = catalogue::MeasurableNodes(catalogue);
    catalogue::StartLatencyTest(workers, window, catalogue, std::move(refs), kPort, settings);
    loop.RunUntil([&] { return window.标签_状态1.text() == catalogue::kLatencyDone; });
    const Clock::duration took = Clock::now() - start;
    const Clock::duration longest = probe.Longest();
    workers.StopAll();

    state.SetIterationTime(std::chrono::duration<double>(took).count());
    state.counters["longest_gap_ms"] = bench::Ms(longest);
  }
}

void AnsweringNodes(benchmark::State& state) {
  std::string failure;
  OwnNetwork(failure);  // loopback of its own when allowed, else this machine's
  std::vector<demo::DemoNode> nodes = demo::GeneratedCatalogue(static_cast<size_t>(state.range(0)));
  std::vector<std::string> domains;
  for (demo::DemoNode& node : nodes) {
    node.dialAnswer = demo::DialAnswer::Accept;
    domains.push_back(node.domain);
  }
  demo::DialPorts ports;
  if (ports.Start(nodes) < nodes.size()) {
    state.SkipWithError("the dial ports could not all be opened");
    return;
  }
  RunTest(state, domains, {});
}

void SilentNodes(benchmark::State& state) {
  std::string failure;
  if (OwnNetwork(failure) == nullptr) {
    state.SkipWithError(("no dropping peer: " + failure).c_str());
    return;
  }
  std::vector<std::string> domains;
  for (int64_t i = 0; i < state.range(0); ++i)
    domains.push_back(testing::SilentPeer::Address(static_cast<size_t>(i)));
  catalogue::ProbeSettings settings;
  if (bench::Smoke()) settings.timeout = std::chrono::milliseconds(200);
  RunTest(state, domains, settings);
}

void IdleWindow(benchmark::State& state) {
  for (auto _ : state) {
    int argc = 1;
    char name[] = "latency_bench";
    char* argv[] = {name, nullptr};
    QCoreApplication qt(argc, argv);
    ui::QtEventLoop loop;
    bench::GapProbe probe(loop);
    const Clock::duration longest =
        probe.Idle(std::chrono::milliseconds(bench::Smoke() ? 50 : state.range(0)));
    state.SetIterationTime(std::chrono::duration<double>(longest).count());
    state.counters["longest_gap_ms"] = bench::Ms(longest);
  }
}

}  // namespace

BENCHMARK(IdleWindow)
    ->Arg(1000)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->DisplayAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(AnsweringNodes)
    ->Arg(300)
    ->Arg(1000)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->DisplayAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(SilentNodes)
    ->Arg(1000)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->DisplayAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
