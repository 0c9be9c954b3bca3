/*
 * Shows one notification-area icon for a window through QSystemTrayIcon and passes double clicks
 * and context requests to a single handler as tray codes. The picture comes from the given icon
 * bytes, else the window's view icon, else the application's icon. AddIcon must come first, since
 * SetTip, SetIcon and RemoveIcon return false while no icon exists.
 */
#include "ui/qt/qt_tray_icon.h"

#include <QApplication>
#include <QIcon>
#include <QSystemTrayIcon>
#include <QWidget>

#include "ui/pictures.h"
#include "ui/qt/qt_view_host.h"

namespace dudivizo::ui {
namespace {

// The QImage only wraps the decoded pixels, which are freed on return, so they are copied. Bad
// icon data gives a null icon.
QIcon IconOf(std::string_view icoBytes) {
  std::optional<Picture> picture = DecodeIco(icoBytes);
  if (!picture) return {};
  QImage image(picture->rgba.data(), picture->width, picture->height, picture->width * 4,
               QImage::Format_RGBA8888);
  return QIcon(QPixmap::fromImage(image.copy()));
}

}  // namespace

QtTrayIcon::QtTrayIcon(const QtViewHost& views) : views_(views) {}

QtTrayIcon::~QtTrayIcon() { RemoveIcon(); }

bool QtTrayIcon::Available() const { return QSystemTrayIcon::isSystemTrayAvailable(); }

bool QtTrayIcon::AddIcon(Window& window, const std::string* icoBytes, const std::string& tip) {
  if (!Available()) return false;
  QWidget* view = views_.ViewOf(window);
  QIcon icon = icoBytes ? IconOf(*icoBytes) : QIcon();
  if (icon.isNull() && view) icon = view->windowIcon();
  if (icon.isNull()) icon = QApplication::windowIcon();
  // A second AddIcon replaces and destroys the earlier icon.
  icon_ = std::make_unique<QSystemTrayIcon>(icon);
  icon_->setToolTip(QString::fromStdString(TrayTip(tip)));
  // The handler is read at each activation, so SetEventHandler works before or after AddIcon.
  // Other reasons, such as a single click, give code 0 and reach no handler.
  QObject::connect(icon_.get(), &QSystemTrayIcon::activated,
                   [this](QSystemTrayIcon::ActivationReason reason) {
                     int code = 0;
                     if (reason == QSystemTrayIcon::DoubleClick) code = kTrayDoubleClick;
                     if (reason == QSystemTrayIcon::Context) code = kTrayContextMenu;
                     if (code != 0 && handler_) handler_(code);
                   });
  icon_->show();
  return true;
}

void QtTrayIcon::SetEventHandler(std::function<void(int)> handler) {
  handler_ = std::move(handler);
}

bool QtTrayIcon::SetTip(const std::string& tip) {
  if (!icon_) return false;
  icon_->setToolTip(QString::fromStdString(TrayTip(tip)));
  return true;
}

bool QtTrayIcon::SetIcon(std::string_view icoBytes) {
  QIcon icon = IconOf(icoBytes);
  // Undecodable bytes leave the shown icon in place.
  if (!icon_ || icon.isNull()) return false;
  icon_->setIcon(icon);
  return true;
}

bool QtTrayIcon::RemoveIcon() {
  if (!icon_) return false;
  icon_.reset();
  return true;
}

}  // namespace dudivizo::ui
