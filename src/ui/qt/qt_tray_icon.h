#pragma once
// The notification-area icon over Qt's system tray support (a
// StatusNotifierItem or an XEmbed tray, whichever the desktop offers).

#include <memory>

#include "ui/tray_icon.h"

class QSystemTrayIcon;

namespace dudivizo::ui {

class QtViewHost;

class QtTrayIcon : public TrayIcon {
 public:
  // `views` gives the window's view, whose icon the tray shows first.
  explicit QtTrayIcon(const QtViewHost& views);
  ~QtTrayIcon() override;

  bool Available() const override;
  bool AddIcon(Window& window, const std::string* icoBytes, const std::string& tip) override;
  void SetEventHandler(std::function<void(int code)> handler) override;
  bool SetTip(const std::string& tip) override;
  bool SetIcon(std::string_view icoBytes) override;
  bool RemoveIcon() override;

  // The Qt icon, for tests; nullptr while none is shown.
  QSystemTrayIcon* icon() const { return icon_.get(); }

 private:
  const QtViewHost& views_;
  std::unique_ptr<QSystemTrayIcon> icon_;
  std::function<void(int)> handler_;
};

}  // namespace dudivizo::ui
