#pragma once
// Desktop notifications: a short message the desktop shows beside the
// program's windows, for news the user would miss while the window is out
// of sight. The Qt binding implements it; tests use a double.

#include <string>

namespace dudivizo::ui {

struct Notice {
  std::string summary;  // one line
  std::string body;     // the whole message
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Hands `notice` to the desktop and returns at once, without waiting for
  // it to be shown; where the desktop shows none, nothing happens.
  virtual void Notify(const Notice& notice) = 0;
};

}  // namespace dudivizo::ui
