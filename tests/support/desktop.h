#pragma once
// The real dudivizo program, started from a folder of its own, and the
// desktop it can show its windows on: an X display with a session bus and
// its accessibility bus, read the way a screen reader reads it.

#include <sys/types.h>

#include <QCoreApplication>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/a11y_bus.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace dudivizo::testing {

// APP.INI of the demo account, signing in by itself.
inline constexpr char kDemoAutoLogin[] =
    "[YongHu]\r\nDangQian=demo\r\n[demo]\r\nMiMi=demo123\r\nJiZu=1\r\nZiDong=1\r\n";

// The program's folder: a copy of `binary` as `dir`/dudivizo and service.ini
// naming `serviceHost`.
void LayOutProgram(const TempDir& dir, const std::string& binary, const std::string& serviceHost);

// The demo account's state file in the program's data folder (under `dir`,
// its home): `domain` of `province` and `city` as the current node, and
// `settings` (a JSON object) as its settings.
void WriteDemoState(const TempDir& dir, const std::string& province, const std::string& city,
                    const std::string& domain, const std::string& settings);

// Starts the program of `dir` (offscreen unless `env` says otherwise), with
// `dir` as home and runtime folder; the process id, or 0. With `launcher`
// (a program and its first arguments) that program is started with the
// program's path as its last argument, and executes it.
pid_t StartProgram(const TempDir& dir, std::vector<std::string> env = {},
                   std::vector<std::string> launcher = {});

class Desktop {
 public:
  // The session bus (and with it the accessibility bus it starts) belongs to
  // the user `user` when given, as on that user's desktop, and takes anyone
  // on its socket: this process and a program in another network namespace.
  explicit Desktop(std::optional<uid_t> user = std::nullopt);

  // What did not start, or "" when everything did.
  std::string Problem() const;

  // For StartProgram: the program on this display, telling the accessibility bus.
  std::vector<std::string> Environment() const;

  // The X display, for programs of the test's own (":N").
  std::string Display() const { return ":" + display_.line(); }
  // The session bus's address, for services of the test's own.
  std::string SessionBus() const { return session_.line(); }

  // Presses the object `name` of the window that holds `windowHolding`.
  bool Press(const std::string& windowHolding, const std::string& name) const {
    return a11y_.Press(windowHolding, name);
  }

  // The names of a window that holds `name`, or none.
  std::vector<std::string> WindowHolding(const std::string& name) const;

  // Where several programs share the display: the same in the windows of
  // the process `pid` alone.
  std::vector<std::string> WindowHolding(pid_t pid, const std::string& name) const;
  // Whether the window of `pid` holding `windowHolding` comes to show `text`.
  bool Shows(pid_t pid, const std::string& windowHolding, const std::string& text,
             std::chrono::milliseconds within = std::chrono::seconds(30)) const;
  // Presses `name` in the window of `pid` that holds `windowHolding`, once shown.
  bool Press(pid_t pid, const std::string& windowHolding, const std::string& name) const;

  // The object named `name` in the window that holds `windowHolding`, to
  // read and press again and again without looking for it each time.
  std::optional<AccessibilityBus::Object> Find(const std::string& windowHolding,
                                               const std::string& name) const {
    return a11y_.Find(windowHolding, name);
  }
  const AccessibilityBus& bus() const { return a11y_; }

  // Input the accessibility bus cannot give, through the display's own
  // pointer and keyboard (xdotool). Whether xdotool is there at all:
  static bool CanDriveInput();
  // Clicks `button` (1 left, 3 right) at the middle of `object` on the screen.
  bool Click(const AccessibilityBus::Object& object, int button) const;
  // xdotool's `key` or `type` with `what` ("key q", "type --delay 20 text").
  bool Keyboard(const std::string& what) const;

 private:
  int argc_ = 0;
  QCoreApplication qt_{argc_, nullptr};  // the D-Bus client needs one
  Helper display_;
  TempDir runtime_;  // the accessibility bus puts its socket here
  std::optional<uid_t> user_;
  Helper session_;
  AccessibilityBus a11y_;
};

}  // namespace dudivizo::testing
