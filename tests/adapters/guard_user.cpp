// The adapter guard in a process of an ordinary user's: the real guard and
// adapter list on the test's event loop, driven by commands read from
// standard input, one a line:
//   list        (answers "adapter NAME<TAB>DESCRIPTION" for each, then "listed")
//   off NAME    (switches NAME off as a drop does; answers "off" and 标签_状态1)
//   on NAME     (presses 按钮_恢复网卡 for NAME; answers "on" and 标签_状态1)
//   bus ADDRESS (the system bus from now on; answers "bus")
// It says "ready" first. The test starts it with the user's rights, inside
// the network namespace of the NetworkManager it is tested against.

#include <stdlib.h>

#include <iostream>
#include <sstream>
#include <string>

#include "adapters/adapter_guard.h"
#include "support/fake_event_loop.h"
#include "support/null_views.h"

using namespace dudivizo;

int main() {
  ui::FakeEventLoop loop;
  ui::Workers workers(loop);
  ui::NullViews views;
  adapters::AdapterChoice choice;
  adapters::AdapterGuard guard({&loop, &views, &workers, &choice});
  ui::MainWindow window(loop);
  std::cout << "ready" << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream words(line);
    std::string command, name;
    words >> command >> name;
    if (command == "list") {
      for (const adapters::AdapterInfo& adapter : adapters::EnumerateAdapters())
        std::cout << "adapter " << adapter.connectionName << '\t' << adapter.description << '\n';
      std::cout << "listed" << std::endl;
    } else if (command == "bus") {
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", name.c_str(), 1);
      std::cout << "bus" << std::endl;
    } else if (command == "off" || command == "on") {
      window.标签_状态1.SetText(command == "off" ? " | 已禁用网卡" : " | 信息");
      if (command == "off") {
        guard.DisableAdapter(window, name);
      } else {
        guard.RestoreAdapter(window, name);
      }
      ui::Settle(loop, workers);
      std::cout << command << window.标签_状态1.text() << std::endl;
    }
  }
  workers.StopAll();
  return 0;
}
