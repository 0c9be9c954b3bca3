// A soak of the connection: one run of the real dudivizo binary with the
// demo dialing library, on an X display of its own, driven through the
// accessibility bus the way a screen reader's user drives it. Every round
// connects and disconnects; every third round also switches (切换IP) while
// the link is up, and every third (another one) has the library drop the
// link at once, which supervision (掉线自动重连) redials.
//
// Measured: resident memory after round 10 and at the end, the threads and
// open descriptors after the sign-in (before the first connect) and at the
// end, and how fast the rounds go. Targets: memory grows by less than 5 MB
// from round 10 to the end, threads and descriptors return to their
// starting counts, and the program leaves with exit code 0 (in a
// LeakSanitizer build a leak makes it non-zero). Under AddressSanitizer the
// memory target is left out: its quarantine keeps freed memory resident,
// and its LeakSanitizer speaks for leaks. A missed target fails the
// benchmark and the program's exit code.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench_main.h"
#include "demo_service.h"
#include "support/desktop.h"

namespace {

using namespace dudivizo;
using Clock = std::chrono::steady_clock;
using testing::AccessibilityBus;

constexpr char kExpiry[] = "2027-12-31 23:59:59到期";  // only the main window shows it
constexpr char kConnect[] = "连  接";
constexpr char kDisconnect[] = "断  开";
constexpr std::chrono::milliseconds kPoll{5};
constexpr std::chrono::seconds kPatience{20};
constexpr long kGrowthLimitKb = 5 * 1024;
// Under AddressSanitizer freed memory waits in quarantine (up to 256 MB), so
// resident memory tells nothing of leaks there; its LeakSanitizer does.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryTarget = false;
#else
constexpr bool kMemoryTarget = true;
#endif
constexpr int kBaselineRound = 10;

// What the program holds at one moment. Qt's global thread pool fills
// large areas while painting with threads of its own, at most one per core,
// each with an event notifier (one eventfd) and each ending after 30 s
// without work: they come and go with painting, not with the connection, so
// they and their descriptors are counted apart.
struct Snapshot {
  long poolThreads = 0;
  long threads = 0;  // all the others
  long workers = 0;  // unnamed besides the main thread: our workers, the library's
  std::multiset<std::string> descriptors;  // what each refers to: "socket:[123]", a path
  long ownDescriptors() const { return static_cast<long>(descriptors.size()) - poolThreads; }
};

Snapshot Take(pid_t pid) {
  Snapshot now;
  const std::string folder = "/proc/" + std::to_string(pid);
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder + "/task", error), end; !error && it != end;
       it.increment(error)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    std::getline(comm, name);
    ++(name == "Thread (pooled)" ? now.poolThreads : now.threads);
    if (name == "dudivizo" && it->path().filename() != std::to_string(pid)) ++now.workers;
  }
  for (std::filesystem::directory_iterator it(folder + "/fd", error), end; !error && it != end;
       it.increment(error)) {
    std::error_code unreadable;
    now.descriptors.insert(std::filesystem::read_symlink(it->path(), unreadable).string());
  }
  return now;
}

// The entries of `a` that `b` lacks, joined for a message.
std::string Missing(const std::multiset<std::string>& a, const std::multiset<std::string>& b) {
  std::vector<std::string> missing;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(missing));
  std::string text;
  for (const std::string& m : missing) text += (text.empty() ? "" : ", ") + m;
  return text;
}

// vpn-sim.log, read as it grows: the dials the library took, the hang-ups
// it was asked for and the drops it reported.
class LibraryLog {
 public:
  explicit LibraryLog(std::string path) : path_(std::move(path)) {}

  int dials() {
    Update();
    return dials_;
  }
  int drops() {
    Update();
    return drops_;
  }
  int hangUps() {
    Update();
    return hangUps_;
  }

