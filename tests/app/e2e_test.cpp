// The real dudivizo binary, started in a folder of its own against the
// in-process demo service: on Qt's offscreen platform, and once under Xvfb
// with the desktop accessibility bus, read the way a screen reader reads it.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "app/instance_guard.h"
#include "demo_service.h"
#include "hooking/machine_code.h"
#include "platform/gbk.h"
#include "platform/profile.h"
#include "platform/text.h"
#include "support/desktop.h"
#include "support/nm_fixture.h"
#include "support/notification_service.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace dudivizo::app {
namespace {

using testing::Desktop;
using testing::Eventually;
using testing::Running;
using testing::Terminate;
using testing::WaitForExit;

demo::DemoNode Node(std::string province, std::string city, std::string domain, int status,
                    int64_t updateTime, bool asText) {
  demo::DemoNode n;
  n.province = std::move(province);
  n.city = std::move(city);
  n.domain = std::move(domain);
  n.isp = "联通";
  n.url = "http://" + n.domain + "/";
  n.status = status;
  n.updateTime = updateTime;
  n.updateTimeAsText = asText;
  return n;
}

// The instance guard's socket in the program's runtime folder, or "".
std::string GuardSocket(const std::string& folder) {
  std::error_code missing;
  for (const auto& entry : std::filesystem::directory_iterator(folder, missing))
    if (entry.path().extension() == ".sock") return entry.path();
  return "";
}
std::string GuardSocket(const testing::TempDir& dir) { return GuardSocket(dir.path()); }

// Leaves the program as its user does: × on the main window (the one that
// shows `expiry`), then 确定 on the question; it must end with 0 within `within`.
void ExitThroughTheQuestion(const Desktop& desktop, pid_t pid, const std::string& expiry,
                            std::chrono::seconds within) {
  ASSERT_TRUE(desktop.Press(expiry, "×"));
  ASSERT_TRUE(
      Eventually(pid, [&] { return !desktop.WindowHolding("是否确定退出程序？").empty(); }));
  ASSERT_TRUE(desktop.Press("是否确定退出程序？", "确定"));
  EXPECT_EQ(testing::WaitForExit(pid, within), 0);
}

// The program's folder: the executable and service.ini naming `service`.
void LayOut(const testing::TempDir& dir, const demo::DemoService& service) {
  testing::LayOutProgram(dir, DUDIVIZO_BINARY, service.Host());
}

TEST(EndToEnd, SignInDownloadThenSigtermWritesEveryFile) {
  demo::DemoService service;
  ASSERT_TRUE(service.Start());
  service.SetNodes({Node("广东省", "深圳", "GD-SZ.vpn", 0, 1700000000, false),
                    Node("北京市", "海淀", "bj-hd.vpn", 2, 1700000001, true),
                    Node("北京市", "朝阳", "bj-cy.vpn", -1, 5, false),
                    Node("广东省", "广州", "gd-gz.vpn", 0, 7, true)});
  testing::TempDir dir;
  LayOut(dir, service);
  dir.Write("APP.INI", testing::kDemoAutoLogin);
  ASSERT_EQ(::chmod(dir.File("APP.INI").c_str(), 0644), 0);

  const pid_t pid = testing::StartProgram(dir);
  ASSERT_GT(pid, 0);

  // Sign-in, the first download, then the refresh after the one-second
  // pause starts the second one.
  // The client runs one download at a time, so the second request means the
  // first has merged; the second brings the same nodes, so whether it has
  // merged by SIGTERM leaves the same files.
  EXPECT_TRUE(Eventually(pid, [&] { return service.RequestCount(demo::Endpoint::NodeList) >= 2; }));
  EXPECT_EQ(service.RequestCount(demo::Endpoint::SignIn), 1);

  ASSERT_EQ(Terminate(pid), 0);
  // The sign-in window wrote APP.INI when the main window replaced it.
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("APP.INI").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(platform::ReadProfileText(dir.File("APP.INI"), "demo", "ZiDong"), "1");

  // The main window's files, byte for byte: provinces in the service's
  // order, domains lowered, every value a string, the abandoned node left out.
  EXPECT_EQ(
      dir.Read(".local/state/dudivizo/demo_JieDianLieBiao.BIN"),
      platform::Utf8ToGbk(R"({"msg":"成功","code":200,"data":[)"
                          R"({"province":"广东省","city":"深圳","domain":"gd-sz.vpn","isp":"联通",)"
                          R"("url":"http://gd-sz.vpn/","update_time":"1700000000","status":"0",)"
                          R"("YanChi":"0","ShouCang":"0"},)"
                          R"({"province":"广东省","city":"广州","domain":"gd-gz.vpn","isp":"联通",)"
                          R"("url":"http://gd-gz.vpn/","update_time":"7","status":"0",)"
                          R"("YanChi":"0","ShouCang":"0"},)"
                          R"({"province":"北京市","city":"海淀","domain":"bj-hd.vpn","isp":"联通",)"
                          R"("url":"http://bj-hd.vpn/","update_time":"1700000001","status":"2",)"
                          R"("YanChi":"0","ShouCang":"0"}]})"));
  EXPECT_EQ(dir.Read(".local/state/dudivizo/demo_DangQian.bin"),
            platform::Utf8ToGbk(
                R"({"msg":"成功","code":200,"data":{"province":"","city":"","domain":"",)"
                R"("isp":"","url":"","update_time":"0","status":"0","YanChi":"0","ShouCang":"0"},)"
                R"("PenZhi":{"MuoShi":1,"YinChang":0,"KaiQi":0,"ChongLian":0,"CL_JianGe":0,)"
                R"("GengHuan":0,"HuiFu":0,"HF_WangKa":""}})"));
}

TEST(EndToEnd, ASecondCopyWaitsOnItsNoticeAndLeavesTheFirstAlone) {
  Desktop desktop;  // where the second copy's notice can be seen
  ASSERT_EQ(desktop.Problem(), "");
  demo::DemoService service;
  ASSERT_TRUE(service.Start());
  testing::TempDir dir;
  LayOut(dir, service);
  const std::string appIni =
      "[YongHu]\r\nDangQian = demo\r\n[demo]\r\nMiMi = demo123\r\nJiZu = 1\r\nZiDong = 0\r\n";
  dir.Write("APP.INI", appIni);
  const pid_t first = testing::StartProgram(dir);
  ASSERT_GT(first, 0);
  ASSERT_TRUE(Eventually(first, [&] { return !GuardSocket(dir).empty(); }));

  // The second copy would sign in at once if it got that far.
  const std::string autoLogin = platform::ReplaceAll(appIni, "ZiDong = 0", "ZiDong = 1");
  dir.Write("APP.INI", autoLogin);
  const pid_t second = testing::StartProgram(dir, desktop.Environment());
  ASSERT_GT(second, 0);
  EXPECT_TRUE(Eventually(second, [&] { return !desktop.WindowHolding("软件已运行").empty(); }));
  EXPECT_TRUE(Running(second));  // the notice waits for OK
  EXPECT_TRUE(Running(first));
  // SIGTERM ends the second copy as OK would: nothing written, no sign-in.
  EXPECT_EQ(Terminate(second), 0);
  EXPECT_EQ(dir.Read("APP.INI"), autoLogin);
  EXPECT_EQ(service.RequestCount(demo::Endpoint::SignIn), 0);
  EXPECT_TRUE(Running(first));
  EXPECT_EQ(Terminate(first), 0);
}

// Raise requests whose asker goes before the answer (a later copy's 100 ms
// were up): the running program lives on and ends the regular way.
TEST(EndToEnd, RaiseRequestsLeftBeforeTheirAnswerCostTheProgramNothing) {
  demo::DemoService service;
  ASSERT_TRUE(service.Start());
  testing::TempDir dir;
  LayOut(dir, service);
  dir.Write("APP.INI", testing::kDemoAutoLogin);
  const pid_t pid = testing::StartProgram(dir);
  ASSERT_GT(pid, 0);
  std::string socket;
  ASSERT_TRUE(Eventually(pid, [&] { return !(socket = GuardSocket(dir)).empty(); }));
  ASSERT_TRUE(Eventually(pid, [&] { return service.RequestCount(demo::Endpoint::NodeList) >= 1; }));
  for (int i = 0; i < 20; ++i) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
    const int asker = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(asker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string request = "raise " + std::to_string(pid) + "\n";
    ASSERT_EQ(::send(asker, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    ::close(asker);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(Running(pid));
  EXPECT_EQ(Terminate(pid), 0);
  EXPECT_TRUE(dir.Read(".local/state/dudivizo/demo_DangQian.bin").starts_with(R"({"msg":)"));
}

TEST(EndToEnd, TheMainWindowShowsTheAccountToAssistiveTechnology) {
  Desktop desktop;
  ASSERT_EQ(desktop.Problem(), "");

  demo::DemoService service;
  ASSERT_TRUE(service.Start());
  testing::TempDir dir;
  LayOut(dir, service);
  dir.Write("APP.INI", testing::kDemoAutoLogin);
  const pid_t pid = testing::StartProgram(dir, desktop.Environment());
  ASSERT_GT(pid, 0);

  // The window that holds the expiry label holds the account name too.
  std::vector<std::string> main;
  EXPECT_TRUE(Eventually(pid, [&] {
    main = desktop.WindowHolding("2027-12-31 23:59:59到期");
    return !main.empty();
  }));
  EXPECT_TRUE(testing::Holds(main, "demo"));
  EXPECT_TRUE(testing::Holds(main, "连  接"));
  EXPECT_FALSE(testing::Holds(main, "demo123"));
  EXPECT_EQ(Terminate(pid), 0);
}

// A first start without a remembered password: what the user types into
// the password box never reaches assistive technology (nor the screen: the
// box is in password mode), typed through the real keyboard (xdotool).
TEST(EndToEnd, ATypedPasswordNeverShows) {
  if (!Desktop::CanDriveInput()) GTEST_SKIP() << "no xdotool (scripts/setup installs it)";
  Desktop desktop;
  ASSERT_EQ(desktop.Problem(), "");
  demo::DemoService service;
  ASSERT_TRUE(service.Start());
  testing::TempDir dir;
  LayOut(dir, service);
  dir.Write("APP.INI", "[YongHu]\r\nDangQian=demo\r\n[demo]\r\nJiZu=0\r\nZiDong=0\r\n");
  const pid_t pid = testing::StartProgram(dir, desktop.Environment());
  ASSERT_GT(pid, 0);
  std::optional<testing::AccessibilityBus::Object> box;
  ASSERT_TRUE(Eventually(pid, [&] {
    box = desktop.Find("登录", "编辑框_密码");
    return box.has_value();
  }));
  ASSERT_TRUE(desktop.Click(*box, 1));
  ASSERT_TRUE(desktop.Keyboard("type --delay 20 s3cret"));
  ASSERT_TRUE(desktop.Press("登录", "登录"));
  // The service saw the typed password, so the box held it by then.
  ASSERT_TRUE(Eventually(pid, [&] { return service.RequestCount(demo::Endpoint::SignIn) >= 1; }));
  for (const auto& names : desktop.bus().Windows(pid)) {
    for (const std::string& name : names) EXPECT_EQ(name.find("s3cret"), std::string::npos) << name;
  }
  EXPECT_EQ(Terminate(pid), 0);
}

// The two ways out while the service keeps a request unanswered: the
// program ends at once, its files written, instead of waiting out the
// request's 15-second time-out.
class UnansweredService : public ::testing::Test {
 protected:
  static constexpr std::chrono::seconds kPromptly{2};

  // Starts the program signing in by itself against a service on which
  // `hanging` never answers.
  void StartWith(demo::Endpoint hanging) {
    ASSERT_EQ(desktop_.Problem(), "");
    ASSERT_TRUE(service_.Start());
    service_.SetBehaviour(hanging, {.hang = true});
    LayOut(dir_, service_);
    dir_.Write("APP.INI", testing::kDemoAutoLogin);
    ASSERT_EQ(::chmod(dir_.File("APP.INI").c_str(), 0644), 0);
    pid_ = testing::StartProgram(dir_, desktop_.Environment());
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(Eventually(pid_, [&] { return service_.RequestCount(hanging) >= 1; }));
  }
  // Presses `name` in the window holding `windowHolding` once it is shown.
  void Press(const std::string& windowHolding, const std::string& name) {
    ASSERT_TRUE(Eventually(pid_, [&] { return !desktop_.WindowHolding(windowHolding).empty(); }));
    ASSERT_TRUE(desktop_.Press(windowHolding, name));
  }
  void TearDown() override {
    if (testing::Running(pid_)) Terminate(pid_);
  }

  Desktop desktop_;
  demo::DemoService service_;
  testing::TempDir dir_;
  pid_t pid_ = 0;
};

TEST_F(UnansweredService, ClosingTheSignInWindowEndsTheProgramPromptly) {
  ASSERT_NO_FATAL_FAILURE(StartWith(demo::Endpoint::SignIn));
  ASSERT_NO_FATAL_FAILURE(Press("登录中..", "按钮_关闭"));
  EXPECT_EQ(WaitForExit(pid_, kPromptly), 0);

  // APP.INI was written anew (by the program, so readable by its owner only).
  struct stat st {};
  ASSERT_EQ(::stat(dir_.File("APP.INI").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(platform::ReadProfileText(dir_.File("APP.INI"), "demo", "ZiDong"), "1");
}

// What gdb says about the running program `pid` after `commands`; empty
// when gdb did not run. `attached` tells whether the system let it attach.
std::string AskGdb(pid_t pid, const std::vector<std::string>& commands, bool& attached) {
  std::string line =
      "gdb -p " + std::to_string(pid) + " -batch -nx -iex 'set debuginfod enabled off'";
  for (const std::string& c : commands) line += " -ex '" + c + "'";
  FILE* gdb = ::popen((line + " 2>&1").c_str(), "r");
  if (!gdb) return "";
  std::string out;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, gdb)) > 0;) out.append(buffer, n);
  ::pclose(gdb);
  attached = out.find("ptrace:") == std::string::npos;
  return out;
}

// The address of the C library's own pthread_create in the process `pid`
// ("0x..."), found from its offset in this process's copy of the library:
// by name, a debugger would find a sanitizer's interceptor first.
std::string LibcPthreadCreate(pid_t pid) {
  void* libc = ::dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
  void* ours = libc ? ::dlsym(libc, "pthread_create") : nullptr;
  Dl_info info{};
  if (!ours || !::dladdr(ours, &info)) return "";
  const uintptr_t offset =
      reinterpret_cast<uintptr_t>(ours) - reinterpret_cast<uintptr_t>(info.dli_fbase);
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, perms, fileOffset, device, inode, path;
    fields >> range >> perms >> fileOffset >> device >> inode >> path;
    if (path != info.dli_fname && std::filesystem::path(path).filename() != "libc.so.6") continue;
    if (std::stoull(fileOffset, nullptr, 16) != 0) continue;
    std::ostringstream address;
    address << "0x" << std::hex << std::stoull(range, nullptr, 16) + offset;
    return address.str();
  }
  return "";
}

// The backtraces of `gdbOutput`'s threads other than the main thread.
std::vector<std::string> OtherThreads(const std::string& gdbOutput, pid_t pid) {
  std::vector<std::string> threads;
  for (size_t at = gdbOutput.find("\nThread "); at != std::string::npos;) {
    const size_t next = gdbOutput.find("\nThread ", at + 1);
    const std::string block = gdbOutput.substr(at, next == std::string::npos ? next : next - at);
    if (block.find("(LWP " + std::to_string(pid) + ")") == std::string::npos)
      threads.push_back(block);
    at = next;
  }
  return threads;
}

// Under the crash layer, on a real display: pthread_create of the running
// program begins with the jump to the stub that leads to the layer, every
// thread (Qt's own and the sign-in worker, held by a service that does not
// answer) runs inside the wrapper, and the program still ends cleanly.
TEST_F(UnansweredService, EveryThreadRunsInsideTheCrashLayersWrapper) {
  ASSERT_NO_FATAL_FAILURE(StartWith(demo::Endpoint::SignIn));
  ASSERT_TRUE(Eventually(pid_, [&] { return !desktop_.WindowHolding("登录中..").empty(); }));
  const std::string entry = LibcPthreadCreate(pid_);
  ASSERT_FALSE(entry.empty());
  const std::string stub = "((char*)" + entry + " + 5 + *(int*)((char*)" + entry + " + 1))";
  // The stub is jmp [rip+d]: the address it jumps to is kept d bytes after its end.
  const std::string slot = "(" + stub + " + 6 + *(int*)(" + stub + " + 2))";
  bool attached = false;
  const std::string out = AskGdb(
      pid_,
      {"p/x *(unsigned char*)" + entry, "info symbol *(void**)" + slot, "thread apply all bt"},
      attached);
  if (!attached) GTEST_SKIP() << "this system lets no debugger attach: " << out;
  ASSERT_NE(out.find("Thread"), std::string::npos) << "no gdb? (scripts/setup installs it)\n"
                                                   << out;
  EXPECT_NE(out.find("= 0xe9"), std::string::npos) << out;
  EXPECT_NE(out.find("ThreadCreationHook"), std::string::npos) << out;
  const std::vector<std::string> threads = OtherThreads(out, pid_);
  EXPECT_GE(threads.size(), 2u) << out;
  bool signInWorker = false;
  for (const std::string& t : threads) {
    EXPECT_NE(t.find("ThreadStartWrapper"), std::string::npos) << t;
    signInWorker |= t.find("RunLogin") != std::string::npos;
  }
  EXPECT_TRUE(signInWorker) << out;

  ASSERT_NO_FATAL_FAILURE(Press("登录中..", "按钮_关闭"));
  EXPECT_EQ(WaitForExit(pid_, kPromptly), 0);
}

// The first bytes of the C library's pthread_create in the process `pid`
// (this process's own, which nothing hooks, by default).
std::vector<uint8_t> PthreadCreateBytes(pid_t pid = ::getpid()) {
  const std::string entry = LibcPthreadCreate(pid);
  std::vector<uint8_t> bytes(16);
  std::ifstream memory("/proc/" + std::to_string(pid) + "/mem", std::ios::binary);
  if (entry.empty() || !memory.seekg(std::streamoff(std::stoull(entry, nullptr, 16))) ||
      !memory.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size())))
    return {};
  return bytes;
}

