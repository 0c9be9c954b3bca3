/*
 * Starts and supervises child programs for tests. Spawn and Helper go through SpawnWith and
 * posix_spawnp, while SpawnAs forks so it can drop rights before execve; each adds this process's
 * sanitizer options to the child's environment. The waiting functions reap children with waitpid,
 * except the Eventually that watches a pid, which peeks with WNOWAIT so the exit code stays for
 * later. Helper blocks in its constructor until the child writes a line on descriptor 3 or 20 s
 * pass.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

extern char** environ;

namespace dudivizo::testing {
namespace {

// posix_spawn takes mutable, null-terminated arrays; the strings outlive them.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  // The pointers point into `strings`, so that vector must stay unchanged while they are in use.
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

pid_t SpawnWith(std::vector<std::string> argv, std::vector<std::string> env,
                const posix_spawn_file_actions_t* actions) {
  // With no program to start, 0 reports failure as a failed spawn does.
  if (argv.empty()) return 0;
  std::vector<char*> args = Pointers(argv);
  std::vector<char*> envp = Pointers(env);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], actions, nullptr, args.data(), envp.data()) != 0) return 0;
  return pid;
}

// Whether `env` sets the variable that `entry` ("NAME=value") sets.
bool Sets(const std::vector<std::string>& env, const std::string& entry) {
  // The name keeps its '=', so a FOO= entry does not match FOOBAR=; ASAN_OPTIONS=x gives
  // ASAN_OPTIONS=.
  const std::string name = entry.substr(0, entry.find('=') + 1);
  for (const std::string& e : env)
    if (e.starts_with(name)) return true;
  return false;
}

}  // namespace

std::vector<std::string> SanitizerEnvironment(std::vector<std::string> env) {
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // Only these four are copied, and only when `env` has no entry of its own for that name.
    for (const char* name : {"ASAN_OPTIONS=", "LSAN_OPTIONS=", "UBSAN_OPTIONS=", "TSAN_OPTIONS="})
      if (entry.starts_with(name) && !Sets(env, entry)) env.push_back(entry);
  }
  return env;
}

pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  return SpawnWith(argv, SanitizerEnvironment(env), nullptr);
}

pid_t SpawnAs(uid_t uid, gid_t gid, const std::vector<std::string>& argv,
              const std::vector<std::string>& env) {
  if (argv.empty()) return 0;
  // All arrays are built before fork, so the child only makes system calls.
  std::vector<std::string> args = argv;
  std::vector<std::string> all = SanitizerEnvironment(env);
  std::vector<char*> argp = Pointers(args);
  std::vector<char*> envp = Pointers(all);
  // The child tells of a failure before the program runs through a pipe
  // that closes on a successful exec.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return 0;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    char failed = 1;
    // Supplementary groups go first and the group before the user, since after setuid the process
    // could no longer change them; getuid confirms the switch.
    if (::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0 &&
        ::getuid() == uid) {
      ::execve(argp[0], argp.data(), envp.data());
    }
    [[maybe_unused]] ssize_t n = ::write(report[1], &failed, 1);
    ::_exit(127);
  }
  ::close(report[1]);
  char failed = 0;
  // The read returns 0 when a successful exec closed the write end and 1 when the child wrote its
  // failure byte; a failed fork counts as a failure too.
  const ssize_t n = pid > 0 ? ::read(report[0], &failed, 1) : 1;
  ::close(report[0]);
  // A child that failed is reaped here, so the caller gets 0 and has no process to wait on.
  if (pid > 0 && n != 0) ::waitpid(pid, nullptr, 0);
  return n == 0 ? pid : 0;
}

std::vector<std::string> InheritedEnvironment(std::vector<std::string> extra) {
  // Appending after `extra` keeps its entries first.
  for (char** e = environ; *e != nullptr; ++e) extra.emplace_back(*e);
  return extra;
}

int Terminate(pid_t pid) {
  if (pid <= 0) return -1;
  ::kill(pid, SIGTERM);
  int status = 0;
  // waitpid blocks until the child ends, however long it takes to act on SIGTERM.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

int WaitForExit(pid_t pid, std::chrono::milliseconds within) {
  if (pid <= 0) return -1;
  int status = 0;
  pid_t ended = 0;
  // WNOHANG returns 0 while the child runs; -1 for a process that is no child also ends the wait
  // and then fails the check against pid.
  Eventually([&] { return (ended = ::waitpid(pid, &status, WNOHANG)) != 0; }, within);
  if (ended != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool Running(pid_t pid) {
  int status = 0;
  // A child that has ended is collected by this waitpid, so it is gone afterwards.
  return pid > 0 && ::waitpid(pid, &status, WNOHANG) == 0;
}

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds within,
                std::chrono::milliseconds poll) {
  const auto end = std::chrono::steady_clock::now() + within;
  while (!done()) {
    // done is tried before each deadline check, so it runs at least once even when `within` is
    // zero.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

bool Eventually(pid_t program, const std::function<bool()>& done,
                std::chrono::milliseconds within) {
  bool ended = false;
  auto hasEnded = [program] {
    siginfo_t info{};
    // An error, such as no such child, counts as ended too; WNOWAIT leaves the child unreaped.
    return ::waitid(P_PID, static_cast<id_t>(program), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
           info.si_pid != 0;
  };
  // done is checked first, so when done holds the result is true even if the program has ended by
  // then.
  return Eventually([&] { return done() || (ended = hasEnded()); }, within) && !ended;
}

size_t ThreadCount() {
  std::error_code error;
  size_t n = 0;
  // Each entry of /proc/self/task is one thread; an error stops the count and returns what was
  // counted.
  for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end;
       it.increment(error))
    ++n;
  return n;
}

bool AcceptsConnections(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return accepted;
}

Helper::Helper(const std::vector<std::string>& argv, std::vector<std::string> env) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The write end becomes descriptor 3 in the child; the original closes on exec through
  // O_CLOEXEC, the dup2 copy does not.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_ = SpawnWith(argv, InheritedEnvironment(std::move(env)), &actions);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);  // so a helper that dies unreported ends the read below
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Reads one byte at a time so nothing past the newline is taken; poll waits only for what is
  // left of the 20 s.
  while (pid_ != 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) {
      line_.clear();  // half a line is no report
      break;
    }
    char c;
    // End of file, when the helper closed descriptor 3 or died, stops with what was read so far.
    if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
    line_ += c;
  }
  ::close(fds[0]);
}

Helper::~Helper() {
  // pid_ is 0 when the pipe or the spawn failed, so no process is signalled.
  if (pid_ == 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace dudivizo::testing
