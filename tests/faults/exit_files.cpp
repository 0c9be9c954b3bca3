/*
 * Writes one numbered version of the program's four end-of-run files with the program's own
 * routines: credentials into the run folder, then pz.ini saved from a main window built on a fake
 * event loop, then a generated node catalogue, then a state file whose current node is taken from
 * that catalogue. Every value is derived from `version`, so neighbouring versions differ both in
 * bytes and in length.
 */
#include "faults/exit_files.h"

#include "account/credentials.h"
#include "catalogue/node_files.h"
#include "settings/software_settings.h"
#include "support/fake_event_loop.h"
#include "ui/main_window.h"

namespace dudivizo::faults {
namespace {

constexpr char kUser[] = "demo";

// A catalogue whose size and latencies follow the version: large enough
// (about half a megabyte) that writing it takes a while.
void FillCatalogue(catalogue::NodeCatalogue& c, int version) {
  // The count repeats every ten versions (version 3 or 13 gives 2500 + 111 = 2611 nodes), but the
  // latencies and favourites below shift with every version.
  const int nodes = 2500 + 37 * (version % 10);
  for (int i = 0; i < nodes; ++i) {
    catalogue::Node n;
    n.province = "省份" + std::to_string(i % 31);
    n.city = "城市" + std::to_string(i);
    n.domain = "n" + std::to_string(i) + ".vpn.test";
    n.isp = "电信";
    n.url = "http://" + n.domain + "/";
    n.update_time = 1700000000 + i;
    n.YanChi = (i + version) % 200;
    n.ShouCang = (i + version) % 7 == 0;
    // Groups are appended in order while i runs from 0 to 30, so index i % 31 always exists. With
    // at least 2500 nodes, all 31 groups are present, which the lookup by version % 31 in
    // WriteExitFiles relies on.
    if (c.groups.size() <= static_cast<size_t>(i % 31)) c.groups.push_back({n.province, {}});
    c.groups[i % 31].nodes.push_back(std::move(n));
  }
}

}  // namespace

std::string AppIniPath(const std::string& runDirectory) { return runDirectory + "APP.INI"; }
std::string SettingsPath(const std::string& dataDirectory) { return dataDirectory + "pz.ini"; }
std::string NodeListFilePath(const std::string& dataDirectory) {
  return catalogue::NodeListPath(dataDirectory, kUser);
}
std::string StateFilePath(const std::string& dataDirectory) {
  return catalogue::StatePath(dataDirectory, kUser);
}

void WriteExitFiles(const std::string& runDirectory, const std::string& dataDirectory,
                    int version) {
  const std::string v = std::to_string(version);
  // The password length varies with the version. For example, version 7 gives "pw" + "xx" + "7" =
  // "pwxx7".
  account::LoginInputs inputs{kUser, "pw" + std::string(version % 5, 'x') + v, true, true};
  account::WriteCredentials(runDirectory, inputs);

  ui::FakeEventLoop loop;
  ui::MainWindow window(loop);
  window.选择框_自动最小化.SetChecked(version % 2 == 1);
  // Version 2, for example, gives the text "44".
  window.编辑框_重连.SetText(std::to_string(30 + 7 * version));
  settings::SaveSoftwareSettings(window, dataDirectory);

  catalogue::NodeCatalogue nodes;
  FillCatalogue(nodes, version);
  catalogue::SaveNodeFile(nodes, NodeListFilePath(dataDirectory));

  catalogue::CurrentState state;
  state.current = nodes.groups[version % 31].nodes[0];
  state.MuoShi = catalogue::Protocol::L2TP;
  state.reconnect.CL_JianGe = 30 + version;
  // Version 2, for example, gives "eeth0". The length cycles every nine versions.
  state.reconnect.HF_WangKa = std::string(version % 9, 'e') + "th0";
  catalogue::SaveStateFile(state, StateFilePath(dataDirectory));
}

}  // namespace dudivizo::faults