 private:
  // Counts the whole lines written since the last look.
  void Update() {
    std::ifstream file(path_, std::ios::binary);
    file.seekg(static_cast<std::streamoff>(offset_));
    std::stringstream fresh;
    fresh << file.rdbuf();
    const std::string text = fresh.str();
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string_view line(text.data() + start, end - start);
      if (line.find("VPN_连接(") != std::string_view::npos && line.ends_with(") -> 1")) ++dials_;
      if (line.find(" status 2 ") != std::string_view::npos) ++drops_;
      if (line.find(" VPN_断开() ") != std::string_view::npos) ++hangUps_;
    }
    offset_ += start;
  }

  std::string path_;
  size_t offset_ = 0;
  int dials_ = 0;
  int drops_ = 0;
  int hangUps_ = 0;
};

struct Figures {
  Snapshot start, end;
  long residentBaselineKb = 0, residentEndKb = 0;
  int baselineRound = 0;
  int rounds = 0, switches = 0, drops = 0;  // done
  int hangUps = 0;                          // asked of the library
  double seconds = 0;
  double plainSeconds = 0, switchSeconds = 0, dropSeconds = 0;  // summed per kind
};

class Soak {
 public:
  // Resident memory is first taken after round `baselineRound`.
  explicit Soak(int baselineRound) { figures_.baselineRound = baselineRound; }

  // The first problem met, or "" while everything went to plan.
  const std::string& problem() const { return problem_; }
  const Figures& figures() const { return figures_; }

  // Starts the service and the program, waits for the main window and its
  // downloads, and takes the starting counts.
  void Start();
  void Round(int round);
  // Waits until threads and descriptors are back at their starting counts
  // and takes the end figures.
  void Finish();
  // Leaves through the close button and its question (SIGTERM when that
  // fails); the exit code must be 0, which in a LeakSanitizer build also
  // says that no leak was found.
  void Exit();

 private:
  enum class Kind { Plain, Switch, Drop };
  static Kind KindOf(int round) {
    if (round % 3 == 1) return Kind::Switch;
    if (round % 3 == 2) return Kind::Drop;
    return Kind::Plain;
  }

  bool Fail(const std::string& what) {
    problem_ += (problem_.empty() ? "" : "; ") + what;
    return false;
  }
  bool Until(const std::string& what, const std::function<bool()>& done) {
    return testing::Eventually(done, kPatience, kPoll) || Fail(what);
  }
  std::string NameOf(const AccessibilityBus::Object& object) const {
    return desktop_.bus().Name(object);
  }
  // The connect button once it shows `caption` and takes presses.
  bool ButtonShows(const char* caption) const {
    return NameOf(*connect_) == caption && desktop_.bus().Enabled(*connect_);
  }
  // Up, with one of the node's exit addresses shown (each new link has the next).
  bool Up() const {
    if (!ButtonShows(kDisconnect) || !desktop_.bus().Enabled(*switch_)) return false;
    const std::string shown = NameOf(*address_);
    for (unsigned link = 0; link < demo::kExitAddresses; ++link) {
      if (shown == "当前IP：" + demo::ExitAddress(node_, link)) return true;
    }
    return false;
  }
  bool Down() const { return ButtonShows(kConnect) && NameOf(*address_) == "当前IP：未连接"; }
  bool Press(const AccessibilityBus::Object& object, const std::string& what) {
    return desktop_.bus().Press(object) || Fail("could not press " + what);
  }
  // vpn-sim.ini, replaced whole so that a dial never reads half of it.
  void WriteSimIni(bool drop) {
    dir_.Write("vpn-sim.ini.new",
               std::string("[sim]\r\nconnect_ms=0\r\n") + (drop ? "drop_after_s=0\r\n" : ""));
    std::filesystem::rename(dir_.File("vpn-sim.ini.new"), dir_.File("vpn-sim.ini"));
  }
  bool Connect(Kind kind);
  bool SwitchWhileUp();
  bool Disconnect();

  testing::Desktop desktop_;
  demo::DemoService service_;
  testing::TempDir dir_;
  LibraryLog log_{dir_.File("vpn-sim.log")};
  const demo::DemoNode node_ = demo::StandardCatalogue()[4];
  pid_t pid_ = 0;
  std::optional<AccessibilityBus::Object> connect_, switch_, address_;
  Clock::time_point started_;
  Figures figures_;
  std::string problem_;
};

