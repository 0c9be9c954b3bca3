#pragma once
// Desktop notifications over D-Bus (org.freedesktop.Notifications), sent
// without waiting for an answer: a desktop without a notification service
// costs the program nothing.

#include <string>

#include "ui/notifier.h"

namespace dudivizo::ui {

class QtNotifier : public Notifier {
 public:
  // Notices go to the session bus, or with `busName` to the Qt D-Bus
  // connection of that name (tests: a bus of their own).
  explicit QtNotifier(std::string busName = {});
  // Waits (at most half a second) until the bus has taken the notices sent:
  // one sent just before the program ends would otherwise still sit in Qt's
  // queue for the bus's thread, and be lost with it.
  ~QtNotifier() override;
  QtNotifier(const QtNotifier&) = delete;
  QtNotifier& operator=(const QtNotifier&) = delete;

  // A notice of "Dudivizo" with the program's icon (by its installed name
  // "dudivizo" and as pixels, for a program that is not installed).
  void Notify(const Notice& notice) override;

 private:
  std::string busName_;
  bool sent_ = false;
};

}  // namespace dudivizo::ui
