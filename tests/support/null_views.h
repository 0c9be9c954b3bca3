#pragma once
// A ViewHost for tests that need windows but no screen: nothing is shown,
// so no window is ever visible or in front.

#include "ui/view_host.h"

namespace dudivizo::ui {

class NullViews : public ViewHost {
 public:
  void Show(Window&) override {}
  void Hide(Window&) override {}
  void Remove(Window&) override {}
  bool IsVisible(const Window&) const override { return false; }
  bool IsInFront(const Window&) const override { return false; }
  void ShowModal(Window&) override {}
  void ShowOver(Window&, Window&, int, int) override {}
  void Popup(Window&, Menu&) override {}
  void PopupBesideCursor(Window&, Menu&) override {}
  void Minimise(Window&) override {}
};

}  // namespace dudivizo::ui