// The signed-in program on a desktop: none of its memory is writable and
// executable, pthread_create hooked as it is. Under the kernel's policy
// against written memory becoming executable the hook is refused:
// pthread_create stays as the C library has it, and the program signs in
// all the same, its threads unwrapped.
TEST(EndToEnd, NoMemoryOfTheProgramIsWritableAndExecutable) {
  Desktop desktop;
  ASSERT_EQ(desktop.Problem(), "");
  demo::DemoService service;
  ASSERT_TRUE(service.Start());
  const std::vector<uint8_t> unhooked = PthreadCreateBytes();
  ASSERT_FALSE(unhooked.empty());
  for (const bool denied : {false, true}) {
    if (denied && !support::KernelCanDenyWriteExecute())
      GTEST_SKIP()
          << "this kernel has no memory-deny-write-execute policy (PR_SET_MDWE, Linux 6.3)";
    SCOPED_TRACE(denied ? "under the policy" : "as usual");
    testing::TempDir dir;
    LayOut(dir, service);
    dir.Write("APP.INI", testing::kDemoAutoLogin);
    const std::vector<std::string> launcher =
        denied ? std::vector<std::string>{DUDIVIZO_DENY_WRITE_EXECUTE} : std::vector<std::string>{};
    const pid_t pid = testing::StartProgram(dir, desktop.Environment(), launcher);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(Eventually(pid, [&] {
      return !desktop.WindowHolding(pid, "2027-12-31 23:59:59到期").empty();
    })) << "not signed in";
    const std::string maps = "/proc/" + std::to_string(pid) + "/maps";
    EXPECT_EQ(support::WritableAndExecutable(maps), std::vector<std::string>{});
    const std::vector<uint8_t> inProgram = PthreadCreateBytes(pid);
    ASSERT_FALSE(inProgram.empty());
    if (denied) {
      EXPECT_EQ(inProgram, unhooked);
    } else {
      EXPECT_EQ(inProgram[0], 0xE9) << "pthread_create not hooked";
    }
    EXPECT_EQ(Terminate(pid), 0);
  }
}

