/*
 * Starts a NetworkManager of a test's own: Start writes configuration into a temporary folder and
 * builds a Plan of bind mounts and argument vectors, then forks a holder that unshares network,
 * mount and UTS namespaces, lays those mounts over the system paths and starts the ip setup,
 * dbus-daemon, polkitd and NetworkManager in that order. The holder sends one status line over a
 * socket pair, then answers one-byte requests until the test closes its end, when it ends the
 * daemons and every other process in its network namespace. The test side joins the holder's
 * namespaces through /proc to run commands, so Start must succeed first; Shutdown waits for the
 * holder and removes the folder.
 */
#include "support/nm_fixture.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>

#include "support/process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace dudivizo::testing {

using namespace std::chrono_literals;

namespace {

constexpr const char* kNetworkManager = "/usr/sbin/NetworkManager";
constexpr const char* kPolkitDaemon = "/usr/lib/polkit-1/polkitd";
constexpr const char* kNetworkManagerPolicy =
    "/usr/share/polkit-1/actions/org.freedesktop.NetworkManager.policy";
constexpr const char* kVpnFolder = "/usr/lib/NetworkManager/VPN";
constexpr const char* kPptpRegistration = "nm-pptp-service.name";
// The daemons get this variable set to the temporary plugin folder, the one DropVpn writes into.
constexpr const char* kPluginFolderVariable = "DUDIVIZO_TEST_VPN_DIR";
// The id of the ethernet profile whose activation Start waits for.
constexpr const char* kBaseProfile = "base";

// Startup takes well under a second on an idle machine; the margin is for a
// machine busy with a parallel build.
constexpr auto kReadyWithin = 60s;
// Serves as the reply timeout of every request to the holder, not only stop.
constexpr auto kStopWithin = 20s;

// One byte each way between the test and the holder.
constexpr char kAskRunning = 'r';
constexpr char kStopNetworkManager = 's';
// The holder starts NetworkManager only while none runs; otherwise it answers '?', which Restart
// takes as failure.
constexpr char kStartNetworkManager = 'S';
constexpr char kReportReady = 'k';
constexpr char kReportUnable = 'u';  // this machine cannot host it: tests skip
// A fault becomes a test failure that carries the log; kReportUnable only sets the reason.
constexpr char kReportFault = 'f';

// The holder's status is one line: a kReport* byte and a message.
constexpr size_t kMaxReport = 4096;

// An argument vector as execve takes it, built before fork so that forked
// children only make system calls.
class Argv {
 public:
  // pointers_ points into strings_, which never changes afterwards; copying is deleted for that
  // reason, which also rules out moving, so Plan holds these through unique_ptr.
  explicit Argv(std::vector<std::string> strings) : strings_(std::move(strings)) {
    for (std::string& s : strings_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
  }
  Argv(const Argv&) = delete;
  Argv& operator=(const Argv&) = delete;
  char* const* get() const { return pointers_.data(); }
  std::string Text() const {
    std::string text;
    for (const std::string& s : strings_) text += (text.empty() ? "" : " ") + s;
    return text;
  }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> pointers_;
};

// Everything the holder does, prepared by the test before fork.
struct Plan {
  std::vector<std::pair<std::string, std::string>> binds;  // source, target
  std::vector<std::unique_ptr<Argv>> network;              // `ip` commands
  std::unique_ptr<Argv> bus, polkit, polkit_ready, network_manager;
  std::unique_ptr<Argv> environment;
  // All daemons write their output to this one descriptor; -1 until Start opens the log.
  int log = -1;
};

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  // The fixed folders are searched after PATH; an unset PATH leaves a leading empty entry, which
  // the `end > start` test skips.
  std::string folders = std::string(path ? path : "") + ":/usr/sbin:/usr/bin:/sbin:/bin";
  size_t start = 0;
  while (start <= folders.size()) {
    // The last entry has no ':' after it, so find gives npos and the minimum clamps it to the end;
    // start then passes the size and the loop ends. With PATH "/opt/bin" it tries /opt/bin/name,
    // then /usr/sbin/name and so on, and gives empty when none is executable.
    const size_t end = std::min(folders.find(':', start), folders.size());
    const std::string candidate = folders.substr(start, end - start) + "/" + name;
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

void WriteFile(const std::string& path, const std::string& text, fs::perms mode) {
  std::ofstream(path, std::ios::binary) << text;
  std::error_code ignored;
  fs::permissions(path, mode, ignored);
}

// A bind mount needs something to mount over; an empty placeholder is the
// least a missing one can be.
void EnsureMountPoint(const std::string& target, bool folder) {
  std::error_code ignored;
  // Runs in the test process before fork, so a missing target is created on this machine's own
  // file system.
  if (fs::exists(target, ignored)) return;
  if (folder) {
    fs::create_directories(target, ignored);
  } else {
    WriteFile(target, "", fs::perms::owner_read | fs::perms::owner_write);
  }
}

std::string BusConfig(const std::string& socket) {
  // A system-type bus on the given socket path, with EXTERNAL authentication and a policy that
  // lets anyone own names and send or receive any message.
  return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" +
         socket + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
  </policy>
</busconfig>
)";
}

// dns=none and rc-manager=unmanaged keep resolv.conf alone, hostname-mode=none
// the host name; no-auto-default stops NetworkManager from making profiles of
// its own for the veth pair, whose server end it must leave alone.
std::string NetworkManagerConfig(const std::string& profiles) {
  // The peer0 in unmanaged-devices must match the server end Start names; the keyfile path points
  // profiles at the temporary folder, and connectivity checks are off.
  return "[main]\n"
         "plugins=keyfile\n"
         "dns=none\n"
         "rc-manager=unmanaged\n"
         "auth-polkit=true\n"
         "hostname-mode=none\n"
         "no-auto-default=*\n"
         "\n[keyfile]\n"
         "path=" +
         profiles +
         "\n"
         "unmanaged-devices=interface-name:peer0\n"
         "\n[connectivity]\n"
         "enabled=false\n"
         "\n[logging]\n"
         "level=INFO\n";
}

// NetworkManager activates a VPN only over a device with a default route.
std::string BaseProfile() {
  // The address line carries kServer as its gateway, which gives the default route Start waits
  // for.
  return std::string("[connection]\nid=") + kBaseProfile +
         "\nuuid=4b1d2c1e-5d52-4e7a-9f0b-2f4a6b9c0d11\ntype=ethernet\ninterface-name=" +
         PrivateNetworkManager::kInterface +
         "\nautoconnect=true\n\n[ethernet]\n\n[ipv4]\nmethod=manual\naddress1=10.8.0.2/24," +
         PrivateNetworkManager::kServer + "\n\n[ipv6]\nmethod=disabled\n";
}

// The NetworkManager actions that `policy` (the installed policy file)
// allows an active local user without asking: <allow_active>yes.
std::vector<std::string> ActiveUserActions(const std::string& policy) {
  std::vector<std::string> actions;
  const std::string open = "<action id=\"";
  // For each action element, takes the id up to the next quote and keeps it only when the
  // allow_active yes tag comes before that action's closing tag, so a later action's tag does not
  // count.
  for (size_t at = policy.find(open); at != std::string::npos; at = policy.find(open, at)) {
    at += open.size();
    const std::string id = policy.substr(at, policy.find('"', at) - at);
    const size_t end = policy.find("</action>", at);
    const size_t active = policy.find("<allow_active>yes</allow_active>", at);
    if (active != std::string::npos && active < end) actions.push_back(id);
  }
  return actions;
}

// Without a login session polkit cannot tell an active user; this one rule
// stands for what Debian gives one, and refuses everything else.
std::string PolkitRule(const std::vector<std::string>& allowed) {
  std::string list;
  for (const std::string& id : allowed) list += (list.empty() ? "\"" : ", \"") + id + "\"";
  // Any user other than kUser gets NO, as does any action not listed; with the installed rule
  // folder covered by an empty one, this is the only rule polkitd sees.
  return std::string(
             "polkit.addRule(function(action, subject) {\n"
             "  if (subject.user != \"") +
         PrivateNetworkManager::kUser +
         "\") return polkit.Result.NO;\n"
         "  return [" +
         list +
         "].indexOf(action.id) >= 0 ? polkit.Result.YES : polkit.Result.NO;\n"
         "});\n";
}

std::string PluginRegistration(const std::string& program) {
  // Registers the given program under the pptp service name, so NetworkManager launches it for
  // PPTP connections.
  return "[VPN Connection]\n"
         "name=pptp\n"
         "service=org.freedesktop.NetworkManager.pptp\n"
         "program=" +
         program +
         "\n"
         "supports-multiple-connections=true\n"
         "\n[libnm]\n"
         "plugin=libnm-vpn-plugin-pptp.so\n";
}

// In a forked child: joins the namespaces (net, mount, host name), becomes
// the ordinary user when `asUser`, and executes `command` with `input` (or
// /dev/null when -1) as its standard input and `output` as its standard
// output and error.
[[noreturn]] void ExecInside(const int (&namespaces)[3], const Argv& command,
                             const Argv& environment, int input, int output, bool asUser) {
  sigset_t none;
  // The signal mask survives fork and exec, so it is cleared for the command.
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Exit status 126 marks a failed namespace join or user switch and 127 a failed exec; Run
  // reports either as the command's status.
  if (::setns(namespaces[0], CLONE_NEWNET) != 0 || ::setns(namespaces[1], CLONE_NEWNS) != 0 ||
      ::setns(namespaces[2], CLONE_NEWUTS) != 0) {
    ::_exit(126);
  }
  // Supplementary groups and the group go before the user id, since after setuid the process could
  // no longer change them.
  if (asUser && (::setgroups(0, nullptr) != 0 || ::setgid(PrivateNetworkManager::kUserGroup) != 0 ||
                 ::setuid(PrivateNetworkManager::kUserId) != 0)) {
    ::_exit(126);
  }
  // The pipe ends carry O_CLOEXEC, so after dup2 only descriptors 0, 1 and 2 reach the command;
  // execvpe also lets Run name a program such as nmcli without a path.
  if (input < 0) input = ::open("/dev/null", O_RDONLY);
  ::dup2(input, 0);
  ::dup2(output, 1);
  ::dup2(output, 2);
  ::execvpe(command.get()[0], command.get(), environment.get());
  ::_exit(127);
}

// --- The holder, a forked child of the test ---------------------------------

// The holder does not exec, so descriptors the test holds (another fixture's
// socket to its own holder, say) would stay open in it and keep that fixture's
// holder from seeing its end.
void CloseAllBut(std::vector<int> keep) {
  // Closes every descriptor between the kept ones: keep {0, 1, 2, 7, 5} sorts to 0, 1, 2, 5, 7 and
  // closes 3-4, 6, and 8 onwards; a duplicate closes nothing extra.
  std::sort(keep.begin(), keep.end());
  unsigned next = 0;
  for (int fd : keep) {
    if (fd > static_cast<int>(next)) ::close_range(next, static_cast<unsigned>(fd) - 1, 0);
    next = static_cast<unsigned>(fd) + 1;
  }
  ::close_range(next, ~0U, 0);
}

void Report(int control, char kind, const std::string& message) {
  // MSG_NOSIGNAL turns a closed test end into a failed send instead of a SIGPIPE that would kill
  // the holder.
  std::string line = kind + message.substr(0, kMaxReport - 2) + "\n";
  [[maybe_unused]] ssize_t sent = ::send(control, line.data(), line.size(), MSG_NOSIGNAL);
}

// Starts a child of the holder with `log` as its output and `ready`, when
// given, as its descriptor 3. It dies with the holder.
pid_t Launch(const Argv& command, const Argv& environment, int log, int ready = -1) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // The holder blocks SIGCHLD for its signalfd, and a blocked mask would pass through execve to
  // the daemon.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const int input = ::open("/dev/null", O_RDONLY);
  ::dup2(input, 0);
  ::dup2(log, 1);
  ::dup2(log, 2);
  if (ready >= 0) {
    // dup2 onto the same number would leave close-on-exec set, so that case clears the flag
    // itself.
    if (ready == 3) {
      ::fcntl(3, F_SETFD, 0);
    } else {
      ::dup2(ready, 3);
    }
  }
  ::close_range(ready >= 0 ? 4 : 3, ~0U, 0);
  ::execve(command.get()[0], command.get(), environment.get());
  ::_exit(127);
}

// The namespaces and the private mounts; the message says what failed.
std::pair<char, std::string> Isolate(const Plan& plan) {
  // Every namespace or mount failure here means the machine cannot host the fixture; only a failed
  // bind is a fault.
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWUTS) != 0) {
    return {kReportUnable, Errno("cannot create network and mount namespaces")};
  }
  // Private propagation keeps the mounts that follow from reaching this machine's mount namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return {kReportUnable, Errno("cannot make the mounts private")};
  }
  if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    return {kReportUnable, Errno("cannot mount a private /run")};
  }
  // A fresh sysfs shows this namespace's interfaces; read-only, it also tells
  // NetworkManager that no udev will announce them, so it does not wait.
  const unsigned long sys_flags = MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC;
  // When a fresh sysfs cannot be mounted, the inherited /sys is remounted read-only instead.
  if (::mount("sysfs", "/sys", "sysfs", sys_flags, nullptr) != 0 &&
      ::mount(nullptr, "/sys", nullptr, MS_REMOUNT | MS_BIND | sys_flags, nullptr) != 0) {
    return {kReportUnable, Errno("cannot make /sys read-only")};
  }
  for (const auto& [source, target] : plan.binds) {
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return {kReportFault, Errno("cannot bind " + source + " over " + target)};
    }
  }
  return {kReportReady, {}};
}

