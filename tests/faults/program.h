#pragma once
// The real program, each copy in a folder of its own against a demo service
// of its own, on one X display whose accessibility bus the copies share.

#include <sys/types.h>

#include <string>
#include <vector>

#include "demo_service.h"
#include "support/desktop.h"
#include "support/temp_dir.h"

namespace dudivizo::faults {

// APP.INI of the demo account, signing in by itself.
inline constexpr const char* kAutoLogin = testing::kDemoAutoLogin;
// A text only the demo account's main window shows.
inline constexpr char kExpiry[] = "2027-12-31 23:59:59到期";
// The account's files, within the program's folder (its home).
inline constexpr char kDataFolder[] = ".local/state/dudivizo/";

// An X display with a session bus and its accessibility bus.
using Desktop = testing::Desktop;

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
