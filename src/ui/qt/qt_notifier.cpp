#include "ui/qt/qt_notifier.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QImage>
#include <QVariantMap>

#include "ui/qt/qt_view_host.h"

namespace dudivizo::ui {
namespace {

// A picture as the "image-data" hint carries it: width, height, bytes per
// row, alpha, bits per sample, channels, then the RGBA bytes.
struct NoticeImage {
  QImage rgba;
};

QDBusArgument& operator<<(QDBusArgument& out, const NoticeImage& image) {
  const QImage& i = image.rgba;
  out.beginStructure();
  out << i.width() << i.height() << static_cast<int>(i.bytesPerLine()) << true << 8 << 4
      << QByteArray(reinterpret_cast<const char*>(i.constBits()), i.sizeInBytes());
  out.endStructure();
  return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, NoticeImage& image) {
  int width = 0, height = 0, stride = 0, bits = 0, channels = 0;
  bool alpha = false;
  QByteArray bytes;
  in.beginStructure();
  in >> width >> height >> stride >> alpha >> bits >> channels >> bytes;
  in.endStructure();
  const bool rgba = alpha && bits == 8 && channels == 4 && bytes.size() >= stride * height;
  image.rgba = rgba ? QImage(reinterpret_cast<const uchar*>(bytes.constData()), width, height,
                             stride, QImage::Format_RGBA8888)
                          .copy()
                    : QImage();
  return in;
}

QVariantMap Hints() {
  static const NoticeImage icon{ImageOf("dudivizo.ico").convertToFormat(QImage::Format_RGBA8888)};
  qDBusRegisterMetaType<NoticeImage>();
  QVariantMap hints;
  hints["desktop-entry"] = QString("dudivizo");
  if (!icon.rgba.isNull()) hints["image-data"] = QVariant::fromValue(icon);
  return hints;
}

QString Q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

// The session bus, or the Qt D-Bus connection named `name`.
QDBusConnection BusNamed(const std::string& name) {
  return name.empty() ? QDBusConnection::sessionBus() : QDBusConnection(Q(name));
}

}  // namespace

QtNotifier::QtNotifier(std::string busName) : busName_(std::move(busName)) {}

QtNotifier::~QtNotifier() {
  if (!sent_) return;
  QDBusConnection bus = BusNamed(busName_);
  if (!bus.isConnected()) return;
  // Messages leave in order: once the bus answers this, the notices are out.
  const int kFlushMs = 500;
  bus.call(QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                          "org.freedesktop.DBus", "GetId"),
           QDBus::Block, kFlushMs);
}

void QtNotifier::Notify(const Notice& notice) {
  QDBusConnection bus = BusNamed(busName_);
  if (!bus.isConnected()) return;  // no session bus: no desktop to tell
  QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.Notifications",
                                                     "/org/freedesktop/Notifications",
                                                     "org.freedesktop.Notifications", "Notify");
  const int kServerDefaultTimeout = -1;
  call << QString("Dudivizo") << 0u << QString("dudivizo") << Q(notice.summary) << Q(notice.body)
       << QStringList() << Hints() << kServerDefaultTimeout;
  // No answer is awaited; without a notification service the bus's refusal
  // is dropped unread.
  sent_ = bus.send(call) || sent_;
}

}  // namespace dudivizo::ui