// Waits for dbus-daemon's address line, its sign that it listens.
bool BusAnswered(int pipe_end) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{pipe_end, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    char c;
    // End of file, when dbus-daemon exits before writing its line, fails the wait.
    if (::read(pipe_end, &c, 1) != 1) return false;
    if (c == '\n') return true;
  }
}

class Holder {
 public:
  Holder(Plan& plan, int control) : plan_(plan), control_(control) {}

  [[noreturn]] void Run() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &child, nullptr);
    children_ = ::signalfd(-1, &child, SFD_CLOEXEC | SFD_NONBLOCK);
    struct stat host;
    // The machine's network namespace is read before Isolate leaves it, for the comparison after
    // teardown.
    const bool host_known = ::stat("/proc/self/ns/net", &host) == 0;
    auto [kind, message] = Isolate(plan_);
    if (kind == kReportReady) std::tie(kind, message) = StartDaemons();
    Report(control_, kind, message);
    if (kind == kReportReady) Serve();
    // NetworkManager ends first since it uses polkit and the bus; End does nothing for a daemon
    // never started.
    End(network_manager_, 10s);
    End(polkit_, 5s);
    End(bus_, 5s);
    // The sweep ends every process in the holder's network namespace, so it
    // must run in the one the holder made, never in this machine's own.
    struct stat own;
    if (host_known && ::stat("/proc/self/ns/net", &own) == 0 &&
        (own.st_ino != host.st_ino || own.st_dev != host.st_dev)) {
      Sweep(own);
    }
    ::_exit(0);
  }

 private:
  std::pair<char, std::string> StartDaemons() {
    for (const auto& command : plan_.network) {
      const pid_t pid = Launch(*command, *plan_.environment, plan_.log);
      int status = 0;
      if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
          WEXITSTATUS(status) != 0) {
        return {kReportFault, "`" + command->Text() + "` failed"};
      }
    }
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return {kReportFault, Errno("pipe")};
    bus_ = Launch(*plan_.bus, *plan_.environment, plan_.log, ready[1]);
    ::close(ready[1]);
    const bool answered = bus_ > 0 && BusAnswered(ready[0]);
    ::close(ready[0]);
    if (!answered) return {kReportFault, "dbus-daemon did not start"};
    polkit_ = Launch(*plan_.polkit, *plan_.environment, plan_.log);
    // gdbus waits for polkit's name on the private bus, which it reaches through
    // DBUS_SYSTEM_BUS_ADDRESS in the environment.
    const pid_t wait = Launch(*plan_.polkit_ready, *plan_.environment, plan_.log);
    int status = 0;
    if (polkit_ < 0 || wait < 0 || ::waitpid(wait, &status, 0) != wait || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      return {kReportFault, "polkitd did not come up on the bus"};
    }
    // NetworkManager is not waited for here; Start polls nmcli until the base profile is up.
    network_manager_ = Launch(*plan_.network_manager, *plan_.environment, plan_.log);
    if (network_manager_ < 0) return {kReportFault, Errno("cannot start NetworkManager")};
    return {kReportReady, {}};
  }

  // Answers the test until it closes its end.
  void Serve() {
    for (;;) {
      // Polling without timeout watches both the test's requests and the signalfd, so children are
      // reaped while idle.
      pollfd p[2] = {{control_, POLLIN, 0}, {children_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents != 0) Reap();
      if (p[0].revents == 0) continue;
      char request = 0;
      // A read of zero bytes means the test closed its end, which ends Serve and starts teardown.
      if (::read(control_, &request, 1) != 1) return;
      // '?' answers an unknown request and a start while NetworkManager runs; stop always answers
      // 'd' once End returns.
      char answer = '?';
      if (request == kAskRunning) answer = network_manager_ > 0 ? '1' : '0';
      if (request == kStopNetworkManager) {
        End(network_manager_, 10s);
        answer = 'd';
      }
      if (request == kStartNetworkManager && network_manager_ <= 0) {
        network_manager_ = Launch(*plan_.network_manager, *plan_.environment, plan_.log);
        answer = network_manager_ > 0 ? '1' : '0';
      }
      if (::send(control_, &answer, 1, MSG_NOSIGNAL) != 1) return;
    }
  }

  // Collects every child that ended, the adopted ones too.
  void Reap() {
    signalfd_siginfo info;
    // Several SIGCHLDs may merge into one, so the signalfd is drained and waitpid looped until no
    // ended child remains.
    while (::read(children_, &info, sizeof info) == sizeof info) {
    }
    for (pid_t pid; (pid = ::waitpid(-1, nullptr, WNOHANG)) > 0;) {
      // Zeroing the tracked pid is how End, Running and Serve learn that a daemon ended.
      if (pid == network_manager_) network_manager_ = 0;
      if (pid == bus_) bus_ = 0;
      if (pid == polkit_) polkit_ = 0;
    }
  }

  // Waits up to `within` for SIGCHLD and reaps.
  void AwaitChildren(std::chrono::milliseconds within) {
    pollfd p{children_, POLLIN, 0};
    // Only wakes on SIGCHLD, so callers loop against their own deadline.
    if (::poll(&p, 1, static_cast<int>(within.count())) == 1) Reap();
  }

  // SIGTERM, then SIGKILL when it has not ended within `grace`.
  void End(pid_t& pid, std::chrono::milliseconds grace) {
    // pid is taken by reference: Reap sets it to 0 when the child ends, which ends the wait loop
    // below.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + grace;
    while (pid > 0 && std::chrono::steady_clock::now() < end) AwaitChildren(100ms);
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // After SIGKILL the blocking wait has reaped the child, which Reap never saw, so pid is
    // cleared here.
    pid = 0;
  }

  // The processes besides this one in network namespace `own`: whatever the
  // daemons started, such as the VPN plugin.
  static std::vector<pid_t> Remaining(const struct stat& own) {
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
      const std::string name = entry.path().filename().string();
      // Only numeric /proc entries are processes; one that vanishes fails its stat and is skipped.
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(name));
      struct stat ns;
      if (pid == ::getpid() || ::stat(("/proc/" + name + "/ns/net").c_str(), &ns) != 0) continue;
      if (ns.st_ino == own.st_ino && ns.st_dev == own.st_dev) found.push_back(pid);
    }
    return found;
  }

  void Sweep(const struct stat& own) {
    // SIGTERM first, then SIGKILL to whatever still runs; each round waits up to 5 s for none to
    // remain and then reaps, which collects adopted orphans as well.
    for (int signal : {SIGTERM, SIGKILL}) {
      for (pid_t pid : Remaining(own)) ::kill(pid, signal);
      const auto end = std::chrono::steady_clock::now() + 5s;
      while (!Remaining(own).empty() && std::chrono::steady_clock::now() < end) {
        AwaitChildren(50ms);
      }
      Reap();
    }
  }

  // A reference to Start's Plan; it stays valid since the holder never returns from Run.
  Plan& plan_;
  int control_;
  int children_ = -1;
  pid_t bus_ = 0;
  pid_t polkit_ = 0;
  pid_t network_manager_ = 0;
};

}  // namespace