void Soak::Start() {
  if (std::string why = desktop_.Problem(); !why.empty()) return (void)Fail(why);
  if (!service_.Start()) return (void)Fail("the demo service did not start");
  testing::LayOutProgram(dir_, DUDIVIZO_BINARY, service_.Host());
  std::filesystem::copy_file(DUDIVIZO_VPN_SIM, dir_.File("vpn.so"));
  WriteSimIni(false);
  dir_.Write("APP.INI", testing::kDemoAutoLogin);
  // The node of the last run, with 掉线自动重连 ticked.
  testing::WriteDemoState(dir_, node_.province, node_.city, node_.domain,
                          R"({"MuoShi":1,"GengHuan":1})");
  // The sanitizer options of a checking build reach the program through Spawn.
  pid_ = testing::StartProgram(dir_, desktop_.Environment());
  if (pid_ <= 0) return (void)Fail("the program did not start");
  if (!Until("no main window", [&] { return !desktop_.WindowHolding(kExpiry).empty(); })) return;
  // The download at the window's start and the one its first refresh starts.
  if (!Until("no node list downloads",
             [&] { return service_.RequestCount(demo::Endpoint::NodeList) >= 2; }))
    return;
  connect_ = desktop_.Find(kExpiry, kConnect);
  switch_ = desktop_.Find(kExpiry, "切换IP");
  address_ = desktop_.Find(kExpiry, "当前IP：未连接");
  if (!connect_ || !switch_ || !address_) return (void)Fail("the main window lacks its controls");
  // The downloads' workers end after the window has their lists.
  if (!Until("the downloads never ended", [&] { return Take(pid_).workers == 0; })) return;
  figures_.start = Take(pid_);
  started_ = Clock::now();
}

bool Soak::Connect(Kind kind) {
  if (!Until("the connect button never took presses", [&] { return ButtonShows(kConnect); }))
    return false;
  const int dials = log_.dials();
  const int drops = log_.drops();
  if (kind == Kind::Drop) WriteSimIni(true);
  if (!Press(*connect_, kConnect)) return false;
  if (kind == Kind::Drop) {
    if (!Until("the library never dropped the link", [&] { return log_.drops() > drops; }))
      return false;
    // Before supervision redials, one tick after it has seen the drop.
    WriteSimIni(false);
    ++figures_.drops;
  }
  const int expected = dials + (kind == Kind::Drop ? 2 : 1);
  return Until("the link never came up", [&] { return log_.dials() >= expected && Up(); });
}

bool Soak::SwitchWhileUp() {
  const int dials = log_.dials();
  if (!Press(*switch_, "切换IP")) return false;
  ++figures_.switches;
  return Until("the switch never redialled", [&] { return log_.dials() > dials && Up(); });
}

bool Soak::Disconnect() {
  if (!Press(*connect_, kDisconnect)) return false;
  return Until("the link never went down", [&] { return Down(); });
}

void Soak::Round(int round) {
  if (!problem_.empty()) return;
  const Kind kind = KindOf(round);
  const Clock::time_point start = Clock::now();
  if (!Connect(kind)) return;
  if (kind == Kind::Switch && !SwitchWhileUp()) return;
  if (!Disconnect()) return;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  (kind == Kind::Plain    ? figures_.plainSeconds
   : kind == Kind::Switch ? figures_.switchSeconds
                          : figures_.dropSeconds) += seconds;
  ++figures_.rounds;
  if (round == figures_.baselineRound) figures_.residentBaselineKb = bench::ResidentKb(pid_);
}

