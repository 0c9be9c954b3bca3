/*
 * Builds the test desktop and launches the program in it. LayOutProgram and WriteDemoState fill a
 * temporary folder, which StartProgram then uses as home and runtime folder. Desktop starts Xvfb
 * and a session dbus-daemon as helpers, using their line() as display number and bus address, and
 * connects an AccessibilityBus through that address. Members are built in declaration order, so
 * runtime_ exists before the session command writes its config there. Click and Keyboard drive
 * real input with xdotool on that display.
 */
#include "support/desktop.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/gbk.h"

namespace dudivizo::testing {

void LayOutProgram(const TempDir& dir, const std::string& binary, const std::string& serviceHost) {
  std::filesystem::copy_file(binary, dir.File("dudivizo"));
  std::filesystem::permissions(dir.File("dudivizo"), std::filesystem::perms::owner_all);
  // The INI uses CRLF line ends, and the host is written as given.
  dir.Write("service.ini", "[service]\r\nhost=" + serviceHost + "\r\n");
}

void WriteDemoState(const TempDir& dir, const std::string& province, const std::string& city,
                    const std::string& domain, const std::string& settings) {
  std::filesystem::create_directories(dir.File(".local/state/dudivizo"));
  // The values are spliced into the JSON text as they are, and the whole text is then converted to
  // GBK.
  dir.Write(".local/state/dudivizo/demo_DangQian.bin",
            platform::Utf8ToGbk(R"({"data":{"province":")" + province + R"(","city":")" + city +
                                R"(","domain":")" + domain + R"("},"PenZhi":)" + settings + "}"));
}

pid_t StartProgram(const TempDir& dir, std::vector<std::string> env,
                   std::vector<std::string> launcher) {
  env.push_back("QT_QPA_PLATFORM=offscreen");  // the first of a name counts
  // The home and the runtime folder are both the program's folder.
  env.push_back("HOME=" + dir.path());
  env.push_back("XDG_RUNTIME_DIR=" + dir.path());
  // The program's path goes last, after the launcher and its own arguments.
  launcher.push_back(dir.File("dudivizo"));
  return Spawn(launcher, env);
}

namespace {

// The session bus's command: this user's own, or one of `user`'s that
// listens on a socket file in `runtime` and lets every user in.
std::vector<std::string> SessionBusCommand(const TempDir& runtime, std::optional<uid_t> user) {
  // Without a user, the daemon runs with the default session config as this user, and prints its
  // address on descriptor 3.
  if (!user) return {"dbus-daemon", "--session", "--nofork", "--print-address=3"};
  runtime.Write(
      "session.conf",
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig>\n"
      "  <include>/usr/share/dbus-1/session.conf</include>\n"
      "  <policy context=\"default\"><allow user=\"*\"/></policy>\n"
      "</busconfig>\n");
  // The folder is owner-only and is then handed to the user; the result of chown is ignored.
  std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all);
  [[maybe_unused]] int owned = ::chown(runtime.path().c_str(), *user, *user);
  const std::string id = std::to_string(*user);
  // setpriv switches to the user's uid and gid and drops supplementary groups before running the
  // daemon, which listens on a socket file in the runtime folder.
  return {"setpriv",
          "--reuid=" + id,
          "--regid=" + id,
          "--clear-groups",
          "--",
          "dbus-daemon",
          "--config-file=" + runtime.File("session.conf"),
          "--address=unix:path=" + runtime.File("session-bus"),
          "--nofork",
          "--print-address=3"};
}

// A user's bus, and what it starts, has that user's runtime folder as home too.
std::vector<std::string> SessionBusEnvironment(const TempDir& runtime, std::optional<uid_t> user) {
  std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + runtime.path()};
  if (user) env.push_back("HOME=" + runtime.path());
  return env;
}

}  // namespace

Desktop::Desktop(std::optional<uid_t> user)
    // -noreset: by default the server resets whenever its last client
    // leaves, and a client connecting meanwhile is refused ("cannot open
    // display"); a test's short-lived checks leave it often.
    : display_({"Xvfb", "-displayfd", "3", "-noreset", "-screen", "0", "1100x700x24", "-nolisten",
                "tcp"}),
      user_(user),
      session_(SessionBusCommand(runtime_, user), SessionBusEnvironment(runtime_, user)),
      a11y_(session_.line()) {}

std::string Desktop::Problem() const {
  // An empty line means the helper never printed its display number or bus address.
  if (display_.line().empty()) return "Xvfb did not start";
  if (session_.line().empty()) return "dbus-daemon did not start";
  if (!a11y_.connected()) return "no accessibility bus";
  return "";
}

std::vector<std::string> Desktop::Environment() const {
  return {"QT_QPA_PLATFORM=xcb", "DISPLAY=:" + display_.line(),
          "DBUS_SESSION_BUS_ADDRESS=" + session_.line(), "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1"};
}

// Runs through the shell: a zero exit status means xdotool is on the PATH.
bool Desktop::CanDriveInput() { return std::system("command -v xdotool > /dev/null") == 0; }

bool Desktop::Click(const AccessibilityBus::Object& object, int button) const {
  const auto box = a11y_.Extents(object);
  if (!box) return false;
  // The pointer goes to the centre of the box: for x=100, y=40, w=80, h=20 it moves to 140 50,
  // then clicks.
  return Keyboard("mousemove " + std::to_string((*box)[0] + (*box)[2] / 2) + " " +
                  std::to_string((*box)[1] + (*box)[3] / 2) + " click " + std::to_string(button));
}

bool Desktop::Keyboard(const std::string& what) const {
  // `what` is appended to the shell command unquoted, so its words reach xdotool as separate
  // arguments.
  return std::system(("DISPLAY=" + Display() + " xdotool " + what).c_str()) == 0;
}

std::vector<std::string> Desktop::WindowHolding(const std::string& name) const {
  for (auto& names : a11y_.Windows())
    if (Holds(names, name)) return names;
  return {};
}

std::vector<std::string> Desktop::WindowHolding(pid_t pid, const std::string& name) const {
  for (auto& names : a11y_.Windows(pid))
    if (Holds(names, name)) return names;
  return {};
}

bool Desktop::Shows(pid_t pid, const std::string& windowHolding, const std::string& text,
                    std::chrono::milliseconds within) const {
  return Eventually([&] { return Holds(WindowHolding(pid, windowHolding), text); }, within);
}

bool Desktop::Press(pid_t pid, const std::string& windowHolding, const std::string& name) const {
  // Waits, using Eventually's default timeout, for a window holding `windowHolding` to appear
  // before pressing. A press sent too early would find nothing.
  return Eventually([&] { return !WindowHolding(pid, windowHolding).empty(); }) &&
         a11y_.Press(pid, windowHolding, name);
}

}  // namespace dudivizo::testing
