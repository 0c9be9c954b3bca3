#pragma once
// The icon in the desktop's notification area while the main window exists:
// the way back to a hidden window. The Qt binding implements it; tests use
// a double.

#include <functional>
#include <string>
#include <string_view>

#include "ui/window.h"

namespace dudivizo::ui {

// Event codes the icon reports, as the program has always numbered them.
inline constexpr int kTrayDoubleClick = 515;
inline constexpr int kTrayContextMenu = 517;
inline constexpr int kTrayRecreated = 1120;
inline constexpr int kTrayWindowDestroyed = 1130;

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // Whether the desktop has a notification area to show the icon in.
  virtual bool Available() const = 0;
  // Shows the icon for `window` with the window's own icon (or `icoBytes`
  // when given) and `tip`; false when there is no notification area.
  virtual bool AddIcon(Window& window, const std::string* icoBytes, const std::string& tip) = 0;
  // The icon's events reach `handler` with their codes.
  virtual void SetEventHandler(std::function<void(int code)> handler) = 0;
  // The tooltip, cut by TrayTip.
  virtual bool SetTip(const std::string& tip) = 0;
  // The icon from .ico bytes; false (the icon unchanged) when they hold none.
  virtual bool SetIcon(std::string_view icoBytes) = 0;
  // Removes the icon; false when none was shown.
  virtual bool RemoveIcon() = 0;
};

// A tooltip as the notification area takes it: at most 127 bytes of its GBK
// form, cut before a character rather than through it.
std::string TrayTip(std::string_view text);

}  // namespace dudivizo::ui