TEST_F(UnansweredService, ExitingDuringADownloadEndsTheProgramPromptly) {
  ASSERT_NO_FATAL_FAILURE(StartWith(demo::Endpoint::NodeList));
  ASSERT_NO_FATAL_FAILURE(Press("2027-12-31 23:59:59到期", "×"));
  ASSERT_NO_FATAL_FAILURE(Press("是否确定退出程序？", "确定"));
  EXPECT_EQ(WaitForExit(pid_, kPromptly), 0);

  // The node list never arrived: the files hold what the account had.
  EXPECT_EQ(dir_.Read(".local/state/dudivizo/demo_JieDianLieBiao.BIN"),
            platform::Utf8ToGbk(R"({"msg":"成功","code":200,"data":""})"));
  EXPECT_TRUE(dir_.Read(".local/state/dudivizo/demo_DangQian.bin").starts_with(R"({"msg":)"));
  EXPECT_EQ(platform::ReadProfileText(dir_.File(".local/state/dudivizo/pz.ini"), "软件设置",
                                      "自动最小化"),
            "0");
}

// An ordinary desktop user: the program runs as a user in no group with
// rights, on that user's desktop (session and accessibility buses), in the
// private NetworkManager's network, whose polkit grants that user what an
// active local user gets. Dialing through NetworkManager, the adapter guard
// on a drop (the network card switched off through NetworkManager), 恢复网卡,
// a redial after a drop and the exit need no administrator, and every file
// the program leaves is the user's.
TEST(OrdinaryUser, DialsAndGuardsThroughNetworkManagerWithoutAdministratorRights) {
  testing::PrivateNetworkManager nm;
  if (!nm.Start({.test_plugin = DUDIVIZO_NM_TEST_PLUGIN})) GTEST_SKIP() << nm.why();
  const uid_t user = testing::PrivateNetworkManager::kUserId;
  Desktop desktop(user);
  ASSERT_EQ(desktop.Problem(), "");
  demo::DemoService service;  // on the loopback of the program's network
  ASSERT_TRUE(nm.InNetwork([&] { ASSERT_TRUE(service.Start()); }));
  service.SetPublicAddress("1.2.3.4", "中国-广东-深圳");
  const demo::DemoNode node = demo::StandardCatalogue()[4];
  testing::TempDir dir;
  LayOut(dir, service);
  std::filesystem::copy_file(DUDIVIZO_VPN_NM, dir.File("vpn.so"));
  dir.Write("APP.INI", testing::kDemoAutoLogin);
  // 异常掉线禁止网卡 with the card that carries the default route.
  const std::string card = testing::PrivateNetworkManager::kInterface;
  testing::WriteDemoState(dir, node.province, node.city, node.domain,
                          R"({"MuoShi":1,"HuiFu":1,"HF_WangKa":")" + card + R"("})");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path()))
    ASSERT_EQ(::lchown(entry.path().c_str(), user, user), 0);
  ASSERT_EQ(::chown(dir.path().c_str(), user, user), 0);
  ASSERT_EQ(::chmod(dir.File("APP.INI").c_str(), 0600), 0);

  std::vector<std::string> env = desktop.Environment();
  env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + nm.BusAddress());
  env.push_back("DUDIVIZO_NM_PPP_DEVICE=/dev/null");  // the test plugin needs no PPP
  env.push_back("HOME=" + dir.path());
  env.push_back("XDG_RUNTIME_DIR=" + dir.path());
  env.push_back("PATH=/usr/bin:/bin");
  const pid_t pid = nm.SpawnInNetwork({dir.File("dudivizo")}, env, true);
  ASSERT_GT(pid, 0);
  const std::string expiry = "2027-12-31 23:59:59到期";
  auto shows = [&](const std::string& text) {
    return Eventually(pid, [&] { return testing::Holds(desktop.WindowHolding(expiry), text); });
  };
  ASSERT_TRUE(shows("连  接")) << nm.Log();

  const auto dialled = std::chrono::steady_clock::now();
  ASSERT_TRUE(desktop.Press(expiry, "连  接"));
  EXPECT_TRUE(shows("状态：已连接")) << nm.Log();
  std::printf("[ figures  ] an ordinary user's link up and shown %ld ms after 连  接\n",
              static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - dialled)
                                    .count()));
  EXPECT_TRUE(shows("当前IP：1.2.3.4"));
  const auto owner = nm.Run({"nmcli", "-g", "connection.permissions", "connection", "show", "VPN"});
  EXPECT_EQ(owner.output, std::string("user\\:") + testing::PrivateNetworkManager::kUser + "\n");

  // The link drops: the guard takes the card off the network through
  // NetworkManager (no address, no route left on it), and 恢复网卡 brings it back.
  auto addresses = [&] { return nm.Run({"ip", "-o", "-4", "addr", "show", "dev", card}).output; };
  auto routes = [&] { return nm.Run({"ip", "-4", "route", "show", "dev", card}).output; };
  ASSERT_NE(addresses(), "");
  nm.DropVpn();
  EXPECT_TRUE(Eventually(pid, [&] { return addresses().empty() && routes().empty(); }))
      << addresses() << routes() << nm.Log();
  ASSERT_TRUE(desktop.Press(expiry, "恢复网卡"));
  EXPECT_TRUE(Eventually(pid,
                         [&] {
                           return addresses().find("10.8.0.2/24") != std::string::npos &&
                                  routes().find("default") != std::string::npos;
                         }))
      << addresses() << routes() << nm.Log();
  EXPECT_FALSE(testing::Holds(desktop.WindowHolding(expiry), " | 恢复网卡失败"));

  // 掉线自动重连 instead: a drop is redialled.
  ASSERT_TRUE(desktop.Press(expiry, "软件设置"));
  ASSERT_TRUE(desktop.Press(expiry, "掉线自动重连"));
  ASSERT_TRUE(desktop.Press(expiry, "线路列表"));
  ASSERT_TRUE(desktop.Press(expiry, "连  接"));
  EXPECT_TRUE(shows("状态：已连接")) << nm.Log();
  service.SetPublicAddress("5.6.7.8", "中国-广东-广州");
  nm.DropVpn();
  EXPECT_TRUE(shows("当前IP：5.6.7.8")) << nm.Log();
  EXPECT_TRUE(shows("状态：已连接"));

  ExitThroughTheQuestion(desktop, pid, expiry, std::chrono::seconds(15));
  if (testing::Running(pid)) Terminate(pid);
  EXPECT_EQ(nm.Run({"nmcli", "-t", "-f", "NAME", "connection", "show"}).output.find("VPN"),
            std::string::npos);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    struct stat st {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user) << entry.path() << " is not the user's";
  }
  EXPECT_TRUE(std::filesystem::exists(dir.File(".local/state/dudivizo/demo_DangQian.bin")));
}

