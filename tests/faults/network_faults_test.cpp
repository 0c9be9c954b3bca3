// The real program against a demo service that misbehaves, for each of its
// three requests: the sign-in, the node list download and the address
// lookup once a link is up. Every copy runs at once, each against a service
// of its own, so the case that waits out a 15-second time-out sets the
// test's length.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>

#include "catalogue/node_files.h"
#include "faults/faulty_answers.h"
#include "faults/program.h"
#include "platform/gbk.h"
#include "platform/text.h"

namespace dudivizo::faults {
namespace {

using Clock = std::chrono::steady_clock;
using testing::Eventually;

// The sign-in's and the download's time-out; the address lookup's is 2 s.
constexpr auto kRequestTimeout = std::chrono::seconds(15);

// The node of the state file the program dials, and what the list file
// holds before the run: a node the service does not list.
const demo::DemoNode kNode = demo::StandardCatalogue()[4];

std::string PreviousNodeList() {
  catalogue::NodeCatalogue previous;
  catalogue::Node node;
  node.province = "测试省";
  node.city = "测试市";
  node.domain = "old.vpn.test";
  node.YanChi = 42;
  node.ShouCang = 1;
  previous.groups.push_back({node.province, {node}});
  return catalogue::NodeListText(previous.groups);
}

// One copy of the program with a faulty service.
struct Copy {
  explicit Copy(const Desktop& desktop) {
    EXPECT_TRUE(service.Start());
    service.SetNodes(FewNodes());
    LayOut(dir, service, kNode);
    dir.Write(std::string(kDataFolder) + "demo_JieDianLieBiao.BIN",
              platform::Utf8ToGbk(PreviousNodeList()));
    pid = testing::Spawn({dir.File("dudivizo")}, ProgramEnvironment(dir, desktop));
  }
  ~Copy() {
    if (testing::Running(pid)) testing::Terminate(pid);
  }
  // SIGTERM ends the program at once, as a confirmed exit does.
  int End() {
    ::kill(pid, SIGTERM);
    return testing::WaitForExit(pid, std::chrono::seconds(5));
  }
  std::string NodeListFile() const {
    return dir.Read(std::string(kDataFolder) + "demo_JieDianLieBiao.BIN");
  }

  demo::DemoService service;
  testing::TempDir dir;
  pid_t pid = 0;
  Clock::time_point start = Clock::now();
};

std::string NodeLocation() {
  return platform::ReplaceAll(platform::ReplaceAll(demo::LocationOf(kNode), "中国-", ""), "-", "");
}

TEST(NetworkFaults, EachRequestGivesItsTextsAndTheProgramEndsAtOnce) {
  Desktop desktop;
  ASSERT_EQ(desktop.Problem(), "");
  // Per fault one copy whose sign-in fails, one whose sign-in works and
  // whose download and address lookup fail.
  std::vector<std::unique_ptr<Copy>> signIns, links;
  for (const Fault& f : kFaults) {
    signIns.push_back(std::make_unique<Copy>(desktop));
    signIns.back()->service.SetBehaviour(demo::Endpoint::SignIn, f.signIn);
    links.push_back(std::make_unique<Copy>(desktop));
    links.back()->service.SetBehaviour(demo::Endpoint::NodeList, f.nodeList);
    links.back()->service.SetBehaviour(demo::Endpoint::IpInfo, f.ipInfo);
  }
  // The links first: their time-out runs out while the link is dialled.
  for (size_t i = 0; i < std::size(kFaults); ++i) {
    const Fault& f = kFaults[i];
    SCOPED_TRACE(f.name);
    Copy& link = *links[i];
    ASSERT_GT(link.pid, 0);
    // A download that waits out its time-out ends while the link is up;
    // the others end before the dial, whose texts would follow theirs.
    if (!f.waitsOutTimeout) {
      EXPECT_TRUE(desktop.Shows(link.pid, kExpiry, f.downloadText));
    }
    ASSERT_TRUE(desktop.Press(link.pid, kExpiry, "连  接"));
    if (f.addressText == nullptr) {
      EXPECT_TRUE(desktop.Shows(link.pid, kExpiry, "当前IP：" + kNode.address));
      EXPECT_TRUE(desktop.Shows(link.pid, kExpiry, "归属地：" + NodeLocation()));
    } else {
      EXPECT_TRUE(desktop.Shows(link.pid, kExpiry, f.addressText));
      EXPECT_TRUE(desktop.Shows(link.pid, kExpiry, f.locationText));
    }
    if (f.addressText == kLookingUp) {
      // Three attempts, then the texts stay.
      EXPECT_TRUE(
          Eventually([&] { return link.service.RequestCount(demo::Endpoint::IpInfo) >= 3; }));
    }
    if (f.waitsOutTimeout) {
      EXPECT_TRUE(desktop.Shows(link.pid, kExpiry, f.downloadText));
      EXPECT_GE(Clock::now() - link.start, kRequestTimeout);
    }
    EXPECT_EQ(link.End(), 0);
    if (f.addressText == kLookingUp) {
      EXPECT_EQ(link.service.RequestCount(demo::Endpoint::IpInfo), 3);
    }
    // A download that failed left the catalogue, and so the file, as it was.
    if (f.nodeList.delayMs == 0) {
      EXPECT_EQ(link.NodeListFile(), platform::Utf8ToGbk(PreviousNodeList()));
    }
  }
  for (size_t i = 0; i < std::size(kFaults); ++i) {
    const Fault& f = kFaults[i];
    SCOPED_TRACE(f.name);
    Copy& in = *signIns[i];
    ASSERT_GT(in.pid, 0);
    if (f.signInText == nullptr) {
      EXPECT_TRUE(desktop.Shows(in.pid, kExpiry, "demo"));
    } else {
      // The button is back, with the reason under it.
      EXPECT_TRUE(desktop.Shows(in.pid, "登录", f.signInText));
      if (f.waitsOutTimeout) {
        EXPECT_GE(Clock::now() - in.start, kRequestTimeout);
      }
    }
    EXPECT_EQ(in.End(), 0);
  }
}

}  // namespace
}  // namespace dudivizo::faults
