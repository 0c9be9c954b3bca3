// The latency test as the window runs it: "全部测试" over N nodes, from the
// click until 标签_状态1 reads " | 测试完成", with the rows updated as
// results come, and the longest gap between two ticks of a 10 ms timer on
// Qt's event loop meanwhile (IdleWindow: the same gap over a second with no
// test, the machine's own noise). AnsweringNodes: N loopback nodes that
// accept on their dial port. NamedNodes: the same nodes known by names that
// a name server of the benchmark's own answers. QueuedNodes/N/L: N loopback
// listeners that queue every connection, under a soft descriptor limit of L
// (0: the raised one). SilentNodes: N nodes whose packets a peer namespace
// drops. StopWhileLookingUp: N names that a silent name server never
// answers, stopped once it has a question; the time from the stop to the
// worker's end, and `threads_left`, the threads more than before the test
// once it has ended. Counter `timed_out`: nodes stored as failed. Targets:
// 1 000 answering nodes in at most 150 ms, 1 000 silent ones in at most
// 2.5 s (one round of probes), the gap under 50 ms throughout, a stop under
// 100 ms. Runs in a network namespace of its own (root); under --smoke the
// silent nodes time out after 200 ms, not 2 s, and the idle window lasts
// 50 ms.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>

#include "bench_main.h"
#include "catalogue/latency_presenter.h"
#include "catalogue/list_view.h"
#include "demo_catalogue.h"
#include "dial_ports.h"
#include "gap_probe.h"
#include "support/fake_event_loop.h"
#include "support/name_server.h"
#include "support/probe_peers.h"
#include "support/process.h"
#include "ui/main_window.h"
#include "ui/qt/qt_event_loop.h"
#include "ui/workers.h"

namespace {

using namespace dudivizo;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kPort = 1723;
constexpr char kNameServer[] = "127.0.0.1";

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

// The benchmark's own network, whose resolver configuration names
// kNameServer alone; false, with the reason, when it cannot be had.
bool OwnResolver(std::string& failure) {
  static std::string why;
  static const bool made = [] {
    if (OwnNetwork(why) == nullptr) return false;
    return testing::UseResolverConfiguration("nameserver " + std::string(kNameServer) + "\n", why);
  }();
  failure = why;
  return made;
}

// Nodes of the catalogue stored as failed.
size_t TimedOut(catalogue::NodeCatalogue& catalogue) {
  std::lock_guard<std::recursive_mutex> hold(catalogue.mutex());
  size_t failed = 0;
  for (const catalogue::NodeGroup& group : catalogue.groups) {
    for (const catalogue::Node& node : group.nodes)
      failed += node.YanChi == catalogue::kLatencyFailed ? 1 : 0;
  }
  return failed;
}

// `descriptors`: the soft descriptor limit while the test runs, 0 for the
// one this process has.
void RunTest(benchmark::State& state, const std::vector<std::string>& domains,
             catalogue::ProbeSettings settings, uint16_t port = kPort, rlim_t descriptors = 0) {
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
    Clock::duration took;
    {
      std::optional<testing::DescriptorLimit> few;
      if (descriptors != 0) few.emplace(descriptors);
      const Clock::time_point start = Clock::now();
      std::vector<catalogue::NodeRef> refs = catalogue::MeasurableNodes(catalogue);
      catalogue::StartLatencyTest(workers, window, catalogue, std::move(refs), port, settings);
      loop.RunUntil([&] { return window.标签_状态1.text() == catalogue::kLatencyDone; });
      took = Clock::now() - start;
    }
    const Clock::duration longest = probe.Longest();
    workers.StopAll();

    state.SetIterationTime(std::chrono::duration<double>(took).count());
    state.counters["longest_gap_ms"] = bench::Ms(longest);
    state.counters["timed_out"] = static_cast<double>(TimedOut(catalogue));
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

void NamedNodes(benchmark::State& state) {
  std::string failure;
  if (!OwnResolver(failure)) {
    state.SkipWithError(("no name server of its own: " + failure).c_str());
    return;
  }
  std::vector<demo::DemoNode> nodes = demo::GeneratedCatalogue(static_cast<size_t>(state.range(0)));
  std::map<std::string, std::string> names;
  std::vector<std::string> domains;
  for (size_t i = 0; i < nodes.size(); ++i) {
    nodes[i].dialAnswer = demo::DialAnswer::Accept;
    domains.push_back("node" + std::to_string(i) + ".dudivizo.test");
    names[domains.back()] = nodes[i].domain;
  }
  demo::DialPorts ports;
  testing::NameServer server(testing::NameServer::Answering, kNameServer, names);
  if (ports.Start(nodes) < nodes.size() || !server.ok()) {
    state.SkipWithError("the dial ports or the name server could not be opened");
    return;
  }
  RunTest(state, domains, {});
}

void QueuedNodes(benchmark::State& state) {
  std::string failure;
  OwnNetwork(failure);  // loopback of its own when allowed, else this machine's
  const auto count = static_cast<size_t>(state.range(0));
  testing::QueueingListeners listeners(count, 1024);
  if (!listeners.ok()) {
    state.SkipWithError("the listeners could not all be opened");
    return;
  }
  std::vector<std::string> domains;
  for (size_t n = 0; n < count; ++n) domains.push_back(testing::QueueingListeners::Address(n));
  RunTest(state, domains, {}, listeners.port(), static_cast<rlim_t>(state.range(1)));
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

void StopWhileLookingUp(benchmark::State& state) {
  std::string failure;
  if (!OwnResolver(failure)) {
    state.SkipWithError(("no name server of its own: " + failure).c_str());
    return;
  }
  for (auto _ : state) {
    testing::NameServer silent(testing::NameServer::Silent, kNameServer);
    if (!silent.ok()) {
      state.SkipWithError("the name server could not be opened");
      return;
    }
    ui::FakeEventLoop loop;
    ui::Workers workers(loop);
    ui::MainWindow window(loop);
    catalogue::NodeCatalogue catalogue;
    for (int64_t i = 0; i < state.range(0); ++i) {
      catalogue::Node node;
      node.province = "省";
      node.city = "市" + std::to_string(i);
      node.domain = "silent" + std::to_string(i) + ".dudivizo.test";
      catalogue::AddNode(catalogue.groups, node);
    }
    const size_t threads = testing::ThreadCount();
    catalogue::StartLatencyTest(workers, window, catalogue, catalogue::MeasurableNodes(catalogue),
                                kPort);
    if (!silent.QuestionArrives(std::chrono::seconds(20))) {
      state.SkipWithError("no question reached the name server");
      return;
    }
    const Clock::time_point start = Clock::now();
    workers.StopAll();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    state.counters["threads_left"] = static_cast<double>(testing::ThreadCount() - threads);
  }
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
BENCHMARK(NamedNodes)
    ->Arg(1000)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->DisplayAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(QueuedNodes)
    ->Args({1000, 0})
    ->Args({1000, 64})
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->DisplayAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(StopWhileLookingUp)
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