void Soak::Finish() {
  if (!problem_.empty()) return;
  figures_.seconds = std::chrono::duration<double>(Clock::now() - started_).count();
  // The last round's workers may still be ending.
  const Snapshot& start = figures_.start;
  testing::Eventually(
      [&] {
        const Snapshot now = Take(pid_);
        return now.threads == start.threads && now.ownDescriptors() == start.ownDescriptors();
      },
      kPatience, kPoll);
  figures_.end = Take(pid_);
  figures_.hangUps = log_.hangUps();
  figures_.residentEndKb = bench::ResidentKb(pid_);
  const Snapshot& end = figures_.end;
  auto change = [](long from, long to) {
    return " (" + std::to_string(from) + " to " + std::to_string(to) + ")";
  };
  // One for each disconnect, switch and drop, and none besides: a hang-up
  // of the user's own is no drop for supervision to handle.
  const Figures& f = figures_;
  if (f.hangUps != f.rounds + f.switches + f.drops)
    Fail("the library was asked to hang up " + std::to_string(f.hangUps) + " times for " +
         std::to_string(f.rounds) + " disconnects, " + std::to_string(f.switches) +
         " switches and " + std::to_string(f.drops) + " drops");
  if (end.threads != start.threads)
    Fail("threads did not return to the start" + change(start.threads, end.threads));
  if (end.ownDescriptors() != start.ownDescriptors())
    Fail("open descriptors did not return to the start" +
         change(start.ownDescriptors(), end.ownDescriptors()) +
         "; closed: " + Missing(start.descriptors, end.descriptors) +
         "; opened: " + Missing(end.descriptors, start.descriptors));
  if (kMemoryTarget && figures_.residentEndKb - figures_.residentBaselineKb >= kGrowthLimitKb)
    Fail("resident memory grew by 5 MB or more" +
         change(figures_.residentBaselineKb, figures_.residentEndKb) + " kB");
}

void Soak::Exit() {
  if (pid_ <= 0) return;
  const std::string question = "是否确定退出程序？";
  const bool confirmed =
      desktop_.Press(kExpiry, "×") &&
      testing::Eventually([&] { return !desktop_.WindowHolding(question).empty(); }, kPatience,
                          kPoll) &&
      desktop_.Press(question, "确定");
  if (!confirmed) Fail("could not leave through the exit question");
  int code = confirmed ? testing::WaitForExit(pid_, kPatience) : -1;
  if (testing::Running(pid_)) {
    if (confirmed) Fail("the program did not leave");
    code = testing::Terminate(pid_);  // as a desktop session ends it
  }
  if (code != 0) Fail("the program left with exit code " + std::to_string(code));
}

void ConnectionSoak(benchmark::State& state, int rounds) {
  for (auto _ : state) {
    // With fewer rounds (the smoke run) the baseline is taken half way.
    Soak soak(std::min(kBaselineRound, rounds / 2));
    soak.Start();
    for (int round = 1; round <= rounds; ++round) soak.Round(round);
    soak.Finish();
    soak.Exit();
    const Figures& f = soak.figures();
    state.SetIterationTime(f.seconds);
    auto mb = [](long kb) { return static_cast<double>(kb) / 1024.0; };
    state.counters["rss_baseline_MB"] = mb(f.residentBaselineKb);
    state.counters["rss_end_MB"] = mb(f.residentEndKb);
    state.counters["rss_growth_MB"] = mb(f.residentEndKb - f.residentBaselineKb);
    state.counters["threads_start"] = static_cast<double>(f.start.threads);
    state.counters["threads_end"] = static_cast<double>(f.end.threads);
    state.counters["fds_start"] = static_cast<double>(f.start.ownDescriptors());
    state.counters["fds_end"] = static_cast<double>(f.end.ownDescriptors());
    state.counters["qt_pool_start"] = static_cast<double>(f.start.poolThreads);
    state.counters["qt_pool_end"] = static_cast<double>(f.end.poolThreads);
    state.counters["switches"] = f.switches;
    state.counters["drops"] = f.drops;
    state.counters["hang_ups"] = f.hangUps;
    state.counters["rounds_per_s"] = f.seconds > 0 ? rounds / f.seconds : 0;
    const int each = rounds / 3;
    if (each > 0) {
      state.counters["plain_round_s"] = f.plainSeconds / each;
      state.counters["switch_round_s"] = f.switchSeconds / each;
      state.counters["drop_round_s"] = f.dropSeconds / each;
    }
    if (!soak.problem().empty()) state.SkipWithError(soak.problem().c_str());
  }
}

// The full soak, and a few rounds of each kind for --smoke.
const bool kRegistered = [] {
  for (auto [name, rounds] : {std::pair{"ConnectionSoak/300", 300}, {"ConnectionSoak/smoke", 6}}) {
    benchmark::RegisterBenchmark(name, ConnectionSoak, rounds)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
  }
  return true;
}();

}  // namespace
