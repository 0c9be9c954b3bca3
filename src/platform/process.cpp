#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/file.h"

namespace dudivizo::platform {

std::string ExecutablePath() {
  std::string path(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0) return {};
  path.resize(static_cast<size_t>(n));
  return path;
}

std::string RunDirectory() {
  const std::string path = ExecutablePath();
  return path.empty() ? "./" : DirectoryOf(path);
}

namespace {

// $`variable` when it holds an absolute path, else ~/`homeFolder`; empty
// without a home.
std::string BaseFolder(const char* variable, const char* homeFolder) {
  if (const char* xdg = std::getenv(variable); xdg && *xdg == '/') return xdg;
  if (const char* home = std::getenv("HOME"); home && *home) {
    return std::string(home) + "/" + homeFolder;
  }
  return {};
}

// BaseFolder(...)/dudivizo/, each missing level created mode 0700 (/tmp's
// private folder of this user's without a home).
std::string UserFolder(const char* variable, const char* homeFolder) {
  const std::string base = BaseFolder(variable, homeFolder);
  if (base.empty()) {
    const std::string own = OwnPrivateFolder("/tmp/dudivizo-" + std::to_string(::getuid()));
    return own.empty() ? "/nonexistent/" : own + "/";
  }
  std::string folder = base + "/dudivizo/";
  for (size_t slash = folder.find('/', 1); slash != std::string::npos;
       slash = folder.find('/', slash + 1)) {
    ::mkdir(folder.substr(0, slash).c_str(), 0700);
  }
  return folder;
}

// Copies the file or link `from` to `to` through a temporary file beside
// `to`, never replacing anything there.
bool CopyEntry(const std::string& from, const std::string& to, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) {
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<size_t>(n) >= target.size()) return false;
    target.resize(static_cast<size_t>(n));
    return ::symlink(target.c_str(), to.c_str()) == 0;
  }
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return false;
  std::string temporary = to + ".moving-XXXXXX";
  const int out = ::mkostemp(temporary.data(), O_CLOEXEC);
  bool ok = out >= 0;
  char buffer[65536];
  while (ok) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n == 0) break;
    ok = n > 0 && ::write(out, buffer, static_cast<size_t>(n)) == n;
  }
  ::close(in);
  if (out < 0) return false;
  ok = ok && ::fchmod(out, st.st_mode & 0777) == 0 && ::fsync(out) == 0;
  ok = ::close(out) == 0 && ok && RenameNoReplace(temporary, to);
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

// Moves what earlier versions kept in `oldFolder` into `folder` (both with
// a trailing "/"), all or nothing: every file and link is first linked (or,
// across file systems, copied) into `folder`; only when all are there do the
// old names go, and the old folder with them once it is empty. A name that
// `folder` already has stays where it is, untouched. Whether the files are
// in `folder` now; on false both folders are as they were.
bool MoveEarlierFiles(const std::string& oldFolder, const std::string& folder) {
  DIR* dir = ::opendir(oldFolder.c_str());
  if (dir == nullptr) return true;
  std::vector<std::string> moved;
  bool ok = true;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::lstat((oldFolder + name).c_str(), &st) != 0 ||
        !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
      continue;
    const std::string from = oldFolder + name;
    const std::string to = folder + name;
    if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) {
      if (errno == EEXIST) continue;
      if (errno != EXDEV || !CopyEntry(from, to, st)) {
        ok = false;
        break;
      }
    }
    moved.push_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : moved) ::unlink(((ok ? oldFolder : folder) + name).c_str());
  if (ok) ::rmdir(oldFolder.c_str());
  return ok;
}

std::string StateFolder() { return UserFolder("XDG_STATE_HOME", ".local/state"); }

bool IsOwnPrivateFolder(const std::string& folder) {
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & 077) == 0;
}

}  // namespace

std::string DataDirectory() {
  const std::string folder = StateFolder();
  const std::string base = BaseFolder("XDG_CACHE_HOME", ".cache");
  if (base.empty()) return folder;
  const std::string earlier = base + "/dudivizo/";
  return earlier == folder || MoveEarlierFiles(earlier, folder) ? folder : earlier;
}

std::string OwnPrivateFolder(const std::string& folder) {
  ::mkdir(folder.c_str(), 0700);
  if (IsOwnPrivateFolder(folder)) return folder;
  std::string fresh = folder + "-XXXXXX";
  return ::mkdtemp(fresh.data()) != nullptr ? fresh : std::string();
}

std::string RuntimeFolder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/')
    return runtime;
  if (const char* home = std::getenv("HOME"); home && *home == '/') {
    std::string folder = StateFolder();  // the user's own, in the home folder
    folder.pop_back();                   // its trailing "/"
    if (IsOwnPrivateFolder(folder)) return folder;
  }
  return OwnPrivateFolder("/tmp/dudivizo-" + std::to_string(::getuid()));
}

std::string SettingsDirectory(const std::string& runDirectory) {
  if (::access(runDirectory.c_str(), W_OK) == 0) return runDirectory;
  return UserFolder("XDG_CONFIG_HOME", ".config");
}

bool RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return false;
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

}  // namespace dudivizo::platform
