/*
 * Keeps one running copy per guard name using an exclusive flock on a lock file plus a Unix stream
 * socket, both named from a hash of the name inside the runtime folder. Acquire takes the lock,
 * removes any stale socket file and starts listening. The running copy's event loop calls
 * HandleRequest whenever listenFd is readable: it accepts one connection, reads a "raise <pid>"
 * line and answers "raised" or "none". A later copy calls RequestRaise, which sends that line and
 * waits for the answer within one shared deadline. The spare /dev/null descriptor is given up so a
 * connection can be accepted when descriptors run out, and it is reopened after each request.
 */
#include "app/instance_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "platform/process.h"
#include "platform/text.h"

namespace dudivizo::app {
namespace {

// A short file name for the guard's name, which may hold any characters.
std::string Tag(const std::string& name) {
  // Equal names always give the same 16 hex digits, so every copy started in the same folder meets
  // at the same two files, whatever characters the name holds.
  uint64_t hash = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : name) hash = (hash ^ c) * 1099511628211ull;
  char text[17];
  // The %016llx format pads with zeros, so the tag always fills all 16 characters and the
  // terminator fits the buffer exactly.
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

// Returns false when the path and its terminator would not fit in sun_path. Because the memset
// zeroes the whole structure, the copied path stays terminated.
bool FillAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  return true;
}

// The result is clamped at zero, so poll never gets a negative timeout: a passed deadline makes it
// return at once instead of waiting forever.
int Remaining(std::chrono::steady_clock::time_point end) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

InstanceGuard::InstanceGuard(std::string name, std::string folder) {
  if (folder.empty()) folder = platform::RuntimeFolder();
  // Nothing is created on disk until Acquire is called.
  std::string base = folder + "/dudivizo-" + Tag(name);
  lockPath_ = base + ".lock";
  socketPath_ = base + ".sock";
}

// Only the copy that listened unlinks the socket file, so a later copy's destructor leaves the
// running copy's socket alone. The lock file stays on disk; closing its descriptor releases the
// flock.
InstanceGuard::~InstanceGuard() {
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    ::unlink(socketPath_.c_str());
  }
  if (lockFd_ >= 0) ::close(lockFd_);
  if (spareFd_ >= 0) ::close(spareFd_);
}

bool InstanceGuard::Acquire() {
  lockFd_ = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // O_NOFOLLOW makes the open fail when the lock path is a symbolic link, and that failure also
  // lands here.
  if (lockFd_ < 0) return true;
  // LOCK_NB makes a held lock fail at once rather than wait for the other copy to end.
  if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    ::close(lockFd_);
    lockFd_ = -1;
    return false;
  }
  // We hold the lock, so any socket file left there is a dead copy's.
  ::unlink(socketPath_.c_str());
  // A failure at any step (socket, path too long, bind, listen) leaves listenFd_ at -1: the copy
  // still counts as the only one but cannot answer raise requests.
  sockaddr_un addr;
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFd_ >= 0 && (!FillAddress(socketPath_, addr) ||
                         ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
                         ::listen(listenFd_, 4) != 0)) {
    ::close(listenFd_);
    listenFd_ = -1;
  }
  // The spare is kept only while there is a socket to accept on.
  if (listenFd_ >= 0) spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return true;
}

int InstanceGuard::Accept() {
  int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  // Errors other than running out of descriptors, such as nothing pending on the non-blocking
  // socket, are returned as they are. The retry's result is returned whether it succeeds or not.
  if (fd >= 0 || (errno != EMFILE && errno != ENFILE) || spareFd_ < 0) return fd;
  // Out of descriptors a request would stay queued, waking the event loop
  // again and again while its asker waits in vain.
  ::close(spareFd_);
  spareFd_ = -1;
  return ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
}

void InstanceGuard::HandleRequest(const std::function<bool(pid_t)>& raise) {
  int fd = Accept();
  if (fd < 0) return;
  char request[64] = {};
  pollfd p{fd, POLLIN, 0};
  // The 100 ms poll bounds how long a connection that sends nothing can hold up the event loop. A
  // read error yields empty text, and no answer is sent.
  if (::poll(&p, 1, 100) == 1) {
    ssize_t n = ::read(fd, request, sizeof request - 1);
    std::string_view text(request, n > 0 ? static_cast<size_t>(n) : 0);
    if (text.rfind("raise ", 0) == 0) {
      bool raised = raise(static_cast<pid_t>(platform::TextToInt(text.substr(6))));
      const char* answer = raised ? "raised\n" : "none\n";
      // The asker may have given up and gone: its closed end must cost an
      // error here, not the signal that would end this program unsaved.
      [[maybe_unused]] ssize_t w = ::send(fd, answer, std::strlen(answer), MSG_NOSIGNAL);
    }
  }
  ::close(fd);
  // If reopening fails again, the next exhaustion simply returns the accept error.
  if (spareFd_ < 0) spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

bool InstanceGuard::RequestRaise(pid_t pid, int budgetMs) {
  // One deadline covers connecting, sending and the answer. Each step runs only while ok still
  // holds.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(budgetMs);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_un addr;
  bool ok = FillAddress(socketPath_, addr);
  if (ok && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    pollfd p{fd, POLLOUT, 0};
    ok = errno == EINPROGRESS && ::poll(&p, 1, Remaining(end)) == 1;
  }
  std::string request = "raise " + std::to_string(pid) + "\n";
  ok = ok && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                 static_cast<ssize_t>(request.size());
  char answer[16] = {};
  pollfd p{fd, POLLIN, 0};
  ok = ok && ::poll(&p, 1, Remaining(end)) == 1 && ::read(fd, answer, sizeof answer - 1) > 0;
  ::close(fd);
  // Only an answer beginning with "raised" counts; "none", a closed connection or a timeout all
  // give false.
  return ok && std::strncmp(answer, "raised", 6) == 0;
}

// Entries whose names are not numbers give 0 from atoi and are skipped, as are processes whose exe
// link cannot be read. readdir does not list in numeric order, so the smallest matching pid is
// kept: if 900 matches and then 412 does, 412 replaces 900, and later entries at or above 412 are
// skipped without reading their links.
pid_t FindProcessByName(const std::string& fileName) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  const std::string wanted = platform::AsciiLower(fileName);
  pid_t first = 0;
  while (dirent* entry = ::readdir(proc)) {
    pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0 || (first != 0 && pid >= first)) continue;
    char target[4096];
    std::string link = std::string("/proc/") + entry->d_name + "/exe";
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    std::string path(target, static_cast<size_t>(n));
    // An executable replaced on disk reads back with " (deleted)" appended; the suffix is cut off
    // so it still matches by name.
    if (path.size() > 10 && path.compare(path.size() - 10, 10, " (deleted)") == 0)
      path.resize(path.size() - 10);
    std::string name = path.substr(path.rfind('/') + 1);
    if (platform::AsciiLower(name) == wanted) first = pid;
  }
  ::closedir(proc);
  return first;
}

std::string OwnExecutableName() {
  char target[4096];
  ssize_t n = ::readlink("/proc/self/exe", target, sizeof target - 1);
  if (n <= 0) return {};
  std::string path(target, static_cast<size_t>(n));
  // With no slash, rfind gives npos, and npos + 1 wraps to 0, so the whole path is returned.
  return path.substr(path.rfind('/') + 1);
}

}  // namespace dudivizo::app