// --- The test's side ---------------------------------------------------------

PrivateNetworkManager::PrivateNetworkManager() = default;

// Shutdown on a fixture never started only finds each step's state empty.
PrivateNetworkManager::~PrivateNetworkManager() { Shutdown(); }

bool PrivateNetworkManager::Fail(const std::string& why, bool fault) {
  // why_ keeps the reason; with fault false no test failure is added.
  why_ = why;
  if (fault) ADD_FAILURE() << "the private NetworkManager did not start: " << why;
  Shutdown();
  return false;
}

bool PrivateNetworkManager::Start(const Options& options) {
  if (holder_ != 0) {
    why_ = "it is already running";
    ADD_FAILURE() << why_;
    return false;
  }
  // Missing root or software only sets why_, with no test failure.
  if (::geteuid() != 0) {
    return Fail("a private NetworkManager needs root for its namespaces", false);
  }
  if (::access(kNetworkManager, X_OK) != 0) {
    return Fail(std::string("NetworkManager is not installed (no ") + kNetworkManager + ")", false);
  }
  if (::access(kPolkitDaemon, X_OK) != 0 || ::access(kNetworkManagerPolicy, R_OK) != 0) {
    return Fail(std::string("polkit or NetworkManager's policy is not installed (") +
                    kPolkitDaemon + ", " + kNetworkManagerPolicy + ")",
                false);
  }
  const std::string bus_daemon = FindProgram("dbus-daemon");
  const std::string gdbus = FindProgram("gdbus");
  const std::string ip = FindProgram("ip");
  // nmcli is only checked here; Run later starts it by name through execvpe.
  if (bus_daemon.empty() || ip.empty() || gdbus.empty() || FindProgram("nmcli").empty()) {
    return Fail("dbus-daemon, gdbus, ip and nmcli are needed beside NetworkManager", false);
  }
  // A test plugin path that is given but not executable is a fault, unlike missing system
  // software.
  if (!options.test_plugin.empty() && ::access(options.test_plugin.c_str(), X_OK) != 0) {
    return Fail("no test VPN plugin at " + options.test_plugin, true);
  }
  if (!options.test_plugin.empty() && !fs::is_directory(kVpnFolder)) {
    return Fail(std::string("no VPN plugin folder ") + kVpnFolder, false);
  }

  dir_ = std::make_unique<TempDir>();
  const TempDir& dir = *dir_;
  const std::string bus_address = BusAddress();
  const auto private_file = fs::perms::owner_read | fs::perms::owner_write;
  const auto readable = private_file | fs::perms::group_read | fs::perms::others_read;
  std::error_code error;
  for (const char* folder :
       {"etc-nm/conf.d", "etc-nm/system-connections", "system-conf.d", "profiles", "state",
        "ipsec.d", "vpn", "plugin", "polkit-rules", "polkit-none"}) {
    fs::create_directories(dir.File(folder), error);
  }
  // The ordinary user reaches the bus's socket in here, and nothing else.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec,
                  error);
  const std::string policy = [] {
    std::ifstream in(kNetworkManagerPolicy, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  const std::vector<std::string> allowed = ActiveUserActions(policy);
  // With no allowed action the rule would refuse everything, so this counts as a fault.
  if (allowed.empty()) return Fail(std::string("no action in ") + kNetworkManagerPolicy, true);
  for (const char* folder : {"polkit-rules", "polkit-none"}) {
    fs::permissions(dir.File(folder),
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    error);
  }
  WriteFile(dir.File("polkit-rules/50-dudivizo-test.rules"), PolkitRule(allowed), readable);
  // The socket path matches BusAddress, which both environments carry.
  WriteFile(dir.File("bus.conf"), BusConfig(dir.File("bus")), readable);
  WriteFile(dir.File("etc-nm/NetworkManager.conf"), NetworkManagerConfig(dir.File("profiles")),
            readable);
  WriteFile(dir.File("profiles/base.nmconnection"), BaseProfile(), private_file);
  // An empty file first gives the bind a source when /etc/ipsec.secrets is missing; a copy then
  // replaces it, and copy errors are ignored.
  WriteFile(dir.File("ipsec.secrets"), "", private_file);
  fs::copy("/etc/ipsec.secrets", dir.File("ipsec.secrets"), fs::copy_options::overwrite_existing,
           error);
  fs::copy("/etc/ipsec.d", dir.File("ipsec.d"),
           fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);

  Plan plan;
  // Each source covers its system path inside the holder, so the daemons read and write the
  // temporary copies; the empty polkit-none hides the installed rules.
  plan.binds = {{dir.File("etc-nm"), "/etc/NetworkManager"},
                {dir.File("state"), "/var/lib/NetworkManager"},
                {dir.File("ipsec.secrets"), "/etc/ipsec.secrets"},
                {dir.File("ipsec.d"), "/etc/ipsec.d"},
                {dir.File("polkit-rules"), "/etc/polkit-1/rules.d"},
                {dir.File("polkit-none"), "/usr/share/polkit-1/rules.d"}};
  if (!options.test_plugin.empty()) {
    // The other plugins' registrations stay; the PPTP one names ours.
    for (const auto& entry : fs::directory_iterator(kVpnFolder, error)) {
      // Registrations are copied one by one, and the PPTP one is then overwritten with ours.
      fs::copy(entry.path(), dir.File("vpn/" + entry.path().filename().string()), error);
    }
    WriteFile(dir.File("vpn/") + kPptpRegistration, PluginRegistration(options.test_plugin),
              readable);
    plan.binds.emplace_back(dir.File("vpn"), kVpnFolder);
  }
  for (const auto& [source, target] : plan.binds) {
    EnsureMountPoint(target, fs::is_directory(source));
  }

  // Must match unmanaged-devices in NetworkManagerConfig, so NetworkManager leaves the server end
  // alone.
  const std::string server_end = "peer0";
  // lo up, the veth pair kInterface and peer0, kServer on peer0 and peer0 up; kInterface is left
  // to NetworkManager through the base profile.
  for (std::vector<std::string> command : std::vector<std::vector<std::string>>{
           {"link", "set", "lo", "up"},
           {"link", "add", kInterface, "type", "veth", "peer", "name", server_end},
           {"addr", "add", std::string(kServer) + "/24", "dev", server_end},
           {"link", "set", server_end, "up"}}) {
    command.insert(command.begin(), ip);
    plan.network.push_back(std::make_unique<Argv>(std::move(command)));
  }
  // --print-address=3 writes the address line to descriptor 3, which Launch makes the ready pipe
  // that BusAnswered reads.
  plan.bus = std::make_unique<Argv>(
      std::vector<std::string>{bus_daemon, "--config-file=" + dir.File("bus.conf"), "--nofork",
                               "--nopidfile", "--print-address=3"});
  plan.polkit = std::make_unique<Argv>(std::vector<std::string>{kPolkitDaemon, "--no-debug"});
  plan.polkit_ready = std::make_unique<Argv>(std::vector<std::string>{
      gdbus, "wait", "--system", "--timeout", "20", "org.freedesktop.PolicyKit1"});
  // --debug keeps NetworkManager in the foreground with its log on standard error, which goes to
  // the log file.
  plan.network_manager = std::make_unique<Argv>(
      std::vector<std::string>{kNetworkManager, "--debug", "--log-level=INFO",
                               "--system-config-dir=" + dir.File("system-conf.d")});
  plan.environment = std::make_unique<Argv>(
      InheritedEnvironment({"DBUS_SYSTEM_BUS_ADDRESS=" + bus_address,
                            std::string(kPluginFolderVariable) + "=" + dir.File("plugin")}));
  // LC_ALL=C keeps nmcli's words such as "activated" and "running", which Start and Restart match,
  // untranslated.
  environment_ = InheritedEnvironment({"DBUS_SYSTEM_BUS_ADDRESS=" + bus_address, "LC_ALL=C"});
  // Every daemon shares this log; O_APPEND keeps their writes from overwriting each other.
  plan.log = ::open(dir.File("log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (plan.log < 0) return Fail(Errno("cannot create the log"), true);

  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    ::close(plan.log);
    return Fail(Errno("socketpair"), true);
  }
  // Recorded before fork: if the test dies before prctl takes effect, getppid differs and the
  // holder quits.
  const pid_t parent = ::getpid();
  holder_ = ::fork();
  if (holder_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    CloseAllBut({0, 1, 2, ends[1], plan.log});
    Holder(plan, ends[1]).Run();
  }
  ::close(ends[1]);
  ::close(plan.log);
  control_ = ends[0];
  // control_ is already set, so Fail's Shutdown closes it; holder_ 0 keeps Shutdown from waiting
  // on a process that never existed.
  if (holder_ < 0) {
    holder_ = 0;
    return Fail(Errno("fork"), true);
  }

  // The holder's one-line report on its namespaces and daemons.
  std::string report;
  const auto report_end = std::chrono::steady_clock::now() + kReadyWithin;
  // Reads one byte at a time until a newline; a timeout, end of file from a dead holder or an
  // overlong report all fail.
  while (report.empty() || report.back() != '\n') {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        report_end - std::chrono::steady_clock::now());
    pollfd p{control_, POLLIN, 0};
    char c;
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1 ||
        ::read(control_, &c, 1) != 1 || report.size() > kMaxReport) {
      return Fail("the namespace holder did not report", true);
    }
    report += c;
  }
  report.pop_back();
  if (report.empty() || report[0] != kReportReady) {
    // The first byte is the kind: a report starting with kReportUnable fails without the log and
    // without a test failure; any other failure is a fault and appends the log.
    const bool fault = report.empty() || report[0] != kReportUnable;
    return Fail(report.empty() ? "the namespace holder failed"
                               : report.substr(1) + (fault ? "\n" + Log() : ""),
                fault);
  }

  // The holder stays alive until Shutdown, so these descriptors keep its namespaces at hand for
  // Run, Spawn and InNetwork.
  const std::string ns = "/proc/" + std::to_string(holder_) + "/ns/";
  net_ns_ = ::open((ns + "net").c_str(), O_RDONLY | O_CLOEXEC);
  mnt_ns_ = ::open((ns + "mnt").c_str(), O_RDONLY | O_CLOEXEC);
  uts_ns_ = ::open((ns + "uts").c_str(), O_RDONLY | O_CLOEXEC);
  if (net_ns_ < 0 || mnt_ns_ < 0 || uts_ns_ < 0) return Fail(Errno("cannot open " + ns), true);

  bool gone = false;
  const bool ready = Eventually(
      [&] {
        // `gone = true` both marks that NetworkManager ended and stops the polling early.
        if (!Running()) return gone = true;
        const Result state =
            Run({"nmcli", "-g", "GENERAL.STATE", "connection", "show", kBaseProfile});
        // Ready means the base profile reports activated and a default route exists.
        return state.status == 0 && state.output.rfind("activated", 0) == 0 &&
               !Run({"ip", "route", "show", "default"}).output.empty();
      },
      kReadyWithin);
  if (gone || !ready) {
    return Fail(std::string(gone ? "NetworkManager ended" : "the base profile was not activated") +
                    " during startup; its log:\n" + Log(),
                true);
  }
  return true;
}