// Everything in /tmp that `uid` owns or that is named after it
// ("/tmp/dudivizo-<uid>..."), removed.
void RemoveTmpFoldersOf(uid_t uid) {
  const std::string prefix = "dudivizo-" + std::to_string(uid);
  for (const auto& entry : std::filesystem::directory_iterator("/tmp")) {
    struct stat st {};
    if (entry.path().filename().string().starts_with(prefix) ||
        (::lstat(entry.path().c_str(), &st) == 0 && st.st_uid == uid))
      std::filesystem::remove_all(entry);
  }
}

// Without XDG_RUNTIME_DIR and HOME (su, cron, some sessions) the guard's
// folder is /tmp/dudivizo-<uid>. Another user who made it first, open to
// all, and holds the lock in it, does not keep an ordinary user's program
// from starting: it takes a private folder of its own beside it.
TEST(OrdinaryUser, AGuardFolderAnotherUserMadeFirstDoesNotStopTheProgram) {
  if (::geteuid() != 0) GTEST_SKIP() << "the test needs root to act as two other users";
  constexpr uid_t kUser = 61917;      // an ordinary user of this test's own
  constexpr uid_t kIntruder = 65534;  // nobody
  const std::string shared = "/tmp/dudivizo-" + std::to_string(kUser);
  RemoveTmpFoldersOf(kUser);
  ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  InstanceGuard intruder(kProgramGuardName, shared);
  ASSERT_TRUE(intruder.Acquire());
  for (const auto& entry : std::filesystem::directory_iterator(shared)) {
    ASSERT_EQ(::chown(entry.path().c_str(), kIntruder, kIntruder), 0);
    ASSERT_EQ(::chmod(entry.path().c_str(), 0666), 0);
  }
  ASSERT_EQ(::chown(shared.c_str(), kIntruder, kIntruder), 0);

  testing::TempDir dir;
  testing::LayOutProgram(dir, DUDIVIZO_BINARY, "127.0.0.1:9");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path()))
    ASSERT_EQ(::chown(entry.path().c_str(), kUser, kUser), 0);
  ASSERT_EQ(::chown(dir.path().c_str(), kUser, kUser), 0);
  const pid_t pid = testing::SpawnAs(kUser, kUser, {dir.File("dudivizo")},
                                     {"QT_QPA_PLATFORM=offscreen", "PATH=/usr/bin:/bin"});
  ASSERT_GT(pid, 0);
  std::string own;
  EXPECT_TRUE(Eventually(pid, [&] {
    for (const auto& entry : std::filesystem::directory_iterator("/tmp")) {
      if (entry.path().filename().string().starts_with("dudivizo-" + std::to_string(kUser) + "-"))
        own = GuardSocket(entry.path().string());
    }
    return !own.empty();
  })) << "the program did not start its guard";
  struct stat st {};
  if (!own.empty()) {
    ASSERT_EQ(::lstat(std::filesystem::path(own).parent_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, kUser);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  EXPECT_TRUE(Running(pid)) << "the program ended (软件已运行?)";
  EXPECT_EQ(Terminate(pid), 0);
  RemoveTmpFoldersOf(kUser);
}

// A demo user's connection through the demo dialing library, to the node
// of the last run (from the account's state file).
class DemoLink : public ::testing::Test {
 protected:
  static constexpr char kExpiry[] = "2027-12-31 23:59:59到期";

  // Starts the program signed in, with `simIni` for the library and
  // `settings` as the state file's PenZhi.
  void StartWith(const std::string& simIni, const std::string& settings) {
    ASSERT_EQ(desktop_.Problem(), "");
    ASSERT_TRUE(service_.Start());
    LayOut(dir_, service_);
    std::filesystem::copy_file(DUDIVIZO_VPN_SIM, dir_.File("vpn.so"));
    dir_.Write("vpn-sim.ini", simIni);
    dir_.Write("APP.INI", testing::kDemoAutoLogin);
    testing::WriteDemoState(dir_, node_.province, node_.city, node_.domain, settings);
    if (earlierPlace_) {
      std::filesystem::create_directory(dir_.File(".cache"));
      std::filesystem::rename(dir_.File(".local/state/dudivizo"), dir_.File(".cache/dudivizo"));
    }
    pid_ = testing::StartProgram(dir_, desktop_.Environment());
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(Eventually(pid_, [&] { return !desktop_.WindowHolding(kExpiry).empty(); }));
  }
  void TearDown() override {
    if (testing::Running(pid_)) Terminate(pid_);
  }
  bool Shows(const std::string& text) {
    return Eventually(pid_, [&] { return testing::Holds(desktop_.WindowHolding(kExpiry), text); });
  }
  // The dials of the node the library logged, each with the account and the protocol.
  size_t LoggedDials() const {
    const std::string log = dir_.Read("vpn-sim.log");
    const std::string dial = "VPN_连接(entry=\"VPN\", server=\"" + node_.domain +
                             "\", user=\"demo\", password=<7 chars>, a5=\"\", a6=\"\", a7=1, "
                             "protocol=1, a9=1, a10=0, workFile=\"";
    size_t n = 0;
    for (size_t at = 0; (at = log.find(dial, at)) != std::string::npos; at += dial.size()) ++n;
    return n;
  }
  size_t LoggedHangUps() const {
    const std::string log = dir_.Read("vpn-sim.log");
    size_t n = 0;
    for (size_t at = 0; (at = log.find("VPN_断开()", at)) != std::string::npos; ++at) ++n;
    return n;
  }
  void Exit() { ExitThroughTheQuestion(desktop_, pid_, kExpiry, std::chrono::seconds(10)); }

  Desktop desktop_;
  demo::DemoService service_;
  const demo::DemoNode node_ = demo::StandardCatalogue()[4];
  testing::TempDir dir_;
  pid_t pid_ = 0;
  bool earlierPlace_ = false;  // the state file where earlier versions kept it
};

// An earlier version kept the account's files in ~/.cache/dudivizo: the
// first start takes them along, so the last run's node is dialled.
TEST_F(DemoLink, TheAccountsFilesOfAnEarlierVersionComeAlong) {
  earlierPlace_ = true;
  ASSERT_NO_FATAL_FAILURE(StartWith("[sim]\r\nconnect_ms=300\r\n", R"({"MuoShi":1})"));
  EXPECT_FALSE(std::filesystem::exists(dir_.File(".cache/dudivizo")));
  ASSERT_TRUE(desktop_.Press(kExpiry, "连  接"));
  EXPECT_TRUE(Shows("状态：已连接"));
  EXPECT_EQ(LoggedDials(), 1u);
  ASSERT_NO_FATAL_FAILURE(Exit());
  EXPECT_NE(
      platform::GbkToUtf8(dir_.Read(".local/state/dudivizo/demo_DangQian.bin")).find(node_.domain),
      std::string::npos);
}

TEST_F(DemoLink, ConnectSwitchDisconnectAndLeave) {
  ASSERT_NO_FATAL_FAILURE(StartWith("[sim]\r\nconnect_ms=300\r\n", R"({"MuoShi":1})"));
  std::string location = demo::LocationOf(node_);
  location = platform::ReplaceAll(platform::ReplaceAll(location, "中国-", ""), "-", "");

  ASSERT_TRUE(desktop_.Press(kExpiry, "连  接"));
  EXPECT_TRUE(Shows("当前IP：" + node_.address));
  EXPECT_TRUE(Shows("归属地：" + location));
  EXPECT_TRUE(Shows("状态：已连接"));
  EXPECT_EQ(service_.TunnelNode(), node_.domain);

  ASSERT_TRUE(desktop_.Press(kExpiry, "切换IP"));
  // Its "等待重连" text lasts a second; the library's log tells the hang-up and the redial.
  EXPECT_TRUE(Eventually(pid_, [&] { return LoggedHangUps() >= 1 && LoggedDials() >= 2; }));
  // An IP-changing service: the new link has the node's next exit address.
  EXPECT_TRUE(Shows("当前IP：" + demo::ExitAddress(node_, 1)));
  EXPECT_TRUE(Shows("断  开"));

  ASSERT_TRUE(desktop_.Press(kExpiry, "断  开"));
  EXPECT_TRUE(Shows(" | 节点已断开"));
  EXPECT_TRUE(Shows("当前IP：未连接"));
  EXPECT_EQ(service_.TunnelNode(), "");

  ASSERT_NO_FATAL_FAILURE(Exit());
  EXPECT_EQ(LoggedDials(), 2u);    // the button and the switch
  EXPECT_EQ(LoggedHangUps(), 3u);  // the switch, the button and the exit
}

TEST_F(DemoLink, ADroppedLinkIsRedialled) {
  // The user ticks 掉线自动重连; the library drops the link three seconds in.
  ASSERT_NO_FATAL_FAILURE(
      StartWith("[sim]\r\nconnect_ms=300\r\ndrop_after_s=3\r\n", R"({"MuoShi":1})"));
  ASSERT_TRUE(desktop_.Press(kExpiry, "软件设置"));
  ASSERT_TRUE(desktop_.Press(kExpiry, "掉线自动重连"));
  ASSERT_TRUE(desktop_.Press(kExpiry, "线路列表"));
  ASSERT_TRUE(desktop_.Press(kExpiry, "连  接"));
  // The drop's text lasts only until the next tick: the library's log tells it.
  EXPECT_TRUE(Eventually(pid_, [&] {
    return dir_.Read("vpn-sim.log").find("status 2 \"连接已断开\"") != std::string::npos;
  }));
  EXPECT_TRUE(Eventually(pid_, [&] { return LoggedDials() >= 2; }));
  EXPECT_TRUE(Shows("状态：已连接"));
  ASSERT_NO_FATAL_FAILURE(Exit());
}

TEST_F(DemoLink, TheAdapterGuardTakesTheAdapterChosenInItsWindow) {
  ASSERT_NO_FATAL_FAILURE(StartWith("[sim]\r\n", R"({"MuoShi":1})"));
  ASSERT_TRUE(desktop_.Press(kExpiry, "软件设置"));
  ASSERT_TRUE(desktop_.Press(kExpiry, "异常掉线禁止网卡"));
  // The window lists this machine's adapters (only read); OK takes the first.
  ASSERT_TRUE(Eventually(pid_, [&] { return !desktop_.WindowHolding("请选择网卡：").empty(); }));
  ASSERT_TRUE(desktop_.Press("请选择网卡：", "确定"));
  ASSERT_NO_FATAL_FAILURE(Exit());
  std::string first;
  if (struct if_nameindex* names = ::if_nameindex()) {
    for (auto* n = names; n->if_index != 0 && first.empty(); ++n) {
      if (std::string(n->if_name) != "lo") first = n->if_name;
    }
    ::if_freenameindex(names);
  }
  const std::string state =
      platform::GbkToUtf8(dir_.Read(".local/state/dudivizo/demo_DangQian.bin"));
  EXPECT_NE(state.find(R"("HuiFu":1,"HF_WangKa":")" + first + "\""), std::string::npos) << state;
  EXPECT_NE(state.find(R"("GengHuan":0)"), std::string::npos) << state;
}

