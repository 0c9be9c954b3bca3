#include "settings/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/file.h"

namespace dudivizo::settings {
namespace {

std::string FileName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// A value of the Desktop Entry format: backslash, newline, tab and return
// escaped, any other control character blanked, so that no file name can
// end the line and add a key of its own.
std::string EntryValue(const std::string& text) {
  std::string value;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\') {
      value += "\\\\";
    } else if (c == '\n') {
      value += "\\n";
    } else if (c == '\t') {
      value += "\\t";
    } else if (c == '\r') {
      value += "\\r";
    } else {
      value += u < 0x20 || u == 0x7f ? ' ' : c;
    }
  }
  return value;
}

// The command as one quoted argument: inside quotes the Desktop Entry
// format escapes ", `, $ and \ with a backslash and doubles %; the value
// as a whole is then escaped as every value is.
std::string QuotedCommand(const std::string& path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return EntryValue(quoted);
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
  return "[Desktop Entry]\nType=Application\nName=" + EntryValue(FileName(executable)) +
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
