#include "faults/program.h"

#include <filesystem>

#include "platform/gbk.h"

namespace dudivizo::faults {

Desktop::Desktop()
    : display_({"Xvfb", "-displayfd", "3", "-screen", "0", "1100x700x24", "-nolisten", "tcp"}),
      session_({"dbus-daemon", "--session", "--nofork", "--print-address=3"},
               {"XDG_RUNTIME_DIR=" + runtime_.path()}),
      a11y_(session_.line()) {}

std::string Desktop::Problem() const {
  if (display_.line().empty()) return "Xvfb did not start";
  if (session_.line().empty()) return "dbus-daemon did not start";
  if (!a11y_.connected()) return "no accessibility bus";
  return "";
}

std::vector<std::string> Desktop::Environment() const {
  return {"QT_QPA_PLATFORM=xcb", "DISPLAY=:" + display_.line(),
          "DBUS_SESSION_BUS_ADDRESS=" + session_.line(), "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1"};
}

std::vector<std::string> Desktop::WindowHolding(pid_t pid, const std::string& name) const {
  for (auto& names : a11y_.Windows(pid))
    if (testing::Holds(names, name)) return names;
  return {};
}

bool Desktop::Shows(pid_t pid, const std::string& windowHolding, const std::string& text,
                    std::chrono::milliseconds within) const {
  return testing::Eventually(
      [&] { return testing::Holds(WindowHolding(pid, windowHolding), text); }, within);
}

bool Desktop::Press(pid_t pid, const std::string& windowHolding, const std::string& name) const {
  return testing::Eventually([&] { return !WindowHolding(pid, windowHolding).empty(); }) &&
         a11y_.Press(pid, windowHolding, name);
}

std::vector<demo::DemoNode> FewNodes() {
  std::vector<demo::DemoNode> nodes = demo::StandardCatalogue();
  nodes.resize(8);
  return nodes;
}

void LayOut(const testing::TempDir& dir, const demo::DemoService& service,
            const demo::DemoNode& node) {
  std::filesystem::copy_file(DUDIVIZO_BINARY, dir.File("dudivizo"));
  std::filesystem::permissions(dir.File("dudivizo"), std::filesystem::perms::owner_all);
  dir.Write("service.ini", "[service]\r\nhost=" + service.Host() + "\r\n");
  dir.Write("APP.INI", kAutoLogin);
  std::filesystem::copy_file(DUDIVIZO_VPN_SIM, dir.File("vpn.so"));
  dir.Write("vpn-sim.ini", "[sim]\r\nconnect_ms=300\r\n");
  std::filesystem::create_directories(dir.File(kDataFolder));
  dir.Write(
      std::string(kDataFolder) + "demo_DangQian.bin",
      platform::Utf8ToGbk(R"({"data":{"province":")" + node.province + R"(","city":")" + node.city +
                          R"(","domain":")" + node.domain + R"("},"PenZhi":{"MuoShi":1}})"));
}

std::vector<std::string> ProgramEnvironment(const testing::TempDir& dir, const Desktop& desktop) {
  std::vector<std::string> env = desktop.Environment();
  env.push_back("HOME=" + dir.path());
  env.push_back("XDG_RUNTIME_DIR=" + dir.path());
  return env;
}

}  // namespace dudivizo::faults