TEST_F(DemoLink, SigtermWhileTheAdapterWindowIsOpenEndsTheProgram) {
  ASSERT_NO_FATAL_FAILURE(StartWith("[sim]\r\n", R"({"MuoShi":1})"));
  ASSERT_TRUE(desktop_.Press(kExpiry, "软件设置"));
  ASSERT_TRUE(desktop_.Press(kExpiry, "异常掉线禁止网卡"));
  ASSERT_TRUE(Eventually(pid_, [&] { return !desktop_.WindowHolding("请选择网卡：").empty(); }));
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(testing::WaitForExit(pid_, std::chrono::seconds(10)), 0);
  EXPECT_TRUE(dir_.Read(".local/state/dudivizo/demo_DangQian.bin").starts_with(R"({"msg":)"));
}

// A demo link on a desktop whose notification service is the test's own.
class NotifiedDemoLink : public DemoLink {
 protected:
  // The bodies of the notices so far.
  std::vector<std::string> Bodies() const {
    std::vector<std::string> bodies;
    for (const testing::Notification& n : notices_.Received()) bodies.push_back(n.body);
    return bodies;
  }
  testing::NotificationService notices_{desktop_.SessionBus()};
};

// 连接成功后，自动最小化 ticked: the link that comes up minimises the
// window, so the desktop tells it, and then the drop.
TEST_F(NotifiedDemoLink, ALinkUpAndItsDropAreToldOnceTheWindowIsMinimised) {
  ASSERT_TRUE(notices_.registered());
  ASSERT_NO_FATAL_FAILURE(
      StartWith("[sim]\r\nconnect_ms=300\r\ndrop_after_s=2\r\n", R"({"MuoShi":1,"YinChang":1})"));
  ASSERT_TRUE(desktop_.Press(kExpiry, "连  接"));
  ASSERT_TRUE(Eventually(pid_, [&] { return notices_.Received().size() >= 2; }));
  const std::vector<testing::Notification> told = notices_.Received();
  ASSERT_EQ(told.size(), 2u);
  const std::string place = node_.province + " | " + node_.city;
  EXPECT_EQ(told[0].summary, "已连接：" + place);
  EXPECT_EQ(told[0].body, "已连接");
  EXPECT_EQ(told[1].summary, "连接已断开：" + place);
  EXPECT_EQ(told[1].body, "连接已断开");
  EXPECT_EQ(told[1].appName, "Dudivizo");
  EXPECT_EQ(told[1].appIcon, "dudivizo");
  ASSERT_NO_FATAL_FAILURE(Exit());
}

