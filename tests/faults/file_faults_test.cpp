// The real program with a data folder it cannot write: read-only, full (a
// small tmpfs filled up) or deleted while the program runs. Each copy runs
// in a mount namespace of its own (unshare -m), so this machine's mounts
// are never touched; a shell there prepares the folder, starts the
// program and, once it has ended, copies the folder out for the test.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "catalogue/current_state.h"
#include "catalogue/node_files.h"
#include "faults/program.h"
#include "platform/gbk.h"
#include "platform/profile.h"

namespace dudivizo::faults {
namespace {

using testing::Eventually;

struct FolderFault {
  const char* name;
  // Shell commands run before the program starts, in its mount namespace;
  // $D is the data folder, holding the previous files.
  const char* prepare;
  bool deleteWhileRunning;
  bool filesKept;  // the previous files are left byte for byte
};

const FolderFault kFolderFaults[] = {
    // The control: the same steps write every file anew.
    {"writable", "", false, false},
    {"read-only", R"(mount --bind "$D" "$D" && mount -o remount,bind,ro "$D")", false, true},
    {"full",
     R"(cp -a "$D" "$D.saved" && mount -t tmpfs -o size=512k tmpfs "$D" && )"
     R"(cp -a "$D.saved/." "$D/" && { cat /dev/zero > "$D/filler" 2>/dev/null; true; })",
     false, true},
    {"deleted while running", "", true, false},
};

const demo::DemoNode kNode = demo::StandardCatalogue()[4];

// The previous files: each differs from what the program would write, so
// any write shows.
const std::string kNodeList = platform::Utf8ToGbk(
    R"({"msg":"成功","code":200,"data":[{"province":"测试省","city":"测试市","domain":"old.vpn.test",)"
    R"("isp":"电信","url":"","update_time":"1","status":"0","YanChi":"42","ShouCang":"1"}]})");
const std::string kSettings = platform::Utf8ToGbk("[软件设置]\r\n自动最小化=0\r\n重连=77\r\n");

std::string DataFile(const std::string& name) { return kDataFolder + name; }

// One copy of the program whose data folder has the fault.
struct Copy {
  Copy(const Desktop& desktop, const FolderFault& fault) {
    EXPECT_TRUE(service.Start());
    service.SetNodes(FewNodes());
    LayOut(dir, service, kNode);
    state = dir.Read(DataFile("demo_DangQian.bin"));
    dir.Write(DataFile("demo_JieDianLieBiao.BIN"), kNodeList);
    dir.Write(DataFile("pz.ini"), kSettings);
    std::filesystem::create_directories(dir.File("after"));
    const std::string script = std::string(fault.prepare) + (*fault.prepare ? " && " : "") +
                               R"({ "$P" & echo $! > "$PIDFILE"; wait $!; rc=$?; )"
                               R"(cp -a "$D/." "$AFTER/" 2>/dev/null; exit $rc; })";
    std::vector<std::string> env = ProgramEnvironment(dir, desktop);
    env.push_back("D=" + dir.File(".local/state/dudivizo"));
    env.push_back("P=" + dir.File("dudivizo"));
    env.push_back("PIDFILE=" + dir.File("pid"));
    env.push_back("AFTER=" + dir.File("after"));
    env.push_back(std::string("PATH=") + std::getenv("PATH"));
    shell = testing::Spawn({"unshare", "-m", "--propagation", "private", "sh", "-c", script}, env);
    EXPECT_GT(shell, 0);
    Eventually([&] { return !dir.Read("pid").empty(); });
    pid = std::atoi(dir.Read("pid").c_str());
  }
  ~Copy() {
    if (pid > 0 && ::kill(pid, 0) == 0) ::kill(pid, SIGTERM);
    if (testing::Running(shell)) testing::Terminate(shell);
  }

  demo::DemoService service;
  testing::TempDir dir;
  std::string state;  // the previous state file
  pid_t shell = 0;
  pid_t pid = 0;  // the program, a child of the shell
};

bool CanUnshareMounts() {
  return std::system("unshare -m --propagation private true > /dev/null 2>&1") == 0;
}

TEST(DataFolderFaults, ThePreviousFilesStayWholeAndTheProgramEndsNormally) {
  if (!CanUnshareMounts()) GTEST_SKIP() << "no mount namespace can be made here";
  Desktop desktop;
  ASSERT_EQ(desktop.Problem(), "");
  std::vector<std::unique_ptr<Copy>> copies;
  for (const FolderFault& f : kFolderFaults) copies.push_back(std::make_unique<Copy>(desktop, f));

  for (size_t i = 0; i < std::size(kFolderFaults); ++i) {
    const FolderFault& f = kFolderFaults[i];
    Copy& c = *copies[i];
    SCOPED_TRACE(f.name);
    ASSERT_GT(c.pid, 0);
    // The download has merged: the catalogue differs from the file's.
    ASSERT_TRUE(desktop.Shows(c.pid, kExpiry, " | 更新节点 已完成"));
    if (f.deleteWhileRunning) std::filesystem::remove_all(c.dir.File(".local/state/dudivizo"));
    // A setting changed on the page, then the exit: pz.ini at the request,
    // the node list and state files as the window goes.
    ASSERT_TRUE(desktop.Press(c.pid, kExpiry, "软件设置"));
    ASSERT_TRUE(desktop.Press(c.pid, kExpiry, "连接成功后，自动最小化"));
    ASSERT_TRUE(desktop.Press(c.pid, kExpiry, "×"));
    ASSERT_TRUE(desktop.Press(c.pid, "是否确定退出程序？", "确定"));
    EXPECT_EQ(testing::WaitForExit(c.shell, std::chrono::seconds(10)), 0);

    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(c.dir.File("after")))
      if (entry.path().filename() != "filler") left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    const std::string after = c.dir.File("after/");
    if (f.filesKept) {
      // Nothing written, and no temporary file left behind.
      EXPECT_EQ(left, (std::vector<std::string>{"demo_DangQian.bin", "demo_JieDianLieBiao.BIN",
                                                "pz.ini"}));
      EXPECT_EQ(c.dir.Read("after/demo_JieDianLieBiao.BIN"), kNodeList);
      EXPECT_EQ(c.dir.Read("after/demo_DangQian.bin"), c.state);
      EXPECT_EQ(c.dir.Read("after/pz.ini"), kSettings);
    } else if (f.deleteWhileRunning) {
      // The folder is gone, so nothing could be written, nor created.
      EXPECT_EQ(left, std::vector<std::string>{});
    } else {
      EXPECT_NE(c.dir.Read("after/demo_JieDianLieBiao.BIN"), kNodeList);
      catalogue::NodeCatalogue nodes;
      catalogue::LoadNodeFile(nodes, after + "demo_JieDianLieBiao.BIN");
      EXPECT_FALSE(nodes.groups.empty());
      catalogue::CurrentState state;
      EXPECT_NE(c.dir.Read("after/demo_DangQian.bin"), c.state);
      EXPECT_EQ(catalogue::LoadStateFile(state, after + "demo_DangQian.bin"),
                catalogue::FileLoad::Read);
      EXPECT_EQ(platform::ReadProfileText(after + "pz.ini", "软件设置", "自动最小化"), "1");
    }
  }
}

}  // namespace
}  // namespace dudivizo::faults
