#pragma once
// The real program, each copy in a folder of its own against a demo service
// of its own, on one X display whose accessibility bus the copies share.

#include <sys/types.h>

#include <QCoreApplication>
#include <chrono>
#include <string>
#include <vector>

#include "demo_service.h"
#include "support/a11y_bus.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace dudivizo::faults {

// APP.INI of the demo account, signing in by itself.
inline constexpr char kAutoLogin[] =
    "[YongHu]\r\nDangQian=demo\r\n[demo]\r\nMiMi=demo123\r\nJiZu=1\r\nZiDong=1\r\n";
// A text only the demo account's main window shows.
inline constexpr char kExpiry[] = "2027-12-31 23:59:59到期";
// The account's files, within the program's folder (its home).
inline constexpr char kDataFolder[] = ".cache/dudivizo/";

// An X display with a session bus and its accessibility bus.
class Desktop {
 public:
  Desktop();

  // What did not start, or "" when everything did.
  std::string Problem() const;
  // For a program on this display that tells the accessibility bus.
  std::vector<std::string> Environment() const;

  // The names of the window of process `pid` that holds `name`, or none.
  std::vector<std::string> WindowHolding(pid_t pid, const std::string& name) const;
  // Whether the window of `pid` holding `windowHolding` comes to show `text`.
  bool Shows(pid_t pid, const std::string& windowHolding, const std::string& text,
             std::chrono::milliseconds within = std::chrono::seconds(30)) const;
  // Presses `name` in the window of `pid` that holds `windowHolding`, once shown.
  bool Press(pid_t pid, const std::string& windowHolding, const std::string& name) const;

 private:
  int argc_ = 0;
  QCoreApplication qt_{argc_, nullptr};  // the D-Bus client needs one
  testing::Helper display_;
  testing::TempDir runtime_;  // the accessibility bus puts its socket here
  testing::Helper session_;
  testing::AccessibilityBus a11y_;
};

// A few nodes of the demo catalogue, among them `StandardCatalogue()[4]`:
// a short list keeps the window's accessibility tree quick to read.
std::vector<demo::DemoNode> FewNodes();

// The program's folder: the executable, service.ini naming `service`,
// APP.INI signing in by itself, the demo dialing library (whose link comes
// up 300 ms after a dial) and a state file whose current node is `node`.
void LayOut(const testing::TempDir& dir, const demo::DemoService& service,
            const demo::DemoNode& node);

// The environment of the program of `dir` on `desktop`: `dir` is its home
// and its runtime folder.
std::vector<std::string> ProgramEnvironment(const testing::TempDir& dir, const Desktop& desktop);

}  // namespace dudivizo::faults
