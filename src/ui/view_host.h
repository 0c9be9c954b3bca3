#pragma once
// What the shell asks of the windowing system: show, hide and remove the
// view of a window. The Qt binding implements it; tests record the calls.

#include "ui/window.h"

namespace dudivizo::ui {

class ViewHost {
 public:
  virtual ~ViewHost() = default;
  // Creates the window's view if needed and shows it.
  virtual void Show(Window& window) = 0;
  virtual void Hide(Window& window) = 0;
  // Minimises the window to the taskbar (where no notification area is).
  virtual void Minimise(Window& window) = 0;
  // Removes the view; called before the window itself is destroyed.
  virtual void Remove(Window& window) = 0;
  virtual bool IsVisible(const Window& window) const = 0;
  // Whether the user has the window before them: shown, not minimised,
  // and the active window of the desktop.
  virtual bool IsInFront(const Window& window) const = 0;
  // Shows `window` modally, with no owner.
  virtual void ShowModal(Window& window) = 0;
  // Shows `window` modally over `owner`, `dx`, `dy` pixels from its top-left.
  virtual void ShowOver(Window& window, Window& owner, int dx, int dy) = 0;
  // Pops `menu` up at the mouse position, owned by `owner`'s view; the
  // user's choice runs through Menu::UserChoose.
  virtual void Popup(Window& owner, Menu& menu) = 0;
  // The same with the menu's right edge 5 pixels left of the mouse and its
  // top 5 pixels above it, as the notification-area icon's menu opens.
  virtual void PopupBesideCursor(Window& owner, Menu& menu) = 0;
};

}  // namespace dudivizo::ui
