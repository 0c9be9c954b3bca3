// The demo dialing library as the program meets it: a copy of vpn.so in a
// folder of its own beside a service.ini naming the in-process demo
// service, loaded with dlopen and driven through its three exports only.
// Each copy is a separate file, so each load is a fresh instance.

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "demo_service.h"
#include "platform/text.h"
#include "support/process.h"
#include "support/status_recorder.h"
#include "support/temp_dir.h"

namespace dudivizo::vpnsim {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

using DialFunction = int (*)(const char*, const char*, const char*, const char*, const char*,
                             const char*, int, int, int, int, const char*, const char*,
                             int (*)(const char*, int));
using HangUpFunction = int (*)();
using AddressFunction = const char* (*)();

// Upper bound for the recorder's waits; each WaitFor or WaitForCode that runs out reports false
// and the ASSERT around it ends the test.
constexpr auto kDeadline = std::chrono::seconds(5);

using Report = testing::StatusRecorder::Report;

// The status callback is a plain function pointer that carries no context, so every report from
// every loaded copy lands in this one global recorder.
testing::StatusRecorder g_recorder(kDeadline);

// Passed as the last argument of each dial; it records the message and code and always answers 0.
int OnStatus(const char* message, int code) {
  g_recorder.Add(message, code);
  return 0;
}

// Each SimCopy loads its own file path, so a line of /proc/self/maps naming that path means this
// copy is still mapped into the process.
bool Mapped(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find(path) != std::string::npos) return true;
  }
  return false;
}

// status stays 0 when nothing could be parsed, for example when the connection failed or the reply
// was not HTTP/1.1.
struct HttpAnswer {
  int status = 0;
  std::string body;
};

// One GET over loopback, read until the service closes the connection.
HttpAnswer Get(uint16_t port, const std::string& target) {
  HttpAnswer answer;
  // The five-second receive timeout keeps a service that never answers from blocking the test in
  // recv.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // "Connection: close" makes the service end the connection after one reply, so reading until
  // recv returns 0 yields the whole answer without parsing Content-Length.
  std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::string raw;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
      raw.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  // The body starts after the first blank line, which is four bytes long.
  size_t bodyStart = raw.find("\r\n\r\n");
  if (raw.starts_with("HTTP/1.1 ") && bodyStart != std::string::npos) {
    // For "HTTP/1.1 200 OK" the nine-byte prefix is followed by "200", so the three characters
    // from offset 9 are the status code.
    answer.status = std::stoi(raw.substr(9, 3));
    answer.body = raw.substr(bodyStart + 4);
  }
  return answer;
}

// The fragment the ipinfo page must contain for a given address and location; tests search the
// body for it rather than comparing the whole body.
std::string IpInfoAnswer(const std::string& address, const std::string& location) {
  return "<ip>" + address + "</ip></p><p>归属地：<pos>" + location + "</pos>";
}

const demo::DemoNode& NodeNamed(const std::vector<demo::DemoNode>& nodes,
                                const std::string& domain) {
  for (const demo::DemoNode& node : nodes) {
    if (node.domain == domain) return node;
  }
  // On no match the test is marked failed but still gets the first node, so the returned reference
  // stays usable and the test goes on.
  ADD_FAILURE() << "no node " << domain;
  return nodes.front();
}

// A private copy of vpn.so, loaded while this object lives.
class SimCopy {
 public:
  explicit SimCopy(const demo::DemoService& service) : SimCopy(service.Host()) {}
  // Each object gets its own temporary folder, so its service.ini, control file, log and copy of
  // vpn.so never mix with those of another copy.
  explicit SimCopy(const std::string& serviceHost) {
    // Written as the program writes it: CR LF, key names in any letter case.
    dir_.Write("service.ini", "[Service]\r\nHOST=" + serviceHost + "\r\n");
    // The copy must exist before dlopen; because its path differs from every other copy's, dlopen
    // loads a fresh instance rather than reusing an open handle.
    std::filesystem::copy_file(DUDIVIZO_VPN_SIM, path());
    handle_ = ::dlopen(path().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      ADD_FAILURE() << ::dlerror();
      return;
    }
    dial_ = reinterpret_cast<DialFunction>(::dlsym(handle_, "VPN_连接"));
    hangUp_ = reinterpret_cast<HangUpFunction>(::dlsym(handle_, "VPN_断开"));
    address_ = reinterpret_cast<AddressFunction>(::dlsym(handle_, "VPN_IP"));
    if (dial_ == nullptr || hangUp_ == nullptr || address_ == nullptr)
      ADD_FAILURE() << "an export is missing";
    // The recorder is given this copy's address export; Unload sets it back to nullptr before
    // dlclose, so the recorder never keeps a pointer into an unmapped library.
    g_recorder.Reset(address_);
  }
  ~SimCopy() { Unload(); }

