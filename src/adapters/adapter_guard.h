#pragma once
// The adapter the user chose to switch off when the link drops: choosing
// it in AdapterWindow, switching it off, and on again with 按钮_恢复网卡.

#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "adapters/adapters.h"
#include "ui/adapter_window.h"
#include "ui/event_loop.h"
#include "ui/main_window.h"
#include "ui/view_host.h"
#include "ui/workers.h"

namespace dudivizo::adapters {

// What the adapter window keeps for the whole run.
struct AdapterChoice {
  std::string chosenAdapterName;  // the window's selection; pre-selected next time
  bool adapterConfirmed = false;  // the window was closed with OK
};

struct AdapterGuardContext {
  ui::EventLoop* loop = nullptr;
  ui::ViewHost* views = nullptr;
  ui::Workers* workers = nullptr;
  AdapterChoice* choice = nullptr;
  // The adapters to offer; EnumerateAdapters unless a test says otherwise.
  std::function<std::vector<AdapterInfo>()> enumerate = EnumerateAdapters;
  // Switches a link, on a worker: through NetworkManager where it manages the
  // link, else with `ip link`. SwitchWithNetworkManager, StartSetLink and
  // WaitForSetLink unless a test says otherwise.
  std::function<NmSwitch(const std::string&, bool up, std::string& profile, std::stop_token)>
      switchWithNetworkManager = SwitchWithNetworkManager;
  std::function<pid_t(const std::string&, bool up)> startSetLink = StartSetLink;
  std::function<int(pid_t)> waitForSetLink = WaitForSetLink;
};

class AdapterGuard {
 public:
  explicit AdapterGuard(AdapterGuardContext context);
  ~AdapterGuard();

  // Opens AdapterWindow and waits, the loop running, until it is closed;
  // `name` then takes the window's selection, also when cancelled. False
  // at once when the window is open already; else whether OK closed it.
  bool ChooseAdapter(std::string& name);
  // Closes an open window as its Cancel does (the program is ending).
  void Cancel() { closed_ = true; }
  // The open window, or nullptr.
  ui::AdapterWindow* window() const { return window_.get(); }
  // Where the adapters and the commands come from (tests replace them).
  AdapterGuardContext& context() { return context_; }

  // Switches `name` off; a switch that fails shows " | 禁用网卡失败" in
  // `window`'s 标签_状态1 once it has ended. NetworkManager's profile on it
  // is remembered for the restore.
  void DisableAdapter(ui::MainWindow& window, const std::string& name);
  // 按钮_恢复网卡: switches `name` on (with the profile it had, when this run
  // switched it off), the button showing "执行中" for half a second while
  // the window goes on; nothing for an empty name.
  void RestoreAdapter(ui::MainWindow& window, const std::string& name);

 private:
  // Switches on a worker and tells `window` when it failed.
  void SetLink(ui::MainWindow& window, const std::string& name, bool up);

  AdapterGuardContext context_;
  std::unique_ptr<ui::AdapterWindow> window_;
  bool closed_ = false;
  uint64_t commands_ = 0;
  // The profile each adapter had when it was switched off, by adapter name;
  // user-interface thread only (shared with the workers' posts).
  std::shared_ptr<std::map<std::string, std::string>> profiles_ =
      std::make_shared<std::map<std::string, std::string>>();
};

}  // namespace dudivizo::adapters
