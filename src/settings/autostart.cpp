#include "settings/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/file.h"

namespace dudivizo::settings {
namespace {

std::string FileName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// The command as one quoted argument: inside quotes the Desktop Entry
// format escapes ", `, $ and \ with a backslash and doubles %; the value
// as a whole then escapes each backslash once more.
std::string QuotedCommand(const std::string& path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    if (c == '\\') {
      value += "\\\\";
    } else if (c == '\n') {
      value += "\\n";
    } else {
      value += c;
    }
  }
  return value;
}

std::string EntryPath(const std::string& executable) {
  return AutostartFolder() + FileName(executable) + ".desktop";
}

}  // namespace

std::string AutostartFolder() {
  std::string config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
    config = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    config = std::string(home) + "/.config";
  } else {
    config = "/tmp";
  }
  if (config.back() != '/') config += '/';
  return config + "autostart/";
}

std::string AutostartEntry(const std::string& executable) {
  return "[Desktop Entry]\nType=Application\nName=" + FileName(executable) +
         "\nExec=" + QuotedCommand(executable) + "\nTerminal=false\n";
}

bool EnableAutostart(const std::string& executable) {
  struct stat st {};
  if (::stat(executable.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const std::string folder = AutostartFolder();
  const std::string parent = folder.substr(0, folder.size() - std::string("autostart/").size());
  ::mkdir(parent.c_str(), 0700);
  ::mkdir(folder.c_str(), 0700);
  return platform::WriteFileAtomic(EntryPath(executable), AutostartEntry(executable));
}

bool DisableAutostart(const std::string& executable) {
  return ::unlink(EntryPath(executable).c_str()) == 0;
}

}  // namespace dudivizo::settings
