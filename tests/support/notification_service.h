#pragma once
// A desktop notification service of the test's own: it owns
// org.freedesktop.Notifications on a bus the test started, records every
// Notify call and answers it from a thread of its own, as a notification
// daemon answers from its own process.

#include <QString>
#include <QThread>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace dudivizo::testing {

// One Notify call as the service took it.
struct Notification {
  std::string appName;
  uint32_t replacesId = 0;
  std::string appIcon;
  std::string summary;
  std::string body;
  std::string desktopEntry;             // hint "desktop-entry"
  int imageWidth = 0, imageHeight = 0;  // hint "image-data", 0 without one
  int32_t timeout = 0;
};

// Needs a QCoreApplication for as long as it lives.
class NotificationService {
 public:
  // Connects to the bus at `busAddress` and takes the service's name there.
  explicit NotificationService(const std::string& busAddress);
  ~NotificationService();
  NotificationService(const NotificationService&) = delete;
  NotificationService& operator=(const NotificationService&) = delete;

  // Whether it owns org.freedesktop.Notifications on the bus.
  bool registered() const { return registered_; }
  // The calls so far, in the order they came.
  std::vector<Notification> Received() const;

 private:
  class Server;
  void Record(Notification notification);

  QString connectionName_;
  QThread thread_;
  bool registered_ = false;
  mutable std::mutex mutex_;
  std::vector<Notification> received_;
};

}  // namespace dudivizo::testing