  // All three exports must have resolved; tests check this first, since calling through a null
  // pointer would crash the run.
  bool loaded() const { return dial_ != nullptr && hangUp_ != nullptr && address_ != nullptr; }
  std::string path() const { return dir_.File("vpn.so"); }
  // Writes the control file that the library reads on the dial that follows, so it must be written
  // before Dial is called.
  void Control(const std::string& ini) const { dir_.Write("vpn-sim.ini", ini); }
  std::string Log() const { return dir_.Read("vpn-sim.log"); }

  // The password defaults to seven characters, which is why the log checks expect "password=<7
  // chars>" in several tests.
  int Dial(const char* server, int protocol = 1, const char* password = "demo123",
           int (*status)(const char*, int) = &OnStatus) {
    return dial_("VPN", server, "demo", password, "", "", 1, protocol, 1, 0, workFile_.c_str(),
                 nullptr, status);
  }
  int HangUp() { return hangUp_(); }
  std::string Address() {
    const char* text = address_();
    return text != nullptr ? text : "(null)";
  }
  // Safe to call twice: the destructor calls it again after a test has already unloaded, and the
  // cleared handle makes that second call do nothing.
  void Unload() {
    g_recorder.Reset(nullptr);
    if (handle_ != nullptr) ::dlclose(handle_);
    handle_ = nullptr;
  }

 private:
  testing::TempDir dir_;
  // Built from dir_, so it relies on dir_ being declared, and therefore constructed, above it.
  const std::string workFile_ = dir_.File("ZSDURJGBGRUXBVKKXFWIICMCAQQLMXFXMZBSNTCAFU.BRG");
  void* handle_ = nullptr;
  DialFunction dial_ = nullptr;
  HangUpFunction hangUp_ = nullptr;
  AddressFunction address_ = nullptr;
};

class VpnSim : public ::testing::Test {
 protected:
  // Every test in this fixture needs the demo service; if it fails to start, no copy is created.
  void SetUp() override { ASSERT_TRUE(service_.Start()); }

  // The reports of a hang-up are out by the time it returns, and it leaves
  // no link and no tunnel behind.
  void ExpectHangUpEndsEverything(SimCopy& sim) {
    // Counting from the current report count lets this check run after any number of earlier
    // reports, and checks only the two a hang-up adds.
    size_t before = g_recorder.Reports().size();
    EXPECT_EQ(sim.HangUp(), 1);
    std::vector<Report> reports = g_recorder.Reports();
    EXPECT_EQ(testing::StatusCodes(reports, before), (std::vector<int>{5, 3}));
    // Messages are compared only when exactly two reports arrived, so a wrong count fails once and
    // never indexes past the end.
    if (reports.size() == before + 2) {
      EXPECT_EQ(reports[before].message, "正在断开..");
      EXPECT_EQ(reports[before + 1].message, "已断开");
    }
    EXPECT_EQ(sim.Address(), "");
    EXPECT_EQ(service_.TunnelNode(), "");
  }

  demo::DemoService service_;
  const std::vector<demo::DemoNode> nodes_ = demo::StandardCatalogue();
  // A reference into nodes_, which is only valid because nodes_ is declared above it and is
  // therefore constructed first.
  const demo::DemoNode& shenzhen_ = NodeNamed(nodes_, "127.0.1.184");
};