// The window in front shows a failed dial itself; minimised, the desktop
// tells the next one with the whole message, which the status line draws
// cut. The library reads its settings at each dial, so the two failures
// say different things, and a notice of the first would come first.
TEST_F(NotifiedDemoLink, AFailedDialIsToldOnlyWhileTheWindowIsMinimised) {
  ASSERT_TRUE(notices_.registered());
  const std::string timedOut = "连接失败：连接超时，服务器没有响应";
  const std::string noPpp = "连接失败：系统内核不支持 PPP（没有 /dev/ppp）";
  auto failWith = [](const std::string& message) {
    return "[sim]\r\nfail_after_ms=200\r\nfail_message=" + message + "\r\n";
  };
  ASSERT_NO_FATAL_FAILURE(StartWith(failWith(timedOut), R"({"MuoShi":1})"));
  ASSERT_TRUE(desktop_.Press(kExpiry, "连  接"));
  ASSERT_TRUE(Shows(" | " + timedOut));
  dir_.Write("vpn-sim.ini", failWith(noPpp));
  ASSERT_TRUE(desktop_.Press(kExpiry, "–"));
  ASSERT_TRUE(Eventually(pid_, [&] { return desktop_.Press(kExpiry, "连  接"); }));
  ASSERT_TRUE(Shows(" | " + noPpp));  // what assistive technology reads is whole
  ASSERT_TRUE(Eventually(pid_, [&] { return !notices_.Received().empty(); }));
  EXPECT_EQ(Bodies(), std::vector<std::string>{noPpp});
  ASSERT_NO_FATAL_FAILURE(Exit());
}

// No notification service on the desktop: the link that minimises the
// window comes up as ever, and the program ends as ever.
TEST_F(DemoLink, WithoutANotificationServiceALinkComesUpAsEver) {
  ASSERT_NO_FATAL_FAILURE(StartWith("[sim]\r\nconnect_ms=300\r\n", R"({"MuoShi":1,"YinChang":1})"));
  ASSERT_TRUE(desktop_.Press(kExpiry, "连  接"));
  EXPECT_TRUE(Shows("状态：已连接"));
  EXPECT_TRUE(Shows(" | 已连接"));
  EXPECT_TRUE(Shows("当前IP：" + node_.address));
  ASSERT_NO_FATAL_FAILURE(Exit());
}