void PrivateNetworkManager::Shutdown() {
  // Closing the control socket makes the holder's read return zero, which starts its teardown.
  if (control_ >= 0) ::close(control_);  // the holder tears everything down
  control_ = -1;
  if (holder_ > 0) {
    int status = 0;
    if (!Eventually([&] { return ::waitpid(holder_, &status, WNOHANG) == holder_; }, 60s)) {
      // A killed holder takes the daemons Launch started with it, through their parent-death
      // signal.
      ADD_FAILURE() << "the namespace holder did not end; killed";
      ::kill(holder_, SIGKILL);
      ::waitpid(holder_, &status, 0);
    }
  }
  holder_ = 0;
  for (int* fd : {&net_ns_, &mnt_ns_, &uts_ns_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  // A sanitized test plugin reports into NetworkManager's log, which no one
  // else reads.
  const std::string log = Log();
  if (log.find("Sanitizer:") != std::string::npos ||
      log.find("runtime error:") != std::string::npos)
    ADD_FAILURE() << "a sanitizer reported in the private NetworkManager's log:\n" << log;
  dir_.reset();
}

bool PrivateNetworkManager::Ask(char request, char* reply, std::chrono::milliseconds within) const {
  // One request byte, then one reply byte within `within`; false when the fixture is not started
  // or the holder has gone.
  if (control_ < 0 || ::send(control_, &request, 1, MSG_NOSIGNAL) != 1) return false;
  pollfd p{control_, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(within.count())) == 1 && ::read(control_, reply, 1) == 1;
}

std::string PrivateNetworkManager::BusAddress() const {
  return dir_ ? "unix:path=" + dir_->File("bus") : std::string();
}

bool PrivateNetworkManager::Running() const {
  char reply = 0;
  return Ask(kAskRunning, &reply, kStopWithin) && reply == '1';
}

void PrivateNetworkManager::Stop() {
  char reply = 0;
  // The holder answers only after End returns, which takes up to about 10 s, inside the 20 s wait.
  if (!Ask(kStopNetworkManager, &reply, kStopWithin)) {
    ADD_FAILURE() << "the namespace holder did not stop NetworkManager";
  }
}

pid_t PrivateNetworkManager::SpawnInNetwork(const std::vector<std::string>& argv,
                                            const std::vector<std::string>& env,
                                            bool asUser) const {
  if (holder_ <= 0 || argv.empty()) return 0;
  const Argv command(argv);
  // The vectors are built before fork so the child only makes system calls.
  const Argv environment(SanitizerEnvironment(env));
  const pid_t pid = ::fork();
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Only the network namespace is joined, so the command keeps the test's mounts and host name;
    // execve needs a full path in argv[0].
    if (::setns(net_ns_, CLONE_NEWNET) != 0) ::_exit(126);
    if (asUser &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kUserGroup) != 0 || ::setuid(kUserId) != 0)) {
      ::_exit(126);
    }
    ::execve(command.get()[0], command.get(), environment.get());
    ::_exit(127);
  }
  return pid > 0 ? pid : 0;
}