TEST_F(VpnSim, DialReportsProgressThenUpAndTheServiceSeesTheNode) {
  SimCopy sim(service_);
  ASSERT_TRUE(sim.loaded());
  const Clock::time_point start = Clock::now();
  // The password 密码abc12 is two Chinese characters plus five ASCII ones, seven characters in all
  // although its UTF-8 form is eleven bytes; the log check further down expects "<7 chars>".
  ASSERT_NE(sim.Dial(shenzhen_.domain.c_str(), 1, "密码abc12"), 0);
  ASSERT_TRUE(g_recorder.WaitForCode(0));

  std::vector<Report> reports = g_recorder.Reports();
  ASSERT_EQ(testing::StatusCodes(reports), (std::vector<int>{1, 3, 1, 0}));
  EXPECT_EQ(reports[0].message, "正在连接 " + shenzhen_.domain + "..");
  EXPECT_EQ(reports[1].message, "24");
  EXPECT_EQ(reports[2].message, "正在验证用户名和密码..");
  EXPECT_EQ(reports[3].message, "已连接");
  // Without vpn-sim.ini the link takes its default time.
  EXPECT_GE(reports[3].at - start, milliseconds(3000));
  EXPECT_LT(reports[3].at - start, milliseconds(4500));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(reports[i].address, "") << i;
  EXPECT_TRUE(std::regex_match(reports[3].address, std::regex(R"(10\.8\.0\.\d{1,3})")))
      << reports[3].address;
  EXPECT_EQ(sim.Address(), reports[3].address);

  // The service learnt of the node before the link was reported up.
  EXPECT_EQ(service_.TunnelNode(), shenzhen_.domain);
  HttpAnswer info = Get(service_.port(), "/ipinfohtml/");
  EXPECT_EQ(info.status, 200);
  EXPECT_NE(info.body.find(IpInfoAnswer(shenzhen_.address, "中国-广东-深圳")), std::string::npos)
      << info.body;

  ExpectHangUpEndsEverything(sim);
  // After the hang-up the page falls back to the service's own address and location.
  info = Get(service_.port(), "/ipinfohtml/");
  EXPECT_NE(info.body.find(IpInfoAnswer("127.0.0.1", "中国-北京-北京")), std::string::npos)
      << info.body;

  // The log: every call and every report, one time-stamped line each; the
  // password only by its length in characters.
  std::string log = sim.Log();
  // The raw password must never appear in the log.
  EXPECT_EQ(log.find("密码abc12"), std::string::npos);
  std::istringstream lines(log);
  const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (.*))");
  std::vector<std::string> calls;
  std::set<std::string> addressLines;
  // Every line must carry a timestamp with milliseconds; lines from VPN_IP go into a set, because
  // how often it is called varies and only the values it returned matter.
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, stamp)) << line;
    if (m[1].str().starts_with("VPN_IP() -> ")) {
      addressLines.insert(m[1]);
    } else {
      calls.push_back(m[1]);
    }
  }
  // One dial, four reports, one hang-up and its two reports: eight lines.
  ASSERT_EQ(calls.size(), 8u) << log;
  EXPECT_TRUE(std::regex_match(
      calls[0], std::regex("VPN_连接\\(entry=\"VPN\", server=\"127\\.0\\.1\\.184\", "
                           "user=\"demo\", password=<7 chars>, a5=\"\", a6=\"\", a7=1, protocol=1, "
                           "a9=1, a10=0, workFile=\"/.*/"
                           "ZSDURJGBGRUXBVKKXFWIICMCAQQLMXFXMZBSNTCAFU\\.BRG\", a12=\\(null\\), "
                           "status=0x[0-9a-f]+\\) -> 1")))
      << calls[0];
  const std::vector<std::string> rest = {
      "status 1 \"正在连接 127.0.1.184..\"",
      "status 3 \"24\"",
      "status 1 \"正在验证用户名和密码..\"",
      "status 0 \"已连接\"",
      "VPN_断开() -> 1",
      "status 5 \"正在断开..\"",
      "status 3 \"已断开\"",
  };
  // Order matters here: each report is logged in sequence between the call that caused it and the
  // next call.
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 1, calls.end()), rest);
  EXPECT_EQ(addressLines, (std::set<std::string>{"VPN_IP() -> \"\"",
                                                 "VPN_IP() -> \"" + reports[3].address + "\""}));
}

