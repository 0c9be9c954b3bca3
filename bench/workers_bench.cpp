// How soon a worker's transfer ends after its stop request: the time from
// the request to the end of HttpRequest, while the service holds the
// request unanswered. The target is under 100 ms.

#include <benchmark/benchmark.h>

#include <chrono>
#include <stop_token>
#include <thread>

#include "bench_main.h"
#include "demo_service.h"
#include "service/endpoints.h"
#include "service/http_request.h"

namespace {

using namespace dudivizo;
using Clock = std::chrono::steady_clock;

// Argument: microseconds between the service receiving the request and
// the stop request.
void StopWaitingTransfer(benchmark::State& state) {
  demo::DemoService service;
  if (!service.Start()) {
    state.SkipWithError("the demo service did not start");
    return;
  }
  service.SetBehaviour(demo::Endpoint::NodeList, {.hang = true});
  const std::string url = service::NodeListUrl(service.Host());
  for (auto _ : state) {
    const int asked = service.RequestCount(demo::Endpoint::NodeList);
    std::stop_source stop;
    service::HttpOptions options;
    options.stop = stop.get_token();
    std::thread transfer([&] { service::HttpRequest(url, options); });
    while (service.RequestCount(demo::Endpoint::NodeList) == asked) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::microseconds(state.range(0)));
    const auto start = Clock::now();
    stop.request_stop();
    transfer.join();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}

}  // namespace

BENCHMARK(StopWaitingTransfer)
    ->Arg(1000)
    ->Arg(500000)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);
