/*
 * Builds what each program copy under test needs: FewNodes trims the demo catalogue, LayOut fills
 * a folder with the executable, settings, simulated dialing library and state, and
 * ProgramEnvironment makes that folder the copy's home and runtime folder.
 */
#include "faults/program.h"

#include <filesystem>

namespace dudivizo::faults {

std::vector<demo::DemoNode> FewNodes() {
  std::vector<demo::DemoNode> nodes = demo::StandardCatalogue();
  nodes.resize(8);
  return nodes;
}

void LayOut(const testing::TempDir& dir, const demo::DemoService& service,
            const demo::DemoNode& node) {
  testing::LayOutProgram(dir, DUDIVIZO_BINARY, service.Host());
  dir.Write("APP.INI", kAutoLogin);
  // copy_file with default options throws if vpn.so already exists, so LayOut needs a fresh
  // folder.
  std::filesystem::copy_file(DUDIVIZO_VPN_SIM, dir.File("vpn.so"));
  dir.Write("vpn-sim.ini", "[sim]\r\nconnect_ms=300\r\n");
  testing::WriteDemoState(dir, node.province, node.city, node.domain, R"({"MuoShi":1})");
}

std::vector<std::string> ProgramEnvironment(const testing::TempDir& dir, const Desktop& desktop) {
  std::vector<std::string> env = desktop.Environment();
  env.push_back("HOME=" + dir.path());
  env.push_back("XDG_RUNTIME_DIR=" + dir.path());
  return env;
}

}  // namespace dudivizo::faults