bool PrivateNetworkManager::InNetwork(const std::function<void()>& work) const {
  bool entered = false;
  // setns changes only the calling thread, so a fresh thread joins the namespace and runs `work`
  // while the test's own threads stay outside.
  std::thread inside([&] {
    if (net_ns_ < 0 || ::setns(net_ns_, CLONE_NEWNET) != 0) return;
    entered = true;
    work();
  });
  inside.join();
  // False when the fixture is not started or setns failed; `work` has then not run.
  return entered;
}

bool PrivateNetworkManager::Restart() {
  char reply = 0;
  // Meant to follow Stop: the holder answers '1' only after launching a NetworkManager while none
  // ran.
  if (!Ask(kStartNetworkManager, &reply, kStopWithin) || reply != '1') return false;
  return Eventually(
      [&] {
        return Run({"nmcli", "-t", "-f", "RUNNING", "general"}).output.rfind("running", 0) == 0;
      },
      kReadyWithin);
}

PrivateNetworkManager::Result PrivateNetworkManager::Run(const std::vector<std::string>& argv,
                                                         std::chrono::milliseconds within,
                                                         bool asUser) const {
  Result result;
  if (holder_ <= 0 || argv.empty()) {
    result.output = "the private NetworkManager is not running";
    return result;
  }
  const Argv command(argv);
  const Argv environment(environment_);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return result;
  const pid_t pid = ::fork();
  // Standard output and error both go to out[1]; standard input is /dev/null.
  if (pid == 0) ExecInside({net_ns_, mnt_ns_, uts_ns_}, command, environment, -1, out[1], asUser);
  ::close(out[1]);
  const auto end = std::chrono::steady_clock::now() + within;
  bool in_time = pid > 0;
  // Output is read before waiting for the exit, so a command that writes more than the pipe holds
  // cannot stall; the loop ends at end of file or at the deadline.
  while (in_time) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) {
      in_time = false;
      break;
    }
    char chunk[4096];
    const ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n <= 0) break;
    result.output.append(chunk, static_cast<size_t>(n));
  }
  ::close(out[0]);
  if (pid <= 0) return result;
  int status = 0;
  // The exit is awaited only in what remains of `within`, at least 1 ms.
  const bool ended =
      in_time && Eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                            std::max(1ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                                              end - std::chrono::steady_clock::now())));
  // On timeout the command is killed and status keeps the value Result starts with, as it does for
  // a command ended by a signal.
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return result;
  }
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

pid_t PrivateNetworkManager::Spawn(const std::vector<std::string>& argv, int& input, int& output,
                                   bool asUser) const {
  input = output = -1;
  if (holder_ <= 0 || argv.empty()) return 0;
  const Argv command(argv);
  const Argv environment(environment_);
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return 0;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return 0;
  }
  const pid_t pid = ::fork();
  if (pid == 0)
    ExecInside({net_ns_, mnt_ns_, uts_ns_}, command, environment, in[0], out[1], asUser);
  ::close(in[0]);
  ::close(out[1]);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    return 0;
  }
  // The caller owns these ends: input feeds the command's standard input, output reads its
  // standard output and error.
  input = in[1];
  output = out[0];
  return pid;
}

void PrivateNetworkManager::DropVpn() const {
  if (dir_) {
    // Writes a file named drop into the folder the daemons' environment names under
    // kPluginFolderVariable.
    WriteFile(dir_->File("plugin/drop"), "drop\n", fs::perms::owner_read | fs::perms::owner_write);
  }
}

std::string PrivateNetworkManager::Log() const { return dir_ ? dir_->Read("log") : std::string(); }

}  // namespace dudivizo::testing
