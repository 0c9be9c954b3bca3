#include "platform/process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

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

// $`variable`/dudivizo/ when the variable holds an absolute path, else
// ~/`homeFolder`/dudivizo/ (/tmp/dudivizo/ without a home), each level
// created when missing.
std::string UserFolder(const char* variable, const char* homeFolder) {
  std::string base;
  if (const char* xdg = std::getenv(variable); xdg && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::string(home) + "/" + homeFolder;
  } else {
    // No home: a folder in /tmp that is this user's alone.
    const std::string own = OwnPrivateFolder("/tmp/dudivizo-" + std::to_string(::getuid()));
    return own.empty() ? "/nonexistent/" : own + "/";
  }
  ::mkdir(base.c_str(), 0700);
  std::string folder = base + "/dudivizo/";
  ::mkdir(folder.c_str(), 0700);
  return folder;
}

bool IsOwnPrivateFolder(const std::string& folder) {
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & 077) == 0;
}

}  // namespace

std::string DataDirectory() { return UserFolder("XDG_CACHE_HOME", ".cache"); }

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
    std::string folder = DataDirectory();  // the user's own, in the home folder
    folder.pop_back();                     // its trailing "/"
    if (IsOwnPrivateFolder(folder)) return folder;
  }
  return OwnPrivateFolder("/tmp/dudivizo-" + std::to_string(::getuid()));
}

std::string SettingsDirectory(const std::string& runDirectory) {
  if (::access(runDirectory.c_str(), W_OK) == 0) return runDirectory;
  return UserFolder("XDG_CONFIG_HOME", ".config");
}

}  // namespace dudivizo::platform
