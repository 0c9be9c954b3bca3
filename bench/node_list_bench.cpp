// The node list path: a GBK body as the service sends it, converted to
// UTF-8, parsed, counted and read field by field with the node paths.
// simdjson's raw parse of the same UTF-8 bytes is the practical limit.

#include <benchmark/benchmark.h>
#include <simdjson.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "bench_main.h"
#include "catalogue/download.h"
#include "demo_catalogue.h"
#include "platform/gbk.h"
#include "service/json_document.h"

namespace {

using dudivizo::service::JsonDocument;

const std::string& GbkBody(size_t nodes) {
  static std::map<size_t, std::string> bodies;
  auto it = bodies.find(nodes);
  if (it == bodies.end()) {
    std::string utf8 = dudivizo::demo::NodeListJson(dudivizo::demo::GeneratedCatalogue(nodes));
    it = bodies.emplace(nodes, dudivizo::platform::Utf8ToGbk(utf8)).first;
  }
  return it->second;
}

void NodeListPath(benchmark::State& state) {
  const std::string& body = GbkBody(static_cast<size_t>(state.range(0)));
  static const char* const kTextFields[] = {"province", "city", "domain",
                                            "isp",      "url",  "update_time"};
  for (auto _ : state) {
    JsonDocument doc;
    if (!doc.parse(dudivizo::platform::GbkToUtf8(body))) state.SkipWithError("parse failed");
    int n = doc.count("data");
    size_t bytes = 0;
    for (int i = 0; i < n; ++i) {
      std::string prefix = "data[" + std::to_string(i) + "].";
      for (const char* field : kTextFields) bytes += doc.getText(prefix + field).size();
      bytes += static_cast<size_t>(doc.getInt(prefix + "status"));
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void SimdjsonParse(benchmark::State& state) {
  std::string utf8 = dudivizo::platform::GbkToUtf8(GbkBody(static_cast<size_t>(state.range(0))));
  simdjson::padded_string padded(utf8);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element root;
    if (parser.parse(padded).get(root) != simdjson::SUCCESS) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * utf8.size()));
}

// This process's peak resident memory in KiB (VmHWM) since the last ResetPeak.
long PeakKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}
bool ResetPeak() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

// A hostile answer: code 200 and a "data" array of N zeros (2 bytes each, so
// a 64 MB answer holds 32 million), taken the way a download takes a
// reply. Reported: how much the peak resident memory grew (MB) while the
// answer was turned away; it must fail as a malformed answer does.
void HostileNodeListPeak(benchmark::State& state) {
  const auto zeros = static_cast<size_t>(state.range(0));
  std::string body = R"({"msg":"","code":200,"data":[)";
  body.reserve(body.size() + 2 * zeros + 2);
  for (size_t i = 0; i < zeros; ++i) body += i == 0 ? "0" : ",0";
  body += "]}";
  double grownMb = 0;
  for (auto _ : state) {
    if (!ResetPeak()) state.SkipWithError("no /proc/self/clear_refs");
    const long before = dudivizo::bench::ResidentKb(::getpid());
    dudivizo::catalogue::DownloadOutcome outcome;
    const std::string text = dudivizo::catalogue::ReplyText(body, outcome);
    dudivizo::catalogue::Groups groups;
    const bool parsed = dudivizo::catalogue::TryParseNodeList(text, groups, false).has_value();
    if (parsed == (zeros > dudivizo::catalogue::kMaxListNodes))
      state.SkipWithError("the bound on nodes did not hold");
    grownMb = static_cast<double>(PeakKb() - before) / 1024.0;
  }
  state.counters["answer_MB"] = static_cast<double>(body.size()) / (1024.0 * 1024.0);
  state.counters["peak_growth_MB"] = grownMb;
}

BENCHMARK(NodeListPath)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(SimdjsonParse)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(HostileNodeListPeak)
    ->Arg(1000)
    ->Arg(1'000'000)
    ->Arg(32'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

const bool kCompared = (dudivizo::bench::CompareTo("NodeListPath", "SimdjsonParse"), true);

}  // namespace