// The demo library with a real dialer's times: links that take seconds to
// come up, hang-ups that take seconds to end.
class SlowDemoLink : public DemoLink {
 protected:
  // How many lines of the library's log hold `text`.
  size_t Logged(const std::string& text) const {
    const std::string log = dir_.Read("vpn-sim.log");
    size_t n = 0;
    for (size_t at = 0; (at = log.find(text, at)) != std::string::npos; at += text.size()) ++n;
    return n;
  }
  size_t LinksUp() const { return Logged("status 0 \"已连接\""); }
  // The windows of the program that hold the sign-in button.
  size_t SignInWindows() const {
    size_t n = 0;
    for (const auto& names : desktop_.bus().Windows(pid_)) n += testing::Holds(names, "登录");
    return n;
  }
  // Connected through a library whose hang-up takes two seconds, presses
  // `button` and answers the question holding `prompt` with two presses on
  // 确定 while the hang-up runs.
  void AnswerTwiceWhileHangingUp(const std::string& button, const std::string& prompt) {
    ASSERT_NO_FATAL_FAILURE(
        StartWith("[sim]\r\nconnect_ms=300\r\nhangup_ms=2000\r\n", R"({"MuoShi":1})"));
    ASSERT_TRUE(desktop_.Press(kExpiry, "连  接"));
    ASSERT_TRUE(Shows("状态：已连接"));
    ASSERT_TRUE(desktop_.Press(kExpiry, button));
    ASSERT_TRUE(Eventually(pid_, [&] { return !desktop_.WindowHolding(prompt).empty(); }));
    const auto ok = desktop_.Find(prompt, "确定");
    ASSERT_TRUE(ok.has_value());
    ASSERT_TRUE(desktop_.bus().Press(*ok));
    // A press clicks a tenth of a second later, and a second press within
    // that time is the same click.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    desktop_.bus().Press(*ok);  // may find the button greyed, or gone
  }
};

// 掉线自动重连 with a link that needs 3 s: the drop is redialled once, and
// the redial is left to come up.
TEST_F(SlowDemoLink, ADropIsRedialledAndTheRedialComesUp) {
  ASSERT_NO_FATAL_FAILURE(
      StartWith("[sim]\r\nconnect_ms=3000\r\ndrop_after_s=3\r\n", R"({"MuoShi":1,"GengHuan":1})"));
  ASSERT_TRUE(desktop_.Press(kExpiry, "连  接"));
  ASSERT_TRUE(Eventually(
      pid_, [&] { return LinksUp() >= 2; }, std::chrono::seconds(30)));
  EXPECT_EQ(LoggedDials(), 2u);
  EXPECT_EQ(LoggedHangUps(), 1u);
}

// 切换IP with 掉线自动重连 ticked: the switch's redial comes up although the
// supervision of the link before still ticks.
TEST_F(SlowDemoLink, TheSwitchsRedialComesUpUnderSupervision) {
  ASSERT_NO_FATAL_FAILURE(
      StartWith("[sim]\r\nconnect_ms=3000\r\n", R"({"MuoShi":1,"GengHuan":1})"));
  ASSERT_TRUE(desktop_.Press(kExpiry, "连  接"));
  ASSERT_TRUE(Shows("状态：已连接"));
  ASSERT_TRUE(desktop_.Press(kExpiry, "切换IP"));
  ASSERT_TRUE(Eventually(
      pid_, [&] { return LinksUp() >= 2; }, std::chrono::seconds(30)));
  EXPECT_EQ(LoggedDials(), 2u);
  EXPECT_EQ(LoggedHangUps(), 1u);
  EXPECT_TRUE(Shows("状态：已连接"));
}

// "连接VPN(&Q)" to another node while a link is up, with 掉线自动重连 ticked:
// the new dial takes seconds and the old link's supervision lets it come
// up. The pointer is the real one of the test's display (xdotool).
TEST_F(SlowDemoLink, TheMenuDialsAnotherNodeOverARunningLink) {
  if (!Desktop::CanDriveInput()) GTEST_SKIP() << "no xdotool (scripts/setup installs it)";
  ASSERT_NO_FATAL_FAILURE(
      StartWith("[sim]\r\nconnect_ms=3000\r\n", R"({"MuoShi":1,"GengHuan":1})"));
  const demo::DemoNode other = demo::StandardCatalogue()[0];  // the list's first row
  ASSERT_NE(other.city, node_.city);
  std::optional<testing::AccessibilityBus::Object> cell;
  ASSERT_TRUE(Eventually(pid_, [&] {
    cell = desktop_.Find(kExpiry, other.city);
    return cell.has_value();
  }));
  // Chosen while idle; the switch then dials the node of the last run.
  ASSERT_TRUE(desktop_.Click(*cell, 1));
  ASSERT_TRUE(Shows("已选线路：" + other.province + " | " + other.city));
  ASSERT_TRUE(desktop_.Press(kExpiry, "切换IP"));
  ASSERT_TRUE(Eventually(pid_, [&] { return LinksUp() == 1; }));
  ASSERT_TRUE(Shows("状态：已连接"));
  ASSERT_TRUE(desktop_.Click(*cell, 3));
  // The entry's access key, until the menu has taken it (a key before the
  // menu shows goes to the list, which only moves its cursor).
  ASSERT_TRUE(Eventually(pid_, [&] {
    return Logged("server=\"" + other.domain + "\"") == 1 || !desktop_.Keyboard("key q");
  }));
  ASSERT_TRUE(Eventually(
      pid_, [&] { return LinksUp() >= 2; }, std::chrono::seconds(30)));
  EXPECT_EQ(Logged("server=\"" + other.domain + "\""), 1u);
  EXPECT_EQ(LoggedDials(), 1u);
  EXPECT_EQ(LoggedHangUps(), 0u);
}

// 异常掉线禁止网卡 with an adapter that cannot be switched off, and a hang-up
// that takes a second: the window ends at "连  接" and a click dials.
TEST_F(SlowDemoLink, AGuardedDropEndsReadyToDial) {
  ASSERT_NO_FATAL_FAILURE(
      StartWith("[sim]\r\nconnect_ms=300\r\ndrop_after_s=1\r\nhangup_ms=1000\r\n",
                R"({"MuoShi":1,"HuiFu":1,"HF_WangKa":"nosuch0"})"));
  ASSERT_TRUE(desktop_.Press(kExpiry, "连  接"));
  ASSERT_TRUE(Eventually(pid_, [&] { return Logged("status 3 \"已断开\"") == 1; }));
  EXPECT_TRUE(Shows("状态：已断开"));
  ASSERT_TRUE(Eventually(pid_, [&] { return desktop_.Press(kExpiry, "连  接"); }));
  EXPECT_TRUE(Eventually(pid_, [&] { return LoggedDials() == 2; }));
  EXPECT_EQ(LoggedHangUps(), 1u);
}

// Exit with a hang-up of two seconds and 确定 pressed twice: one hang-up,
// and the program ends.
TEST_F(SlowDemoLink, ExitActsOnceDuringASlowHangUp) {
  ASSERT_NO_FATAL_FAILURE(AnswerTwiceWhileHangingUp("×", "是否确定退出程序？"));
  EXPECT_EQ(testing::WaitForExit(pid_, std::chrono::seconds(15)), 0);
  EXPECT_EQ(LoggedHangUps(), 1u);
}

// Logout the same way: exactly one sign-in window afterwards, and it works.
TEST_F(SlowDemoLink, LogoutActsOnceDuringASlowHangUp) {
  ASSERT_NO_FATAL_FAILURE(AnswerTwiceWhileHangingUp("注销", "是否确定注销？"));
  ASSERT_TRUE(Eventually(pid_, [&] { return SignInWindows() >= 1; }));
  std::this_thread::sleep_for(std::chrono::seconds(3));  // a second answer would act by now
  EXPECT_EQ(SignInWindows(), 1u);
  EXPECT_EQ(LoggedHangUps(), 1u);
  ASSERT_TRUE(desktop_.Press("登录", "登录"));
  EXPECT_TRUE(Eventually(pid_, [&] { return !desktop_.WindowHolding(kExpiry).empty(); }));
  EXPECT_EQ(Terminate(pid_), 0);
}

