// The latency probes against real sockets: loopback listeners, closed
// ports, names that never resolve, and addresses whose packets a peer
// namespace drops.

#include "catalogue/latency.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netdb.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <system_error>
#include <thread>

#include "support/name_server.h"
#include "support/netns.h"
#include "support/probe_peers.h"
#include "support/process.h"

namespace dudivizo::catalogue {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing::ProbeListener;

// Runs a measurement and collects every result by target.
struct Measured {
  std::map<size_t, int32_t> values;
  size_t reports = 0;
  bool finished = false;

  Measured(const std::vector<ProbeTarget>& targets, const ProbeSettings& settings = {},
           std::stop_token stop = {}) {
    finished = MeasureLatencies(targets, settings, stop, [this](size_t i, int32_t v) {
      values[i] = v;
      ++reports;
    });
  }
};

TEST(Latency, DialPortFollowsTheProtocol) {
  EXPECT_EQ(DialPort(Protocol::PPTP), 1723);
  EXPECT_EQ(DialPort(Protocol::L2TP), 1701);
  EXPECT_EQ(DialPort(Protocol::SSTP), 4433);
  EXPECT_EQ(DialPort(Protocol{}), 1723);  // before any choice: PPTP's
}

TEST(Latency, ValueIsTheMedianInMillisecondsAndAFirstSilenceFails) {
  const struct {
    std::vector<int64_t> micros;
    int32_t value;
  } cases[] = {
      {{}, kLatencyFailed},
      {{-1}, kLatencyFailed},
      {{-1, 5000, 5000}, kLatencyFailed},  // never happens: no probe follows a first failure
      {{35'000, 34'000, 90'000}, 35},
      {{2'499, 2'500, 9'000}, 3},         // rounded to the nearest millisecond
      {{100, 200, 300}, 1},               // loopback answers: at least 1
      {{5'000, -1, 7'000}, 7},            // a later silence counts as slowest
      {{5'000, -1, -1}, kLatencyFailed},  // most probes unanswered
      {{12'000}, 12},
  };
  for (const auto& c : cases)
    EXPECT_EQ(LatencyOf(c.micros), c.value) << ::testing::PrintToString(c.micros);
}

TEST(Latency, AcceptedAndRefusedConnectionsBothAnswer) {
  ProbeListener listener(ProbeListener::Accepting);
  ASSERT_TRUE(listener.ok());
  const uint16_t closed = testing::ClosedPort();
  const std::vector<ProbeTarget> targets = {
      {"127.0.0.1", listener.port()},         {"127.0.0.1", closed},
      {"localhost.invalid", listener.port()}, {"", listener.port()},
      {"127.0.0.1", listener.port()},
  };
  Measured run(targets);
  EXPECT_TRUE(run.finished);
  EXPECT_EQ(run.reports, targets.size());  // each target once
  for (size_t i : {0u, 1u, 4u}) {
    EXPECT_GE(run.values[i], 1) << i;
    EXPECT_LT(run.values[i], 2000) << i;
  }
  EXPECT_EQ(run.values[2], kLatencyFailed);
  EXPECT_EQ(run.values[3], kLatencyFailed);
  // Three probes for each answering listener target.
  EXPECT_TRUE(testing::Eventually([&] { return listener.accepted() == 6; }));
}

TEST(Latency, NamesUnderInvalidFailWithoutAnyLookup) {
  // RFC 6761: such names never resolve, so nothing is asked of a name
  // server and no timeout is waited for.
  std::vector<ProbeTarget> targets;
  for (const char* name : {"node.invalid", "NODE.INVALID.", "invalid", "a.b.Invalid"})
    targets.push_back({name, 1723});
  const size_t threads = testing::ThreadCount();
  Measured run(targets, {.timeout = std::chrono::hours(1)});
  EXPECT_TRUE(run.finished);
  for (size_t i = 0; i < targets.size(); ++i) EXPECT_EQ(run.values[i], kLatencyFailed) << i;
  EXPECT_EQ(testing::ThreadCount(), threads);  // a run through every name joins its lookup threads
}

TEST(Latency, ASilentListenerFailsAfterTheTimeoutAndIsNotProbedAgain) {
  ProbeListener silent(ProbeListener::Silent);
  ProbeListener answering(ProbeListener::Accepting);
  ASSERT_TRUE(silent.ok() && answering.ok());
  const Clock::time_point start = Clock::now();
  Measured run({{"127.0.0.1", silent.port()}, {"127.0.0.1", answering.port()}},
               {.timeout = std::chrono::milliseconds(1000)});
  EXPECT_TRUE(run.finished);
  EXPECT_EQ(run.values[0], kLatencyFailed);
  EXPECT_GE(run.values[1], 1);
  // One probe of a second, not three.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
}

TEST(Latency, AStopEndsTheRunAtOnceWithoutResults) {
  ProbeListener silent(ProbeListener::Silent);
  ASSERT_TRUE(silent.ok());
  std::stop_source stop;
  std::vector<ProbeTarget> targets(20, {"127.0.0.1", silent.port()});
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  Measured run(targets, {.timeout = std::chrono::hours(1)}, stop.get_token());
  stopper.join();
  EXPECT_FALSE(run.finished);
  EXPECT_EQ(run.reports, 0u);
}

// Inside InOwnNetwork: loopback up, and /etc/resolv.conf naming only
// 127.0.0.1, which waits long before it gives up on a silent server.
bool OwnResolver(testing::Findings& found) {
  found.Expect(testing::Ip({"link", "set", "lo", "up"}) == 0, "loopback up");
  std::string failure;
  found.Expect(testing::UseResolverConfiguration(
                   "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n", failure),
               failure);
  return found.lines().empty();
}

TEST(Latency, AStopEndsALookupThatTheNameServerLeavesUnansweredAndLeavesNoThread) {
  testing::InOwnNetwork([](testing::Findings& found) {
    if (!OwnResolver(found)) return;
    testing::NameServer silent(testing::NameServer::Silent, "127.0.0.1");
    found.Expect(silent.ok(), "a name server on 127.0.0.1:53");
    const size_t threads = testing::ThreadCount();
    std::stop_source stop;
    bool asked = false;
    std::thread stopper([&] {
      asked = silent.QuestionArrives(20s);  // the window closes while the lookup waits
      stop.request_stop();
    });
    // Were the run to wait for the name server's silence, it would end with
    // a failure for the name minutes later.
    Measured run({{"node.dudivizo.test", 1723}}, {.timeout = std::chrono::hours(1)},
                 stop.get_token());
    stopper.join();
    found.Expect(asked, "the name server was asked");
    found.Expect(!run.finished, "the run was stopped");
    found.Expect(run.reports == 0, std::to_string(run.reports) + " results after the stop");
    found.Expect(testing::ThreadCount() == threads,
                 std::to_string(testing::ThreadCount() - threads) + " threads left");
  });
}

TEST(Latency, NamesResolveThroughTheSystemsResolverConfiguration) {
  testing::InOwnNetwork([](testing::Findings& found) {
    if (!OwnResolver(found)) return;
    std::map<std::string, std::string> names;
    for (int n = 0; n < 300; ++n) names["n" + std::to_string(n) + ".dudivizo.test"] = "127.0.0.1";
    testing::NameServer server(testing::NameServer::Answering, "127.0.0.1", names);
    ProbeListener listener(ProbeListener::Accepting);
    found.Expect(server.ok() && listener.ok(), "name server and listener");
    std::vector<ProbeTarget> targets;
    for (const auto& [name, address] : names) targets.push_back({name, listener.port()});
    // Numbers as the C library reads them need no name server; a name it
    // does not know fails.
    for (const char* other :
         {"127.0.0.1", "0x7f.0.0.1", "N7.Dudivizo.Test.", "missing.dudivizo.test"})
      targets.push_back({other, listener.port()});
    Measured run(targets);
    found.Expect(run.finished, "the run ended");
    for (size_t i = 0; i + 1 < targets.size(); ++i)
      found.Expect(run.values[i] >= 1, targets[i].host + ": " + std::to_string(run.values[i]));
    found.Expect(run.values[targets.size() - 1] == kLatencyFailed, "an unknown name fails");
    found.Expect(server.answered() >= names.size(), std::to_string(server.answered()) + " answers");
  });
}

TEST(Latency, AProcessThatMayStartNoThreadMeasuresAsAnyOther) {
  // A user no account and no other test has: its count of threads is this
  // child's alone. Root ignores the thread limit, that user does not.
  constexpr uid_t kLoneUser = 4'000'111;
  testing::InOwnNetwork([](testing::Findings& found) {
    found.Expect(testing::Ip({"link", "set", "lo", "up"}) == 0, "loopback up");
    const uint16_t closed = testing::ClosedPort();
    const rlimit one{1, 1};
    found.Expect(::setresgid(kLoneUser, kLoneUser, kLoneUser) == 0 &&
                     ::setresuid(kLoneUser, kLoneUser, kLoneUser) == 0 &&
                     ::setrlimit(RLIMIT_NPROC, &one) == 0,
                 "an ordinary user limited to one thread");
    try {
      std::thread([] {}).join();
      found.Expect(false, "a thread started despite the limit");
    } catch (const std::system_error&) {
    }
    try {
      Measured run({{"127.0.0.1", closed}, {"localhost", closed}});
      found.Expect(run.finished, "the run ended");
      for (size_t i : {0u, 1u})
        found.Expect(run.values[i] >= 1,
                     "target " + std::to_string(i) + ": " + std::to_string(run.values[i]));
    } catch (const std::exception& e) {
      found.Expect(false, std::string("the run threw: ") + e.what());
    }
  });
}

TEST(Latency, AProbeRefusedADescriptorWaitsForOne) {
  testing::DescriptorLimit room(4096);  // the listeners lie above what the run may use
  testing::QueueingListeners listeners(200, 1024);
  if (!room.ok() || !listeners.ok()) GTEST_SKIP() << "cannot open 200 listeners above 1024";
  std::vector<ProbeTarget> targets;
  for (size_t n = 0; n < 200; ++n)
    targets.push_back({testing::QueueingListeners::Address(n), listeners.port()});
  // With the first result every descriptor still free is taken for a while,
  // as another part of the program might take them. The thread that gives
  // them back is started before: nothing else may need one meanwhile.
  std::vector<int> taken;
  std::promise<void> takenAll;
  std::thread giver([&taken, done = takenAll.get_future()] {
    done.wait();
    std::this_thread::sleep_for(100ms);
    for (int fd : taken) ::close(fd);
  });
  std::map<size_t, int32_t> values;
  bool finished = false;
  {
    testing::DescriptorLimit few(64);
    EXPECT_TRUE(few.ok());
    if (few.ok()) {
      finished = MeasureLatencies(targets, {}, {}, [&](size_t i, int32_t v) {
        values[i] = v;
        if (values.size() != 1) return;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
        takenAll.set_value();
      });
    }
  }
  if (values.empty()) takenAll.set_value();
  giver.join();
  EXPECT_FALSE(taken.empty());
  EXPECT_TRUE(finished);
  EXPECT_EQ(values.size(), targets.size());
  size_t failed = 0;
  for (const auto& [i, v] : values) failed += v < 1 ? 1 : 0;
  EXPECT_EQ(failed, 0u) << "of " << values.size();
}

TEST(Latency, PacketsDroppedInAPeerNamespaceFailAfterTwoSeconds) {
  testing::InOwnNetwork([](testing::Findings& found) {
    testing::SilentPeer peer;
    found.Expect(peer.ok(), peer.failure);
    if (!peer.ok()) return;
    ProbeListener local(ProbeListener::Accepting, "10.98.0.1");
    found.Expect(local.ok(), "listener on this side of the pair");
    std::vector<ProbeTarget> targets;
    for (size_t n = 0; n < 300; ++n) targets.push_back({testing::SilentPeer::Address(n), 1723});
    targets.push_back({"10.98.0.1", local.port()});
    const Clock::time_point start = Clock::now();
    Measured run(targets);
    const auto took = Clock::now() - start;
    found.Expect(run.finished, "the run ended");
    size_t failed = 0;
    for (size_t n = 0; n < 300; ++n) failed += run.values[n] == kLatencyFailed ? 1 : 0;
    found.Expect(failed == 300, std::to_string(failed) + " of 300 dropped targets failed");
    found.Expect(run.values[300] >= 1, "the local listener answered");
    found.Expect(took >= std::chrono::seconds(2), "failures come after the two seconds");
  });
}

}  // namespace
}  // namespace dudivizo::catalogue
