/*
 * Stands in for a desktop notification daemon on a test's bus. A QDBusVirtualObject answers each
 * Notify call whose signature matches, turns its arguments into a Notification and hands it to
 * Record, which appends under mutex_ so Received can copy the list at the same time. The
 * constructor starts the server's thread before connecting, then registers the object at the
 * notifications path and takes the service name; registered_ is true only if all three steps
 * worked. The destructor drops the named connection before stopping the thread, whose finished
 * signal deletes the server.
 */
#include "support/notification_service.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QVariantMap>
#include <atomic>
#include <functional>

namespace dudivizo::testing {
namespace {

constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";

// The size of an "image-data" hint (iiibiiay); 0 x 0 when it is malformed.
std::pair<int, int> ImageSize(const QVariant& hint) {
  if (!hint.canConvert<QDBusArgument>()) return {0, 0};
  const QDBusArgument image = hint.value<QDBusArgument>();
  // Checked before anything is read, so a hint with another layout is never streamed field by
  // field.
  if (image.currentSignature() != "(iiibiiay)") return {0, 0};
  int width = 0, height = 0, stride = 0, bits = 0, channels = 0;
  bool alpha = false;
  QByteArray bytes;
  image.beginStructure();
  image >> width >> height >> stride >> alpha >> bits >> channels >> bytes;
  image.endStructure();
  // A pixel buffer shorter than stride times height counts as malformed: stride 400 and height 10
  // need at least 4000 bytes. The product is taken in qsizetype, so it does not overflow int.
  if (bytes.size() < static_cast<qsizetype>(stride) * height) return {0, 0};
  return {width, height};
}

// Indexes 0 to 7 rely on handleMessage having checked the signature susssasa{sv}i; index 5, the
// actions list, is not kept.
Notification Read(const QList<QVariant>& a) {
  Notification n;
  n.appName = a[0].toString().toStdString();
  n.replacesId = a[1].toUInt();
  n.appIcon = a[2].toString().toStdString();
  n.summary = a[3].toString().toStdString();
  n.body = a[4].toString().toStdString();
  // qdbus_cast yields the map whether the hints arrive as a QDBusArgument or already demarshalled.
  const auto hints = qdbus_cast<QVariantMap>(a[6]);
  n.desktopEntry = hints.value("desktop-entry").toString().toStdString();
  std::tie(n.imageWidth, n.imageHeight) = ImageSize(hints.value("image-data"));
  n.timeout = a[7].toInt();
  return n;
}

}  // namespace

class NotificationService::Server : public QDBusVirtualObject {
 public:
  explicit Server(std::function<void(Notification)> record) : record_(std::move(record)) {}

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& bus) override {
    // Returning false leaves every other call unanswered here, so only Notify with the full
    // argument signature is recorded.
    if (message.member() != "Notify" || message.signature() != "susssasa{sv}i") return false;
    record_(Read(message.arguments()));
    // The reply carries the new id: the first accepted call gets 1, the next 2.
    bus.send(message.createReply(QVariant::fromValue(++lastId_)));
    return true;
  }
  // Callers know the interface; nobody asks.
  QString introspect(const QString&) const override { return {}; }

 private:
  std::function<void(Notification)> record_;
  uint32_t lastId_ = 0;
};

NotificationService::NotificationService(const std::string& busAddress) {
  // The counter is shared by all instances, so each service gets its own connection name and two
  // in one process never share a connection.
  static std::atomic<int> count{0};
  connectionName_ = QString("dudivizo-test-notifications-%1").arg(count.fetch_add(1));
  // The server keeps only this callback; Record locks mutex_ because Received may read the list at
  // the same time.
  auto* server = new Server([this](Notification n) { Record(std::move(n)); });
  server->moveToThread(&thread_);
  // Through deleteLater the server is destroyed once its thread has finished.
  QObject::connect(&thread_, &QThread::finished, server, &QObject::deleteLater);
  thread_.start();
  QDBusConnection bus =
      QDBusConnection::connectToBus(QString::fromStdString(busAddress), connectionName_);
  registered_ = bus.isConnected() && bus.registerVirtualObject(kPath, server) &&
                bus.registerService(kService);
}

NotificationService::~NotificationService() {
  // The connection goes first, so no call can reach the server while the thread stops and
  // deleteLater frees it.
  QDBusConnection::disconnectFromBus(connectionName_);
  thread_.quit();
  thread_.wait();
}

std::vector<Notification> NotificationService::Received() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return received_;
}

void NotificationService::Record(Notification notification) {
  std::lock_guard<std::mutex> hold(mutex_);
  received_.push_back(std::move(notification));
}

}  // namespace dudivizo::testing
