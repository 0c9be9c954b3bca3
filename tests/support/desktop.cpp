#include "support/desktop.h"

#include <cstdlib>
#include <filesystem>

#include "platform/gbk.h"

namespace dudivizo::testing {

void LayOutProgram(const TempDir& dir, const std::string& binary, const std::string& serviceHost) {
  std::filesystem::copy_file(binary, dir.File("dudivizo"));
  std::filesystem::permissions(dir.File("dudivizo"), std::filesystem::perms::owner_all);
  dir.Write("service.ini", "[service]\r\nhost=" + serviceHost + "\r\n");
}

void WriteDemoState(const TempDir& dir, const std::string& province, const std::string& city,
                    const std::string& domain, const std::string& settings) {
  std::filesystem::create_directories(dir.File(".local/state/dudivizo"));
  dir.Write(".local/state/dudivizo/demo_DangQian.bin",
            platform::Utf8ToGbk(R"({"data":{"province":")" + province + R"(","city":")" + city +
                                R"(","domain":")" + domain + R"("},"PenZhi":)" + settings + "}"));
}

pid_t StartProgram(const TempDir& dir, std::vector<std::string> env) {
  env.push_back("QT_QPA_PLATFORM=offscreen");  // the first of a name counts
  env.push_back("HOME=" + dir.path());
  env.push_back("XDG_RUNTIME_DIR=" + dir.path());
  return Spawn({dir.File("dudivizo")}, env);
}

Desktop::Desktop()
    // -noreset: by default the server resets whenever its last client
    // leaves, and a client connecting meanwhile is refused ("cannot open
    // display"); a test's short-lived checks leave it often.
    : display_({"Xvfb", "-displayfd", "3", "-noreset", "-screen", "0", "1100x700x24", "-nolisten",
                "tcp"}),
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

bool Desktop::CanDriveInput() { return std::system("command -v xdotool > /dev/null") == 0; }

bool Desktop::Click(const AccessibilityBus::Object& object, int button) const {
  const auto box = a11y_.Extents(object);
  if (!box) return false;
  return Keyboard("mousemove " + std::to_string((*box)[0] + (*box)[2] / 2) + " " +
                  std::to_string((*box)[1] + (*box)[3] / 2) + " click " + std::to_string(button));
}

bool Desktop::Keyboard(const std::string& what) const {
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
  return Eventually([&] { return !WindowHolding(pid, windowHolding).empty(); }) &&
         a11y_.Press(pid, windowHolding, name);
}

}  // namespace dudivizo::testing
