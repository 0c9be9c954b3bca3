#pragma once
// The settings page's handlers: the reconnect boxes (at most one of them
// on after a click), the interval box kept within 30..9999, the protocol,
// hiding after connecting, autostart, and the adapter boxes. Each click
// changes the control and the running value together.

#include <functional>
#include <string>

#include "catalogue/current_state.h"
#include "ui/main_window.h"

namespace dudivizo::settings {

inline constexpr int32_t kShortestInterval = 30;
inline constexpr int32_t kLongestInterval = 9999;

struct SettingsPage {
  ui::MainWindow* window = nullptr;
  catalogue::CurrentState* state = nullptr;
  std::string executable;  // the running program's full path, for autostart
  // Lets the user choose the adapter into `name`; true when confirmed.
  std::function<bool(std::string& name)> chooseAdapter;
  std::function<void()> restoreAdapter;  // 按钮_恢复网卡
};

// The interval box's rule when it loses the focus: its text read as an
// integer (0 when it is none), kept within 30..9999, shown and stored.
void ClampInterval(SettingsPage& page);

// Binds the page's controls; `page` must outlive the window's handlers.
void BindSettingsPage(SettingsPage& page);

}  // namespace dudivizo::settings
