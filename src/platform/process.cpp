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
    base = "/tmp";
  }
  ::mkdir(base.c_str(), 0700);
  std::string folder = base + "/dudivizo/";
  ::mkdir(folder.c_str(), 0700);
  return folder;
}

}  // namespace

std::string DataDirectory() { return UserFolder("XDG_CACHE_HOME", ".cache"); }

std::string SettingsDirectory(const std::string& runDirectory) {
  if (::access(runDirectory.c_str(), W_OK) == 0) return runDirectory;
  return UserFolder("XDG_CONFIG_HOME", ".config");
}

}  // namespace dudivizo::platform
