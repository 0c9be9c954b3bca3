#include "platform/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace dudivizo::platform {
namespace {

// Links followed before a write gives up (as the kernel does with 40).
constexpr int kMaxLinkHops = 40;

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Removes what writers of `path` killed mid-write left behind: temporary
// files "<name>.tmp.<pid>.<n>" whose process is gone. One that may still be
// writing is left alone.
void RemoveStaleTemporaries(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = DirectoryOf(path);
  const std::string prefix = path.substr(slash == std::string::npos ? 0 : slash + 1) + ".tmp.";
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.substr(0, prefix.size()) != prefix) continue;
    const long pid = std::strtol(entry->d_name + prefix.size(), nullptr, 10);
    if (pid <= 0 || pid == ::getpid()) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    ::unlinkat(::dirfd(dir), entry->d_name, 0);
  }
  ::closedir(dir);
}

ReadStatus OpenFailure(int error) {
  if (error == ENOENT) return ReadStatus::Missing;
  const bool outOfResources = error == EMFILE || error == ENFILE || error == ENOMEM;
  return outOfResources ? ReadStatus::Unavailable : ReadStatus::Failed;
}

}  // namespace

FileContents ReadFileBytes(const std::string& path, size_t maxBytes) {
  FileContents result;
  // Not blocking: a FIFO in a file's place would hold the window's thread
  // until someone writes to it. Regular files read as ever.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    result.status = OpenFailure(errno);
    return result;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    result.status = ReadStatus::Failed;
    return result;
  }
  if (static_cast<size_t>(st.st_size) > maxBytes) {
    ::close(fd);
    result.status = ReadStatus::TooLarge;
    return result;
  }
  result.bytes.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  result.status = ReadStatus::Ok;
  while (done < result.bytes.size()) {
    ssize_t n = ::read(fd, result.bytes.data() + done, result.bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result.status = ReadStatus::Failed;
      break;
    }
    if (n == 0) break;  // the file shrank while we read it
    done += static_cast<size_t>(n);
  }
  result.bytes.resize(done);
  ::close(fd);
  return result;
}

bool WriteFileAtomic(const std::string& link, const std::string& bytes, mode_t mode,
                     bool forceMode) {
  static std::atomic<unsigned> sequence{0};
  // A file that is a symbolic link is written where the link leads: the
  // rename would replace the link and leave the old contents (a password
  // the user asked to forget) in its target.
  std::string path = link;
  for (int hops = 0;; ++hops) {
    struct stat lst {};
    if (::lstat(path.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) break;
    if (hops == kMaxLinkHops) return false;  // a loop of links
    char target[4096];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<size_t>(n) == sizeof target) return false;
    const std::string next(target, static_cast<size_t>(n));
    path = next.front() == '/' ? next : DirectoryOf(path) + next;
  }
  struct stat st {};
  if (!forceMode && ::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;

  RemoveStaleTemporaries(path);
  std::string temporary =
      path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(sequence.fetch_add(1));
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, bytes) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "./";
  return path.substr(0, slash + 1);
}

bool RenameNoReplace(const std::string& from, const std::string& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

}  // namespace dudivizo::platform
