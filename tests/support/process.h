#pragma once
// Other programs started by a test: the program under test, or a helper such
// as an X server or a message bus that the test needs beside it.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace dudivizo::testing {

// Starts argv[0] (a path, or a name looked up in PATH) with `env` ("NAME=value"
// each) as its environment, plus this process's sanitizer options (ASAN_OPTIONS
// and the like) that `env` does not set, so a sanitized program under test
// reports as its test does; its process id, or 0 on failure.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env);

// Like Spawn, but the program runs as user `uid` with group `gid` and no
// supplementary groups, as an ordinary desktop user does; the test itself
// runs as root. 0 when it could not be started (the child could not drop
// its rights, or execute the program).
pid_t SpawnAs(uid_t uid, gid_t gid, const std::vector<std::string>& argv,
              const std::vector<std::string>& env);

// `env` plus this process's sanitizer options (ASAN_OPTIONS and the like)
// that `env` does not set, so a sanitized program reports as its test does.
std::vector<std::string> SanitizerEnvironment(std::vector<std::string> env);

// `extra` followed by this process's own environment; a program reading a
// name takes its first value, so `extra` wins.
std::vector<std::string> InheritedEnvironment(std::vector<std::string> extra = {});

// Sends SIGTERM to a child of this process and waits for it to end; its exit
// code, or -1 when a signal ended it or it was no child (already reaped).
int Terminate(pid_t pid);

// Waits up to `within` for a child of this process to end; its exit code,
// or -1 when it is still running then (it is left running), when a signal
// ended it, or when it was no child.
int WaitForExit(pid_t pid, std::chrono::milliseconds within);

// Whether a child of this process has not ended yet. A child found ended is
// reaped on the way, so a later Terminate of it returns -1.
bool Running(pid_t pid);

// Polls `done` every `poll` until it holds or `within` has passed; whether it held.
bool Eventually(const std::function<bool()>& done,
                std::chrono::milliseconds within = std::chrono::seconds(20),
                std::chrono::milliseconds poll = std::chrono::milliseconds(20));

// Polls `done` like the above, but gives up as soon as child `program` has
// ended: a program under test that crashed is not waited on for the whole
// time at every step. The child is not reaped, so its exit code stays for
// WaitForExit or Terminate.
bool Eventually(pid_t program, const std::function<bool()>& done,
                std::chrono::milliseconds within = std::chrono::seconds(20));

// How many threads this process has now.
size_t ThreadCount();

// Whether a TCP connection to 127.0.0.1:`port` is accepted now, as a sign
// that a server program is ready; the probe connection is closed at once.
bool AcceptsConnections(int port);

// A helper program that reports one line on descriptor 3 once it is ready
// (Xvfb -displayfd 3, dbus-daemon --print-address=3); its standard output and
// error are discarded. The constructor waits up to 20 s for the line; the
// destructor sends SIGTERM and waits for the program to end.
class Helper {
 public:
  // `env`: variables set for the helper on top of this process's own.
  explicit Helper(const std::vector<std::string>& argv, std::vector<std::string> env = {});
  ~Helper();
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  // The line without its newline; empty when the helper did not start or
  // reported nothing in time.
  const std::string& line() const { return line_; }

 private:
  pid_t pid_ = 0;
  std::string line_;
};

}  // namespace dudivizo::testing