TEST_F(VpnSim, ControlFileShapesTheDial) {
  const struct {
    const char* name;
    const char* ini;
    // An empty list marks the refused case, which has no reports and no timing to check.
    std::vector<int> codes;   // empty: the dial is refused
    const char* lastMessage;  // of the last report
    milliseconds earliest;    // of the last report, after the dial
    milliseconds latest;
  } cases[] = {
      {"refused", "[sim]\r\nrefuse=1\r\n", {}, "", milliseconds(0), milliseconds(0)},
      {"failing",
       "[sim]\r\nconnect_ms=400\r\nfail_after_ms=300\r\nfail_message=错误 691: 拒绝访问\r\n",
       {1, 3, 1, 4},
       "错误 691: 拒绝访问",
       milliseconds(300),
       milliseconds(1200)},
      {"failing at once with the default message",
       "[sim]\nfail_after_ms=0\n",
       {4},
       "连接失败",
       milliseconds(0),
       milliseconds(1000)},
      {"dropping",
       "[sim]\r\nconnect_ms=100\r\ndrop_after_s=1\r\n",
       {1, 3, 1, 0, 2},
       "连接已断开",
       milliseconds(1100),
       milliseconds(2500)},
      {"garbage ignored",
       "\xEF\xBB\xBF; a hand-edited file\r\n[SIM]\r\n Connect_MS = 250 \r\nunknown=7\r\n"
       "drop_after_s=soon\r\nfail_after_ms=-5\r\nrefuse=yes\r\n[other]\r\nrefuse=1\r\n",
       {1, 3, 1, 0},
       "已连接",
       milliseconds(250),
       milliseconds(1200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so no dial or control file carries over from the case before.
    SimCopy sim(service_);
    ASSERT_TRUE(sim.loaded());
    sim.Control(c.ini);
    const Clock::time_point start = Clock::now();
    int result = sim.Dial(shenzhen_.domain.c_str());
    if (c.codes.empty()) {
      EXPECT_EQ(result, 0);
      // A refused dial still logs its call, with the return value 0.
      EXPECT_NE(sim.Log().find(") -> 0\n"), std::string::npos) << sim.Log();
      // A refused dial leaves no callback behind: a hang-up has no one to tell.
      EXPECT_EQ(sim.HangUp(), 1);
      EXPECT_TRUE(g_recorder.Reports().empty());
      continue;
    }
    ASSERT_NE(result, 0);
    // Waits for as many reports as the case expects, then checks their order, last message and
    // timing.
    ASSERT_TRUE(g_recorder.WaitFor(c.codes.size()));
    std::vector<Report> reports = g_recorder.Reports();
    EXPECT_EQ(testing::StatusCodes(reports), c.codes);
    const Report& last = reports.back();
    EXPECT_EQ(last.message, c.lastMessage);
    EXPECT_GE(last.at - start, c.earliest);
    EXPECT_LT(last.at - start, c.latest);
    // Only a link that ended up (code 0) has an address and a tunnel node; a failure or a drop
    // leaves both empty.
    bool up = last.code == 0;
    EXPECT_EQ(last.address.empty(), !up) << last.address;
    EXPECT_EQ(sim.Address(), last.address);
    EXPECT_EQ(service_.TunnelNode(), up ? shenzhen_.domain : "");
    ExpectHangUpEndsEverything(sim);
  }
}

TEST_F(VpnSim, RefusesWhatItCannotDial) {
  SimCopy sim(service_);
  ASSERT_TRUE(sim.loaded());
  // An empty server, a null server, and a null password together with a null callback are each
  // refused with 0, and none of them produces a report.
  EXPECT_EQ(sim.Dial(""), 0);
  EXPECT_EQ(sim.Dial(nullptr), 0);
  EXPECT_EQ(sim.Dial(shenzhen_.domain.c_str(), 1, nullptr, nullptr), 0);
  EXPECT_EQ(sim.HangUp(), 1);
  EXPECT_TRUE(g_recorder.Reports().empty());
  EXPECT_EQ(sim.Address(), "");
  // The log writes null arguments as (null) rather than skipping them, and still gives the length
  // of a password that is present.
  EXPECT_NE(sim.Log().find("server=(null), user=\"demo\", password=<7 chars>"), std::string::npos);
  EXPECT_NE(sim.Log().find("password=(null)"), std::string::npos);
  EXPECT_NE(sim.Log().find("status=(null)) -> 0"), std::string::npos);
}

TEST_F(VpnSim, NewDialReplacesTheRunningOneSilently) {
  SimCopy sim(service_);
  ASSERT_TRUE(sim.loaded());
  // Left running, the first dial would report its next steps at 200, 500
  // and 1000 ms, all before the second one is up.
  sim.Control("[sim]\r\nconnect_ms=1000\r\n");
  ASSERT_NE(sim.Dial(shenzhen_.domain.c_str()), 0);
  // The first dial is known to be running once its first report is in; the second dial then
  // replaces it.
  ASSERT_TRUE(g_recorder.WaitFor(1));

  // SSTP: the domain (written in capitals in the catalogue) with its port.
  const demo::DemoNode& capitals = nodes_[45];
  // Guards the premise of the case: this node's catalogue domain must contain capitals, or dialing
  // it in lower case would prove nothing.
  ASSERT_NE(capitals.domain, platform::AsciiLower(capitals.domain));
  const std::string sstp = platform::AsciiLower(capitals.domain) + ":4433";
  sim.Control("[sim]\r\nconnect_ms=1500\r\n");
  ASSERT_NE(sim.Dial(sstp.c_str(), 5), 0);
  ASSERT_TRUE(g_recorder.WaitForCode(0));
  std::vector<Report> reports = g_recorder.Reports();
  // One report from the first dial, then the full sequence of the second; the first dial's later
  // steps never arrive.
  EXPECT_EQ(testing::StatusCodes(reports), (std::vector<int>{1, 1, 3, 1, 0}));
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports[0].message, "正在连接 " + shenzhen_.domain + "..");
  EXPECT_EQ(reports[1].message, "正在连接 " + sstp + "..");
  // The service knows the node by its catalogue spelling, capitals included, even though the dial
  // used lower case and a port.
  EXPECT_EQ(service_.TunnelNode(), capitals.domain);
  HttpAnswer info = Get(service_.port(), "/ipinfohtml/");
  EXPECT_NE(info.body.find(IpInfoAnswer(capitals.address, demo::LocationOf(capitals))),
            std::string::npos)
      << info.body;
  ExpectHangUpEndsEverything(sim);
}

// An IP-changing service: each new link through a node shows the next of
// its exit addresses, the node's own first, round and round.
TEST_F(VpnSim, EachDialOfANodeShowsItsNextExitAddress) {
  SimCopy sim(service_);
  ASSERT_TRUE(sim.loaded());
  sim.Control("[sim]\r\nconnect_ms=0\r\n");
  std::set<std::string> seen;
  // The loop runs kExitAddresses + 1 times; the last dial wraps around to exit address 0.
  for (unsigned dial = 0; dial <= demo::kExitAddresses; ++dial) {
    // Only reports after this point count, so an earlier dial's "up" report cannot satisfy the
    // wait.
    const size_t from = g_recorder.Count();
    ASSERT_NE(sim.Dial(shenzhen_.domain.c_str()), 0);
    ASSERT_TRUE(g_recorder.WaitForCode(0, from));
    const std::string shown = demo::ExitAddress(shenzhen_, dial);
    const HttpAnswer info = Get(service_.port(), "/ipinfohtml/");
    EXPECT_NE(info.body.find(IpInfoAnswer(shown, "中国-广东-深圳")), std::string::npos)
        << dial << ": " << info.body;
    // The wrapped last address repeats the first on purpose, so it is left out of the uniqueness
    // check.
    if (dial < demo::kExitAddresses) {
      EXPECT_TRUE(seen.insert(shown).second) << shown << " twice";
    }
    EXPECT_EQ(sim.HangUp(), 1);
  }
  EXPECT_EQ(demo::ExitAddress(shenzhen_, 0), shenzhen_.address);
  EXPECT_EQ(demo::ExitAddress(shenzhen_, demo::kExitAddresses), shenzhen_.address);
  for (const std::string& address : seen) {
    int a, b, c, d;
    char tail;
    // A match of exactly four items means nothing trails the last octet; any extra character would
    // be read by %c and give 5.
    ASSERT_EQ(std::sscanf(address.c_str(), "%d.%d.%d.%d%c", &a, &b, &c, &d, &tail), 4) << address;
    EXPECT_TRUE(d >= 1 && d <= 254) << address;
  }
}

// hangup_ms: the hang-up blocks its caller that long, between its two
// reports, the address already empty at the first.
TEST_F(VpnSim, ASlowHangUpReportsWhileItBlocks) {
  SimCopy sim(service_);
  ASSERT_TRUE(sim.loaded());
  sim.Control("[sim]\r\nconnect_ms=100\r\nhangup_ms=600\r\n");
  ASSERT_NE(sim.Dial(shenzhen_.domain.c_str()), 0);
  ASSERT_TRUE(g_recorder.WaitForCode(0));
  const size_t before = g_recorder.Count();
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(sim.HangUp(), 1);
  const Clock::time_point end = Clock::now();
  // The hang-up blocks its caller for the whole hangup_ms.
  EXPECT_GE(end - start, milliseconds(600));
  std::vector<Report> reports = g_recorder.Reports();
  ASSERT_EQ(testing::StatusCodes(reports, before), (std::vector<int>{5, 3}));
  EXPECT_EQ(reports[before].address, "");
  // The first report comes right away, well before the 600 ms block ends; the second comes only
  // when the block ends.
  EXPECT_LT(reports[before].at - start, milliseconds(300));
  EXPECT_GE(reports[before + 1].at - start, milliseconds(600));
  EXPECT_EQ(service_.TunnelNode(), "");
}

TEST_F(VpnSim, UnloadingWithALinkUpStopsTheLibrary) {
  SimCopy sim(service_);
  ASSERT_TRUE(sim.loaded());
  // drop_after_s=1 keeps work pending in the library after the link is up, so unloading happens
  // while its thread still has steps left.
  sim.Control("[sim]\r\nconnect_ms=0\r\ndrop_after_s=1\r\n");
  ASSERT_NE(sim.Dial(shenzhen_.domain.c_str()), 0);
  ASSERT_TRUE(g_recorder.WaitForCode(0));
  ASSERT_TRUE(Mapped(sim.path()));
  sim.Unload();
  // Unmapped means its static state was destroyed, which joins its thread.
  EXPECT_FALSE(Mapped(sim.path()));
}

// A loopback port that refuses connections, or accepts them (into the
// backlog) and never answers.
class DeadService {
 public:
  explicit DeadService(bool listening) {
    // Bound to port 0, since the address struct is zeroed, so the kernel picks a free loopback
    // port, which getsockname then reads back.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // A socket that listens but never accepts completes connections into the backlog of 8 and
    // never replies; closing it instead leaves the port unbound, so connections are refused.
    if (listening) {
      ::listen(fd_, 8);
    } else {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~DeadService() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(VpnSimWithoutService, TheLinkComesUpAndDownAnyway) {
  for (bool listening : {false, true}) {
    SCOPED_TRACE(listening ? "silent service" : "no service");
    DeadService dead(listening);
    SimCopy sim(dead.Host());
    ASSERT_TRUE(sim.loaded());
    sim.Control("[sim]\r\nconnect_ms=100\r\n");
    Clock::time_point start = Clock::now();
    // The dial goes against a service that is missing or silent, and the link must still come up.
    ASSERT_NE(sim.Dial("127.0.1.184"), 0);
    ASSERT_TRUE(g_recorder.WaitForCode(0));
    // The notice gives up after a second.
    EXPECT_LT(g_recorder.Reports().back().at - start, milliseconds(1600));
    EXPECT_NE(sim.Address(), "");
    start = Clock::now();
    EXPECT_EQ(sim.HangUp(), 1);
    // The hang-up must not wait a full network timeout on the dead service either.
    EXPECT_LT(Clock::now() - start, milliseconds(1500));
    EXPECT_EQ(testing::StatusCodes(g_recorder.Reports()), (std::vector<int>{1, 3, 1, 0, 5, 3}));
  }
}

// An idle library keeps no thread: the one that plays a dial's reports
// ends when they are out, at the drop it was told to make, or at a hang-up
// however far off its next step was; the next dial starts one again.
TEST(VpnSimWithoutService, AnIdleLibraryKeepsNoThread) {
  // /proc/self/task holds one entry per thread of this process, so counting entries counts live
  // threads.
  auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                         std::filesystem::directory_iterator());
  };
  DeadService dead(false);
  SimCopy sim(dead.Host());
  ASSERT_TRUE(sim.loaded());
  // Counted after loading and before any dial, so a thread the library creates at load time is
  // part of the baseline.
  const auto before = threads();
  struct Case {
    const char* control;
    int lastCode;  // the report after which nothing is left to play
    bool hangUp;
  };
  for (const Case& c :
       {Case{"connect_ms=0", 0, false}, Case{"connect_ms=0\r\ndrop_after_s=1", 2, false},
        Case{"connect_ms=0\r\ndrop_after_s=3600", 0, true}}) {
    SCOPED_TRACE(c.control);
    const size_t from = g_recorder.Reports().size();
    sim.Control(std::string("[sim]\r\n") + c.control + "\r\n");
    ASSERT_NE(sim.Dial("gd-sz-dx1.vpn.dudivizo.test"), 0);
    ASSERT_TRUE(g_recorder.WaitForCode(c.lastCode, from));
    if (c.hangUp) {
      EXPECT_EQ(sim.HangUp(), 1);
    }
    // Polls, because the thread may still be exiting just after its last report.
    EXPECT_TRUE(testing::Eventually([&] { return threads() == before; }, std::chrono::seconds(5)));
  }
}

TEST(DemoTunnel, IpInfoAnswersThroughTheTunnelNode) {
  demo::DemoService service;
  ASSERT_TRUE(service.Start());
  // The address and location that ipinfo shows when no tunnel node is set.
  service.SetPublicAddress("203.0.113.9", "中国-上海-上海");
  const std::vector<demo::DemoNode> nodes = demo::StandardCatalogue();
  const demo::DemoNode& shenzhen = NodeNamed(nodes, "127.0.1.184");
  const demo::DemoNode& capitals = nodes[45];
  const struct {
    std::string server;  // as sent, percent-encoded
    int status;
    const demo::DemoNode* node;  // nullptr: no tunnel
  } cases[] = {
      {"127.0.1.184", 200, &shenzhen},
      {"", 200, nullptr},
      {"127.0.1.184%3A4433", 200, &shenzhen},
      {platform::AsciiLower(capitals.domain), 200, &capitals},
      {"unknown.example", 404, nullptr},
      {"127.0.1.184:notaport", 404, nullptr},
  };
  // The post-increment gives the index of this link's exit address; the Shenzhen node is linked
  // twice, so it shows exit addresses 0 and then 1.
  std::map<const demo::DemoNode*, unsigned> links;  // each new link: the node's next exit address
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    EXPECT_EQ(Get(service.port(), "/demo/tunnel?server=" + c.server).status, c.status);
    EXPECT_EQ(service.TunnelNode(), c.node != nullptr ? c.node->domain : "");
    HttpAnswer info = Get(service.port(), "/ipinfohtml/");
    std::string expected =
        c.node != nullptr
            ? IpInfoAnswer(demo::ExitAddress(*c.node, links[c.node]++), demo::LocationOf(*c.node))
            : IpInfoAnswer("203.0.113.9", "中国-上海-上海");
    EXPECT_NE(info.body.find(expected), std::string::npos) << info.body;
  }
  // One ipinfo request per case, six in all; the tunnel requests are counted under another
  // endpoint.
  EXPECT_EQ(service.RequestCount(demo::Endpoint::IpInfo), 6);
}

TEST(DemoTunnel, EveryNodeHasAPublicAddressOfItsOwn) {
  // Checks both the fixed catalogue and a generated one of 100,000 nodes.
  for (const auto& catalogue : {demo::StandardCatalogue(), demo::GeneratedCatalogue(100'000)}) {
    std::set<std::string> seen;
    for (const demo::DemoNode& node : catalogue) {
      int a, b, c, d;
      char tail;
      ASSERT_EQ(std::sscanf(node.address.c_str(), "%d.%d.%d.%d%c", &a, &b, &c, &d, &tail), 4)
          << node.address;
      for (int octet : {a, b, c, d}) ASSERT_TRUE(octet >= 1 && octet <= 254) << node.address;
      // Not private, loopback, shared, link-local, multicast or reserved.
      bool special = a == 10 || a == 127 || a >= 224 || (a == 172 && b >= 16 && b <= 31) ||
                     (a == 192 && b == 168) || (a == 100 && b >= 64 && b <= 127) ||
                     (a == 169 && b == 254);
      EXPECT_FALSE(special) << node.address;
      // Addresses must be unique within each catalogue; seen restarts for the next one.
      EXPECT_TRUE(seen.insert(node.address).second) << node.address << " twice";
    }
  }
}

}  // namespace
}  // namespace dudivizo::vpnsim
