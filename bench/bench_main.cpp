/*
 * Shared main for the benchmark programs: it turns --smoke into a benchmark filter, runs every
 * registered benchmark through a reporter that records each run's seconds per iteration (the
 * median when repetitions produce one), then prints each registered comparison as a ratio.
 * Comparisons are registered through CompareTo before main runs and are read only after all runs
 * end. The exit code is 1 when any run reported an error or an argument went unrecognized.
 */
#include "bench_main.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace dudivizo::bench {
namespace {

// Set only by main when it sees --smoke; read through Smoke().
bool smoke = false;

std::vector<std::pair<std::string, std::string>>& Comparisons() {
  // A function-local static, so CompareTo called from other files' static initializers finds it
  // constructed whatever the initialization order.
  static std::vector<std::pair<std::string, std::string>> comparisons;
  return comparisons;
}

// Console output plus the real time per iteration of every run, by name.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) {
        std::fprintf(stderr, "%s: %s\n", run.benchmark_name().c_str(), run.error_message.c_str());
        failed_ = true;
      }
      // With repetitions the median stands for the benchmark.
      bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (median) {
        // Keyed by run_name without the aggregate suffix, converted to seconds: 12.5 in
        // kMillisecond gives 12.5 / 1e3 = 0.0125.
        seconds_[run.run_name.str()] = run.GetAdjustedRealTime() / TimeUnitDivisor(run.time_unit);
        medians_.insert(run.run_name.str());
      } else if (run.run_type == Run::RT_Iteration && run.iterations > 0 &&
                 medians_.count(run.benchmark_name()) == 0) {
        // Once a median is stored under this name, later single iterations do not overwrite it.
        seconds_[run.benchmark_name()] =
            run.real_accumulated_time / static_cast<double>(run.iterations);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    for (const auto& [name, baseline] : Comparisons()) {
      for (const auto& [runName, time] : seconds_) {
        // Needs the slash, so "MergePlainLoops/1000" does not match the name "Merge".
        if (runName.rfind(name + "/", 0) != 0) continue;
        // Keeps the leading slash: "/1000" turns the baseline into "MergePlainLoops/1000".
        std::string size = runName.substr(name.size());
        auto base = seconds_.find(baseline + size);
        if (base == seconds_.end() || base->second <= 0) continue;
        // For example, 2 ms against 10 ms prints "5 times faster"; otherwise it prints the ratio
        // of the time to the baseline.
        if (time < base->second) {
          std::printf("%s%s: %.2f ms, %.0f times faster than %s (%.1f ms)\n", name.c_str(),
                      size.c_str(), time * 1e3, base->second / time, baseline.c_str(),
                      base->second * 1e3);
        } else {
          std::printf("%s%s: %.1f ms, %.2f x %s (%.1f ms)\n", name.c_str(), size.c_str(),
                      time * 1e3, time / base->second, baseline.c_str(), base->second * 1e3);
        }
      }
    }
  }
  // Whether a benchmark reported an error (a missed target among them).
  bool failed() const { return failed_; }

 private:
  static double TimeUnitDivisor(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kNanosecond:
        return 1e9;
      case benchmark::kMicrosecond:
        return 1e6;
      case benchmark::kMillisecond:
        return 1e3;
      default:
        return 1;
    }
  }

  std::map<std::string, double> seconds_;
  std::set<std::string> medians_;
  bool failed_ = false;
};

}  // namespace

long ResidentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // Takes a line such as "VmRSS:   1234 kB" to 1234, since stol skips the leading spaces and
    // stops at " kB".
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

bool Smoke() { return smoke; }

void CompareTo(const std::string& name, const std::string& baseline) {
  Comparisons().emplace_back(name, baseline);
}

}  // namespace dudivizo::bench

int main(int argc, char** argv) {
  std::vector<char*> args;
  // A static writable array, because args holds char*; it keeps only runs whose size is 1000 or
  // "smoke".
  static char filter[] = "--benchmark_filter=/(1000|smoke)(/|$)";
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--smoke") == 0) {
      dudivizo::bench::smoke = true;
      args.push_back(filter);
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  // Initialize removes the flags it knows, so anything left over is unrecognized.
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  dudivizo::bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return reporter.failed() ? 1 : 0;
}