// A session ending the program during 恢复网卡's half second.
TEST_F(SlowDemoLink, SigtermWhileRestoringTheAdapterEndsCleanly) {
  ASSERT_NO_FATAL_FAILURE(
      StartWith("[sim]\r\n", R"({"MuoShi":1,"HuiFu":1,"HF_WangKa":"nosuch0"})"));
  ASSERT_TRUE(desktop_.Press(kExpiry, "软件设置"));
  ASSERT_TRUE(desktop_.Press(kExpiry, "恢复网卡"));
  ASSERT_TRUE(Shows("执行中"));
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(testing::WaitForExit(pid_, std::chrono::seconds(10)), 0);
  EXPECT_NE(dir_.Read(".local/state/dudivizo/demo_DangQian.bin").find("nosuch0"),
            std::string::npos);
}

// Whether the notification area of `display` (trayer's "panel" window)
// holds a window of the program: its icon.
bool TrayHoldsTheProgram(const std::string& display) {
  FILE* tree = ::popen(("xwininfo -display " + display + " -root -tree 2>/dev/null").c_str(), "r");
  if (tree == nullptr) return false;
  std::string text;
  char chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, tree)) > 0;) text.append(chunk, n);
  ::pclose(tree);
  std::vector<std::string> lines = platform::Split(text, "\n");
  auto indent = [](const std::string& line) { return line.find_first_not_of(' '); };
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("\"panel\": (\"panel\" \"trayer\")") == std::string::npos) continue;
    for (size_t k = i + 1; k < lines.size() && indent(lines[k]) > indent(lines[i]); ++k) {
      if (lines[k].find("(\"dudivizo\" \"dudivizo\")") != std::string::npos) return true;
    }
  }
  return false;
}

// Whether a notification area owns the tray selection of `display`, which
// the program looks for once, when its main window opens.
bool TrayIsUp(const std::string& display) {
  xcb_connection_t* x = ::xcb_connect(display.c_str(), nullptr);
  bool owned = false;
  if (::xcb_connection_has_error(x) == 0) {
    constexpr char kSelection[] = "_NET_SYSTEM_TRAY_S0";
    xcb_intern_atom_reply_t* atom = ::xcb_intern_atom_reply(
        x, ::xcb_intern_atom(x, 0, sizeof kSelection - 1, kSelection), nullptr);
    if (atom != nullptr) {
      xcb_get_selection_owner_reply_t* owner =
          ::xcb_get_selection_owner_reply(x, ::xcb_get_selection_owner(x, atom->atom), nullptr);
      owned = owner != nullptr && owner->owner != XCB_NONE;
      std::free(owner);
    }
    std::free(atom);
  }
  ::xcb_disconnect(x);
  return owned;
}

TEST_F(DemoLink, TheTrayIconAppearsAfterSignInAndGoesAtLogout) {
  if (std::system("command -v trayer > /dev/null && command -v xwininfo > /dev/null") != 0)
    GTEST_SKIP() << "no trayer or xwininfo (scripts/setup installs them)";
  const pid_t tray = testing::Spawn(
      {"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "100"},
      testing::InheritedEnvironment({"DISPLAY=" + desktop_.Display()}));
  ASSERT_GT(tray, 0);
  ASSERT_TRUE(Eventually(tray, [&] { return TrayIsUp(desktop_.Display()); }));
  ASSERT_NO_FATAL_FAILURE(StartWith("[sim]\r\n", R"({"MuoShi":1})"));
  EXPECT_TRUE(Eventually(pid_, [&] { return TrayHoldsTheProgram(desktop_.Display()); }));
  ASSERT_TRUE(desktop_.Press(kExpiry, "注销"));
  ASSERT_TRUE(Eventually(pid_, [&] { return !desktop_.WindowHolding("是否确定注销？").empty(); }));
  ASSERT_TRUE(desktop_.Press("是否确定注销？", "确定"));
  EXPECT_TRUE(Eventually(pid_, [&] { return !TrayHoldsTheProgram(desktop_.Display()); }));
  Terminate(tray);
}

// The real dialing library against a private NetworkManager whose PPTP
// plugin is the test plugin (this kernel has no PPP): connect, a drop
// redialled by supervision, disconnect, exit; the profile is gone after.
TEST(RealLink, ConnectDropRedialDisconnectThroughNetworkManager) {
  testing::PrivateNetworkManager nm;
  if (!nm.Start({.test_plugin = DUDIVIZO_NM_TEST_PLUGIN})) GTEST_SKIP() << nm.why();
  Desktop desktop;
  ASSERT_EQ(desktop.Problem(), "");
  demo::DemoService service;
  ASSERT_TRUE(service.Start());
  service.SetPublicAddress("1.2.3.4", "中国-广东-深圳");
  const demo::DemoNode node = demo::StandardCatalogue()[4];
  testing::TempDir dir;
  LayOut(dir, service);
  std::filesystem::copy_file(DUDIVIZO_VPN_NM, dir.File("vpn.so"));
  dir.Write("APP.INI", testing::kDemoAutoLogin);
  testing::WriteDemoState(dir, node.province, node.city, node.domain,
                          R"({"MuoShi":1,"GengHuan":1})");
  std::vector<std::string> env = desktop.Environment();
  env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + nm.BusAddress());
  env.push_back("DUDIVIZO_NM_PPP_DEVICE=/dev/null");  // the test plugin needs no PPP
  const pid_t pid = testing::StartProgram(dir, env);
  ASSERT_GT(pid, 0);
  const std::string expiry = "2027-12-31 23:59:59到期";
  auto shows = [&](const std::string& text) {
    return Eventually(pid, [&] { return testing::Holds(desktop.WindowHolding(expiry), text); });
  };
  ASSERT_TRUE(shows("连  接"));

  ASSERT_TRUE(desktop.Press(expiry, "连  接"));
  EXPECT_TRUE(shows("状态：已连接"));
  EXPECT_TRUE(shows("当前IP：1.2.3.4"));
  EXPECT_TRUE(shows("归属地：广东深圳"));

  // The server goes away; supervision redials, and the new link's lookup
  // sees what the service sees now.
  service.SetPublicAddress("5.6.7.8", "中国-广东-广州");
  nm.DropVpn();
  EXPECT_TRUE(shows("当前IP：5.6.7.8"));
  EXPECT_TRUE(shows("状态：已连接"));

  ASSERT_TRUE(desktop.Press(expiry, "断  开"));
  EXPECT_TRUE(shows("当前IP：未连接"));
  ExitThroughTheQuestion(desktop, pid, expiry, std::chrono::seconds(15));
  if (testing::Running(pid)) Terminate(pid);
  const auto profiles = nm.Run({"nmcli", "-t", "-f", "NAME", "connection", "show"});
  EXPECT_EQ(profiles.output.find("VPN"), std::string::npos) << profiles.output;
}

}  // namespace
}  // namespace dudivizo::app
